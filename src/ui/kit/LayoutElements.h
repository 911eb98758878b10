#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Elements.h"

#include <QAbstractButton>
#include <QUrl>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLineEdit;
class QAbstractScrollArea;
class QScrollArea;
class NimbrelButton;

// The elements that lay out pages and lists: page header, empty state, navigation capsule
// button, sidebar and its header, selectable row, search field and external-link chip.

struct PageHeaderStyle
{
    qreal tileSize = 46;
    int spacing = Space::lx;
    int textSpacing = Space::xs;
    int accessoryGap = Space::l; // least flexible space before the accessory
    TextStyle title{Type::display, Type::bold};
    TextStyle subtitle{Type::body, Type::regular};
    QMargins padding{Space::page, Space::xxl, Space::page, Space::l};
};

class PageHeader : public QWidget
{
    Q_OBJECT
public:
    PageHeader(const QString &icon, const QString &title, const QString &subtitle,
               Tint tint = NimbrelTheme::indigo(), QWidget *accessory = nullptr, QWidget *parent = nullptr,
               const PageHeaderStyle &style = {});
};

struct SheetHeaderStyle
{
    QMargins padding{Space::page, Space::xxxl, Space::xxxl, Space::xl};
    int spacing = Space::l;
    int titleSpacing = Space::xxs;
    qreal tile = 40;
    qreal closeSize = 26;
    TextStyle title{Type::title2, Type::bold};
    TextStyle subtitle{Type::callout, Type::regular};
};

// The top of a sheet: its tile, title and a wrapping subtitle, and the close button.
//
//   tile ┬ title              ┬ ×
//        └ subtitle (wraps)   ┘
class SheetHeader : public QWidget
{
    Q_OBJECT
public:
    SheetHeader(const QString &icon, Tint tint, const QString &title, const QString &subtitle,
                QWidget *parent = nullptr, const SheetHeaderStyle &style = {});

    NimbrelButton *closeButton() const { return m_close; }

Q_SIGNALS:
    void closeRequested();

private:
    NimbrelButton *m_close;
};

struct EmptyStateStyle
{
    int spacing = Space::xl;
    int textSpacing = Space::sm;
    int padding = Space::hero;
    qreal haloSize = 104;
    qreal haloOpacity = 0.1;
    qreal haloBlur = 18;
    qreal tileSize = 62;
    TextStyle title{Type::title1, Type::semibold};
    TextStyle message{Type::body, Type::regular};
    int messageWidth = 380;
};

// A centred invitation: a haloed icon tile, a title, a message and, when both a title and
// an action are given, a primary button.
class EmptyStateView : public QWidget
{
    Q_OBJECT
public:
    EmptyStateView(const QString &icon, const QString &title, const QString &message,
                   Tint tint = NimbrelTheme::indigo(), const QString &actionTitle = {},
                   std::function<void()> action = {}, QWidget *parent = nullptr, const EmptyStateStyle &style = {});

    // The action button, or null when none is shown.
    NimbrelButton *actionButton() const { return m_button; }

private:
    NimbrelButton *m_button = nullptr;
};

struct NavButtonStyle
{
    TextStyle label{Type::callout, Type::semibold};
    qreal symbolSize = Type::callout;
    int spacing = Space::sm;
    int paddingH = 11;
    int paddingV = Space::sm;
    qreal hoverOpacity = 0.06;
    qreal borderWidth = 0.8;
    qreal borderOpacity = 0.16;
    qreal shadowOpacity = 0.28;
    qreal shadowRadius = 6;
    QPointF shadowOffset{0, 3};
    int selectionDuration = Motion::tabSwitch;
};

// One capsule of the navigation group. Selection cross-fades; hover shows at once.
class NimbrelNavButton : public QAbstractButton
{
    Q_OBJECT
public:
    NimbrelNavButton(const QString &title, const QString &systemImage, const QString &help = {},
                     QWidget *parent = nullptr, const NavButtonStyle &style = {});

