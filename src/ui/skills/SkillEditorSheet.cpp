/*
 * Builds the form for creating or editing a skill around a SkillEditor, which holds the field
 * values. Typing goes from a widget through setField() into the editor, and the editor's changed
 * signal runs refresh() for the symbols, the prompt preview and the save button. An example or a
 * menu icon goes the other way: the editor is changed first and pushFieldsToWidgets() then copies
 * it out. Saving hands the built skill to onSave; nothing here closes the sheet.
 */
#include "ui/skills/SkillEditorSheet.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

namespace {

struct SkillSheetLayout
{
    TextStyle mono{Type::callout, Type::regular};
    int textMinimum = 58;
    int textMaximum = 92;
};

const SkillSheetLayout layoutStyle;

EditorSheetStyle frameStyle()
{
    EditorSheetStyle style;
    style.fieldSpacing = Space::lx;
    return style;
}

} // namespace

// The title and the save label come from static functions of the mode because the base is built
// before m_editor exists.
SkillEditorSheet::SkillEditorSheet(const SkillEditorMode &mode, std::function<void(const Skill &)> onSave,
                                   std::function<void()> onDismiss, QWidget *parent)
    : EditorSheet({{620, 720}, 420, NimbrelTheme::violet(), SkillEditor::title(mode),
                   QStringLiteral("Un rôle, un contexte, des obligations de résultats."), SkillEditor::saveTitle(mode)},
                  parent, frameStyle())
    , m_editor(new SkillEditor(mode, this))
{
    ButtonStyle plain = ButtonStyle::secondary(Tint::secondary());
    plain.borderColour = Qt::transparent;
    plain.fillRest = 0;
    m_examples = new NimbrelButton(QStringLiteral("Exemples"), QStringLiteral("text.book.closed"), plain);
    m_examples->setToolTip(QStringLiteral("Préremplir avec un modèle prêt à l'emploi"));
    auto *examples = new QMenu(m_examples);
    for (const SkillEditor::Template &example : SkillEditor::templates()) {
        connect(examples->addAction(example.name), &QAction::triggered, this, [this, example] {
            m_editor->apply(example);
            pushFieldsToWidgets();
        });
    }
    // The local point (0, height) is the button's lower left corner, so the menu opens just below
    // it; popup() returns without waiting for a choice.
    connect(m_examples, &QAbstractButton::clicked, this,
            [this, examples] { examples->popup(m_examples->mapToGlobal(QPoint(0, m_examples->height()))); });
    addHeaderAccessory(m_examples);

    const Identity identity = addIdentity(QStringLiteral("Nom de la compétence"), QStringLiteral("Ex : Traducteur FR→EN"),
                                          QStringLiteral("Ex : globe"), SkillEditor::iconChoices());
    m_name = identity.name;
    m_icon = identity.icon;
    m_iconMenu = identity.iconMenu->button();
    connect(identity.iconMenu, &IconMenuButton::chosen, this, [this](const QString &symbol) {
        m_editor->setField(&SkillEditor::icon, symbol);
        pushFieldsToWidgets();
    });

    NimbrelPanel *instructions = addSection(QStringLiteral("Consignes"));
    // The order matters: roleEdit(), contextEdit() and obligationEdit() read m_instructions at 0,
    // 1 and 2, so moving an entry here would change which text each of them returns.
    const struct
    {
        QString title;
        QString help;
        QString SkillEditor::*field;
    } texts[] = {
        {QStringLiteral("Rôle"), QStringLiteral("La personnalité ou l'expertise que le modèle doit incarner."), &SkillEditor::role},
        {QStringLiteral("Contexte"), QStringLiteral("La situation, le public et les informations nécessaires pour bien répondre."),
         &SkillEditor::context},
        {QStringLiteral("Obligations de résultats"),
         QStringLiteral("Ce que le modèle doit impérativement livrer : format, qualité, livrables attendus."),
         &SkillEditor::obligation},
    };
    for (const auto &text : texts) {
        FieldFrame *area = FieldFrame::textArea(layoutStyle.textMinimum, layoutStyle.textMaximum);
        m_instructions << area;
        instructions->contentLayout()->addWidget(titledField(text.title, area, text.help));
        // The member pointer is copied into the lambda because texts is gone once the constructor
        // returns.
        connect(area->textEdit(), &QPlainTextEdit::textChanged, this, [this, area, field = text.field] {
            m_editor->setField(field, area->textEdit()->toPlainText());
        });
    }

    NimbrelPanel *preview = addSection(QStringLiteral("Aperçu du prompt système"));
    m_preview = new TextLabel(QString(), layoutStyle.mono);
    m_preview->setFont(monospaceFont(layoutStyle.mono));
    // Markup typed into a field must show up as typed, not be rendered.
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setWrapping();
    preview->contentLayout()->addWidget(new TintedBox(m_preview, NimbrelTheme::violet()));

    connect(m_name->lineEdit(), &QLineEdit::textChanged, this,
            [this](const QString &text) { m_editor->setField(&SkillEditor::name, text); });
    connect(m_icon->lineEdit(), &QLineEdit::textChanged, this,
            [this](const QString &text) { m_editor->setField(&SkillEditor::icon, text); });
    connect(m_editor, &SkillEditor::changed, this, &SkillEditorSheet::refresh);
    connect(this, &EditorSheet::dismissRequested, this, [onDismiss] { if (onDismiss) onDismiss(); });
    // canSave() is tested again at this point, so a request with a blank name builds nothing. An
    // empty onSave is skipped, since calling it would throw.
    connect(this, &EditorSheet::saveRequested, this, [this, onSave] {
        if (m_editor->canSave() && onSave)
            onSave(m_editor->build());
    });

    // Comes after the loop above because it reaches the instruction areas by their index.
    pushFieldsToWidgets();
    // Needed even after the push: fields that already equal the widgets' text, such as empty ones,
    // raise no textChanged.
    refresh();
}

