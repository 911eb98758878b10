/*
 * Lays out the about card once, in the constructor, from the values in AboutStyle and the texts in
 * NimbrelInfo. A close row sits at the top, and below it one column holds the logo, titles,
 * description, author card, pills, links and footer. Nothing is updated afterwards: the widgets
 * belong to the view through its layouts, and no pointer to them is kept. The only thing the view
 * reports is closeRequested, and its own painting is just the background.
 */
#include "ui/shell/AboutView.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/NimbrelInfo.h"

#include <QHBoxLayout>
#include <QPainter>

// ┌──────────────────────────────────────────── close ┐
// │                    logo                            │
// │             name · tagline · version               │
// │                 description                        │
// │ ┌ avatar │ author, roles ─────────────── seal ┐    │
// │             technology pills                       │
// │                 link chips                         │
// │             credit · rights                        │
// └────────────────────────────────────────────────────┘
// Column items are `spacing` apart; the column sits centred below the close row.

AboutView::AboutView(QWidget *parent, const AboutStyle &style)
    : QWidget(parent)
{
    // The size never changes, so content that grows has to fit in the space that the two stretches
    // around the column give up.
    setFixedSize(style.size);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *top = new QHBoxLayout;
    // Only the top and right edges have a margin, and the stretch before the button pushes it into
    // that corner.
    top->setContentsMargins(0, style.closeTop, style.closeTrailing, 0);
    top->addStretch(1);
    auto *close = NimbrelButton::iconButton(QStringLiteral("xmark"), style.closeSize, QStringLiteral("Fermer"));
    connect(close, &QAbstractButton::clicked, this, &AboutView::closeRequested);
    top->addWidget(close);
    outer->addLayout(top);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(style.padding);
    column->setSpacing(style.spacing);
    // This stretch and the one after the column have equal weight, so the spare height is split
    // evenly and the column sits in the middle of what the close row leaves.
    outer->addStretch(1);
    outer->addLayout(column);
    outer->addStretch(1);

    column->addWidget(new BrandMark(style.brandSize), 0, Qt::AlignHCenter);

    // The titles have their own layout so that they can sit closer together than the items of the
    // main column.
    auto *titles = new QVBoxLayout;
    titles->setSpacing(style.titleSpacing);
    titles->addWidget(new TextLabel(QStringLiteral("Nimbrel"), style.name), 0, Qt::AlignHCenter);
    titles->addWidget(new TextLabel(NimbrelInfo::tagline(), style.tagline, Tint::secondary()), 0, Qt::AlignHCenter);
    // This adds to the layout's normal spacing, so the version pill stands a little further off
    // than the tagline does from the name.
    titles->addSpacing(style.pillTop);
    titles->addWidget(new NimbrelPill(QStringLiteral("Version ") + NimbrelInfo::version(), QStringLiteral("tag"),
                                      NimbrelTheme::indigo(), true),
                      0, Qt::AlignHCenter);
    column->addLayout(titles);

    auto *description = new TextLabel(
        QStringLiteral("Votre assistant privé, puissant et hors ligne. Modèles GGUF, agents autonomes et compétences "
                       "réutilisables, exécutés directement sur votre ordinateur."),
        style.description, Tint::secondary());
    // An explicit width makes the paragraph wrap at descriptionWidth instead of at the full width
    // of the column; centredRow() then places the narrower block.
    description->setWrapping(style.descriptionWidth);
    description->setAlignment(Qt::AlignHCenter);
    column->addLayout(centredRow(description));

    auto *author = new QWidget;
    auto *authorRow = new QHBoxLayout(author);
    authorRow->setContentsMargins(0, 0, 0, 0);
    authorRow->setSpacing(style.cardSpacing);
    authorRow->addWidget(new Avatar(NimbrelInfo::authorInitials(), style.avatar),
                         0, Qt::AlignVCenter);
    auto *who = new QVBoxLayout;
    who->setSpacing(Space::xxs);
    who->addWidget(new TextLabel(NimbrelInfo::author(), style.authorName));
    who->addWidget(new TextLabel(NimbrelInfo::authorRole(), style.role, Tint::secondary()));
    who->addWidget(new TextLabel(NimbrelInfo::authorProfession(), style.profession, Tint::secondary(),
                                 style.professionOpacity));
    // Stretch 1 gives the text all the free width, which puts the seal at the right edge of the
    // card.
    authorRow->addLayout(who, 1);
    auto *seal = new SymbolView(QStringLiteral("checkmark.seal.fill"), style.sealSize, NimbrelTheme::indigo());
    // The seal has to receive mouse events itself: a widget that is transparent to them gets no
    // hover, and its tooltip would not appear.
    seal->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    seal->setToolTip(NimbrelInfo::author() + QStringLiteral(" a créé Nimbrel"));
    authorRow->addWidget(seal, 0, Qt::AlignVCenter);
    NimbrelPanel *card = nimbrelCard(author);
    // Expanding lets the card fill the width of the column, while Maximum keeps its height from
    // growing past its size hint, so that spare height goes to the outer stretches.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    column->addWidget(card);

    auto *pills = new QHBoxLayout;
    pills->setSpacing(style.rowSpacing);
    // Equal stretches at both ends keep the group centred whatever the width of the pills; the
    // link row below does the same.
    pills->addStretch(1);
    pills->addWidget(new NimbrelPill(QStringLiteral("C++20"), QString(), NimbrelTheme::amber()));
    pills->addWidget(new NimbrelPill(QStringLiteral("Qt 6"), QStringLiteral("square.stack.3d.up"), NimbrelTheme::blue()));
    pills->addWidget(new NimbrelPill(QStringLiteral("llama.cpp"), QStringLiteral("cpu"), NimbrelTheme::indigo()));
    pills->addWidget(new NimbrelPill(QStringLiteral("GGUF"), QStringLiteral("shippingbox"), NimbrelTheme::mint()));
    pills->addStretch(1);
    column->addLayout(pills);

    auto *links = new QHBoxLayout;
    links->setSpacing(style.chipSpacing);
    links->addStretch(1);
    links->addWidget(new NimbrelLinkChip(NimbrelInfo::websiteTitle(), QStringLiteral("globe"), NimbrelInfo::website()));
    links->addWidget(new NimbrelLinkChip(QStringLiteral("GitHub"), QStringLiteral("chevron.left.forwardslash.chevron.right"),
                                         NimbrelInfo::github()));
    links->addWidget(new NimbrelLinkChip(QStringLiteral("Documentation"), QStringLiteral("book"),
                                         NimbrelInfo::documentation()));
    links->addStretch(1);
    column->addLayout(links);

    auto *footer = new QVBoxLayout;
    footer->setSpacing(Space::xs);
    footer->addWidget(new TextLabel(NimbrelInfo::credit(), style.credit, Tint::secondary()), 0, Qt::AlignHCenter);
    // The opacity fades this line further than the credit above it, which has the same tint.
    footer->addWidget(new TextLabel(NimbrelInfo::rights(), style.rights, Tint::secondary(), style.rightsOpacity), 0,
                      Qt::AlignHCenter);
    column->addLayout(footer);
}

// Drawn before the child widgets, so it stays behind them. The clip must be set up before the
// background is painted.
void AboutView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    clipToSheet(painter, this);
    NimbrelBackground::paint(painter, rect());
}
