#pragma once

#include "machines/MachinePool.h"
#include "ui/kit/Theme.h"

#include <QWidget>

class ElidedLabel;
class NimbrelButton;
class NimbrelPill;
class NimbrelSwitch;

struct MachineRowStyle
{
    TextStyle name{Type::body, Type::semibold};
    TextStyle address{Type::small, Type::regular};
    TextStyle useLabel{Type::small, Type::medium};
    int spacing = Space::l;
    int textSpacing = Space::xxs;
    int useSpacing = Space::sm;
    qreal removeSize = 26;
    QMargins padding{0, Space::sm, 0, Space::sm};
};

// One machine of the list: its name and address, its devices and their free memory as it
// said when it last answered, how it answered, whether this computer uses it, and a button
// that removes it.
//
//   name (elided)            ┬ [state pill] ┬ Utiliser [switch] ┬ (trash)
//   host:port (secondary)    │
//   devices · free (secondary, when known) ┘
class MachineRow : public QWidget
{
    Q_OBJECT
public:
    explicit MachineRow(const MachineStatus &status, QWidget *parent = nullptr, const MachineRowStyle &style = {});

    void display(const MachineStatus &status);
    // Green when connected, grey when unreachable or not checked yet, red for a refused code,
    // amber for another version.
    static Tint stateTint(MachineForwarder::State state);

    NimbrelPill *statePill() const { return m_state; }
    ElidedLabel *devicesLabel() const { return m_devices; }
    NimbrelSwitch *useSwitch() const { return m_use; }
    NimbrelButton *removeButton() const { return m_remove; }
    QString name() const;

Q_SIGNALS:
    void useToggled(bool on);
    void removeRequested();

private:
    ElidedLabel *m_name;
    ElidedLabel *m_address;
    ElidedLabel *m_devices;
    NimbrelPill *m_state;
    NimbrelSwitch *m_use;
    NimbrelButton *m_remove;
};