QPlainTextEdit *SkillEditorSheet::roleEdit() const
{
    return m_instructions.at(0)->textEdit();
}

QPlainTextEdit *SkillEditorSheet::contextEdit() const
{
    return m_instructions.at(1)->textEdit();
}

QPlainTextEdit *SkillEditorSheet::obligationEdit() const
{
    return m_instructions.at(2)->textEdit();
}

// With no prompt composed this returns the hint sentence, not an empty string.
QString SkillEditorSheet::previewText() const
{
    return m_preview->text();
}

// Each text set here fires textChanged, which writes the same value back through setField() to
// that one field. Fields not yet pushed are therefore not overwritten by old widget text, and
// since no text handler calls this method, it does not loop.
void SkillEditorSheet::pushFieldsToWidgets()
{
    // Only what differs, so that the cursor of the field being typed in stays put.
    auto setLine = [](QLineEdit *edit, const QString &text) {
        if (edit->text() != text)
            edit->setText(text);
    };
    auto setText = [](QPlainTextEdit *edit, const QString &text) {
        if (edit->toPlainText() != text)
            edit->setPlainText(text);
    };
    setLine(m_name->lineEdit(), m_editor->name);
    setLine(m_icon->lineEdit(), m_editor->icon);
    setText(roleEdit(), m_editor->role);
    setText(contextEdit(), m_editor->context);
    setText(obligationEdit(), m_editor->obligation);
}

void SkillEditorSheet::refresh()
{
    tile()->setSymbol(m_editor->tileSymbol());
    m_iconMenu->setSymbol(m_editor->menuSymbol());
    const QString prompt = m_editor->preview();
    m_preview->setText(prompt.isEmpty() ? QStringLiteral("Le prompt se construit automatiquement à partir des trois champs.")
                                        : prompt);
    m_preview->setTint(prompt.isEmpty() ? Tint::secondary() : Tint::primary());
    setSaveEnabled(m_editor->canSave());
}
