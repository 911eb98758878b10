/*
 * Builds one library entry from a model: an icon tile, the name above a line with author and size,
 * and a badge when the model is active. The contents are fixed in the constructor, so a changed
 * active state needs a new row. The badge paints its own background and leaves the dot and text to
 * child widgets.
 */
#include "ui/library/LibraryRow.h"

#include <QPainter>

LibraryRow::LibraryRow(const LocalModel &model, bool isActive, bool selected, QWidget *parent,
                       const LibraryRowStyle &style)
    : SelectableRow(nullptr, parent)
    , m_model(model)
    , m_active(isActive)
{
    QHBoxLayout *row = contentLayout();
    row->setSpacing(style.spacing);
    row->addWidget(new IconTile(QStringLiteral("brain.head.profile"),
                                isActive ? NimbrelTheme::mint() : NimbrelTheme::indigo(), style.tileSize));
    auto *text = new QVBoxLayout;
    text->setSpacing(style.textSpacing);
    auto *name = new TextLabel(model.friendlyName(), style.name);
    auto *detail = new TextLabel(model.author + QStringLiteral(" · ") + model.sizeLabel(), style.detail,
                                 Tint::secondary());
    for (TextLabel *label : {name, detail}) {
        label->setMinimumWidth(1); // one line, cut by the row's width
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    text->addWidget(name);
    text->addWidget(detail);
    // The stretch gives the text all spare width and pushes the badge to the trailing edge.
    row->addLayout(text, 1);
    if (isActive)
        row->addWidget(new ActiveBadge(this, style), 0, Qt::AlignVCenter);
    setSelected(selected);
    // The label may be cut, so the full name stays readable here.
    setToolTip(model.friendlyName());
}

ActiveBadge::ActiveBadge(QWidget *parent, const LibraryRowStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.badgePadding);
    row->setSpacing(style.badgeSpacing);
    row->addWidget(new StatusDot(NimbrelTheme::mint(), true), 0, Qt::AlignVCenter);
    row->addWidget(new TextLabel(QStringLiteral("Actif"), style.badge, NimbrelTheme::mint()));
    // Keeps the capsule as small as its contents instead of growing with the row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ActiveBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    // Qt paints a parent before its children, so the capsule lies behind the dot and the text.
    Shapes::fill(painter, rect(), Shapes::Shape::capsuleShape(), withAlpha(NimbrelTheme::mint(), m_style.badgeFillOpacity));
}
