/*
 * Runs a worker process behind a listener and keeps the two in step. start() checks its inputs,
 * launches the worker, waits without blocking until its socket accepts a connection, and only then
 * creates the listener; a failure on the way goes through fail(), which undoes the work with
 * stop(). A worker that ends later reaches workerEnded(), which starts another on the same socket
 * path or leaves the listener up to refuse peers. m_worker tells the current process from earlier
 * ones, and m_listener alone decides whether sharing counts as on.
 */
#include "machines/MachineSharing.h"

#include "engine/ServerExit.h"
#include "engine/SystemInfo.h"
#include "machines/MachineLink.h"
#include "machines/MachineSettings.h"
#include "machines/PairingCode.h"
#include "machines/SocketFolder.h"

#include <QCoroLocalSocket>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QNetworkInterface>
#include <QPointer>
#include <QSysInfo>
#include <QTime>

#include <csignal>
#include <sys/prctl.h>

namespace {

// The worker listens once it has loaded its backends: a few hundred milliseconds.
QCoro::Task<bool> waitForWorker(QPointer<QProcess> worker, QString socket)
{
    // The wait also ends early when the worker exits, or when stop() deletes it and the QPointer
    // turns null. Each round probes with a fresh socket, which is dropped as soon as the round is
    // over.
    const QDeadlineTimer deadline(std::chrono::seconds(15));
    while (!deadline.hasExpired() && worker && worker->state() != QProcess::NotRunning) {
        QLocalSocket probe;
        probe.connectToServer(socket);
        QCoro::Task<bool> connecting = qCoro(probe).waitForConnected(std::chrono::milliseconds(200));
        if (co_await std::move(connecting))
            co_return true;
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(100));
        co_await std::move(pause);
    }
    co_return false;
}

} // namespace

MachineSharing::MachineSharing(QString rpcServer, QObject *parent)
    : QObject(parent)
    , m_rpcServer(std::move(rpcServer))
{
}

MachineSharing::~MachineSharing()
{
    stop();
}

bool MachineSharing::fail(const QString &message)
{
    // stop() may emit changed() itself, before the message is set; the emission below is the one
    // that announces the error.
    stop();
    m_error = message;
    Q_EMIT changed();
    return false;
}

QCoro::Task<bool> MachineSharing::start(QString listen, QString code)
{
    // A call during another start's wait is turned away and leaves that start alone. A call while
    // already sharing goes on, and stop() ends the running session first.
    if (m_starting)
        co_return false;
    stop();
    m_error.clear();
    m_refusals.clear();
    const std::optional<std::pair<QString, quint16>> where = MachineSettings::splitAddress(listen);
    const QHostAddress address(where ? where->first : QString());
    if (!where || address.isNull())
        co_return fail(QStringLiteral("Adresse d'écoute invalide : « %1 »").arg(listen));
    // generate() returns the code in groups, so a new one passes through normalize() like a typed
    // one to lose its hyphens.
    const std::optional<QString> normalized = PairingCode::normalize(code.isEmpty() ? PairingCode::generate() : code);
    if (!normalized)
        co_return fail(QStringLiteral("Code d'appariement invalide."));
    if (!QFileInfo(m_rpcServer).isExecutable())
        co_return fail(QStringLiteral("Le moteur de calcul partagé est introuvable : %1").arg(m_rpcServer));

    // The worker has no authentication of its own: it listens on a socket in a folder that
    // only this user enters, which the listener's sessions alone are carried to.
    QString problem;
    m_workerSocket = SocketFolder::newSocket(QStringLiteral("worker"), &problem);
    if (m_workerSocket.isEmpty())
        co_return fail(QStringLiteral("Le partage ne peut pas démarrer : %1").arg(problem));
    m_restarts.clear();
    startWorker();
    // The object can be destroyed or stopped during the co_await below. A null self reveals the
    // first and a null m_worker the second; self must be tested before any member is touched.
    QPointer<MachineSharing> self(this);
    m_starting = true;
    Q_EMIT changed();
    QCoro::Task<bool> waiting = waitForWorker(m_worker, m_workerSocket);
    const bool listening = co_await std::move(waiting);
    if (!self || !m_worker) // stopped meanwhile
        co_return false;
    m_starting = false;
    if (!listening)
        co_return fail(QStringLiteral("Le moteur de calcul partagé n'a pas démarré."));

    m_listener = new ShareListener(*normalized, m_workerSocket, this);
    m_listener->setInfo([this] { return info(); });
    connect(m_listener, &ShareListener::refused, this, &MachineSharing::refused);
    connect(m_listener, &ShareListener::refused, this, [this](const QString &peer, const QString &reason) {
        m_refusals.prepend(QStringLiteral("%1 · %2 : %3").arg(QTime::currentTime().toString(QStringLiteral("HH:mm")), peer, reason));
        m_refusals = m_refusals.mid(0, keptRefusals);
        Q_EMIT changed();
    });
    if (!m_listener->listen(address, where->second))
        co_return fail(QStringLiteral("Impossible d'écouter sur %1 : le port est peut-être déjà pris.").arg(listen));
    m_code = PairingCode::grouped(*normalized);
    m_addresses = reachableAddresses(where->first, m_listener->port());
    Q_EMIT changed();
    co_return true;
}

