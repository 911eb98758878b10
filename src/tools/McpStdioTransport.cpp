/*
 * Runs an MCP server as a child process and carries JSON messages over its standard streams, one
 * per line. open() makes the input pipe, starts the process and wires its signals; send() queues a
 * line that writePending() pushes out as the pipe takes it. Output passes through a bounded line
 * cutter to received(), while standard error goes to the log file and to a short list of recent
 * lines. Failures after the pipe is made go through fail(), which closes before it emits.
 * m_closing, once set by close(), is not cleared here, so a transport serves one connection.
 */
#include "tools/McpStdioTransport.h"

#include "agents/KeptProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int lastLineCount = 12;
constexpr qsizetype maxLogLine = 2000;

// Appends `bytes` to the log, keeping its newer half once it outgrows `limit`.
void appendCapped(const QString &path, const QByteArray &bytes, qint64 limit)
{
    // With the 512 KiB limit, a 500 KiB log given 20 KiB more would reach 520: its last 256 KiB
    // are kept, less the line the cut broke, and the 20 go after them.
    QFile log(path);
    if (log.size() + bytes.size() > limit && log.open(QIODevice::ReadOnly)) {
        const QByteArray kept = log.readAll().right(limit / 2);
        log.close();
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            log.write("[…]\n");
            log.write(kept.mid(kept.indexOf('\n') + 1));
            log.close();
        }
    }
    if (log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        // A single block is cut to half the limit too, so that it fits beside the kept half.
        log.write(bytes.right(limit / 2));
        log.close();
    }
}

} // namespace

McpStdioTransport::McpStdioTransport(McpServerConfig server, QString logPath, QObject *parent)
    : McpTransport(parent)
    , m_server(std::move(server))
    , m_logPath(std::move(logPath))
{
}

McpStdioTransport::~McpStdioTransport()
{
    close();
}

std::optional<qint64> McpStdioTransport::processId() const
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return std::nullopt;
    return m_process->processId();
}

