#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Elements.h"

#include <QAbstractButton>
#include <QIcon>
#include <QWidget>

class QLineEdit;
class QMenu;
class QPlainTextEdit;
class NimbrelButton;

// Form controls of the editor sheets: a framed text field (one line or several), a switch,
// a stepper and a segmented picker, drawn in the product's look.

struct FieldStyle
{
    TextStyle text{Type::body, Type::regular};
    QMargins padding{Space::ml, 7, Space::ml, 7};
    qreal radius = 9;
    qreal fillOpacity = 0.045;
    qreal borderOpacity = 0.09;
    qreal focusBorderOpacity = 0.45;
    qreal borderWidth = 0.8;
};

// A borderless editor (QLineEdit or QPlainTextEdit) on a soft rounded field whose border
// lights up while it has the focus.
class FieldFrame : public QWidget
{
    Q_OBJECT
public:
    explicit FieldFrame(QWidget *editor, QWidget *parent = nullptr, const FieldStyle &style = {});
    QWidget *editor() const { return m_editor; }

    // A one-line field with a placeholder.
    static FieldFrame *lineField(const QString &placeholder, QWidget *parent = nullptr, const FieldStyle &style = {});
    // A several-line field between two heights.
    static FieldFrame *textArea(int minimumHeight, int maximumHeight, QWidget *parent = nullptr,
                                const FieldStyle &style = {});
    QLineEdit *lineEdit() const;
    QPlainTextEdit *textEdit() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_editor;
    FieldStyle m_style;
};

struct SwitchStyle
{
    QSizeF track{34, 20};
    qreal knobInset = 2;
    qreal offOpacity = 0.16;
    qreal knobBorder = 0.12;   // black
    qreal knobBorderWidth = 0.8;
    qreal disabledOpacity = 0.45;
    int duration = Motion::press;
};

// An on/off switch: a capsule track, mint when on, with a round knob that slides.
class NimbrelSwitch : public QAbstractButton
{
    Q_OBJECT
public:
    explicit NimbrelSwitch(QWidget *parent = nullptr, const SwitchStyle &style = {});
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    SwitchStyle m_style;
    AnimatedValue m_position;
};

struct StepperStyle
{
    TextStyle value{Type::body, Type::semibold};
    int spacing = Space::m;
    qreal buttonSize = 22;
    qreal disabledOpacity = 0.45;
};

// "− value +": an integer between bounds, moved by a step; the value is shown through a
// caller-given text (for instance "60 secondes").
class NimbrelStepper : public QWidget
{
    Q_OBJECT
public:
    NimbrelStepper(int minimum, int maximum, int step, std::function<QString(int)> label, QWidget *parent = nullptr,
                   const StepperStyle &style = {});
    int value() const { return m_value; }
    void setValue(int value);
    NimbrelButton *decreaseButton() const { return m_minus; }
    NimbrelButton *increaseButton() const { return m_plus; }

Q_SIGNALS:
    void valueChanged(int value);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    int m_minimum;
    int m_maximum;
    int m_step;
    int m_value;
    std::function<QString(int)> m_label;
    NimbrelButton *m_minus;
    NimbrelButton *m_plus;
    TextLabel *m_text;
    qreal m_disabledOpacity;
};

struct SegmentedStyle
{
    TextStyle label{Type::callout, Type::semibold};
    int paddingH = Space::l;
    int paddingV = Space::sm;
    int inset = Space::xxs;
    qreal radius = 8;
    qreal trackOpacity = 0.06;
    qreal selectedBorder = 0.1;
    qreal borderWidth = 0.8;
};

// A row of mutually exclusive choices in one track; the chosen one sits on a raised chip.
class SegmentedPicker : public QWidget
{
    Q_OBJECT
public:
    explicit SegmentedPicker(const QStringList &options, QWidget *parent = nullptr, const SegmentedStyle &style = {});
    int currentIndex() const { return m_current; }
    void setCurrentIndex(int index);
    QStringList options() const { return m_options; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void currentIndexChanged(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QRectF segment(int index) const;
    QStringList m_options;
    SegmentedStyle m_style;
    int m_current = 0;
};

struct TitledFieldStyle
{
    TextStyle title{Type::callout, Type::semibold};
    TextStyle help{Type::small, Type::regular};
    int spacing = Space::s;
};

// A field with its title above and, optionally, a help line below (secondary colour).
QWidget *titledField(const QString &title, QWidget *field, const QString &help = {},
                     const TitledFieldStyle &style = {});

// A symbol as a menu icon, in the primary colour.
QIcon symbolIcon(const QString &symbol, qreal size = 16);

struct IconMenuStyle
{
    QSize box{34, 30};
    qreal symbolSize = Type::bodyLarge;
};

// A small rounded box showing a symbol; its menu lists symbols by name and picks one.
class IconMenuButton : public QWidget
{
    Q_OBJECT
public:
    IconMenuButton(const QStringList &choices, QWidget *parent = nullptr, const IconMenuStyle &style = {});
    void setSymbol(const QString &symbol);
    NimbrelButton *button() const { return m_button; }
    QMenu *menu() const { return m_menu; }

Q_SIGNALS:
    void chosen(const QString &symbol);

private:
    NimbrelButton *m_button;
    QMenu *m_menu;
};

struct TintedBoxStyle
{
    int padding = Space::l;
    qreal radius = 9;
    qreal fillOpacity = 0.07;
};

// Content on a lightly tinted rounded background (a prompt preview, a code sample).
class TintedBox : public QWidget
{
    Q_OBJECT
public:
    TintedBox(QWidget *content, Tint tint, QWidget *parent = nullptr, const TintedBoxStyle &style = {});

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Tint m_tint;
    TintedBoxStyle m_style;
};

// The text role's size and weight in the monospaced family.
QFont monospaceFont(const TextStyle &style);