    void setSelected(bool selected, bool animated = true);
    bool isSelected() const { return m_selected; }
    bool isHovering() const { return m_hovering; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_symbol;
    NavButtonStyle m_style;
    bool m_selected = false;
    bool m_hovering = false;
    AnimatedValue m_selection;
    ShadowCaster *m_shadow;
};

struct SidebarStyle
{
    int width = 300;
    qreal fillOpacity = 0.55;
    qreal hairlineOpacity = 0.07;
};

// A fixed-width column on the under-page colour with a hairline on its trailing edge.
class NimbrelSidebar : public QWidget
{
    Q_OBJECT
public:
    explicit NimbrelSidebar(QWidget *content = nullptr, QWidget *parent = nullptr, const SidebarStyle &style = {});
    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SidebarStyle m_style;
    QVBoxLayout *m_layout;
};

struct SidebarHeaderStyle
{
    int spacing = Space::ml;
    int textSpacing = Space::xxs;
    TextStyle title{Type::title2, Type::semibold};
    TextStyle subtitle{Type::small, Type::medium};
    QMargins padding{Space::xl, Space::xxxl, Space::xl, Space::l};
};

class SidebarHeader : public QWidget
{
    Q_OBJECT
public:
    SidebarHeader(const QString &title, const QString &subtitle, QWidget *accessory = nullptr,
                  QWidget *parent = nullptr, const SidebarHeaderStyle &style = {});
    void setSubtitle(const QString &subtitle);

private:
    TextLabel *m_subtitle;
};

struct SelectableRowStyle
{
    QMargins padding{Space::ml, 9, Space::ml, 9};
    qreal radius = 11;
    qreal hoverOpacity = 0.045;
    qreal borderWidth = 0.8;
    qreal borderOpacity = 0.22;
    int hoverDuration = Motion::press;
};

// A list row that is one click target: soft brand gradient when selected, a faint veil
// while hovered (eased in and out).
class SelectableRow : public QAbstractButton
{
    Q_OBJECT
public:
    explicit SelectableRow(QWidget *content = nullptr, QWidget *parent = nullptr,
                           const SelectableRowStyle &style = {});

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    bool isHovering() const { return m_hovering; }
    QHBoxLayout *contentLayout() const { return m_layout; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    SelectableRowStyle m_style;
    bool m_selected = false;
    bool m_hovering = false;
    AnimatedValue m_hover;
    QHBoxLayout *m_layout;
};

struct SearchFieldStyle
{
    int spacing = Space::m;
    qreal symbolSize = Type::callout;
    qreal largeSymbolSize = Type::bodyLarge;
    TextStyle text{Type::body, Type::regular};
    TextStyle largeText{Type::bodyLarge, Type::regular};
    QMargins padding{Space::ml, 7, Space::ml, 7};
    QMargins largePadding{13, Space::ml, 13, Space::ml};
    qreal radius = 10;
    qreal fillOpacity = 0.05;
    qreal borderOpacity = 0.07;
    qreal focusBorderOpacity = 0.45;
    qreal borderWidth = 0.8;
    qreal clearSize = Type::label;
    qreal clearOpacity = 0.7;
};

// A borderless one-line field with a magnifying glass and, while it holds text, a clear
// button.
class NimbrelSearchField : public QWidget
{
    Q_OBJECT
public:
    explicit NimbrelSearchField(const QString &placeholder, bool large = false, QWidget *parent = nullptr,
                                const SearchFieldStyle &style = {});

    QString text() const;
    void setText(const QString &text);
    QLineEdit *lineEdit() const { return m_edit; }
    QAbstractButton *clearButton() const { return m_clear; }

Q_SIGNALS:
    void textChanged(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SearchFieldStyle m_style;
    bool m_large;
    QLineEdit *m_edit;
    QAbstractButton *m_clear;
};

struct LinkChipStyle
{
    TextStyle label{Type::callout, Type::semibold};
    qreal symbolSize = Type::small;
    qreal arrowSize = Type::mini;
    qreal arrowOpacity = 0.7;
    int spacing = Space::sm;
    int paddingH = 11;
    int paddingV = 7;
    qreal fillOpacity = 0.055;
    qreal hoverOpacity = 0.09;
    qreal pressedOpacity = 0.12;
    qreal borderOpacity = 0.08;
    qreal borderWidth = 0.8;
};

// A capsule link to an outside address, opened in the browser.
class NimbrelLinkChip : public QAbstractButton
{
    Q_OBJECT
public:
    NimbrelLinkChip(const QString &title, const QString &systemImage, const QUrl &url, QWidget *parent = nullptr,
                    const LinkChipStyle &style = {});

    QUrl url() const { return m_url; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_symbol;
    QUrl m_url;
    LinkChipStyle m_style;
    AnimatedValue m_hover;
};

// A vertically scrolling area for page content: no frame, transparent over the window
// background, with a thin rounded scroll bar; no Tab stop of its own.
QScrollArea *makeScrollArea(QWidget *parent = nullptr);
// A settings sheet's frame in `sheet`: `header`, a hairline, then a scroll area holding the
// returned column (its margins `padding`, its rows `spacing` apart). The area is no Tab stop
// of its own: the controls in it take the focus, and it follows them.
QVBoxLayout *sheetColumn(QWidget *sheet, SheetHeader *header, const QMargins &padding, int spacing);
// The kit's thin vertical scroll bar, for a list or a text view of its own inside a screen.
void useThinScrollBar(QAbstractScrollArea *area);
// Puts `content` in the area, keeping it transparent (QScrollArea paints it by default).
void setScrollContent(QScrollArea *area, QWidget *content);
