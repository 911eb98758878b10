/*
 * Shows the skills as a list beside a detail pane and opens the editor sheet over the window. A
 * click or menu entry calls SkillsScreen, which changes its state or the store and emits a signal;
 * the view then rebuilds from that state instead of patching widgets. selectionChanged and
 * contentChanged rebuild list and detail, while editorChanged runs syncEditor. Saving follows the
 * same round: the sheet calls save, the screen drops its editor mode, and syncEditor closes the
 * overlay.
 */
#include "ui/skills/SkillsView.h"

#include "skills/SkillStore.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"
#include "ui/shell/SheetOverlay.h"
#include "ui/skills/SkillDetail.h"
#include "ui/skills/SkillEditorSheet.h"

#include <QMenu>

namespace {

struct SkillRowStyle
{
    qreal tile = 34;
    TextStyle name{Type::body, Type::semibold};
    TextStyle line{Type::small, Type::regular};
    qreal mark = Type::title3;
    int textSpacing = Space::xxs;
};

const SkillRowStyle skillRowStyle;

// Tile ┬ name / prompt (one line each) ┬ stretch ┬ ✓ when active
SelectableRow *skillRow(const Skill &skill, bool isActive, bool selected)
{
    auto *row = new SelectableRow;
    row->setSelected(selected);
    QHBoxLayout *layout = row->contentLayout();
    layout->addWidget(new IconTile(skill.iconSymbol(), isActive ? NimbrelTheme::mint() : NimbrelTheme::violet(),
                                   skillRowStyle.tile));
    auto *text = new QVBoxLayout;
    text->setSpacing(skillRowStyle.textSpacing);
    text->addWidget(new ElidedLabel(skill.name, skillRowStyle.name));
    const QString prompt = skill.systemPrompt();
    // A skill without instructions still gets a second line, so rows keep the same build.
    text->addWidget(new ElidedLabel(prompt.isEmpty() ? QStringLiteral("Aucune consigne") : prompt, skillRowStyle.line,
                                    Tint::secondary()));
    layout->addLayout(text, 1);
    if (isActive)
        layout->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), skillRowStyle.mark, NimbrelTheme::mint()));
    // The name sits in a child label, so the row itself needs it set for screen readers.
    row->setAccessibleName(skill.name);
    return row;
}

} // namespace

SkillsView::SkillsView(const AppContext &context, QWidget *parent)
    : ListDetailSplit({QStringLiteral("Compétences"), QStringLiteral("Créer une nouvelle compétence"),
                       QStringLiteral("wand.and.stars"), QStringLiteral("Réutilisables avec n'importe quel modèle.")},
                      parent)
    , m_screen(new SkillsScreen(context.skills, this))
{
    connect(addButton(), &QAbstractButton::clicked, m_screen, [this] { m_screen->openEditor({}); });
    connect(m_screen, &SkillsScreen::contentChanged, this, [this] {
        rebuildList();
        rebuildDetail();
    });
    connect(m_screen, &SkillsScreen::selectionChanged, this, [this] {
        rebuildList();
        rebuildDetail();
    });
    connect(m_screen, &SkillsScreen::editorChanged, this, &SkillsView::syncEditor);

    // Signals report changes, not the starting state, so the first fill is done by hand.
    rebuildList();
    rebuildDetail();
}

void SkillsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // While m_appeared is false, the exchange sets it and goes on; from then on each show stops
    // here. Hiding and showing the view again therefore doesn't select the first skill a second
    // time.
    if (std::exchange(m_appeared, true))
        return;
    m_screen->openFirstIfRequested(qEnvironmentVariable("NIMBREL_OPEN_FIRST_SKILL"));
}

QString SkillsView::subtitle() const
{
    return SkillsScreen::countLabel(m_screen->skills().size());
}

SkillDetail *SkillsView::detail() const
{
    // Null while the pane shows the empty state; emptyDetail is null in the opposite case.
    return qobject_cast<SkillDetail *>(detailWidget());
}

EmptyStateView *SkillsView::emptyDetail() const
{
    return qobject_cast<EmptyStateView *>(detailWidget());
}

SkillEditorSheet *SkillsView::editorSheet() const
{
    return m_sheet;
}

