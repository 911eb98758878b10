#pragma once

#include "skills/Skill.h"

#include <QWidget>

#include <functional>

class NimbrelButton;

// The detail pane of one skill: header, the role + context + obligations formula, the three
// fields, the composed prompt and the controls.
class SkillDetail : public QWidget
{
    Q_OBJECT
public:
    enum class Action { ToggleActive, Edit, Delete };

    SkillDetail(const Skill &skill, bool isActive, std::function<void(Action)> onAction, QWidget *parent = nullptr);

    NimbrelButton *button(Action action) const;
    // "N caractères" of the prompt.
    static QString characterCount(const QString &prompt);

private:
    QList<NimbrelButton *> m_buttons; // in Action order
};
