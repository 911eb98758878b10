#pragma once

#include "catalogue/RemoteModel.h"
#include "core/AppContext.h"
#include "ui/kit/Elements.h"

#include <QPointer>

class FitLine;
class InstallControl;
class NimbrelButton;
class StoreState;
class ShadowCaster;

struct StoreCardStyle
{
    int minHeight = 194;
    int padding = Space::xl;
    int spacing = Space::ml;
    qreal radius = 16;
    qreal tileSize = 38;
    TextStyle name{Type::title3, Type::semibold};
    TextStyle author{Type::label, Type::regular};
    TextStyle meta{Type::label, Type::medium};
    qreal metaSymbol = Type::label;
    TextStyle error{Type::label, Type::regular};
    qreal hoverBorder = 0.24;  // indigo
    qreal restBorder = 0.06;   // primary
    qreal borderWidth = 1.0;
    Shadows::Params restShadow{QColor(0, 0, 0, 13), 9, {0, 5}};     // black at 0.05
    Shadows::Params hoverShadow{QColor(0, 0, 0, 33), 16, {0, 9}};   // black at 0.13
};

// One repository of the store: its facts, and an install button that becomes a progress
// bar, then "Installé". A click anywhere else asks for the detail sheet; from the keyboard,
// the card takes the focus before its buttons, and Return or Space asks for it.
class StoreCard : public QWidget
{
    Q_OBJECT
public:
    StoreCard(const RemoteModel &model, const AppContext &context, StoreState *state, QWidget *parent = nullptr,
              const StoreCardStyle &style = {});

    const RemoteModel &model() const { return m_model; }
    bool isHovering() const { return m_hovering; }
    // The install button, the progress with its cancel button, or "installed".
    InstallControl *installControl() const { return m_status; }
    QString errorText() const;
    // Whether the recommended file fits this computer; empty until known.
    QString fitText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void detailRequested(const RemoteModel &model);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void refresh();
    void installDefault();

    RemoteModel m_model;
    AppContext m_context;
    QPointer<StoreState> m_state;
    StoreCardStyle m_style;
    bool m_hovering = false;
    ShadowCaster *m_shadow;
    NimbrelPill *m_contextPill;
    NimbrelPill *m_license;
    TextLabel *m_downloads;
    SymbolView *m_downloadsSymbol;
    TextLabel *m_size;
    SymbolView *m_sizeSymbol;
    FitLine *m_fit;
    InstallControl *m_status;
    TextLabel *m_error;
};
