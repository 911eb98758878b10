/*
 * Builds the bar above a conversation and keeps it in step with the chat session, the engine, the
 * full power state and the skill store. The constructor lays out the widgets and connects signals
 * to small refresh methods, which read the current state again instead of trusting what a signal
 * carries, so they can run in any order and as often as needed. Menus are not kept: each click
 * builds a fresh list of actions from the present state and shows it under its button. The actions
 * then call the session, the settings or the skill store, whose signals bring the header up to
 * date. The engine, resource governor and skill store may be null, and the code checks for that
 * before using them.
 */
#include "ui/chat/ChatHeader.h"

#include "chat/ChatSettings.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/chat/ChatControls.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatSurface.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"

#include <QActionGroup>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QStandardPaths>
#include <QVBoxLayout>

//  ┌ tile ┬ name ─────────────────────┬ trash ┬ history ┬ … ┬ skill ▾ ┬ status ┐
//  │      │ [quant] [size] exécution locale · contexte                         │
//  └──────┴────────────────────────────────────────────────────────────────────┘
ChatHeader::ChatHeader(ChatSession *session, const AppContext &context, const ChatViewStyle &style, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_context(context)
    , m_style(style)
{
    const LocalModel &model = session->model();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(m_style.headerPadding);
    row->setSpacing(m_style.headerSpacing);
    m_tile = new IconTile(QStringLiteral("sparkles"), Tint::secondary(), m_style.headerTile);
    row->addWidget(m_tile);
    auto *text = new QVBoxLayout;
    text->setSpacing(Space::xs);
    auto *name = new TextLabel(model.friendlyName(), m_style.modelName);
    // With the Ignored policy the label's text no longer asks for width, and the minimum of 1 lets
    // it shrink. Otherwise a long model name would set the narrowest width the whole header can
    // take.
    name->setMinimumWidth(1);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->addWidget(name);
    auto *pills = new QHBoxLayout;
    pills->setSpacing(5);
    pills->addWidget(new NimbrelPill(model.quantLabel(), {}, NimbrelTheme::indigo()));
    pills->addWidget(new NimbrelPill(model.sizeLabel()));
    // Only the starting text: refreshMachines() rewrites it whenever the phase or the engine's
    // placement changes.
    m_where = new TextLabel(QStringLiteral("exécution locale"), m_style.localRun, Tint::secondary(), m_style.localRunOpacity);
    pills->addWidget(m_where);
    m_contextLabel = new TextLabel({}, m_style.localRun, Tint::secondary(), m_style.localRunOpacity);
    m_contextLabel->setToolTip(QStringLiteral("La part de la mémoire de travail du modèle qu'occupe la conversation. "
                                              "Au-delà, les plus anciens messages ne sont plus lus."));
    pills->addWidget(m_contextLabel);
    pills->addStretch(1);
    text->addLayout(pills);
    // Shown only while the model runs over several computers.
    m_machinesLabel = new TextLabel({}, m_style.localRun, Tint::secondary());
    m_skippedLabel = new TextLabel({}, m_style.localRun, NimbrelTheme::amber());
    // Both lines stay hidden until refreshMachines() has text for them, so an ordinary local run
    // keeps the header at its normal height.
    for (TextLabel *line : {m_machinesLabel, m_skippedLabel}) {
        line->setMinimumWidth(1);
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->hide();
        text->addWidget(line);
    }
    // The text column alone has a stretch factor, so it takes the spare width and keeps the
    // buttons and the status pill at the right edge.
    row->addLayout(text, 1);

    m_trash = NimbrelButton::iconButton(QStringLiteral("trash"), m_style.trashSize,
                                        QStringLiteral("Effacer la conversation"));
    // Nothing is erased here: the click is only passed on, and whoever listens to the signal
    // decides what happens to the conversation.
    connect(m_trash, &QAbstractButton::clicked, this, &ChatHeader::clearRequested);
    row->addWidget(m_trash);
    m_history = NimbrelButton::iconButton(QStringLiteral("clock"), m_style.trashSize,
                                          QStringLiteral("Conversations conservées"));
    // Read once here; afterwards setKeepConversations() shows or hides the button when the setting
    // is changed from this header's menu.
    m_history->setVisible(ChatSettings::keepsConversations());
    connect(m_history, &QAbstractButton::clicked, this, [this] { popUpBelow(m_history, &ChatHeader::historyMenuActions); });
    row->addWidget(m_history);
    m_more = NimbrelButton::iconButton(QStringLiteral("ellipsis"), m_style.trashSize,
                                       QStringLiteral("Conversation et réponses"));
    connect(m_more, &QAbstractButton::clicked, this, [this] { popUpBelow(m_more, &ChatHeader::conversationMenuActions); });
    row->addWidget(m_more);
    m_skillButton = new CapsuleMenuButton(NimbrelTheme::indigo());
    m_skillButton->setToolTip(QStringLiteral("Choisir une compétence pour cette conversation"));
    connect(m_skillButton, &QAbstractButton::clicked, this,
            [this] { popUpBelow(m_skillButton, &ChatHeader::skillMenuActions); });
    row->addWidget(m_skillButton);
    m_status = new StatusPill;
    row->addWidget(m_status);
    outer->addLayout(row);
    outer->addWidget(new Hairline(Qt::Horizontal));

    // The status pill depends on the phase, on generation and on full power, and the trash on both
    // the messages and generation, so several signals lead to the same refresh method. A new input
    // to one of those methods needs its own connection here, or the header would show an old
    // state.
    connect(m_session, &ChatSession::phaseChanged, this, &ChatHeader::refreshPhase);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatHeader::refreshStatus);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatHeader::refreshTrash);
    connect(m_session, &ChatSession::messagesReset, this, &ChatHeader::refreshTrash);
    connect(m_session, &ChatSession::messageAppended, this, &ChatHeader::refreshTrash);
    connect(m_session, &ChatSession::messagesReset, this, &ChatHeader::refreshContext);
    connect(m_session, &ChatSession::contextChanged, this, &ChatHeader::refreshContext);
    if (context.resources)
        connect(context.resources, &ResourceGovernor::activeChanged, this, &ChatHeader::refreshStatus);
    if (context.engine)
        connect(context.engine, &EngineManager::placementChanged, this, &ChatHeader::refreshMachines);
    if (context.skills) {
        connect(context.skills, &SkillStore::activeSkillIDChanged, this, &ChatHeader::refreshSkill);
        connect(context.skills, &SkillStore::skillsChanged, this, &ChatHeader::refreshSkill);
    }
    // Signals only report later changes, so the first state is read by hand. refreshPhase() also
    // runs refreshStatus() and refreshMachines(), which is why those two are not called here.
    refreshPhase();
    refreshSkill();
    refreshContext();
    refreshTrash();
}

void ChatHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A translucent fill of the window colour, painted before the child widgets draw themselves on
    // top.
    painter.fillRect(rect(), withAlpha(Theme::palette().window, m_style.headerFill));
}

void ChatHeader::refreshPhase()
{
    m_tile->setTint(m_session->phase() == ChatSession::Phase::Loaded ? Tint(NimbrelTheme::indigo()) : Tint::secondary());
    // Both read the phase too: the pill names it, and the machine lines are shown only while the
    // model is loaded.
    refreshStatus();
    refreshMachines();
}

void ChatHeader::refreshStatus()
{
    // Full power comes before the phase: with a loaded model and an active governor the pill says
    // "Pleine puissance", not "Prêt". When the governor turns inactive, activeChanged runs this
    // method again and the phase shows once more.
    const bool fullPower = m_context.resources && m_context.resources->isActive();
    if (fullPower) {
        m_status->set(NimbrelTheme::coral(), StatusPill::Indicator::Symbol, QStringLiteral("Pleine puissance"),
                      QStringLiteral("bolt.fill"));
        const QString summary = m_context.engine ? m_context.engine->resourceSummary() : QString();
        m_status->setToolTip(summary
                             + QStringLiteral("\nInférence et restitution à priorité maximale : ni mise en veille du "
                                              "système ni extinction de l'écran."));
        return;
    }
    // Removes the tooltip a full power state may have left, since none of the phases below sets
    // one.
    m_status->setToolTip({});
    switch (m_session->phase()) {
    case ChatSession::Phase::Loading:
        m_status->set(NimbrelTheme::blue(), StatusPill::Indicator::Spinner, QStringLiteral("Chargement"));
        break;
    case ChatSession::Phase::Loaded:
        m_status->set(NimbrelTheme::mint(), StatusPill::Indicator::Dot, QStringLiteral("Prêt"));
        break;
    case ChatSession::Phase::Failed:
        m_status->set(NimbrelTheme::amber(), StatusPill::Indicator::Symbol, QStringLiteral("Erreur"),
                      QStringLiteral("exclamationmark.triangle.fill"));
        break;
    }
}