void McpStdioTransport::open()
{
    int pipe[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would keep the server from seeing its input end.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        Q_EMIT failed(QStringLiteral("Impossible de préparer le serveur (%1).").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    m_input = pipe[1];
    ::fcntl(m_input, F_SETFL, ::fcntl(m_input, F_GETFL) | O_NONBLOCK);
    m_writable = new QSocketNotifier(m_input, QSocketNotifier::Write, this);
    // A pipe with room counts as writable all the time, so the notifier stays off until a write
    // leaves something behind; otherwise it would fire without pause.
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &McpStdioTransport::writePending);

    QDir().mkpath(QFileInfo(m_logPath).absolutePath());
    appendCapped(m_logPath, QByteArrayLiteral("--- ") + m_server.commandLine().toUtf8() + '\n', maxLogBytes);

    m_process = new KeptProcess(this);
    // The server inherits our environment; its configured variables are added on top and win over
    // the same names.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = m_server.env.begin(); it != m_server.env.end(); ++it)
        environment.insert(it.key(), it.value());
    m_process->setProcessEnvironment(environment);
    if (!m_server.cwd.isEmpty())
        m_process->setWorkingDirectory(QDir(m_server.cwd).absolutePath());
    connect(m_process, &QProcess::readyReadStandardOutput, this, &McpStdioTransport::readOutput);
    connect(m_process, &QProcess::readyReadStandardError, this, &McpStdioTransport::readErrors);
    connect(m_process, &KeptProcess::commandFinished, this, [this] {
        if (m_closing)
            return;
        // Output written just before the end may still be buffered, and fail() lets go of the
        // process, so both streams are read first.
        readOutput();
        readErrors();
        if (const std::optional<QString> error = m_process->commandError())
            fail(QStringLiteral("Impossible de lancer « %1 » : %2.").arg(m_server.command, *error));
        else
            fail(QStringLiteral("Le serveur s'est arrêté (code %1).").arg(m_process->commandExitCode()));
    });
    if (!m_process->startKept(KeptProcess::keeperProgram(), m_server.command, m_server.args, false, pipe[0])) {
        fail(QStringLiteral("Impossible de lancer « %1 » : %2.").arg(m_server.command, m_process->errorString()));
        return;
    }
    Q_EMIT opened();
}

void McpStdioTransport::send(const QJsonObject &message)
{
    if (m_input < 0)
        return;
    // Compact JSON escapes line breaks inside strings, so the only "\n" is the one that ends the
    // message.
    m_pending += QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    // A server that reads nothing while requests pile up is not given all of memory.
    if (m_pending.size() > 2 * maxMessageBytes) {
        fail(QStringLiteral("Le serveur ne lit plus ses requêtes."));
        return;
    }
    writePending();
}

void McpStdioTransport::writePending()
{
    while (!m_pending.isEmpty() && m_input >= 0) {
        const ssize_t written = ::write(m_input, m_pending.constData(), size_t(m_pending.size()));
        if (written > 0) {
            // A pipe may take part of a message; the rest stays at the head of the queue, and
            // order is kept.
            m_pending.remove(0, written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // The pipe is full: the notifier, enabled below, calls back here once there is room.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        fail(QStringLiteral("Le serveur a fermé son entrée."));
        return;
    }
    if (m_writable)
        m_writable->setEnabled(!m_pending.isEmpty());
}

void McpStdioTransport::readOutput()
{
    if (!m_process)
        return;
    const QList<QByteArray> lines = m_lines.feed(m_process->readAllStandardOutput());
    for (const QByteArray &line : lines) {
        // A receiver of the previous message may have closed the transport; the lines left are
        // then dropped.
        if (m_closing)
            return;
        // Anything else on standard output (a stray log line) is not a message: passed over.
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            Q_EMIT received(document.object(), line);
    }
    if (m_lines.overflowed())
        fail(QStringLiteral("Le serveur a envoyé un message de plus de %1 Mo.").arg(maxMessageBytes / (1024 * 1024)));
}

void McpStdioTransport::readErrors()
{
    if (!m_process)
        return;
    const QByteArray bytes = m_process->readAllStandardError();
    if (bytes.isEmpty())
        return;
    appendCapped(m_logPath, bytes, maxLogBytes);
    m_errorPartial += bytes;
    const qsizetype end = m_errorPartial.lastIndexOf('\n');
    if (end < 0) {
        // An unfinished line keeps just its last 2000 bytes, so a server that never ends its line
        // cannot make this grow.
        m_errorPartial = m_errorPartial.right(maxLogLine);
        return;
    }
    // For "a\nb\nc" the last break is at 3: "a" and "b" are taken as lines, and "c" waits for the
    // next read.
    for (const QByteArray &line : m_errorPartial.left(end).split('\n')) {
        const QString text = QString::fromUtf8(line.left(maxLogLine)).trimmed();
        if (!text.isEmpty())
            m_lastLines << text;
    }
    while (m_lastLines.size() > lastLineCount)
        m_lastLines.removeFirst();
    m_errorPartial = m_errorPartial.mid(end + 1).right(maxLogLine);
}

void McpStdioTransport::fail(const QString &why)
{
    if (m_closing)
        return;
    // Closing first sets m_closing, so failed() is emitted once at most and its receivers find the
    // transport already closed.
    close();
    Q_EMIT failed(why);
}

void McpStdioTransport::close()
{
    if (m_closing)
        return;
    m_closing = true;
    // The notifier goes before its descriptor is closed, since it must not watch a closed number,
    // or one reused by another file.
    delete m_writable;
    m_writable = nullptr;
    if (m_input >= 0) {
        ::close(m_input); // the server's end of input: most stop by themselves on it
        m_input = -1;
    }
    if (KeptProcess *process = m_process) {
        // Cut off from our slots and our ownership, the process can outlive this transport while
        // its tree ends.
        process->disconnect(this);
        process->setParent(nullptr);
        // A short grace to end as it likes, then the whole tree goes.
        process->endTree(std::chrono::milliseconds(1500));
        KeptTrees::adopt(process);
    }
    m_process = nullptr;
}
