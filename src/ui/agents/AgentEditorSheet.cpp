/*
 * Builds the form for creating or changing an agent and ties its inputs to the fields of an
 * AgentEditor, which holds the values. The constructor lays out the sections, fills the widgets
 * from the editor, connects them and then calls refresh() once. From there data goes round one
 * way: a widget writes its field with set(), a real change emits changed(), and refresh()
 * recomputes labels, visibility and enabled states from the editor. The tools menu follows
 * ToolServers instead and is rebuilt on its own. Saving hands the built agent to the owner's
 * callback; nothing is stored here.
 */
#include "ui/agents/AgentEditorSheet.h"

#include "agents/CommandCharacters.h"
#include "tools/ToolServers.h"

#include "catalogue/EmbeddingModels.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

namespace {

struct SheetLayout
{
    TextStyle hint{Type::small, Type::regular};
    TextStyle switchTitle{Type::body, Type::semibold};
    TextStyle switchLine{Type::small, Type::regular};
    TextStyle rowLabel{Type::body, Type::regular};
    int missionMinimum = 82;
    int missionMaximum = 120;
    int keywordWidth = 150;
    int labelWidth = 210;
    qreal warningSymbol = Type::body;
};

const SheetLayout sheetStyle;

// Title and line ┬ stretch ┬ switch; `symbol` before the line when given.
QWidget *switchRow(NimbrelSwitch *toggle, const QString &title, const QString &line, const QString &symbol = {},
                   Tint symbolTint = Tint::secondary())
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Space::l);
    auto *text = new QVBoxLayout;
    text->setSpacing(Space::xxs);
    text->addWidget(new TextLabel(title, sheetStyle.switchTitle));
    auto *lineRow = new QHBoxLayout;
    lineRow->setSpacing(Space::sm);
    if (!symbol.isEmpty())
        lineRow->addWidget(new SymbolView(symbol, sheetStyle.warningSymbol, symbolTint), 0, Qt::AlignTop);
    auto *label = new TextLabel(line, sheetStyle.switchLine, Tint::secondary());
    label->setWrapping();
    lineRow->addWidget(label, 1);
    text->addLayout(lineRow);
    // Up to here the labels belong to no widget. Adding the nested layout to the row's own layout
    // parents them to the row, and the stretch of 1 gives the text the free width, so the switch
    // sits at the far edge.
    layout->addLayout(text, 1);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// ⚠ line, in amber.
QWidget *warningLine(const QString &text)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Space::sm);
    layout->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), sheetStyle.warningSymbol,
                                     NimbrelTheme::amber()),
                      0, Qt::AlignTop);
    auto *label = new TextLabel(text, sheetStyle.hint, NimbrelTheme::amber());
    label->setWrapping();
    layout->addWidget(label, 1);
    return row;
}

} // namespace