void ChatHeader::refreshMachines()
{
    const EngineManager *engine = m_context.engine;
    // The engine is shared and may be serving another model. Its machines are described only when
    // this session is loaded and the engine's active model is this one; otherwise both lines get
    // empty text and disappear.
    const bool ours = engine && m_session->phase() == ChatSession::Phase::Loaded
                      && engine->activeModelID() == m_session->model().id;
    const QStringList skipped = ours ? engine->skippedMachines() : QStringList();
    const auto show = [](TextLabel *line, const QString &text) {
        line->setText(text);
        line->setToolTip(text); // elided when the header is narrow
        line->setVisible(!text.isEmpty());
    };
    const QString spread = ours ? engine->spread() : QString();
    show(m_machinesLabel, spread);
    // Over several computers, it is not a local run: the line below says where it runs.
    m_where->setText(spread.isEmpty() ? QStringLiteral("exécution locale") : QStringLiteral("exécution répartie"));
    // One skipped machine A gives "Machine de calcul ignorée : A"; two give "Machines de calcul
    // ignorées : A, B"; none gives an empty text, which hides the line.
    show(m_skippedLabel, skipped.isEmpty() ? QString()
                         : skipped.size() == 1
                             ? QStringLiteral("Machine de calcul ignorée : ") + skipped.first()
                             : QStringLiteral("Machines de calcul ignorées : ") + skipped.join(QStringLiteral(", ")));
}

void ChatHeader::refreshSkill()
{
    // A missing store and a store with no active skill end the same way: the button shows the wand
    // and the generic word "Compétence".
    const std::optional<Skill> skill = m_context.skills ? m_context.skills->activeSkill() : std::nullopt;
    m_skillButton->setContent(skill ? skill->iconSymbol() : QStringLiteral("wand.and.stars"),
                              skill ? skill->name : QStringLiteral("Compétence"));
}

void ChatHeader::refreshContext()
{
    const QString line = m_session->contextLine();
    m_contextLabel->setText(line);
    // The session returns an empty line until it knows how many tokens the conversation takes, for
    // example after clear(), and the label is then hidden.
    m_contextLabel->setVisible(!line.isEmpty());
}

void ChatHeader::refreshTrash()
{
    // Hidden when there is nothing to erase, but only disabled during an answer, so the button
    // keeps its place while the text is being written.
    m_trash->setVisible(!m_session->messages().isEmpty());
    m_trash->setEnabled(!m_session->isGenerating());
}

