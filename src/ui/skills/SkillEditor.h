#pragma once

#include "ui/skills/SkillsScreen.h"

#include <QObject>

// The fields of the skill editor sheet and what it builds from them, apart from its widgets.
class SkillEditor : public QObject
{
    Q_OBJECT

public:
    // A ready-made example offered by the "Exemples" menu; never stored by itself.
    struct Template
    {
        QString name;
        QString icon;
        QString role;
        QString context;
        QString obligation;
    };
    static const QList<Template> &templates();
    // The symbols of the icon menu, in order.
    static const QStringList &iconChoices();

    explicit SkillEditor(SkillEditorMode mode, QObject *parent = nullptr);

    const SkillEditorMode &mode() const { return m_mode; }
    QString title() const { return title(m_mode); }
    QString saveTitle() const { return saveTitle(m_mode); }
    static QString title(const SkillEditorMode &mode);
    static QString saveTitle(const SkillEditorMode &mode);

    QString name;
    QString icon;
    QString role;
    QString context;
    QString obligation;

    // Sets a field and says so (the preview and the save button follow).
    void setField(QString SkillEditor::*field, const QString &value);
    // The tile's symbol: the icon typed, else "wand.and.stars"; the menu button's: the icon
    // typed, else "square.grid.2x2".
    QString tileSymbol() const;
    QString menuSymbol() const;
    // The prompt the fields compose, by the rule of Skill::systemPrompt.
    QString preview() const;
    // A name that is not blank.
    bool canSave() const;
    // A field differs from what the editor opened with.
    bool hasChanges() const;
    // The name and icon only when still empty; the three instructions always.
    void apply(const Template &example);
    // The skill to store: a new one, or the edited one (same id and creation date).
    Skill build() const;

Q_SIGNALS:
    void changed();

private:
    QStringList fields() const;

    SkillEditorMode m_mode;
    QStringList m_initial;
};