// Either of `models` and `tools` may be null: without models the menu stays empty and the amber
// notice shows; without tools their button, menu and label are not created, hence the null tests
// in rebuildToolsMenu() and refresh(). Both callbacks are copied into the connections, and an
// empty one is skipped.
AgentEditorSheet::AgentEditorSheet(const AgentEditorMode &mode, ModelStore *models,
                                   std::function<void(const Agent &)> onSave, std::function<void()> onDismiss,
                                   ToolServers *tools, QWidget *parent)
    : EditorSheet({{660, 740}, 420, NimbrelTheme::indigo(), AgentEditor::title(mode),
                   QStringLiteral("Mission, modèle, déclencheur et conditions d'arrêt."), AgentEditor::saveTitle(mode)},
                  parent)
    , m_editor(new AgentEditor(mode, this))
    , m_models(models)
{
    const Identity identity = addIdentity(QStringLiteral("Nom de l'agent"), QStringLiteral("Ex : Correcteur de code"),
                                          QStringLiteral("Ex : hammer"), AgentEditor::iconChoices());
    m_name = identity.name;
    m_icon = identity.icon;
    m_iconMenu = identity.iconMenu->button();

    // Mission
    NimbrelPanel *missionPanel = addSection(QStringLiteral("Mission"));
    m_mission = FieldFrame::textArea(sheetStyle.missionMinimum, sheetStyle.missionMaximum);
    missionPanel->contentLayout()->addWidget(m_mission);
    auto *hint = new TextLabel(QStringLiteral("Décrivez la mission en détail : objectif, méthode, livrables, interdits…"),
                               sheetStyle.hint, Tint::secondary());
    hint->setWrapping();
    missionPanel->contentLayout()->addWidget(hint);

    // Model
    NimbrelPanel *modelPanel = addSection(QStringLiteral("Modèle utilisé"));
    m_modelButton = new NimbrelButton(QString(), QStringLiteral("chevron.up.chevron.down"), ButtonStyle::secondary());
    m_modelButton->setLayoutDirection(Qt::RightToLeft); // the chevron after the name
    m_modelMenu = new QMenu(m_modelButton);
    connect(m_modelButton, &QAbstractButton::clicked, this,
            [this] { m_modelMenu->popup(m_modelButton->mapToGlobal(QPoint(0, m_modelButton->height()))); });
    auto *modelRow = new QHBoxLayout;
    modelRow->addWidget(m_modelButton);
    modelRow->addStretch(1);
    modelPanel->contentLayout()->addLayout(modelRow);
    m_noModel = new TextLabel(QStringLiteral("Aucun modèle installé — allez dans la Boutique."), sheetStyle.hint,
                              NimbrelTheme::amber());
    modelPanel->contentLayout()->addWidget(m_noModel);

    // Trigger and loop
    NimbrelPanel *triggerPanel = addSection(QStringLiteral("Déclencheur & boucle"));
    // The order of the segments has to follow the numbers of AgentTrigger::Kind: the kind is cast
    // to an index and back below without a table, so a segment moved here would store another
    // trigger.
    m_trigger = new SegmentedPicker({QStringLiteral("Manuel"), QStringLiteral("Au lancement"), QStringLiteral("Intervalle")});
    triggerPanel->contentLayout()->addWidget(m_trigger);
    // The period sits in a widget of its own because refresh() hides the row as a whole, and a
    // bare layout cannot be hidden.
    m_periodRow = new QWidget;
    auto *periodLayout = new QHBoxLayout(m_periodRow);
    periodLayout->setContentsMargins(0, 0, 0, 0);
    periodLayout->setSpacing(Space::l);
    periodLayout->addWidget(new TextLabel(QStringLiteral("Période"), sheetStyle.rowLabel));
    m_period = new NimbrelStepper(5, 3600, 5, [](int value) { return QString::number(value) + QStringLiteral(" secondes"); });
    periodLayout->addWidget(m_period, 1);
    triggerPanel->contentLayout()->addWidget(m_periodRow);
    m_intervalHint = new TextLabel(QStringLiteral("Démarre seul à cet intervalle tant que Nimbrel est ouvert ; sans "
                                                  "« Boucle infinie », chaque démarrage accomplit une mission."),
                                   sheetStyle.hint, Tint::secondary());
    m_intervalHint->setWrapping();
    triggerPanel->contentLayout()->addWidget(m_intervalHint);
    m_loop = new NimbrelSwitch;
    triggerPanel->contentLayout()->addWidget(switchRow(m_loop, QStringLiteral("Boucle infinie"),
                                                       QStringLiteral("L'agent tourne en continu jusqu'à une condition de fin.")));
    m_endlessWarning = warningLine(QStringLiteral("Cet agent tournera jusqu'à ce que vous l'arrêtiez."));
    triggerPanel->contentLayout()->addWidget(m_endlessWarning);

    // Permissions: the line is the warning that goes with the switch.
    NimbrelPanel *permissions = addSection(QStringLiteral("Autorisations"));
    m_shell = new NimbrelSwitch;
    permissions->contentLayout()->addWidget(switchRow(
        m_shell, QStringLiteral("Lancer des logiciels et exécuter des commandes"),
        QStringLiteral("L'agent peut demander des actions (open, shell…) via « ACTION: », avec résultats renvoyés. "
                       "Surveillez le journal d'exécution."),
        QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::amber()));
    m_approval = new NimbrelSwitch;
    m_approvalRow = switchRow(m_approval, QStringLiteral("Demander avant chaque commande"),
                              QStringLiteral("Chaque commande attend votre accord ; sans réponse en 5 minutes, elle est ignorée."));
    permissions->contentLayout()->addWidget(m_approvalRow);
    // Tools of the MCP servers: each call follows the same approval as a command.
    m_tools = tools;
    if (tools) {
        m_toolsButton = new NimbrelButton(QStringLiteral("Choisir les outils"), QStringLiteral("hammer"), ButtonStyle::secondary());
        m_toolsMenu = new QMenu(m_toolsButton);
        // The menu opens at once with the tools known at this moment. A later changed() from the
        // servers rebuilds it, so tools can still be added afterwards.
        connect(m_toolsButton, &QAbstractButton::clicked, this, [this] {
            m_tools->connectAll();
            rebuildToolsMenu();
            m_toolsMenu->popup(m_toolsButton->mapToGlobal(QPoint(0, m_toolsButton->height())));
        });
        m_toolsLabel = new TextLabel({}, sheetStyle.hint, Tint::secondary());
        m_toolsLabel->setWrapping();
        auto *toolsRow = new QHBoxLayout;
        toolsRow->setSpacing(Space::l);
        toolsRow->addWidget(m_toolsButton, 0, Qt::AlignTop);
        toolsRow->addWidget(m_toolsLabel, 1);
        permissions->contentLayout()->addLayout(toolsRow);
        connect(tools, &ToolServers::changed, this, &AgentEditorSheet::rebuildToolsMenu);
        rebuildToolsMenu();
    }

    // End conditions: box ┬ label ┬ control (disabled while unchecked)
    NimbrelPanel *ends = addSection(QStringLiteral("Conditions de fin"));
    // Capturing by reference holds because the helper is only called inside this constructor. The
    // shared minimum width lines up the controls in a column, as long as no label is wider than
    // it.
    auto endRow = [&](QCheckBox *box, QWidget *control) {
        auto *row = new QHBoxLayout;
        row->setSpacing(Space::l);
        box->setFont(sheetStyle.rowLabel.font());
        box->setMinimumWidth(sheetStyle.labelWidth);
        row->addWidget(box);
        row->addWidget(control);
        row->addStretch(1);
        ends->contentLayout()->addLayout(row);
    };
    m_iterationsBox = new QCheckBox(QStringLiteral("Arrêter après"));
    m_iterations = new NimbrelStepper(1, 1000, 1, [](int value) { return iterationCount(value); });
    endRow(m_iterationsBox, m_iterations);
    m_durationBox = new QCheckBox(QStringLiteral("Durée maximale"));
    m_duration = new NimbrelStepper(1, 1440, 1, [](int value) { return QString::number(value) + QStringLiteral(" min"); });
    endRow(m_durationBox, m_duration);
    m_keywordBox = new QCheckBox(QStringLiteral("Arrêter si la réponse contient"));
    m_keyword = FieldFrame::lineField(QStringLiteral("ex : TERMINÉ"));
    m_keyword->setFixedWidth(sheetStyle.keywordWidth);
    endRow(m_keywordBox, m_keyword);
    // The fields as the editor holds them, then every change back into it.
    AgentEditor *e = m_editor;
    // Filled before anything is connected, so that setting a widget does not go back through set()
    // and refresh() while the widgets after it are still unfilled.
    m_name->lineEdit()->setText(e->name);
    m_icon->lineEdit()->setText(e->icon);
    m_mission->textEdit()->setPlainText(e->mission);
    m_trigger->setCurrentIndex(int(e->triggerKind));
    m_period->setValue(e->intervalSeconds);
    m_loop->setChecked(e->loopForever);
    m_shell->setChecked(e->allowsShell);
    m_approval->setChecked(e->asksApproval);
    m_iterationsBox->setChecked(e->useMaxIterations);
    m_iterations->setValue(e->maxIterations);
    m_durationBox->setChecked(e->useMaxDuration);
    m_duration->setValue(e->maxDurationMinutes);
    m_keywordBox->setChecked(e->useSuccessKeyword);
    m_keyword->lineEdit()->setText(e->successKeyword);

    // The editor is the context object, so these connections end with it. set() drops a value
    // equal to the stored one, so only a real change reaches refresh().
    connect(m_name->lineEdit(), &QLineEdit::textChanged, e, [e](const QString &t) { e->set(&AgentEditor::name, t); });
    connect(m_icon->lineEdit(), &QLineEdit::textChanged, e, [e](const QString &t) { e->set(&AgentEditor::icon, t); });
    // A symbol picked in the menu goes through the text field, whose textChanged stores it, so
    // picking and typing share one path into the editor.
    connect(identity.iconMenu, &IconMenuButton::chosen, this, [this](const QString &symbol) { m_icon->lineEdit()->setText(symbol); });
    connect(m_mission->textEdit(), &QPlainTextEdit::textChanged, e,
            [this, e] { e->set(&AgentEditor::mission, m_mission->textEdit()->toPlainText()); });
    connect(m_trigger, &SegmentedPicker::currentIndexChanged, e,
            [e](int index) { e->set(&AgentEditor::triggerKind, AgentTrigger::Kind(index)); });
    connect(m_period, &NimbrelStepper::valueChanged, e, [e](int value) { e->set(&AgentEditor::intervalSeconds, value); });
    connect(m_loop, &QAbstractButton::toggled, e, [e](bool on) { e->set(&AgentEditor::loopForever, on); });
    connect(m_shell, &QAbstractButton::toggled, e, [e](bool on) { e->set(&AgentEditor::allowsShell, on); });
    connect(m_approval, &QAbstractButton::toggled, e, [e](bool on) { e->set(&AgentEditor::asksApproval, on); });
    connect(m_iterationsBox, &QCheckBox::toggled, e, [e](bool on) { e->set(&AgentEditor::useMaxIterations, on); });
    connect(m_iterations, &NimbrelStepper::valueChanged, e, [e](int value) { e->set(&AgentEditor::maxIterations, value); });
    connect(m_durationBox, &QCheckBox::toggled, e, [e](bool on) { e->set(&AgentEditor::useMaxDuration, on); });
    connect(m_duration, &NimbrelStepper::valueChanged, e, [e](int value) { e->set(&AgentEditor::maxDurationMinutes, value); });
    connect(m_keywordBox, &QCheckBox::toggled, e, [e](bool on) { e->set(&AgentEditor::useSuccessKeyword, on); });
    connect(m_keyword->lineEdit(), &QLineEdit::textChanged, e,
            [e](const QString &t) { e->set(&AgentEditor::successKeyword, t); });
    connect(e, &AgentEditor::changed, this, &AgentEditorSheet::refresh);
    if (models)
        connect(models, &ModelStore::installedChanged, this, &AgentEditorSheet::refresh);

    connect(this, &EditorSheet::dismissRequested, this, [onDismiss] { if (onDismiss) onDismiss(); });
    // Tested again here, so a request that comes while the name is blank passes on no agent,
    // whatever the state of the button. The agent is built from the fields as they are at this
    // moment.
    connect(this, &EditorSheet::saveRequested, this, [this, onSave] {
        if (m_editor->canSave() && onSave)
            onSave(m_editor->build());
    });
    // The widgets were filled before the connections, so nothing has run refresh() yet; without
    // this call the conditional rows, the model name and the save button would not match the
    // editor until the first change.
    refresh();
}