QList<QAction *> ChatHeader::skillMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    SkillStore *store = m_context.skills;
    // Without a store this is empty, as when no skill is active, so "Aucune" carries the check
    // mark in both cases.
    const std::optional<QUuid> activeID = store ? store->activeSkillID() : std::nullopt;
    const QColor check = Tint::primary().color();
    auto *none = new QAction(QStringLiteral("Aucune"), menuParent);
    if (!activeID)
        none->setIcon(chatMenuIcon(QStringLiteral("checkmark"), check));
    // The handlers run later, when the user clicks, so they hold a guarded pointer that becomes
    // null if the store is destroyed in the meantime.
    QPointer<SkillStore> guarded(store);
    // The active skill is looked up at the click, not when the menu is built. With none active,
    // choosing "Aucune" does nothing.
    connect(none, &QAction::triggered, menuParent, [guarded] {
        if (guarded && guarded->activeSkill())
            guarded->setActive(guarded->activeSkill(), false);
    });
    actions << none;
    auto *separator = new QAction(menuParent);
    separator->setSeparator(true);
    actions << separator;
    const SkillList skills = store ? store->skills() : SkillList{};
    for (const Skill &skill : skills) {
        const bool active = activeID && skill.id == *activeID;
        auto *action = new QAction(skill.name, menuParent);
        action->setIcon(chatMenuIcon(active ? QStringLiteral("checkmark") : QStringLiteral("circle"), check));
        // The skill is captured by value because the list it comes from is local to this method.
        // The entry works as a switch: if A is active, clicking A passes false and turns it off,
        // while clicking B passes true.
        connect(action, &QAction::triggered, menuParent, [guarded, skill] {
            if (guarded)
                guarded->setActive(skill, skill.id != guarded->activeSkillID());
        });
        actions << action;
    }
    if (skills.isEmpty()) {
        auto *hint = new QAction(QStringLiteral("Crée une compétence dans l'onglet Compétences."), menuParent);
        hint->setEnabled(false);
        actions << hint;
    }
    return actions;
}

void ChatHeader::popUpBelow(QWidget *anchor, QList<QAction *> (ChatHeader::*actions)(QWidget *))
{
    // The menu lives on the stack and is the parent given to the actions, so they are destroyed
    // together when this method returns. exec() blocks until the menu closes, which keeps them
    // alive for the click.
    QMenu menu(this);
    menu.addActions((this->*actions)(&menu));
    // exec() expects screen coordinates, hence the mapping from the anchor. An anchor 30 pixels
    // high puts the menu's top left corner at 30 plus Space::xs below the anchor's top.
    menu.exec(anchor->mapToGlobal(QPoint(0, anchor->height() + Space::xs)));
}

QList<QAction *> ChatHeader::conversationMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    auto *exportAction = new QAction(chatMenuIcon(QStringLiteral("square.and.arrow.up"), Tint::primary().color()),
                                     QStringLiteral("Exporter la conversation…"), menuParent);
    exportAction->setEnabled(!m_session->messages().isEmpty());
    connect(exportAction, &QAction::triggered, this, &ChatHeader::exportConversation);
    actions << exportAction;
    auto *keep = new QAction(QStringLiteral("Conserver les conversations sur cet ordinateur"), menuParent);
    keep->setCheckable(true);
    // The state is set before toggled is connected. The other way round, merely opening the menu
    // with the option on would run setKeepConversations().
    keep->setChecked(ChatSettings::keepsConversations());
    keep->setToolTip(QStringLiteral("Chaque conversation est enregistrée après chaque réponse, sur cet ordinateur "
                                    "uniquement ; sinon elle disparaît quand vous la quittez."));
    connect(keep, &QAction::toggled, this, &ChatHeader::setKeepConversations);
    actions << keep;
    auto *heading = new QAction(QStringLiteral("Longueur des réponses"), menuParent);
    heading->setSeparator(true);
    actions << heading;
    // An action group is exclusive by default, so the three lengths behave as radio buttons and
    // checking one unchecks the others.
    auto *choices = new QActionGroup(menuParent);
    const ChatSettings::AnswerLength current = ChatSettings::answerLength();
    for (const ChatSettings::AnswerLength length : {ChatSettings::AnswerLength::Short, ChatSettings::AnswerLength::Long,
                                                    ChatSettings::AnswerLength::Unlimited}) {
        auto *action = new QAction(ChatSettings::label(length), menuParent);
        action->setCheckable(true);
        action->setChecked(length == current);
        action->setActionGroup(choices);
        // Uses triggered rather than toggled, so neither the setChecked() above nor the group
        // unchecking an entry writes the setting. The session reads the length when it prepares a
        // request, so an answer already streaming keeps its limit.
        connect(action, &QAction::triggered, menuParent, [length] { ChatSettings::setAnswerLength(length); });
        actions << action;
    }
    return actions;
}

