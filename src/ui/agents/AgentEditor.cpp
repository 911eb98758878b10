/*
 * Holds the values behind the agent form and turns them into an Agent. The constructor copies the
 * agent being edited into plain fields, or leaves the header's defaults for a new one, then keeps
 * a snapshot that hasChanges() compares against. Widgets write the fields through set(), and
 * build() goes the other way, reading them back with the help of trigger() and endConditions(). A
 * period or limit that is not in use stays in its field but is left out of the built agent.
 */
#include "ui/agents/AgentEditor.h"

const QStringList &AgentEditor::iconChoices()
{
    static const QStringList list{
        QStringLiteral("person.3"),           QStringLiteral("robot"),
        QStringLiteral("hammer"),             QStringLiteral("wand.and.stars"),
        QStringLiteral("brain.head.profile"), QStringLiteral("globe"),
        QStringLiteral("chart.line.uptrend.xyaxis"), QStringLiteral("doc.text.magnifyingglass"),
        QStringLiteral("shield.lefthalf.filled"), QStringLiteral("paperplane"),
        QStringLiteral("cross.case"),         QStringLiteral("camera.macro"),
        QStringLiteral("leaf"),               QStringLiteral("bolt.fill"),
    };
    return list;
}

AgentEditor::AgentEditor(AgentEditorMode mode, QObject *parent)
    : QObject(parent)
    , m_mode(std::move(mode))
{
    // Read from m_mode, as the parameter has been moved from by now. The fields are assigned
    // directly and not through set(), so loading emits no changed().
    const std::optional<Agent> &agent = m_mode.edited;
    if (!agent) {
        m_initial = fields();
        return;
    }
    name = agent->name;
    icon = agent->icon;
    mission = agent->mission;
    modelID = agent->modelID;
    loopForever = agent->loopForever;
    allowsShell = agent->allowsShell;
    asksApproval = agent->asksApproval;
    tools = agent->tools;
    triggerKind = agent->trigger.kind;
    // Other trigger kinds leave the period at its default of 60. The clamp keeps a large count
    // from wrapping in the int: 5000000000 becomes 2147483647, and -3 becomes 0.
    if (agent->trigger.kind == AgentTrigger::Kind::Interval)
        intervalSeconds = int(std::clamp<qint64>(agent->trigger.seconds, 0, std::numeric_limits<int>::max()));
    // Each kind has one set of fields, so of two conditions of the same kind the later one wins. A
    // kind the agent lacks keeps its flag off and its default value.
    for (const AgentEndCondition &condition : agent->endConditions) {
        const int value = int(std::clamp<qint64>(condition.value, 0, std::numeric_limits<int>::max()));
        switch (condition.kind) {
        case AgentEndCondition::Kind::MaxIterations:
            useMaxIterations = true;
            maxIterations = value;
            break;
        case AgentEndCondition::Kind::MaxDuration:
            useMaxDuration = true;
            maxDurationMinutes = value;
            break;
        case AgentEndCondition::Kind::SuccessKeyword:
            useSuccessKeyword = true;
            successKeyword = condition.keyword;
            break;
        }
    }
    m_initial = fields();
}

// Compared position by position with the snapshot, so a field added to the editor has to be added
// here too, or hasChanges() misses it.
QVariantList AgentEditor::fields() const
{
    return {name, icon, mission, modelID, int(triggerKind), intervalSeconds, loopForever, allowsShell, asksApproval, tools,
            useMaxIterations, maxIterations, useMaxDuration, maxDurationMinutes, useSuccessKeyword, successKeyword};
}

bool AgentEditor::hasChanges() const
{
    return fields() != m_initial;
}

QString AgentEditor::title(const AgentEditorMode &mode)
{
    return mode.creating() ? QStringLiteral("Créer un agent") : QStringLiteral("Modifier l'agent");
}

QString AgentEditor::saveTitle(const AgentEditorMode &mode)
{
    return mode.creating() ? QStringLiteral("Créer l'agent") : QStringLiteral("Enregistrer");
}

QString AgentEditor::tileSymbol() const
{
    return icon.isEmpty() ? QStringLiteral("person.3") : icon;
}

QString AgentEditor::menuSymbol() const
{
    return icon.isEmpty() ? QStringLiteral("square.grid.2x2") : icon;
}

QString AgentEditor::modelLabel(const ModelStore *models) const
{
    if (modelID.isEmpty())
        return QStringLiteral("Choisir un modèle");
    if (models) {
        if (const std::optional<LocalModel> model = models->installedModel(modelID))
            return model->friendlyName();
    }
    return modelID;
}

bool AgentEditor::canSave() const
{
    return !name.trimmed().isEmpty();
}

AgentTrigger AgentEditor::trigger() const
{
    switch (triggerKind) {
    case AgentTrigger::Kind::Manual:
        break;
    case AgentTrigger::Kind::OnLaunch:
        return AgentTrigger::onLaunch();
    case AgentTrigger::Kind::Interval:
        return AgentTrigger::interval(intervalSeconds);
    }
    return AgentTrigger::manual();
}

QList<AgentEndCondition> AgentEditor::endConditions() const
{
    QList<AgentEndCondition> conditions;
    if (useMaxIterations)
        conditions << AgentEndCondition::maxIterations(maxIterations);
    if (useMaxDuration)
        conditions << AgentEndCondition::maxDuration(maxDurationMinutes);
    // Trimmed before the test: " fini " is stored as "fini", and a box ticked over blank text adds
    // no condition, which runsUntilStopped() relies on.
    const QString keyword = successKeyword.trimmed();
    if (useSuccessKeyword && !keyword.isEmpty())
        conditions << AgentEndCondition::successKeyword(keyword);
    return conditions;
}

Agent AgentEditor::build() const
{
    // Starting from the edited agent keeps whatever the form does not cover. The name is not
    // checked here: the caller asks canSave() first.
    Agent agent = m_mode.edited.value_or(Agent{});
    agent.name = name.trimmed();
    agent.icon = icon;
    agent.mission = mission;
    agent.modelID = modelID;
    agent.trigger = trigger();
    agent.loopForever = loopForever;
    agent.endConditions = endConditions();
    agent.allowsShell = allowsShell;
    agent.asksApproval = asksApproval;
    agent.tools = tools;
    return agent;
}