// Runs in each refresh(), hence after each choice too: the tick is an icon fixed when the entry is
// made, so moving it means making the entries again.
void AgentEditorSheet::rebuildModelMenu()
{
    m_modelMenu->clear();
    if (!m_models)
        return;
    for (const LocalModel &model : m_models->installed()) {
        if (EmbeddingModels::isEmbedding(model))
            continue; // it turns texts into vectors for the documents: it cannot run a mission
        QAction *action = m_modelMenu->addAction(
            symbolIcon(model.id == m_editor->modelID ? QStringLiteral("checkmark") : QStringLiteral("circle")),
            model.friendlyName());
        // The id is copied into the lambda, as `model` is gone once the loop ends. Choosing sets
        // the field, and changed() then updates the button and the tick.
        connect(action, &QAction::triggered, m_editor, [this, id = model.id] { m_editor->set(&AgentEditor::modelID, id); });
    }
}

// Runs at construction, on a click of the button and when the servers change, but not in
// refresh(): a checkable entry keeps its own tick while the user toggles it.
void AgentEditorSheet::rebuildToolsMenu()
{
    if (!m_toolsMenu)
        return;
    m_toolsMenu->clear();
    // The tools the servers offer now, and those the agent already has even if its server is
    // not there at the moment.
    QStringList names;
    for (const ToolServers::Status &status : m_tools->statuses()) {
        for (const McpTool &tool : status.tools)
            names << tool.qualifiedName();
    }
    // With servers offering a/x and b/y and an agent holding b/y and c/z, the menu lists a/x, b/y,
    // c/z with the last two ticked. A tool whose server is absent can thus still be unticked.
    for (const QString &name : std::as_const(m_editor->tools)) {
        if (!names.contains(name))
            names << name;
    }
    for (const QString &name : std::as_const(names)) {
        // Only the label goes through writtenOut(); the name captured below is the raw one, which
        // is what the agent's list holds and contains() compares.
        QAction *action = m_toolsMenu->addAction(CommandCharacters::writtenOut(name));
        action->setCheckable(true);
        // Set before the connection, so showing an existing choice does not count as a toggle.
        action->setChecked(m_editor->tools.contains(name));
        connect(action, &QAction::toggled, m_editor, [this, name](bool on) {
            // Works on a copy, because set() compares the new list with the field and would see no
            // difference if the field were changed in place. Removing before adding keeps a name
            // from being listed twice: ticking c/z turns [a/x, b/y] into [a/x, b/y, c/z].
            QStringList chosen = m_editor->tools;
            chosen.removeAll(name);
            if (on)
                chosen << name;
            m_editor->set(&AgentEditor::tools, chosen);
        });
    }
    if (names.isEmpty())
        m_toolsMenu->addAction(QStringLiteral("Aucun outil : ajoutez un serveur dans Outils."))->setEnabled(false);
}

