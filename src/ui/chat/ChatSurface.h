#pragma once

#include <QColor>
#include <QIcon>
#include <QWidget>

#include <functional>

// A rounded, tinted surface behind a row of the chat: notices, the dictation row, the input
// bar, the field and the header. Paint reads every number from its look.
class ChatSurface : public QWidget
{
public:
    struct Look
    {
        qreal radius = 10;
        std::function<QColor()> fill;
        std::function<QColor()> border;
        qreal borderWidth = 0.8;
    };

    explicit ChatSurface(Look look, QWidget *parent = nullptr);

    // A surface of `tint` at `fill` opacity, with a border at `border` opacity.
    static ChatSurface *tinted(const QColor &tint, qreal fill, qreal border, qreal radius);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Look m_look;
};

// A symbol as a menu action's icon.
QIcon chatMenuIcon(const QString &symbol, const QColor &color);
