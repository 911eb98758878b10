// A tool round trip on the real engine: a tiny model whose chat template is Qwen2.5's (from
// llama.cpp's models/templates/, tools/fetch-chat-template.sh) and whose answer spells that
// template's tool-call block for the filesystem server's write_file. llama-server's own parser
// turns it into tool_calls; "Exécuter" writes the file, "Ignorer" writes nothing.
#include "TestMain.h"
#include "TinyEngine.h"
#include "TinyGguf.h"

#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "tools/McpConfigStore.h"
#include "tools/ToolPermissions.h"
#include "tools/ToolServers.h"

#include <QCoroTask>
#include "ui/chat/ChatConversation.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/chat/ToolCallCard.h"
#include "ui/kit/Buttons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class TestToolsE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesAFileOnlyAfterExecuter_data()
    {
        QTest::addColumn<bool>("run");
        QTest::newRow("Exécuter") << true;
        QTest::newRow("Ignorer") << false;
    }
    void writesAFileOnlyAfterExecuter()
    {
        QFETCH(bool, run);
        const QString server = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        const QString servers = qEnvironmentVariable("NIMBREL_MCP_SERVERS_DIR");
        const QString templatePath = qEnvironmentVariable("NIMBREL_TOOL_TEMPLATE");
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (server.isEmpty() || servers.isEmpty() || templatePath.isEmpty() || node.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER, NIMBREL_MCP_SERVERS_DIR ou NIMBREL_TOOL_TEMPLATE manquent : lancez ./nimbrel test");
        TestSupport::clearSupportDirectory();

        QTemporaryDir folder;
        const QString root = QFileInfo(folder.path()).canonicalFilePath();
        const QString note = QDir(root).filePath(QStringLiteral("note.txt"));
        QFile chatTemplate(templatePath);
        QVERIFY(chatTemplate.open(QIODevice::ReadOnly));
        // The arguments in the order of the server's schema, which the engine's grammar follows.
        const QByteArray call = "<tool_call>\n{\"name\": \"fichiers__write_file\", \"arguments\": {\"path\": \"" + note.toUtf8()
                                + "\", \"content\": \"Ecrit par le modele\"}}\n</tool_call>";

        const TinyEngine carried(server);
        QVERIFY(carried.ready);
        QVERIFY(TinyGguf::writeToolCaller(carried.model.fileURL(), call, chatTemplate.readAll()));
        EngineManager engine(carried.config);
        McpConfigStore store;
        McpServerConfig filesystem;
        filesystem.name = QStringLiteral("fichiers");
        filesystem.command = node;
        filesystem.args = {QDir(servers).filePath(QStringLiteral("node_modules/@modelcontextprotocol/server-filesystem/dist/index.js")), root};
        store.put(filesystem);
        ToolServers tools(&store);
        // Only write_file is offered: the server's thirteen others, never allowed, are left
        // out, and the tiny model's prompt (a token per character) fits its context.
        for (const McpTool &tool : QCoro::waitFor(tools.tools({QStringLiteral("fichiers")}))) {
            if (tool.name != QLatin1String("write_file"))
                ToolPermissions::set(tool.qualifiedName(), ToolPermissions::Permission::Never);
        }
        const AppContext context{.engine = &engine, .tools = &tools};
        ChatView view(carried.model, context);
        view.resize(900, 700);
        view.show();
        ChatSession &session = *view.session();
        QTRY_COMPARE_WITH_TIMEOUT(session.phase(), ChatSession::Phase::Loaded, 60000);
        session.setToolServers({QStringLiteral("fichiers")});
        QVERIFY(!session.modelRefusesTools());

        session.setInput(QStringLiteral("Écris une note."));
        session.submit();
        QTRY_VERIFY_WITH_TIMEOUT(session.awaitedDecision().has_value(), 60000);
        const QUuid card = *session.awaitedDecision();
        QCOMPARE(session.messages().last().toolName, QStringLiteral("fichiers/write_file"));
        QVERIFY2(session.toolArguments(card).contains(QStringLiteral("\"content\": \"Ecrit par le modele\"")), qPrintable(session.toolArguments(card)));
        ToolCallCard *shown = view.conversationView()->toolCard(card);
        QVERIFY(shown);
        QTRY_VERIFY(shown->runButton()->isVisible());
        (run ? shown->runButton() : shown->skipButton())->click();

        // The model calls again with each result (it knows one answer): the second call waits,
        // and the first one's outcome is on the disk.
        QTRY_VERIFY_WITH_TIMEOUT(session.awaitedDecision().has_value() && *session.awaitedDecision() != card, 60000);
        QCOMPARE(QFileInfo::exists(note), run);
        if (run) {
            QFile written(note);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), QByteArray("Ecrit par le modele"));
        }
        session.cancelGeneration();
        QVERIFY(!session.isGenerating());
        engine.stop();
    }
};

NIMBREL_TEST_GUI_MAIN(TestToolsE2E)
#include "tst_tools_e2e.moc"