// Writes only what depends on the fields: symbols, texts, visibility, enabled states. It leaves
// the values of the input widgets alone, so it does not set off another changed() and loop, and
// the cursor in a text field stays where it is.
void AgentEditorSheet::refresh()
{
    tile()->setSymbol(m_editor->tileSymbol());
    m_iconMenu->setSymbol(m_editor->menuSymbol());
    m_modelButton->setText(m_editor->modelLabel(m_models));
    // The button's width follows the model's name, so the layout is told to ask for its size
    // again.
    m_modelButton->updateGeometry();
    rebuildModelMenu();
    m_noModel->setVisible(!m_models || m_models->installed().isEmpty());
    m_periodRow->setVisible(m_editor->triggerKind == AgentTrigger::Kind::Interval);
    m_intervalHint->setVisible(m_editor->triggerKind == AgentTrigger::Kind::Interval);
    // Loop on with the keyword box ticked over blank text still shows the warning, since
    // endConditions() drops that keyword; entering a word or ticking the iterations box hides it.
    m_endlessWarning->setVisible(m_editor->runsUntilStopped());
    // Approval concerns commands and server tools, so one chosen tool shows the row even with the
    // shell switch off. Hiding it leaves asksApproval as it was, and build() stores it all the
    // same.
    m_approvalRow->setVisible(m_editor->allowsShell || !m_editor->tools.isEmpty());
    if (m_toolsLabel)
        m_toolsLabel->setText(m_editor->tools.isEmpty() ? QStringLiteral("Aucun outil.")
                                                        : QStringLiteral("Outils : ") + CommandCharacters::writtenOut(m_editor->tools.join(QStringLiteral(", "))));
    // Unticking a box disables its control but keeps the value: 12 iterations, box off then on
    // again, is still 12.
    m_iterations->setEnabled(m_editor->useMaxIterations);
    m_duration->setEnabled(m_editor->useMaxDuration);
    m_keyword->setEnabled(m_editor->useSuccessKeyword);
    setSaveEnabled(m_editor->canSave());
}
