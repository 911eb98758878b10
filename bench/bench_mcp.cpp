// Tools (MCP) against a server written with the official SDK (tests/tools/servers), over stdio:
//
//  1. the time a tool round trip adds beyond the server's own work: 300 calls of a tool that
//     answers at once, through Nimbrel's client (below nimbrel-keeper, as the application runs
//     servers) and written directly on the same server's standard input by this process, one
//     after the other; medians and their difference (goal: 5 ms at most);
//  2. memory with five servers connected: this process's resident memory before and after,
//     and the servers' own (each keeper and what runs below it).
//
// Needs Node and NIMBREL_MCP_SERVERS_DIR (./nimbrel bench fetches the servers).
#include "BenchSupport.h"

#include "tools/McpClient.h"
#include "tools/McpStdioTransport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int calls = 300;

McpServerConfig testServer(const QString &node, const QString &servers, const QString &name)
{
    McpServerConfig server;
    server.name = name;
    server.command = node;
    server.args = {QStringLiteral(NIMBREL_MCP_TEST_SERVER)};
    server.env.insert(QStringLiteral("NIMBREL_MCP_SERVERS_DIR"), servers);
    return server;
}

// Resident memory of `pid` and of every process below it, in bytes.
qint64 treeResident(qint64 pid)
{
    qint64 total = 0;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                total += line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly)) {
        for (const QByteArray &child : children.readAll().simplified().split(' ')) {
            if (!child.isEmpty())
                total += treeResident(child.toLongLong());
        }
    }
    return total;
}

// One line of JSON-RPC written on the server's input, its answer read back.
double directRoundTrip(QProcess &server, int id)
{
    const QByteArray call = QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                                      {"params", QJsonObject{{"name", "outil-1"}, {"arguments", QJsonObject{}}}}})
                                .toJson(QJsonDocument::Compact) + '\n';
    QElapsedTimer clock;
    clock.start();
    server.write(call);
    server.waitForBytesWritten(5000);
    while (!server.canReadLine() && server.waitForReadyRead(5000)) {
    }
    server.readLine();
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qputenv("NIMBREL_KEEPER", NIMBREL_KEEPER_EXE);
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString servers = qEnvironmentVariable("NIMBREL_MCP_SERVERS_DIR");
    if (node.isEmpty() || servers.isEmpty()) {
        std::printf("mcp: ignoré (Node.js ou NIMBREL_MCP_SERVERS_DIR manquent)\n");
        return 0;
    }
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());

    // 1. Directly: the server's own work, and the pipe.
    QProcess direct;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NIMBREL_MCP_SERVERS_DIR"), servers);
    direct.setProcessEnvironment(environment);
    direct.start(node, {QStringLiteral(NIMBREL_MCP_TEST_SERVER)});
    direct.waitForStarted();
    direct.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                 "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    while (!direct.canReadLine() && direct.waitForReadyRead(10000)) {
    }
    direct.readLine();
    std::vector<double> directTimes;
    for (int i = 1; i <= calls; ++i)
        directTimes.push_back(directRoundTrip(direct, i));
    direct.closeWriteChannel();
    direct.waitForFinished(3000);

    // Through Nimbrel's client.
    McpClient client(QStringLiteral("mesure"), std::make_unique<McpStdioTransport>(testServer(node, servers, QStringLiteral("mesure")),
                                                                                   data.filePath(QStringLiteral("mesure.log"))));
    if (!QCoro::waitFor(client.connectToServer())) {
        std::printf("mcp: le serveur de mesure n'a pas répondu (%s)\n", qPrintable(client.error()));
        return 1;
    }
    std::vector<double> clientTimes;
    for (int i = 0; i < calls; ++i) {
        QElapsedTimer clock;
        clock.start();
        const McpToolResult result = QCoro::waitFor(client.callTool(QStringLiteral("outil-1"), {}, std::chrono::seconds(10)));
        clientTimes.push_back(clock.nsecsElapsed() / 1e6);
        if (!result.reached()) {
            std::printf("mcp: appel refusé (%s)\n", qPrintable(result.failure));
            return 1;
        }
    }
    client.close();
    const double directMedian = Bench::median(directTimes);
    const double clientMedian = Bench::median(clientTimes);
    std::printf("mcp: aller-retour d'un appel d'outil (médiane de %d), écrit directement : %.3f ms\n", calls, directMedian);
    std::printf("mcp: aller-retour d'un appel d'outil (médiane de %d), par Nimbrel : %.3f ms\n", calls, clientMedian);
    std::printf("mcp: ajouté par Nimbrel : %+.3f ms (objectif <= 5 ms)\n", clientMedian - directMedian);

    // 2. Five servers connected.
    const qint64 before = Bench::statusBytes("VmRSS:");
    std::vector<std::unique_ptr<McpClient>> five;
    qint64 serversMemory = 0;
    for (int i = 0; i < 5; ++i) {
        const QString name = QStringLiteral("serveur-%1").arg(i);
        auto *transport = new McpStdioTransport(testServer(node, servers, name), data.filePath(name + QStringLiteral(".log")));
        five.push_back(std::make_unique<McpClient>(name, std::unique_ptr<McpTransport>(transport)));
        if (!QCoro::waitFor(five.back()->connectToServer()))
            std::printf("mcp: %s n'a pas répondu\n", qPrintable(name));
    }
    for (const auto &connected : five) {
        if (const std::optional<qint64> pid = static_cast<McpStdioTransport *>(connected->transport())->processId())
            serversMemory += treeResident(*pid);
    }
    const qint64 after = Bench::statusBytes("VmRSS:");
    std::printf("mcp: cinq serveurs connectés (124 outils chacun) : Nimbrel %+.1f Mo (%.1f Mo en tout), les serveurs %.1f Mo\n",
                (after - before) / 1048576.0, after / 1048576.0, serversMemory / 1048576.0);
    five.clear();
    return 0;
}
