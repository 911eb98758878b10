#pragma once

#include "machines/MachineLink.h"
#include "machines/MachinePool.h"
#include "machines/MachineSharing.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

// What the "Machines de calcul" sheet shows and does, without widgets: sharing this computer
// (on, off, a new code, where it listens, whether it starts with Nimbrel) and the machines this
// one uses (add, remove, use or not, check how each answers). Either service may be absent;
// the sheet then leaves its part out.
class MachinesScreen : public QObject
{
    Q_OBJECT
    // Why the last "Ajouter" was refused, in French; empty after a machine was added.
    Q_PROPERTY(QString addProblem READ addProblem NOTIFY addProblemChanged)
    // While "Vérifier" waits for the machines to answer.
    Q_PROPERTY(bool checking READ isChecking NOTIFY checkingChanged)
    // While "Ajouter" waits for the new machine to answer.
    Q_PROPERTY(bool adding READ isAdding NOTIFY addingChanged)

public:
    MachinesScreen(MachinePool *pool, MachineSharing *sharing, QObject *parent = nullptr);

    MachinePool *pool() const { return m_pool; }
    MachineSharing *sharing() const { return m_sharing; }

    // Starts sharing on the chosen listening address, or stops it. A start that fails leaves
    // sharing off with its reason in MachineSharing::error().
    void setSharing(bool on);
    // What "Copier" puts on the clipboard: the pairing code, which the other computer asks for.
    QString codeToCopy() const;

    static QString listenAddress();
    // Kept for the next start; an empty text brings back the default address.
    static void setListenAddress(const QString &address);
    static bool sharesAtStartup();
    static void setSharesAtStartup(bool shares);

    // Adds the machine once it has answered: false (and `addProblem`) when the address or the
    // code is malformed or the machine refuses the code. A second call meanwhile does nothing.
    QCoro::Task<bool> addMachine(QString address, QString code);
    const QString &addProblem() const { return m_addProblem; }
    bool isAdding() const { return m_adding; }

    // "Vérifier": asks every machine how it stands; a second call while one runs does nothing.
    QCoro::Task<> verify();
    bool isChecking() const { return m_checking; }

    // The state as a row shows it: "Connectée", …, and "Non vérifiée" before any answer.
    static QString stateText(MachineForwarder::State state);

Q_SIGNALS:
    void addProblemChanged();
    void checkingChanged();
    void addingChanged();

private:
    void setAddProblem(const QString &problem);

    QPointer<MachinePool> m_pool;
    QPointer<MachineSharing> m_sharing;
    QString m_addProblem;
    bool m_checking = false;
    bool m_adding = false;
};