void MachineSharing::startWorker()
{
    // Binding a Unix socket fails when its path already exists, and a worker that crashed may have
    // left the file behind.
    QFile::remove(m_workerSocket);
    m_worker = new QProcess(this);
    const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());
    m_worker->setProgram(m_rpcServer);
    // The engine's rpc-server prints its start-up lines as they come, also into a pipe.
    m_worker->setArguments({QStringLiteral("-H"), QStringLiteral("unix:") + m_workerSocket, QStringLiteral("-t"), QString::number(threads)});
    // Its start-up lines list its devices; what it prints later is read and dropped.
    m_workerOutput.clear();
    m_worker->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_worker, &QProcess::readyReadStandardOutput, this, [this, worker = m_worker.data()] {
        const QByteArray bytes = worker->readAllStandardOutput();
        // Output of a replaced worker is read but not mixed into the current one's. The size is
        // tested before appending, so the text may pass the limit by one chunk.
        if (worker == m_worker && m_workerOutput.size() < keptWorkerOutput)
            m_workerOutput += QString::fromUtf8(bytes);
    });
    connect(m_worker, &QProcess::finished, this, [this, worker = m_worker.data()](int code, QProcess::ExitStatus status) {
        workerEnded(worker, code, status == QProcess::CrashExit);
    });
    // This runs in the child between fork and exec, and both settings survive the exec. The first
    // has the kernel kill the worker when its parent dies, even if stop() never ran.
    m_worker->setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A peer that goes while the worker answers must cost that session only: the worker
        // does not ignore SIGPIPE itself, and would die of the write.
        ::signal(SIGPIPE, SIG_IGN);
    });
    m_worker->start();
}

void MachineSharing::workerEnded(QProcess *worker, int codeOrSignal, bool crashed)
{
    // While starting, the start's own wait sees the end and reports it.
    if (worker != m_worker || !m_listener)
        return;
    const QString how = ServerExit::describe(crashed, codeOrSignal, m_workerOutput.right(4096));
    // Deletion is deferred because this runs inside the worker's own finished() signal.
    m_worker->deleteLater();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Ends at 0, 10 and 20 s each bring a restart, and a fourth at 30 s interrupts sharing. Were
    // the fourth at 65 s, the entry of 0 s would be dropped first, leaving two, and the worker
    // would start again.
    m_restarts.removeIf([&now](const QDateTime &when) { return when.secsTo(now) >= 60; });
    if (m_restarts.size() < restartsPerMinute) {
        m_restarts << now;
        startWorker();
        return;
    }
    m_worker = nullptr;
    // The listener stays, to tell paired peers why they get nothing.
    m_error = QStringLiteral("Partage interrompu : le moteur de calcul partagé s'est arrêté %1 fois en une minute ; la dernière : %2")
                  .arg(restartsPerMinute + 1)
                  .arg(how);
    m_listener->setRefusal(m_error);
    Q_EMIT changed();
}

void MachineSharing::stop()
{
    m_starting = false;
    // Taken before anything is cleared, so that changed() is emitted only when something was
    // running.
    const bool was = isSharing() || m_worker;
    delete std::exchange(m_listener, nullptr); // its sessions end with it
    if (m_worker) {
        // This must come before the waits: waitForFinished() can emit finished() from within the
        // call. The waits block the calling thread, for about four seconds at worst.
        m_worker->disconnect(this); // ended on purpose
        m_worker->terminate();
        if (!m_worker->waitForFinished(3000)) {
            m_worker->kill();
            m_worker->waitForFinished(1000);
        }
        delete m_worker.data();
    }
    if (!m_workerSocket.isEmpty())
        QFile::remove(std::exchange(m_workerSocket, QString()));
    m_code.clear();
    m_addresses.clear();
    if (was)
        Q_EMIT changed();
}

MachineInfo MachineSharing::info() const
{
    MachineInfo info{m_name.isEmpty() ? QSysInfo::machineHostName() : m_name, MachineInfo::devicesFromWorkerOutput(m_workerOutput)};
    // The processor computes in the system's memory: what is free now, not at the worker's start.
    const qint64 available = SystemInfo::availableMemoryBytes();
    for (MachineDevice &device : info.devices) {
        // With 24 GiB available and a total of 16 GiB the device shows 16 GiB; with no known total
        // it shows 24. When the available memory cannot be read, the worker's own figure stays.
        if (device.name == QLatin1String("CPU") && available > 0)
            device.freeBytes = std::min(available, device.totalBytes > 0 ? device.totalBytes : available);
    }
    return info;
}

void MachineSharing::newCode()
{
    // Acts only while a listener exists, and leaves the worker running.
    if (!m_listener)
        return;
    const QString code = PairingCode::generate();
    m_listener->setCode(code);
    m_code = code;
    Q_EMIT changed();
}

QStringList MachineSharing::reachableAddresses(const QString &listenHost, quint16 port)
{
    const QHostAddress listen(listenHost);
    QStringList lines;
    const auto line = [port](const QHostAddress &address) {
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']'
                                                                                 : address.toString();
        return host + u':' + QString::number(port);
    };
    // One precise address is its own single line; only a wildcard is expanded into the addresses
    // of the interfaces.
    if (listen != QHostAddress::AnyIPv4 && listen != QHostAddress::Any && listen != QHostAddress::AnyIPv6)
        return {line(listen)};
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.isLinkLocal() || (listen == QHostAddress::AnyIPv4 && address.protocol() != QAbstractSocket::IPv4Protocol))
            continue;
        lines << line(address);
    }
    return lines;
}
