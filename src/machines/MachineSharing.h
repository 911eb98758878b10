#pragma once

#include "machines/MachineInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <memory>

class ShareListener;

// "Partager cette machine": llama.cpp's RPC worker on a Unix socket in the user's private
// SocketFolder, with this computer's devices and threads, and in front of it Nimbrel's own
// listener on the chosen address, which lets paired peers in and nobody else. The worker is
// watched: one that ends is started again, a few times a minute at most; after that sharing
// says "Partage interrompu : …" and tells paired peers the same. One per process.
class MachineSharing : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool sharing READ isSharing NOTIFY changed)
    // The pairing code in groups ("K7QM-2XWD-…"); empty while not sharing.
    Q_PROPERTY(QString code READ code NOTIFY changed)
    // Where peers reach this computer: each address of its network interfaces with the port.
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
    // Why sharing could not start or stopped serving ("Partage interrompu : …"), in French;
    // empty otherwise.
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // The peers turned away since sharing started, newest first, at most five:
    // "14:32 · 192.168.1.50 : code refusé".
    Q_PROPERTY(QStringList refusals READ refusals NOTIFY changed)

public:
    // `rpcServer`: the engine's rpc-server, beside llama-server.
    explicit MachineSharing(QString rpcServer, QObject *parent = nullptr);
    ~MachineSharing() override;

    bool isSharing() const { return m_listener != nullptr; }
    const QString &code() const { return m_code; }
    const QStringList &addresses() const { return m_addresses; }
    const QString &error() const { return m_error; }
    const QStringList &refusals() const { return m_refusals; }
    static constexpr qsizetype keptRefusals = 5;

    // Starts the worker, then the listener on `listen` ("address:port"), with `code` or a new
    // one. False (and `error`) when either cannot start; nothing is left running then. The
    // worker takes a moment to load its backends: the window goes on meanwhile.
    QCoro::Task<bool> start(QString listen, QString code = {});
    // Between start() and its outcome.
    bool isStarting() const { return m_starting; }
    // Ends every peer's session, the listener and the worker.
    void stop();
    // A new code; the old one opens nothing any more and its sessions end.
    void newCode();

    // This computer's name (its host name unless set) and its worker's devices, with the
    // memory free now.
    MachineInfo info() const;
    void setName(const QString &name) { m_name = name; }

    // A line of each listening address, "192.168.1.20:50052".
    static QStringList reachableAddresses(const QString &listenHost, quint16 port);
    // Worker starts allowed within a minute after the first, before sharing is interrupted.
    static constexpr int restartsPerMinute = 3;

Q_SIGNALS:
    void changed();
    // A peer refused (wrong code, other version, worker busy with another computer): for the log.
    void refused(const QString &address, const QString &reason);

private:
    bool fail(const QString &message);
    // Starts the worker on m_workerSocket (a socket left there by an earlier one is removed).
    void startWorker();
    // The worker ended without being asked to: started again, or sharing is interrupted.
    void workerEnded(QProcess *worker, int codeOrSignal, bool crashed);

    QString m_rpcServer;
    QString m_workerSocket;
    QList<QDateTime> m_restarts; // within the last minute
    QPointer<QProcess> m_worker;
    QString m_workerOutput; // its first lines, which list its devices
    static constexpr qsizetype keptWorkerOutput = 16 * 1024;
    ShareListener *m_listener = nullptr;
    QString m_code;
    QStringList m_addresses;
    QString m_error;
    QStringList m_refusals;
    QString m_name;
    bool m_starting = false;
};
