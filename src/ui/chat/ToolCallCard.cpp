/*
 * Shows one tool call as a card: the tool's name, its arguments, the buttons that ask for consent,
 * and later the result. The constructor builds every widget once; setAwaiting and setResult then
 * store the new state and call refreshResult, which derives the status line and the folded or full
 * result from it. The card runs nothing itself: the three choices leave as signals, and the
 * receiver reports back through those two setters.
 */
#include "ui/chat/ToolCallCard.h"

#include "agents/CommandCharacters.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

ToolCallCard::ToolCallCard(const QString &qualifiedName, const QString &arguments, QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *panel = new NimbrelPanel(nullptr, true, CardStyle::with(14, 12));
    outer->addWidget(panel);
    QVBoxLayout *column = panel->contentLayout();
    column->setSpacing(Space::m);

    auto *head = new QHBoxLayout;
    head->setSpacing(Space::sm);
    head->addWidget(new SymbolView(QStringLiteral("hammer"), Type::callout, NimbrelTheme::indigo()));
    // The name is split at its first slash: "files/read/all" gives server "files" and tool
    // "read/all". Without a slash, or with nothing before it, the title is the tool alone.
    const qsizetype slash = qualifiedName.indexOf(QLatin1Char('/'));
    const QString server = slash < 0 ? QString() : qualifiedName.left(slash);
    const QString tool = slash < 0 ? qualifiedName : qualifiedName.mid(slash + 1);
    // Both names go through writtenOut, as the result does. The two-argument arg fills both places
    // in one pass, so a "%2" inside the server name stays as it is.
    auto *title = new TextLabel(server.isEmpty() ? CommandCharacters::writtenOut(tool)
                                                 : QStringLiteral("%1 · %2").arg(CommandCharacters::writtenOut(server),
                                                                                 CommandCharacters::writtenOut(tool)),
                                {Type::callout, Type::semibold});
    title->setWrapping();
    head->addWidget(title, 1);
    m_state = new TextLabel({}, {Type::small, Type::regular}, Tint::secondary());
    head->addWidget(m_state);
    column->addLayout(head);

    // The arguments, whole: nothing of what will be sent is hidden.
    auto *shown = new TextLabel(arguments.isEmpty() ? QStringLiteral("{}") : arguments, {Type::small, Type::regular});
    shown->setFont(monospaceFont({Type::small, Type::regular}));
    shown->setWrapping();
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setAccessibleName(QStringLiteral("Arguments de l'appel"));
    column->addWidget(shown);

    m_buttons = new QWidget;
    auto *buttons = new QHBoxLayout(m_buttons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(Space::sm);
    m_run = new NimbrelButton(QStringLiteral("Exécuter"), QStringLiteral("play.fill"), ButtonStyle::primary());
    m_skip = new NimbrelButton(QStringLiteral("Ignorer"), QStringLiteral("xmark"), ButtonStyle::secondary());
    m_always = new NimbrelButton(QStringLiteral("Toujours autoriser cet outil"), {}, ButtonStyle::secondary());
    for (NimbrelButton *button : {m_run, m_skip, m_always})
        buttons->addWidget(button);
    buttons->addStretch(1);
    connect(m_run, &QAbstractButton::clicked, this, &ToolCallCard::runRequested);
    connect(m_skip, &QAbstractButton::clicked, this, &ToolCallCard::skipRequested);
    connect(m_always, &QAbstractButton::clicked, this, &ToolCallCard::alwaysRequested);
    column->addWidget(m_buttons);

    m_result = new TextLabel({}, {Type::small, Type::regular}, Tint::secondary());
    m_result->setFont(monospaceFont({Type::small, Type::regular}));
    m_result->setWrapping();
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_result->setAccessibleName(QStringLiteral("Résultat de l'outil"));
    column->addWidget(m_result);
    m_unfold = new NimbrelButton(QStringLiteral("Afficher tout"), QStringLiteral("chevron.down"), ButtonStyle::secondary());
    // The choice is kept in m_unfolded, which setResult does not reset: a new result appears
    // folded or unfolded as the user left the card.
    connect(m_unfold, &QAbstractButton::clicked, this, [this] {
        m_unfolded = !m_unfolded;
        refreshResult();
    });
    column->addWidget(m_unfold, 0, Qt::AlignLeft);
    // Has to follow the creation of the result label and the unfold button, since it calls
    // refreshResult, which uses both.
    setAwaiting(false);
    refreshResult();
}

void ToolCallCard::setAwaiting(bool awaiting)
{
    m_awaiting = awaiting;
    m_buttons->setVisible(awaiting);
    // Gives "Exécuter" the keyboard focus, so the request can be answered without the mouse.
    if (awaiting)
        m_run->setFocus(Qt::OtherFocusReason);
    refreshResult();
}

// An empty result leaves the result label hidden; answering then decides between "Exécution…" and
// "Non exécuté".
void ToolCallCard::setResult(const QString &result, bool answering)
{
    m_fullResult = result;
    m_answering = answering;
    refreshResult();
}

void ToolCallCard::setAvailableWidth(int width)
{
    // The limit never falls below 200: a width of 150 still allows 200.
    setMaximumWidth(std::max(200, width));
}

void ToolCallCard::refreshResult()
{
    // Waiting for consent takes precedence over any result already stored. Once there is a result
    // and nothing is awaited, the status is cleared and the result speaks for itself.
    if (m_awaiting)
        m_state->setText(QStringLiteral("En attente de votre accord"));
    else if (m_fullResult.isEmpty())
        m_state->setText(m_answering ? QStringLiteral("Exécution…") : QStringLiteral("Non exécuté"));
    else
        m_state->setText({});
    // What a tool sent back is shown as text, with what could hide in it written out.
    const QString shown = CommandCharacters::writtenOut(m_fullResult);
    const QStringList lines = shown.split(QLatin1Char('\n'));
    // Measured on the written-out text, the one displayed. Either limit is enough: a single line
    // of 1000 characters folds too, and is cut to its first 600 plus the ellipsis.
    const bool folds = lines.size() > foldedLines || shown.size() > 600;
    // Lines are cut first and characters second, so a folded result respects both limits.
    // m_fullResult is left whole, which is what lets unfolding bring everything back.
    m_result->setText(folds && !m_unfolded ? lines.mid(0, foldedLines).join(QLatin1Char('\n')).left(600) + QStringLiteral("…")
                                           : shown);
    m_result->setVisible(!shown.isEmpty());
    // Depends on the length and not on m_unfolded, so the button remains to fold a long result
    // again.
    m_unfold->setVisible(folds);
    m_unfold->setText(m_unfolded ? QStringLiteral("Replier") : QStringLiteral("Afficher tout"));
}
