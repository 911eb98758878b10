#pragma once

#include "core/AppContext.h"
#include "ui/kit/Animation.h"
#include "ui/kit/Theme.h"
#include "ui/kit/WindowElements.h"

#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <optional>

class EngineStatusBadge;
class NimbrelButton;
class NimbrelNavButton;
class QStackedLayout;
class SheetOverlay;

// One entry of the navigation: its index, title and symbol.
struct NavItem
{
    int index;
    QString title;
    QString icon;
};

struct TopBarStyle
{
    int height = 66;
    int leadingInset = Space::xxl;  // from the window edge, or from the leading window controls
    int trailingInset = Space::xxl;
    int controlsInset = Space::xl;  // between the window edge and its controls
    int spacing = Space::xl;
    int brandSpacing = Space::m;
    qreal brandSize = 31;
    TextStyle brandName{Type::title3, Type::bold};
    TextStyle tagline{Type::caption, Type::medium};
    qreal backgroundOpacity = 0.30; // window colour
    qreal hairlineOpacity = 0.07;
    int separatorHeight = 20;
    qreal separatorOpacity = 0.08;
    qreal iconButtonSize = 30;
    // Navigation group
    int navSpacing = Space::xs;
    int navPadding = Space::s;
    qreal navFillOpacity = 0.035;
    qreal navBorderOpacity = 0.055;
    qreal navBorderWidth = 0.8;
    int navOverhang = Space::ml; // room for the selected button's shadow
};

// The title bar: window controls, brand, navigation, engine badge, Help and About. Empty
// parts drag the window; the navigation stays centred on the window while it fits.
class TopBar : public WindowDragHandle
{
    Q_OBJECT
public:
    TopBar(const AppContext &context, const QList<NavItem> &items, QWidget *parent = nullptr,
           const TopBarStyle &style = {});

    const QList<NimbrelNavButton *> &navButtons() const { return m_navButtons; }
    EngineStatusBadge *badge() const { return m_badge; }
    NimbrelButton *helpButton() const { return m_help; }
    NimbrelButton *aboutButton() const { return m_about; }
    // Shown while the local API lends the models: it opens its sheet.
    NimbrelButton *localApiButton() const { return m_localApi; }
    // The window controls on each side, laid out as the desktop says (one side may be empty).
    WindowControls *leadingControls() const { return m_leadingControls; }
    WindowControls *trailingControls() const { return m_trailingControls; }

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void relayout();
    void applyWindowButtons();

    TopBarStyle m_style;
    WindowControls *m_leadingControls;
    WindowControls *m_trailingControls;
    QWidget *m_brand;
    QWidget *m_nav;
    QList<NimbrelNavButton *> m_navButtons;
    EngineStatusBadge *m_badge;
    NimbrelButton *m_localApi;
    QWidget *m_separator;
    NimbrelButton *m_help;
    NimbrelButton *m_about;
};

// The content of the main window: background, top bar, the four spaces (one shown at a
// time, all kept alive) and the Help, About, "Machines de calcul" and "Documents" sheets. It observes the application
// notifications and is where screens are installed into their space.
class RootView : public QWidget
{
    Q_OBJECT
public:
    enum class AuxiliarySheet { About, Help, Machines, Documents, LocalApi, Tools };
    static constexpr int spaceCount = 4;

    explicit RootView(const AppContext &context, QWidget *parent = nullptr);

    static const QList<NavItem> &items();
    // NIMBREL_TAB read as a decimal integer: unreadable, zero or negative gives 0, above 3
    // gives 3.
    static int initialTab(const QString &value);
    static QString rawValue(AuxiliarySheet sheet);

    int tab() const { return m_tab; }
    std::optional<AuxiliarySheet> auxiliary() const { return m_auxiliary; }

    // Shows space `index` (0–3) with a short cross-fade.
    void select(int index);
    // Shows a sheet; a different sheet already showing closes first and the new one opens
    // after a pause.
    void present(AuxiliarySheet sheet);
    // Sets the sheet directly (the top bar's buttons, dismissal).
    void setAuxiliary(std::optional<AuxiliarySheet> sheet);

    // Puts a space's screen in place of its empty state; the slot keeps it alive. A screen
    // with a sheetRequested(QWidget*) signal gets its sheets presented.
    void setSpace(int index, QWidget *screen);
    QWidget *space(int index) const;

    TopBar *topBar() const { return m_topBar; }
    SheetOverlay *sheets() const { return m_sheets; }

public Q_SLOTS:
    // Shows a screen's own sheet; Escape, a click outside or the content's closeRequested()
    // signal, when it has one, closes it.
    void presentSheet(QWidget *content);
    void closeSheet();

Q_SIGNALS:
    void tabChanged(int tab);
    void auxiliaryChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void onNotification(const QString &name, const QVariant &object);
    void showTab(int index, bool animated);
    void installScreens();
    QWidget *placeholder(int index);
    void refreshLibraryPlaceholder();

    AppContext m_context;
    int m_tab = 0;
    std::optional<AuxiliarySheet> m_auxiliary;
    TopBar *m_topBar;
    QWidget *m_content;
    QStackedLayout *m_stack;
    std::array<QWidget *, spaceCount> m_slots{};
    std::array<bool, spaceCount> m_installed{};
    QWidget *m_ghost;
    QPixmap m_ghostImage;
    AnimatedValue m_fade;
    SheetOverlay *m_sheets;
    QTimer m_pendingSheet;
    std::optional<AuxiliarySheet> m_pending;
};
