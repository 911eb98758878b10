#pragma once

#include "ui/agents/AgentsScreen.h"

#include <QObject>

// The fields of the agent editor sheet and the agent it builds, apart from its widgets.
class AgentEditor : public QObject
{
    Q_OBJECT

public:
    // The symbols of the icon menu, in order.
    static const QStringList &iconChoices();

    explicit AgentEditor(AgentEditorMode mode, QObject *parent = nullptr);

    const AgentEditorMode &mode() const { return m_mode; }
    QString title() const { return title(m_mode); }
    QString saveTitle() const { return saveTitle(m_mode); }
    static QString title(const AgentEditorMode &mode);
    static QString saveTitle(const AgentEditorMode &mode);

    QString name;
    QString icon;
    QString mission;
    QString modelID;
    AgentTrigger::Kind triggerKind = AgentTrigger::Kind::Manual;
    int intervalSeconds = 60;
    bool loopForever = false;
    bool allowsShell = false;
    // "Demander avant chaque commande": on for a new agent.
    bool asksApproval = true;
    // The tools it may call, "server/tool".
    QStringList tools;
    bool useMaxIterations = false;
    int maxIterations = 5;
    bool useMaxDuration = false;
    int maxDurationMinutes = 10;
    bool useSuccessKeyword = false;
    QString successKeyword;

    // Sets a field and says so.
    template<typename T>
    void set(T AgentEditor::*field, const T &value)
    {
        if (this->*field == value)
            return;
        this->*field = value;
        Q_EMIT changed();
    }

    QString tileSymbol() const;
    QString menuSymbol() const;
    // "Choisir un modèle", the installed model's name, or the id.
    QString modelLabel(const ModelStore *models) const;
    bool canSave() const;
    // A field differs from what the editor opened with.
    bool hasChanges() const;
    // "Boucle infinie" with no end condition: the agent runs until it is stopped.
    bool runsUntilStopped() const { return loopForever && endConditions().isEmpty(); }
    AgentTrigger trigger() const;
    // In the fixed order iterations, duration, keyword; a keyword of spaces is no condition.
    QList<AgentEndCondition> endConditions() const;
    // The agent to store: a new one, or the edited one (same id and creation date).
    Agent build() const;

Q_SIGNALS:
    void changed();

private:
    QVariantList fields() const;

    AgentEditorMode m_mode;
    QVariantList m_initial;
};
