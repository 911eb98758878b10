#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Painting.h"
#include "ui/kit/Theme.h"

#include <QAbstractButton>
#include <QPlainTextEdit>

class ProgressSpinner;
class StatusDot;
class SymbolView;
class TextLabel;

struct CapsuleStyle
{
    QMargins padding{9, 5, 9, 5};
    int spacing = 5;
    qreal fillOpacity = 0.09;
    qreal borderOpacity = 0.14;
    qreal borderWidth = 0.8;
    qreal symbolSize = 8;
    TextStyle text{Type::footnote, Type::semibold};
    qreal chevronSize = 7.5;
    qreal chevronOpacity = 0.7;
};

// The header's status: a tinted capsule with an indicator (symbol, spinner or glowing dot)
// and a word.
class StatusPill : public QWidget
{
    Q_OBJECT
public:
    enum class Indicator { Symbol, Spinner, Dot };

    explicit StatusPill(QWidget *parent = nullptr, const CapsuleStyle &style = {});
    void set(const QColor &tint, Indicator indicator, const QString &text, const QString &symbol = {});
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CapsuleStyle m_style;
    QColor m_tint;
    SymbolView *m_symbol;
    ProgressSpinner *m_spinner;
    StatusDot *m_dot;
    TextLabel *m_text;
};

// A tinted capsule that opens a menu: symbol, title and a chevron.
class CapsuleMenuButton : public QAbstractButton
{
    Q_OBJECT
public:
    CapsuleMenuButton(const QColor &tint, QWidget *parent = nullptr, const CapsuleStyle &style = {});
    void setContent(const QString &symbol, const QString &title);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_tint;
    CapsuleStyle m_style;
    QString m_symbol;
};

struct SendButtonStyle
{
    qreal size = 32;
    qreal symbolSize = 12;
    qreal idleOpacity = 0.35;          // secondary, when nothing can be sent
    qreal generatingShadow = 0.24;
    qreal readyShadow = 0.28;
    qreal shadowRadius = 7;
    QPointF shadowOffset{0, 3};
    qreal disabledOpacity = 0.6;
};

// The round send button; it becomes the stop button while an answer is produced.
class SendButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit SendButton(QWidget *parent = nullptr, const SendButtonStyle &style = {});
    void setState(bool canSend, bool generating);
    // Coral while stopping is offered, indigo while sending is, none otherwise.
    Shadows::Params shadow() const;
    QSize sizeHint() const override;

Q_SIGNALS:
    void stateChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SendButtonStyle m_style;
    bool m_canSend = false;
    bool m_generating = false;
};

struct ComposerFieldStyle
{
    TextStyle text{Type::bodyLarge, Type::regular};
    QMargins padding{11, 8, 11, 8};
    int maxLines = 8;
    qreal radius = 10;
    qreal fillOpacity = 0.04;
    qreal borderOpacity = 0.06;
    qreal focusBorderOpacity = 0.35;
    qreal borderWidth = 0.8;
};

// The message field: keeps line breaks of what is typed or pasted, grows with its text up
// to a few lines and then scrolls. Return asks to send, Shift+Return adds a line, Ctrl+Return
// asks to send or to stop the answer being produced.
class ComposerField : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit ComposerField(QWidget *parent = nullptr, const ComposerFieldStyle &style = {});
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void sendRequested();
    void submitRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void fit();

    ComposerFieldStyle m_style;
};
