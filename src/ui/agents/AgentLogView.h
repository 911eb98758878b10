#pragma once

#include <QListView>

class AgentLogModel;

// The live execution log: one row per line, its time in small monospaced figures and its
// text wrapped over as many lines as it needs. New lines scroll into view while the user
// is at the bottom; once they scroll up, the view stays where they put it until they come
// back down.
class AgentLogView : public QListView
{
    Q_OBJECT
public:
    explicit AgentLogView(AgentLogModel *model, QWidget *parent = nullptr);

    // Whether new lines scroll into view.
    bool followsTail() const { return m_follow; }
    QSize sizeHint() const override;
    // The selected lines as plain text (Ctrl+C copies it).
    QString selectedText() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool atBottom() const;
    AgentLogModel *m_model;
    bool m_follow = true;
    bool m_scrolling = false; // our own scrolls do not change m_follow
};
