#pragma once

#include "engine/EngineState.h"
#include "ui/kit/Theme.h"

#include <QPointer>
#include <QWidget>

class EngineManager;
class ProgressSpinner;
class StatusDot;
class SymbolView;
class TextLabel;

struct EngineBadgeStyle
{
    TextStyle label{Type::small, Type::semibold};
    qreal failedSymbolSize = Type::tiny;
    int spacing = Space::sm;
    int paddingH = Space::ml;
    int paddingV = 5;
    qreal fillOpacity = 0.10;
    qreal borderOpacity = 0.16;
    qreal borderWidth = 0.8;
};

// The engine indicator of the top bar: a dot, a spinner or a warning symbol beside the
// state's label, on a capsule tinted by state. It follows EngineManager::stateChanged; its
// tooltip says where a running model computes, and a click opens the engine's settings
// ("Processeur graphique" : Automatique or Désactivé) and, when this Nimbrel can share or use
// other computers, the entry of the "Machines de calcul" sheet.
class EngineStatusBadge : public QWidget
{
    Q_OBJECT
public:
    explicit EngineStatusBadge(EngineManager *engine, QWidget *parent = nullptr, const EngineBadgeStyle &style = {});

    // What the badge shows for a state: its text, colour and tooltip.
    static QString label(const EngineState &state) { return state.label(); }
    static Tint tint(const EngineState &state);
    static QString toolTipFor(const EngineState &state);

    void display(const EngineState &state);
    QString text() const;
    // The choices of the settings menu as it would open now ("Automatique", "Désactivé"), and
    // where the running model computes, under the section "Processeur graphique"; then, when
    // offered, "Machines de calcul…".
    QList<QAction *> menuActions(QWidget *menuParent);
    void setOffersMachines(bool offers);

Q_SIGNALS:
    // "Machines de calcul…" was chosen.
    void machinesRequested();
    // "Serveur local…" was chosen.
    void localApiRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    // Return, Space or Down opens the menu for a keyboard user.
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void refresh();
    void openMenu();

    bool hasMenu() const;
    QList<QAction *> engineActions(QWidget *menuParent);

    QPointer<EngineManager> m_engine;
    bool m_offersMachines = false;
    EngineBadgeStyle m_style;
    EngineState m_state;
    StatusDot *m_dot;
    ProgressSpinner *m_spinner;
    SymbolView *m_warning;
    TextLabel *m_label;
};
