/*
 * Shows one MachineStatus as a row and reports what the user does with it. The constructor builds
 * the widgets blank and then calls display, which is also the way to update a row in place. The
 * row changes no machine itself: the switch and the trash button are passed on as signals, and the
 * owner acts on them.
 */
#include "ui/machines/MachineRow.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/ListElements.h"
#include "ui/machines/MachinesScreen.h"

#include <QSignalBlocker>

MachineRow::MachineRow(const MachineStatus &status, QWidget *parent, const MachineRowStyle &style)
    : QWidget(parent)
    , m_name(new ElidedLabel(QString(), style.name))
    , m_address(new ElidedLabel(QString(), style.address, Tint::secondary()))
    , m_devices(new ElidedLabel(QString(), style.address, Tint::secondary()))
    , m_state(new NimbrelPill(QString(), QString(), Tint::secondary()))
    , m_use(new NimbrelSwitch)
    , m_remove(NimbrelButton::iconButton(QStringLiteral("trash"), style.removeSize, QStringLiteral("Retirer cette machine")))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.padding);
    row->setSpacing(style.spacing);
    auto *names = new QVBoxLayout;
    names->setSpacing(style.textSpacing);
    names->addWidget(m_name);
    names->addWidget(m_address);
    names->addWidget(m_devices);
    row->addLayout(names, 1);
    row->addWidget(m_state, 0, Qt::AlignVCenter);
    auto *use = plainRow(style.useSpacing);
    use->addWidget(new TextLabel(QStringLiteral("Utiliser"), style.useLabel, Tint::secondary()), 0, Qt::AlignVCenter);
    use->addWidget(m_use, 0, Qt::AlignVCenter);
    row->addLayout(use);
    row->addWidget(m_remove, 0, Qt::AlignVCenter);
    m_use->setAccessibleName(QStringLiteral("Utiliser"));

    // Signal to signal: the row adds no logic of its own. The call to display at the end sets the
    // switch with its signals blocked, so building a row doesn't send useToggled.
    connect(m_use, &QAbstractButton::toggled, this, &MachineRow::useToggled);
    connect(m_remove, &QAbstractButton::clicked, this, &MachineRow::removeRequested);
    display(status);
}

void MachineRow::display(const MachineStatus &status)
{
    m_name->setText(status.name());
    // The label may cut a long name, so the tooltip carries the whole of it.
    m_name->setToolTip(status.name());
    m_address->setText(status.entry.address);
    const QString devices = status.info.devicesText();
    m_devices->setText(devices);
    m_devices->setToolTip(devices);
    // Hiding the empty label closes the gap it would leave under the address.
    m_devices->setVisible(!devices.isEmpty());
    m_state->setText(MachinesScreen::stateText(status.state));
    m_state->setTint(stateTint(status.state));
    // Without the blocker, setChecked would emit toggled and each refresh would come back to the
    // owner as useToggled. It lasts until the end of the method.
    const QSignalBlocker quiet(m_use); // the pool's own value, not a user's choice
    m_use->setChecked(status.entry.enabled);
}

QString MachineRow::name() const
{
    return m_name->text();
}

Tint MachineRow::stateTint(MachineForwarder::State state)
{
    using State = MachineForwarder::State;
    // There is no default case, so a compiler can warn when a new state is not listed. Unreachable
    // and Unknown leave the switch and take the neutral tint.
    switch (state) {
    case State::Connected:
        return NimbrelTheme::mint();
    case State::CodeRefused:
    case State::Refused:
        return NimbrelTheme::coral();
    case State::VersionDiffers:
    case State::Busy:
        return NimbrelTheme::amber();
    case State::Unreachable:
    case State::Unknown:
        break;
    }
    return Tint::secondary();
}
