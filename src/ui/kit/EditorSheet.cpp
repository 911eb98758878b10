/*
 * Provides the common frame of an editing sheet: a fixed header, a scrolling column of sections
 * and a footer with the cancel and save buttons. addSection() and addIdentity() fill the column,
 * and addHeaderAccessory() the header. The sheet ends once, by saving, discarding or a dismissal
 * that requestDismiss() lets through; each path calls finish() before it emits its signal.
 * m_finished then blocks the other paths, and m_question marks a confirmation still on screen.
 */
#include "ui/kit/EditorSheet.h"

#include <QLineEdit>
#include <QTimer>

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>


EditorSheet::EditorSheet(const Content &content, QWidget *parent, const EditorSheetStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    setFixedWidth(content.size.width());
    setMinimumHeight(content.minimumHeight);
    resize(content.size);
    // Outside the layout, so its geometry is set by hand; being the first child keeps it beneath
    // everything added afterwards.
    auto *background = new NimbrelBackground(this);
    background->setGeometry(QRect(QPoint(), content.size));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header: tile ┬ title / subtitle ┬ accessories ┬ ×
    m_header = new QHBoxLayout;
    m_header->setContentsMargins(style.headerPadding);
    m_header->setSpacing(Space::l);
    m_tile = new IconTile(QString(), content.tint, style.tile);
    m_header->addWidget(m_tile);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xxs);
    titles->addWidget(new TextLabel(content.title, style.title));
    titles->addWidget(new TextLabel(content.subtitle, style.subtitle, Tint::secondary()));
    m_header->addLayout(titles, 1);
    m_close = NimbrelButton::iconButton(QStringLiteral("xmark"), style.closeSize, QStringLiteral("Fermer"));
    // The close button must remain the last header item, because addHeaderAccessory() inserts just
    // before the last one.
    m_header->addWidget(m_close);
    outer->addLayout(m_header);
    outer->addWidget(new Hairline(Qt::Horizontal));

    // Body: the sections, then room to spare
    QScrollArea *scroll = makeScrollArea();
    auto *body = new QWidget;
    m_column = new QVBoxLayout(body);
    m_column->setContentsMargins(style.bodyPadding);
    m_column->setSpacing(style.sectionSpacing);
    // This stretch must remain the last item: it pushes the sections to the top, and addSection()
    // inserts in front of it.
    m_column->addStretch(1);
    setScrollContent(scroll, body);
    outer->addWidget(scroll, 1);

    // Footer
    outer->addWidget(new Hairline(Qt::Horizontal));
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(style.footerPadding);
    footer->addStretch(1);
    m_cancel = new NimbrelButton(QStringLiteral("Annuler"), QString(), ButtonStyle::secondary());
    m_save = new NimbrelButton(content.saveTitle, QString(), ButtonStyle::primary());
    // "Annuler" and × discard on purpose; only Escape and a click beside the sheet ask.
    for (NimbrelButton *discard : {m_cancel, m_close}) {
        connect(discard, &QAbstractButton::clicked, this, [this] {
            if (m_finished)
                return;
            // Finishing before emitting means that a slot which comes back into the sheet finds it
            // already closed, and the signal is not sent twice.
            finish();
            Q_EMIT dismissRequested();
        });
    }
    connect(m_save, &QAbstractButton::clicked, this, [this] {
        if (m_finished)
            return;
        finish();
        Q_EMIT saveRequested();
    });
    footer->addWidget(m_cancel);
    footer->addWidget(m_save);
    outer->addLayout(footer);
}

void EditorSheet::addHeaderAccessory(QWidget *widget)
{
    // The header starts with tile, titles and close button, so the first accessory goes to index 2
    // and the next to 3: they stand in call order.
    m_header->insertWidget(m_header->count() - 1, widget);
}

// Returns the panel with its title already in place; the caller adds fields to its
// contentLayout(). Sections appear in the order of the calls.
NimbrelPanel *EditorSheet::addSection(const QString &title)
{
    auto *panel = new NimbrelPanel(nullptr, true, CardStyle::with(m_style.panelPadding, m_style.panelRadius));
    panel->contentLayout()->setSpacing(m_style.fieldSpacing);
    panel->contentLayout()->addWidget(new SectionLabel(title));
    m_column->insertWidget(m_column->count() - 1, panel);
    return panel;
}

void EditorSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The sheet opens ready to type its name, once it is on screen.
    if (m_firstField)
        QTimer::singleShot(0, m_firstField, [field = m_firstField] {
            if (field && field->isVisible())
                field->lineEdit()->setFocus(Qt::OtherFocusReason);
        });
}

// Also makes the name field the one showEvent() focuses. Nothing here links the icon menu to the
// icon field: both are returned, and connecting them is up to the caller.
EditorSheet::Identity EditorSheet::addIdentity(const QString &nameTitle, const QString &namePlaceholder,
                                               const QString &iconPlaceholder, const QStringList &iconChoices)
{
    NimbrelPanel *identity = addSection(QStringLiteral("Identité"));
    Identity fields{FieldFrame::lineField(namePlaceholder), FieldFrame::lineField(iconPlaceholder),
                    new IconMenuButton(iconChoices)};
    identity->contentLayout()->addWidget(titledField(nameTitle, fields.name));
    auto *iconRow = new QHBoxLayout;
    iconRow->setSpacing(Space::m);
    iconRow->addWidget(titledField(QStringLiteral("Icône"), fields.icon), 1);
    fields.iconMenu->button()->setToolTip(QStringLiteral("Choisir une icône"));
    iconRow->addWidget(fields.iconMenu, 0, Qt::AlignBottom);
    identity->contentLayout()->addLayout(iconRow);
    m_firstField = fields.name;
    return fields;
}

// The flag is set before the question closes. reject() does not go through the "Abandonner"
// button, so closing it this way emits no dismissRequested().
void EditorSheet::finish()
{
    m_finished = true;
    for (NimbrelButton *button : {m_save, m_cancel, m_close})
        button->setEnabled(false);
    if (m_question)
        m_question->reject();
}

void EditorSheet::setSaveEnabled(bool enabled)
{
    // Validation that runs after the end cannot bring the save button back to life.
    m_save->setEnabled(enabled && !m_finished);
}

void EditorSheet::requestDismiss()
{
    // A second Escape while the question is open does not stack another box.
    if (m_finished || m_question)
        return;
    if (!hasChanges()) {
        finish();
        Q_EMIT dismissRequested();
        return;
    }
    m_question = new QMessageBox(QMessageBox::Question, QStringLiteral("Abandonner les modifications ?"),
                                 QStringLiteral("Abandonner les modifications ?"), QMessageBox::NoButton, this);
    // The box deletes itself once closed; the tests on m_question rely on it reading null from
    // then on, or no later request could ask again.
    m_question->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *discard = m_question->addButton(QStringLiteral("Abandonner"), QMessageBox::DestructiveRole);
    // Enter and Escape both land on continuing, so losing the changes takes a deliberate choice.
    // This button needs no handler: closing the box is enough.
    m_question->setDefaultButton(m_question->addButton(QStringLiteral("Continuer la modification"), QMessageBox::RejectRole));
    connect(discard, &QAbstractButton::clicked, this, [this] {
        finish();
        Q_EMIT dismissRequested();
    });
    // open() returns at once instead of running a nested event loop as exec() would; the answer
    // arrives through the connection above.
    m_question->open();
}
