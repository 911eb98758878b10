#pragma once

#include "core/AppContext.h"
#include "ui/kit/ListDetailSplit.h"
#include "ui/skills/SkillsScreen.h"

#include <QPointer>

class SheetOverlay;
class SkillDetail;
class SkillEditorSheet;
class EmptyStateView;

// The skills space: the list of skills in a sidebar, the selected skill's detail, and the
// editor sheet over both.
class SkillsView : public ListDetailSplit
{
    Q_OBJECT
public:
    explicit SkillsView(const AppContext &context, QWidget *parent = nullptr);

    SkillsScreen *screen() const { return m_screen; }
    SkillDetail *detail() const;
    EmptyStateView *emptyDetail() const;
    SkillEditorSheet *editorSheet() const;
    QString subtitle() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuildList();
    void rebuildDetail();
    void syncEditor();
    void showRowMenu(const Skill &skill, const QPoint &position);

    SkillsScreen *m_screen;
    SheetOverlay *sheets();
    QPointer<SheetOverlay> m_sheets;
    QPointer<SkillEditorSheet> m_sheet;
    bool m_appeared = false;
};
