/*
 * Builds the page of one skill inside a scroll area: header, formula row, three field panels, a
 * preview of the assembled system prompt and a row of buttons. The constructor does this once from
 * the skill and the active flag it is given, and nothing here updates the page afterwards. Clicks
 * leave through the onAction callback as an Action whose value is the button's position in
 * m_buttons, the same position button() uses to look a button up.
 */
#include "ui/skills/SkillDetail.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"

#include <QScrollArea>

namespace {

struct SkillDetailStyle
{
    int maxWidth = 900;
    QMargins padding{Space::hero, Space::hero - Space::s, Space::hero, Space::hero};
    int spacing = Space::xxxl;
    qreal headerTile = 52;
    TextStyle name{Type::largeTitle, Type::bold};
    TextStyle note{Type::body, Type::regular};
    TextStyle badge{Type::small, Type::semibold};
    TextStyle formula{Type::body, Type::semibold};
    TextStyle field{Type::body, Type::regular};
    TextStyle mono{Type::callout, Type::regular};
    qreal fieldSymbol = Type::body;
    int panelPadding = 16;
    qreal panelRadius = 15;
    qreal badgeFill = 0.14;
    QMargins badgePadding{Space::m, Space::xs, Space::m, Space::xs};
};

const SkillDetailStyle skillDetailStyle;

// A capsule with a pulsing dot and a word.
class ActiveBadge : public QWidget
{
public:
    explicit ActiveBadge(QWidget *parent = nullptr) : QWidget(parent)
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(skillDetailStyle.badgePadding);
        row->setSpacing(Space::sm);
        row->addWidget(new StatusDot(NimbrelTheme::mint(), true), 0, Qt::AlignVCenter);
        row->addWidget(new TextLabel(QStringLiteral("Active"), skillDetailStyle.badge, NimbrelTheme::mint()));
        // Fixed both ways, so the capsule stays as wide as its dot and word instead of stretching
        // along the name row.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        Shapes::fill(painter, QRectF(rect()), Shapes::Shape::capsuleShape(), withAlpha(NimbrelTheme::mint(), skillDetailStyle.badgeFill));
    }
};

// Builds one titled panel for a text of the skill: a heading row, then the text, or the
// placeholder in the secondary tint when the text is empty. Text made only of spaces counts as
// text. The caller has to add the result to a layout, which then gives it a parent.
NimbrelPanel *fieldPanel(const QString &title, const QString &symbol, Tint tint, const QString &text,
                         const QString &placeholder)
{
    auto *panel = new NimbrelPanel(nullptr, true, CardStyle::with(skillDetailStyle.panelPadding, skillDetailStyle.panelRadius));
    auto *heading = new QHBoxLayout;
    heading->setSpacing(Space::sm);
    heading->addWidget(new SymbolView(symbol, skillDetailStyle.fieldSymbol, tint));
    heading->addWidget(new SectionLabel(title));
    heading->addStretch(1);
    panel->contentLayout()->addLayout(heading);
    auto *body = text.isEmpty() ? new TextLabel(placeholder, skillDetailStyle.field, Tint::secondary())
                                : new TextLabel(text, skillDetailStyle.field);
    // As plain text, angle brackets in a skill's wording appear as typed instead of being read as
    // formatting.
    body->setTextFormat(Qt::PlainText);
    body->setWrapping();
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    panel->contentLayout()->addWidget(body);
    return panel;
}

} // namespace

// QString counts UTF-16 units, so "abc" gives 3 but a single emoji outside the basic plane gives
// 2; an empty prompt gives 0.
QString SkillDetail::characterCount(const QString &prompt)
{
    return QString::number(prompt.size()) + QStringLiteral(" caractères");
}

