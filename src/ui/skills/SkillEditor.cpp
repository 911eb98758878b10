/*
 * Holds the working copy of a skill while it is edited, without touching a widget or the store.
 * The constructor copies the edited skill into the public fields, or leaves them empty for a new
 * one, and keeps a snapshot for hasChanges. Edits come in through setField or apply, which emit
 * changed so that listeners read preview, canSave and the symbols again. build turns the fields
 * into a Skill, which the caller stores.
 */
#include "ui/skills/SkillEditor.h"

const QList<SkillEditor::Template> &SkillEditor::templates()
{
    // Built once, at the first call, so the returned reference stays valid. Each entry needs its
    // three instructions filled: apply copies them unconditionally, and an empty one would blank
    // the user's text.
    static const QList<Template> list{
        {QStringLiteral("Traducteur"), QStringLiteral("globe"), QStringLiteral("Traducteur professionnel FR⇄EN"),
         QStringLiteral("L'utilisateur est développeur et envoie du texte technique, de la documentation ou des messages."),
         QStringLiteral("Répondre uniquement avec la traduction demandée, sans commentaire, en conservant la terminologie "
                        "technique exacte.")},
        {QStringLiteral("Correcteur de code"), QStringLiteral("hammer"),
         QStringLiteral("Ingénieur logiciel senior spécialisé en revue de code"),
         QStringLiteral("L'utilisateur soumet du code Swift ou d'autres langages et veut l'améliorer."),
         QStringLiteral("Fournir chaque correction sous forme de code complet, expliquer chaque erreur en une phrase et "
                        "proposer un test.")},
        {QStringLiteral("Coach d'apprentissage"), QStringLiteral("brain.head.profile"),
         QStringLiteral("Tuteur patient et pédagogue"),
         QStringLiteral("L'utilisateur apprend un sujet technique et pose des questions, parfois naïves."),
         QStringLiteral("Expliquer simplement puis avec précision, terminer chaque réponse par une question pour vérifier "
                        "la compréhension.")},
        {QStringLiteral("Rédacteur structuré"), QStringLiteral("pencil.and.outline"),
         QStringLiteral("Rédacteur spécialisé dans les contenus clairs"),
         QStringLiteral("L'utilisateur fournit un sujet et des contraintes de longueur et de ton."),
         QStringLiteral("Rédiger avec un titre, une introduction, des sections titrées et une conclusion ; ne jamais "
                        "dépasser la longueur demandée.")},
    };
    return list;
}

const QStringList &SkillEditor::iconChoices()
{
    // Suggestions for the menu, not a limit: the icon is free text and nothing here checks it
    // against this list.
    static const QStringList list{
        QStringLiteral("sparkles"),           QStringLiteral("wand.and.stars"),
        QStringLiteral("character.bubble"),   QStringLiteral("globe"),
        QStringLiteral("pencil.and.outline"), QStringLiteral("doc.text.magnifyingglass"),
        QStringLiteral("textformat"),         QStringLiteral("translate"),
        QStringLiteral("brain.head.profile"), QStringLiteral("chart.line.uptrend.xyaxis"),
        QStringLiteral("hammer"),             QStringLiteral("waveform"),
    };
    return list;
}

SkillEditor::SkillEditor(SkillEditorMode mode, QObject *parent)
    : QObject(parent)
    , m_mode(std::move(mode))
{
    if (const std::optional<Skill> &skill = m_mode.edited) {
        name = skill->name;
        icon = skill->icon;
        role = skill->role;
        context = skill->context;
        obligation = skill->obligation;
    }
    // Taken after the copy above; taken before it, an edited skill would count as changed from the
    // start.
    m_initial = fields();
}

QStringList SkillEditor::fields() const
{
    return {name, icon, role, context, obligation};
}

bool SkillEditor::hasChanges() const
{
    return fields() != m_initial;
}

QString SkillEditor::title(const SkillEditorMode &mode)
{
    return mode.creating() ? QStringLiteral("Créer une compétence") : QStringLiteral("Modifier la compétence");
}

QString SkillEditor::saveTitle(const SkillEditorMode &mode)
{
    return mode.creating() ? QStringLiteral("Créer la compétence") : QStringLiteral("Enregistrer");
}

void SkillEditor::setField(QString SkillEditor::*field, const QString &value)
{
    // Stops the echo: when the sheet writes a field into its widget, the widget's textChanged
    // comes back here with the same value and ends without a signal.
    if (this->*field == value)
        return;
    this->*field = value;
    Q_EMIT changed();
}

QString SkillEditor::tileSymbol() const
{
    // The fallback is for display; icon itself stays empty and build stores it that way.
    return icon.isEmpty() ? QStringLiteral("wand.and.stars") : icon;
}

QString SkillEditor::menuSymbol() const
{
    return icon.isEmpty() ? QStringLiteral("square.grid.2x2") : icon;
}

QString SkillEditor::preview() const
{
    return Skill{.role = role, .context = context, .obligation = obligation}.systemPrompt();
}

bool SkillEditor::canSave() const
{
    return !name.trimmed().isEmpty();
}

void SkillEditor::apply(const Template &example)
{
    // With name "Bot" and no icon, applying "Traducteur" keeps "Bot" and sets "globe". Direct
    // assignments rather than setField give one changed for the whole template.
    if (name.isEmpty())
        name = example.name;
    if (icon.isEmpty())
        icon = example.icon;
    role = example.role;
    context = example.context;
    obligation = example.obligation;
    Q_EMIT changed();
}

Skill SkillEditor::build() const
{
    // Starting from the edited skill keeps whatever the lines below don't overwrite, such as its
    // id. The name loses its outer spaces, " Bot " becoming "Bot", the same trim canSave tests;
    // the other texts stay as typed.
    Skill skill = m_mode.edited.value_or(Skill{});
    skill.name = name.trimmed();
    skill.icon = icon;
    skill.role = role;
    skill.context = context;
    skill.obligation = obligation;
    return skill;
}
