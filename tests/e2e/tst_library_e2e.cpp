// The first space end to end: the library opens the tiny model in a chat, the real
// llama-server loads it, and a sent message gets the model's streamed answer in its bubble.
#include "TestMain.h"
#include "TinyEngine.h"
#include "TinyGguf.h"

#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatView.h"
#include "ui/chat/MessageBubble.h"
#include "ui/library/LibraryRow.h"
#include "ui/library/LibraryView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

class TestLibraryE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void chatWithTheTinyModel()
    {
        const QString server = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        if (server.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run through ./nimbrel test, which builds the engine");

        // The engine carried beside the application, as a package ships it.
        const TinyEngine carried(server);
        QVERIFY(carried.ready);
        const LocalModel &tiny = carried.model;
        // The registry has to be on disk before the ModelStore below is built: the test tells the
        // store about the model in no other way, and the single row expected in the library comes
        // from this entry.
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QJsonDocument(QJsonArray{tiny.toJson()}).toJson(QJsonDocument::Compact));
        // Closing flushes QFile's buffer; a store that read the file earlier could find it empty.
        registry.close();

        ModelStore store;
        EngineManager engine(carried.config);
        ResourceGovernor resources;
        LibraryView library({.store = &store, .engine = &engine, .resources = &resources});
        library.resize(1100, 750);
        library.show();
        QCOMPARE(library.rows().size(), 1);
        library.rows().first()->click();
        auto *chat = qobject_cast<ChatView *>(library.detail());
        QVERIFY(chat);
        // A real server reads the model here, hence the limit of a minute; the macro keeps the
        // event loop running while it polls.
        QTRY_COMPARE_WITH_TIMEOUT(chat->session()->phase(), ChatSession::Phase::Loaded, 60000);
        QTRY_VERIFY(library.rows().first()->isActive());

        chat->session()->setInput(QStringLiteral("Bonjour, qui es-tu ?"));
        chat->session()->submit();
        // Generation can end with any content, so the exact reply is checked separately, first in
        // the session and then in the bubble.
        QTRY_VERIFY_WITH_TIMEOUT(!chat->session()->isGenerating(), 60000);
        QCOMPARE(chat->session()->messages().last().content, TinyGguf::expectedReply());
        // The bubble gets a retry because the view may catch up with the session only after
        // further events.
        QTRY_COMPARE(chat->bubbles().last()->content(), TinyGguf::expectedReply());
        QVERIFY(!resources.isActive());
        engine.stop();
    }
};

NIMBREL_TEST_GUI_MAIN(TestLibraryE2E)
#include "tst_library_e2e.moc"
