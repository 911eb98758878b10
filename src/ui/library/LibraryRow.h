#pragma once

#include "catalogue/LocalModel.h"
#include "ui/kit/LayoutElements.h"

struct LibraryRowStyle
{
    qreal tileSize = 34;
    int spacing = Space::ml;
    int textSpacing = Space::xxs;
    TextStyle name{Type::body, Type::semibold};
    TextStyle detail{Type::small, Type::regular};
    TextStyle badge{Type::footnote, Type::semibold};
    int badgeSpacing = Space::s;
    QMargins badgePadding{Space::sm, Space::xxs, Space::sm, Space::xxs};
    qreal badgeFillOpacity = 0.14;
};

// One installed model in the library's sidebar: its tile, name, author and size, and an
// "Actif" badge while the engine holds it.
class LibraryRow : public SelectableRow
{
    Q_OBJECT
public:
    LibraryRow(const LocalModel &model, bool isActive, bool selected, QWidget *parent = nullptr,
               const LibraryRowStyle &style = {});

    const LocalModel &model() const { return m_model; }
    bool isActive() const { return m_active; }

private:
    LocalModel m_model;
    bool m_active;
};

// The mint capsule with a glowing dot and "Actif".
class ActiveBadge : public QWidget
{
    Q_OBJECT
public:
    explicit ActiveBadge(QWidget *parent = nullptr, const LibraryRowStyle &style = {});

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    LibraryRowStyle m_style;
};