void ChatHeader::setKeepConversations(bool keep)
{
    ChatSettings::setKeepsConversations(keep);
    m_history->setVisible(keep);
    if (keep) {
        m_session->keepConversation();
        return;
    }
    // Turning the option off affects conversations to come; those already stored are a separate
    // question, asked only if there are some.
    if (!ChatSession::hasKeptConversations())
        return;
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Conversations conservées"),
        QStringLiteral("Les nouvelles conversations ne seront plus conservées. Supprimer aussi celles qui sont déjà "
                       "enregistrées sur cet ordinateur ?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Deletion needs an explicit Yes. The dialog's default button is No, so pressing Enter keeps
    // the stored conversations.
    if (answer == QMessageBox::Yes)
        ChatSession::forgetKeptConversations();
}

QList<QAction *> ChatHeader::historyMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    auto *fresh = new QAction(chatMenuIcon(QStringLiteral("plus"), Tint::primary().color()),
                              QStringLiteral("Nouvelle conversation"), menuParent);
    fresh->setEnabled(!m_session->isGenerating());
    // Goes straight to the session, without the clearRequested signal of the trash button. clear()
    // starts a new conversation record, and one that was kept stays in the archive.
    connect(fresh, &QAction::triggered, m_session, &ChatSession::clear);
    actions << fresh;
    const QList<KeptConversation> kept = m_session->keptConversations();
    auto *heading = new QAction(kept.isEmpty() ? QStringLiteral("Aucune conversation conservée")
                                               : QStringLiteral("Conversations conservées"),
                                menuParent);
    heading->setSeparator(true);
    actions << heading;
    // The locale is fixed so that dates match the French interface whatever the system's language:
    // 3 March at 14:05 local time reads "3 mars, 14:05".
    const QLocale french(QLocale::French, QLocale::France);
    for (const KeptConversation &conversation : kept) {
        const QString when = french.toString(conversation.updatedAt.toLocalTime(), QStringLiteral("d MMM, HH:mm"));
        // Each conversation is a submenu owned by menuParent. Only its menuAction() goes in the
        // returned list, and that action belongs to the submenu.
        auto *entry = new QMenu(when + QStringLiteral(" — ") + conversation.displayTitle(), menuParent);
        if (conversation.id == m_session->conversationId())
            entry->setIcon(chatMenuIcon(QStringLiteral("checkmark"), Tint::primary().color()));
        const QUuid id = conversation.id;
        QAction *open = entry->addAction(QStringLiteral("Ouvrir"));
        open->setEnabled(!m_session->isGenerating());
        // The conversation is found again by its id at the click, so nothing points into the local
        // list. With the session as context object, the connection ends if the session is
        // destroyed.
        connect(open, &QAction::triggered, m_session, [session = m_session, id] { session->openConversation(id); });
        connect(entry->addAction(QStringLiteral("Renommer…")), &QAction::triggered, this,
                [this, id, title = conversation.displayTitle()] {
                    bool ok = false;
                    const QString name = QInputDialog::getText(this, QStringLiteral("Renommer la conversation"),
                                                               QStringLiteral("Nom :"), QLineEdit::Normal, title, &ok);
                    // Cancelling the dialog, or entering nothing but spaces, leaves the current
                    // name as it is.
                    if (ok && !name.trimmed().isEmpty())
                        m_session->renameConversation(id, name);
                });
        connect(entry->addAction(QStringLiteral("Supprimer")), &QAction::triggered, m_session,
                [session = m_session, id] { session->deleteConversation(id); });
        actions << entry->menuAction();
    }
    return actions;
}

void ChatHeader::exportConversation()
{
    // Proposes a file in the user's documents folder; a model named "Demo" gives "Conversation
    // avec Demo.md". The user can change both folder and name in the dialog.
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                  .filePath(QStringLiteral("Conversation avec %1.md").arg(m_session->model().friendlyName()));
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Exporter la conversation"), suggested,
                                                      QStringLiteral("Markdown (*.md)"));
    // An empty path means that the dialog was cancelled.
    if (path.isEmpty())
        return;
    // The returned value is the reason for a failure, shown to the user as it is; an empty
    // optional means success, and nothing is shown.
    if (const std::optional<QString> problem = m_session->exportConversation(path))
        QMessageBox::warning(this, QStringLiteral("Exportation impossible"), *problem);
}
