#include "ui/skills/SkillEditorSheet.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>

namespace {

struct SheetLayout
{
    QMargins headerPadding{Space::page, Space::xxxl, Space::xxxl, Space::xl};
    QMargins bodyPadding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    QMargins footerPadding{Space::page, Space::l, Space::page, Space::xxxl};
    int sectionSpacing = Space::xl;
    int fieldSpacing = Space::lx;
    qreal tile = 40;
    qreal closeSize = 26;
    TextStyle title{Type::title2, Type::bold};
    TextStyle subtitle{Type::callout, Type::regular};
    TextStyle mono{Type::callout, Type::regular};
    int panelPadding = 16;
    qreal panelRadius = 15;
    int textMinimum = 58;
    int textMaximum = 92;
};

const SheetLayout layoutStyle;

NimbrelPanel *section(const QString &title)
{
    auto *panel = new NimbrelPanel(nullptr, true, CardStyle::with(layoutStyle.panelPadding, layoutStyle.panelRadius));
    panel->contentLayout()->setSpacing(layoutStyle.fieldSpacing);
    panel->contentLayout()->addWidget(new SectionLabel(title));
    return panel;
}

} // namespace

SkillEditorSheet::SkillEditorSheet(const SkillEditorMode &mode, std::function<void(const Skill &)> onSave,
                                   std::function<void()> onDismiss, QWidget *parent)
    : QWidget(parent)
    , m_editor(new SkillEditor(mode, this))
{
    setFixedWidth(sheetSize.width());
    setMinimumHeight(minimumHeight);
    resize(sheetSize);
    auto *background = new NimbrelBackground(this);
    background->setGeometry(QRect(QPoint(), sheetSize));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header: tile ┬ title / subtitle ┬ stretch ┬ Exemples ┬ ×
    auto *header = new QHBoxLayout;
    header->setContentsMargins(layoutStyle.headerPadding);
    header->setSpacing(Space::l);
    m_tile = new IconTile(m_editor->tileSymbol(), NimbrelTheme::violet(), layoutStyle.tile);
    header->addWidget(m_tile);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xxs);
    titles->addWidget(new TextLabel(m_editor->title(), layoutStyle.title));
    titles->addWidget(new TextLabel(QStringLiteral("Un rôle, un contexte, des obligations de résultats."),
                                    layoutStyle.subtitle, Tint::secondary()));
    header->addLayout(titles, 1);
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
    connect(m_examples, &QAbstractButton::clicked, this,
            [this, examples] { examples->popup(m_examples->mapToGlobal(QPoint(0, m_examples->height()))); });
    header->addWidget(m_examples);
    NimbrelButton *close = NimbrelButton::iconButton(QStringLiteral("xmark"), layoutStyle.closeSize, QStringLiteral("Fermer"));
    header->addWidget(close);
    outer->addLayout(header);
    outer->addWidget(new Hairline(Qt::Horizontal));

    // Body
    QScrollArea *scroll = makeScrollArea();
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(layoutStyle.bodyPadding);
    column->setSpacing(layoutStyle.sectionSpacing);

    NimbrelPanel *identity = section(QStringLiteral("Identité"));
    m_name = FieldFrame::lineField(QStringLiteral("Ex : Traducteur FR→EN"));
    identity->contentLayout()->addWidget(titledField(QStringLiteral("Nom de la compétence"), m_name));
    auto *iconRow = new QHBoxLayout;
    iconRow->setSpacing(Space::m);
    m_icon = FieldFrame::lineField(QStringLiteral("Ex : globe"));
    iconRow->addWidget(titledField(QStringLiteral("Icône SF Symbol"), m_icon), 1);
    auto *iconMenu = new IconMenuButton(SkillEditor::iconChoices());
    m_iconMenu = iconMenu->button();
    m_iconMenu->setToolTip(QStringLiteral("Choisir une icône"));
    iconRow->addWidget(iconMenu, 0, Qt::AlignBottom);
    identity->contentLayout()->addLayout(iconRow);
    column->addWidget(identity);
    connect(iconMenu, &IconMenuButton::chosen, this, [this](const QString &symbol) {
        m_editor->setField(&SkillEditor::icon, symbol);
        pushFieldsToWidgets();
    });

    NimbrelPanel *instructions = section(QStringLiteral("Consignes"));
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
        connect(area->textEdit(), &QPlainTextEdit::textChanged, this, [this, area, field = text.field] {
            m_editor->setField(field, area->textEdit()->toPlainText());
        });
    }
    column->addWidget(instructions);

    NimbrelPanel *preview = section(QStringLiteral("Aperçu du prompt système"));
    m_preview = new TextLabel(QString(), layoutStyle.mono);
    m_preview->setFont(monospaceFont(layoutStyle.mono));
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setWrapping();
    preview->contentLayout()->addWidget(new TintedBox(m_preview, NimbrelTheme::violet()));
    column->addWidget(preview);
    column->addStretch(1);
    setScrollContent(scroll, body);
    outer->addWidget(scroll, 1);

    // Footer
    outer->addWidget(new Hairline(Qt::Horizontal));
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(layoutStyle.footerPadding);
    footer->addStretch(1);
    m_cancel = new NimbrelButton(QStringLiteral("Annuler"), QString(), ButtonStyle::secondary());
    m_save = new NimbrelButton(m_editor->saveTitle(), QString(), ButtonStyle::primary());
    footer->addWidget(m_cancel);
    footer->addWidget(m_save);
    outer->addLayout(footer);

    connect(m_name->lineEdit(), &QLineEdit::textChanged, this,
            [this](const QString &text) { m_editor->setField(&SkillEditor::name, text); });
    connect(m_icon->lineEdit(), &QLineEdit::textChanged, this,
            [this](const QString &text) { m_editor->setField(&SkillEditor::icon, text); });
    connect(m_editor, &SkillEditor::changed, this, &SkillEditorSheet::refresh);
    connect(close, &QAbstractButton::clicked, this, [onDismiss] { if (onDismiss) onDismiss(); });
    connect(m_cancel, &QAbstractButton::clicked, this, [onDismiss] { if (onDismiss) onDismiss(); });
    connect(m_save, &QAbstractButton::clicked, this, [this, onSave] {
        if (m_editor->canSave() && onSave)
            onSave(m_editor->build());
    });

    pushFieldsToWidgets();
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

QString SkillEditorSheet::previewText() const
{
    return m_preview->text();
}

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
    m_tile->setSymbol(m_editor->tileSymbol());
    m_iconMenu->setSymbol(m_editor->menuSymbol());
    const QString prompt = m_editor->preview();
    m_preview->setText(prompt.isEmpty() ? QStringLiteral("Le prompt se construit automatiquement à partir des trois champs.")
                                        : prompt);
    m_preview->setTint(prompt.isEmpty() ? Tint::secondary() : Tint::primary());
    m_save->setEnabled(m_editor->canSave());
}

void SkillEditorSheet::fitHeight(int available)
{
    resize(sheetSize.width(), std::clamp(available, minimumHeight, sheetSize.height()));
}