void SkillsView::rebuildList()
{
    setSubtitle(subtitle());
    QList<SelectableRow *> rows;
    for (const Skill &skill : m_screen->skills()) {
        SelectableRow *row = skillRow(skill, m_screen->isActive(skill), m_screen->selection() == skill.id);
        // The lambda holds a copy of the id, as skill refers to a list that may change before the
        // click.
        connect(row, &QAbstractButton::clicked, m_screen, [this, id = skill.id] { m_screen->select(id); });
        row->setContextMenuPolicy(Qt::CustomContextMenu);
        // The position comes in the row's own coordinates, and popup needs global ones.
        connect(row, &QWidget::customContextMenuRequested, this,
                [this, row, skill](const QPoint &position) { showRowMenu(skill, row->mapToGlobal(position)); });
        rows << row;
    }
    ListEmptyBlock *empty = nullptr;
    if (rows.isEmpty())
        empty = new ListEmptyBlock(QStringLiteral("wand.and.stars"), QStringLiteral("Aucune compétence"),
                                   QStringLiteral("Créez des consignes réutilisables : un rôle, un contexte et des "
                                                  "obligations de résultats."),
                                   QStringLiteral("Créer une compétence"), [this] { m_screen->openEditor({}); });
    setRows(rows, empty);
}

// popup returns at once, so the actions hold their own copy of the skill rather than the
// reference. WA_DeleteOnClose frees the menu, which would otherwise stay as a child of the view
// after each request.
void SkillsView::showRowMenu(const Skill &skill, const QPoint &position)
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(menu->addAction(QStringLiteral("Modifier")), &QAction::triggered, m_screen,
            [this, skill] { m_screen->openEditor({skill}); });
    connect(menu->addAction(QStringLiteral("Dupliquer")), &QAction::triggered, m_screen,
            [this, skill] { m_screen->duplicate(skill); });
    connect(menu->addAction(QStringLiteral("Supprimer")), &QAction::triggered, m_screen,
            [this, skill] { m_screen->remove(skill); });
    menu->popup(position);
}

void SkillsView::rebuildDetail()
{
    const std::optional<Skill> skill = m_screen->selectedSkill();
    if (!skill) {
        setDetail(new EmptyStateView(QStringLiteral("wand.and.stars"), QStringLiteral("Façonnez votre assistant"),
                                     QStringLiteral("Une compétence ajoute un rôle, un contexte et des obligations "
                                                    "de résultats. Activez-la ensuite dans le chat."),
                                     NimbrelTheme::violet(), QStringLiteral("Créer une compétence"),
                                     [this] { m_screen->openEditor({}); }));
        return;
    }
    // The pane works on a copy of the skill as it was at this rebuild; contentChanged rebuilds it
    // with fresh values. toggleActive asks the store for the current state instead of using the
    // flag passed here.
    setDetail(new SkillDetail(*skill, m_screen->isActive(*skill), [this, skill = *skill](SkillDetail::Action action) {
        switch (action) {
        case SkillDetail::Action::ToggleActive:
            m_screen->toggleActive(skill);
            break;
        case SkillDetail::Action::Edit:
            m_screen->openEditor({skill});
            break;
        case SkillDetail::Action::Delete:
            m_screen->remove(skill);
            break;
        }
    }));
}

// Brings the sheet in line with the screen's mode. No mode: the overlay closes and the sheet is
// forgotten. Same identity: the sheet stays, with what was typed, so asking twice for "create"
// doesn't lose a draft. Another identity: a new sheet opens.
void SkillsView::syncEditor()
{
    const std::optional<SkillEditorMode> &mode = m_screen->editor();
    if (!mode) {
        if (m_sheet && m_sheets)
            m_sheets->close();
        m_sheet = nullptr;
        return;
    }
    if (m_sheet && m_sheet->editor()->mode().identity() == mode->identity())
        return;
    m_sheet = new SkillEditorSheet(
        *mode, [this](const Skill &skill) { m_screen->save(skill); }, [this] { m_screen->closeEditor(); });
    sheets()->open(m_sheet);
}

SheetOverlay *SkillsView::sheets()
{
    // Made at first use, since it lies over the view's window, which may not be settled while the
    // constructor runs.
    if (!m_sheets) {
        m_sheets = SheetOverlay::overWindowOf(this);
        // Escape or a click beside the editor: it asks first when something was changed.
        connect(m_sheets, &SheetOverlay::dismissRequested, m_screen, [this] {
            // The sheet decides and, if it agrees, reaches closeEditor through its dismiss
            // callback. Without a sheet the mode is reset directly.
            if (m_sheet)
                m_sheet->requestDismiss();
            else
                m_screen->closeEditor();
        });
    }
    return m_sheets;
}