// `onAction` may be empty; clicks then call nothing here. `skill` is read only during
// construction, so it need not outlive the call.
SkillDetail::SkillDetail(const Skill &skill, bool isActive, std::function<void(Action)> onAction, QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QScrollArea *scroll = makeScrollArea();
    outer->addWidget(scroll);

    auto *page = new QWidget;
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(skillDetailStyle.padding);
    auto *contentWidget = new QWidget;
    // Beyond this width the content stops growing and stays centred: with 1000 pixels between the
    // margins it takes 900, leaving 50 on each side.
    contentWidget->setMaximumWidth(skillDetailStyle.maxWidth);
    centre->addWidget(contentWidget);
    auto *column = new QVBoxLayout(contentWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(skillDetailStyle.spacing);

    // Header: tile ┬ name [Active] / note
    auto *header = new QHBoxLayout;
    header->setSpacing(Space::lx);
    const Tint tint = isActive ? NimbrelTheme::mint() : NimbrelTheme::violet();
    header->addWidget(new IconTile(skill.iconSymbol(), tint, skillDetailStyle.headerTile), 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xs);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(Space::ml);
    // One line: the whole name is in the editor.
    auto *name = new ElidedLabel(skill.name, skillDetailStyle.name);
    name->setToolTip(skill.name);
    nameRow->addWidget(name);
    if (isActive)
        nameRow->addWidget(new ActiveBadge, 0, Qt::AlignVCenter);
    nameRow->addStretch(1);
    titles->addLayout(nameRow);
    titles->addWidget(new TextLabel(QStringLiteral("Compétence indépendante du modèle choisi."), skillDetailStyle.note,
                                    Tint::secondary()));
    header->addLayout(titles, 1);
    column->addLayout(header);

    // Rôle + Contexte + Obligations → prompt système
    auto *formula = new QHBoxLayout;
    formula->setSpacing(Space::m);
    // A lambda rather than one label, because a widget can hold only one place in a layout.
    auto plus = [] { return new TextLabel(QStringLiteral("+"), skillDetailStyle.formula, Tint::secondary()); };
    formula->addWidget(new NimbrelPill(QStringLiteral("Rôle"), QStringLiteral("person.text.rectangle"), NimbrelTheme::indigo()));
    formula->addWidget(plus());
    formula->addWidget(new NimbrelPill(QStringLiteral("Contexte"), QStringLiteral("doc.text"), NimbrelTheme::blue()));
    formula->addWidget(plus());
    formula->addWidget(new NimbrelPill(QStringLiteral("Obligations"), QStringLiteral("checklist"), NimbrelTheme::mint()));
    formula->addWidget(new TextLabel(QStringLiteral("→ prompt système"), skillDetailStyle.formula, Tint::secondary()));
    formula->addStretch(1);
    column->addLayout(formula);

    // The panels repeat the order, symbols and tints of the pills above, so a change to one set
    // has to be made in the other to keep them matching.
    column->addWidget(fieldPanel(QStringLiteral("Rôle"), QStringLiteral("person.text.rectangle"), NimbrelTheme::indigo(),
                                 skill.role, QStringLiteral("Aucun rôle défini.")));
    column->addWidget(fieldPanel(QStringLiteral("Contexte"), QStringLiteral("doc.text"), NimbrelTheme::blue(),
                                 skill.context, QStringLiteral("Aucun contexte défini.")));
    column->addWidget(fieldPanel(QStringLiteral("Obligations de résultats"), QStringLiteral("checklist"),
                                 NimbrelTheme::mint(), skill.obligation, QStringLiteral("Aucune obligation définie.")));

    // Preview
    const QString prompt = skill.systemPrompt();
    auto *preview = new NimbrelPanel(nullptr, true, CardStyle::with(skillDetailStyle.panelPadding, skillDetailStyle.panelRadius));
    auto *previewHeading = new QHBoxLayout;
    previewHeading->addWidget(new SectionLabel(QStringLiteral("Aperçu du prompt système")));
    previewHeading->addStretch(1);
    previewHeading->addWidget(new TextLabel(characterCount(prompt), SectionLabel::style(), Tint::secondary()));
    preview->contentLayout()->addLayout(previewHeading);
    // The test is on the assembled prompt, not on the three fields, so this branch follows
    // whatever systemPrompt() returns. The heading then shows a count of 0.
    if (prompt.isEmpty()) {
        auto *none = new TextLabel(QStringLiteral("Aucune consigne définie. Modifiez la compétence pour décrire un rôle, "
                                                  "un contexte et des obligations de résultats."),
                                   skillDetailStyle.field, Tint::secondary());
        none->setWrapping();
        preview->contentLayout()->addWidget(none);
    } else {
        auto *text = new TextLabel(prompt, skillDetailStyle.mono);
        text->setFont(monospaceFont(skillDetailStyle.mono));
        text->setTextFormat(Qt::PlainText);
        text->setWrapping();
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        preview->contentLayout()->addWidget(new TintedBox(text, NimbrelTheme::violet()));
    }
    column->addWidget(preview);

    // Controls
    auto *controls = new QHBoxLayout;
    controls->setSpacing(Space::ml);
    // The label names what a click will do, not the present state: an active skill offers to be
    // turned off, and only the inactive case gets the primary style.
    auto *toggle = isActive ? new NimbrelButton(QStringLiteral("Désactiver dans le chat"), QStringLiteral("checkmark.circle.fill"),
                                                ButtonStyle::secondary(NimbrelTheme::mint()))
                            : new NimbrelButton(QStringLiteral("Utiliser dans le chat"), QStringLiteral("circle"),
                                                ButtonStyle::primary());
    auto *edit = new NimbrelButton(QStringLiteral("Modifier"), QStringLiteral("pencil"), ButtonStyle::secondary());
    auto *remove = new NimbrelButton(QStringLiteral("Supprimer"), QStringLiteral("trash"),
                                     ButtonStyle::secondary(NimbrelTheme::coral()));
    // The order must match the enumerators of Action, since the index is cast to Action on a click
    // and back in button(): edit is at 1, so its click calls onAction(Action(1)).
    m_buttons = {toggle, edit, remove};
    for (int i = 0; i < m_buttons.size(); ++i) {
        controls->addWidget(m_buttons[i]);
        // Each handler keeps its own copy of the callback and index, so it works after the
        // constructor's arguments are gone; `this` as context ends the connection with the page.
        connect(m_buttons[i], &QAbstractButton::clicked, this, [onAction, i] {
            if (onAction)
                onAction(Action(i));
        });
    }
    controls->addStretch(1);
    column->addLayout(controls);
    // Takes the height left over in a tall window, so the sections stay together at the top.
    column->addStretch(1);

    setScrollContent(scroll, page);
}

// Gives null for an action without a button, because value() returns a default for an index out of
// range.
NimbrelButton *SkillDetail::button(Action action) const
{
    return m_buttons.value(int(action));
}
