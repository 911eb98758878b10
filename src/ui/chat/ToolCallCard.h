#pragma once

#include <QString>
#include <QWidget>

class NimbrelButton;
class TextLabel;

// One tool call in the conversation: the server, the tool and its arguments exactly as they
// will be sent (pretty-printed JSON, invisible characters written out), then its result,
// folded after a few lines. While the call waits for the user, "Exécuter", "Ignorer" and
// "Toujours autoriser cet outil".
class ToolCallCard : public QWidget
{
    Q_OBJECT
public:
    // Lines of a result shown before "Afficher tout".
    static constexpr int foldedLines = 6;

    ToolCallCard(const QString &qualifiedName, const QString &arguments, QWidget *parent = nullptr);

    void setAwaiting(bool awaiting);
    // The result; empty while the call runs or waits.
    void setResult(const QString &result, bool answering);
    void setAvailableWidth(int width);

    NimbrelButton *runButton() const { return m_run; }
    NimbrelButton *skipButton() const { return m_skip; }
    NimbrelButton *alwaysButton() const { return m_always; }
    TextLabel *resultLabel() const { return m_result; }
    NimbrelButton *unfoldButton() const { return m_unfold; }

Q_SIGNALS:
    void runRequested();
    void skipRequested();
    void alwaysRequested();

private:
    void refreshResult();

    TextLabel *m_state = nullptr;
    QWidget *m_buttons = nullptr;
    NimbrelButton *m_run = nullptr;
    NimbrelButton *m_skip = nullptr;
    NimbrelButton *m_always = nullptr;
    TextLabel *m_result = nullptr;
    NimbrelButton *m_unfold = nullptr;
    QString m_fullResult;
    bool m_unfolded = false;
    bool m_awaiting = false;
    bool m_answering = false;
};
