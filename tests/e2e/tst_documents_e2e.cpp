// Documents end to end: Debian's French manuals read by nimbrel-reader, counted by the real
// llama-server's tokenizer (the tiny model's takes several tokens per word, far from the three
// characters per token a guess assumes) and sent with a question, which gets its answer and
// its sources instead of a refused request.
#include "TestMain.h"
#include "TinyEngine.h"
#include "TinyGguf.h"

#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "documents/DocumentLibrary.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "ui/chat/ChatSession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

const QString guide = QStringLiteral("/usr/share/doc/maint-guide-fr/maint-guide.fr.pdf");
const QString reference = QStringLiteral("/usr/share/debian-reference/debian-reference.fr.pdf");

} // namespace

class TestDocumentsE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void manualsWithTheRealEngine()
    {
        const QString server = qEnvironmentVariable("NIMBREL_LLAMA_SERVER");
        if (server.isEmpty())
            QSKIP("NIMBREL_LLAMA_SERVER is not set: run through ./nimbrel test, which builds the engine");
        if (!QFileInfo::exists(guide) || !QFileInfo::exists(reference))
            QSKIP("the French manuals are missing: ./nimbrel setup installs maint-guide-fr and debian-reference-fr");

        const TinyEngine tiny(server);
        QVERIFY(tiny.ready);

        QTemporaryDir folder;
        QVERIFY(QFile::copy(reference, folder.filePath(QStringLiteral("reference.pdf"))));
        DocumentLibrary library(folder.filePath(QStringLiteral("index.sqlite")));
        library.start();
        library.addFolder(folder.path());
        QTRY_VERIFY_WITH_TIMEOUT(library.folders().size() == 1 && library.isIdle()
                                     && library.folders().first().indexed.files == 1, 60000);

        EngineManager engine(tiny.config);
        ResourceGovernor resources;
        ChatSession session(tiny.model, {.engine = &engine, .resources = &resources, .documents = &library});
        session.appear();
        QTRY_COMPARE_WITH_TIMEOUT(session.phase(), ChatSession::Phase::Loaded, 60000);

        // A long manual attached: read by passages, within the context, and cited.
        session.addFiles({guide});
        session.setInput(QStringLiteral("Comment créer un paquet Debian à partir des sources ?"));
        session.submit();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isGenerating(), 120000);
        QCOMPARE(session.messages().last().content, TinyGguf::expectedReply());
        const ChatAttachment read = session.messages().first().attachments.first();
        QCOMPARE(read.reading, ChatAttachment::Reading::Excerpts);
        QCOMPARE(read.readSummary, QStringLiteral("64 pages · lu par extraits"));
        QVERIFY(ChatSource::line(session.messages().last().sources).startsWith(QStringLiteral("Sources : maint-guide.fr.pdf p. ")));

        // Then the folder's passages with the next question, beside the manual's still in the
        // conversation: the request still fits (the first turn is left out), though a guess of
        // three characters a token put the conversation far below the limit.
        session.setDocumentFolder(library.folders().first().indexed.id);
        session.setInput(QStringLiteral("Comment changer le fuseau horaire du système ?"));
        session.submit();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isGenerating(), 120000);
        QCOMPARE(session.messages().last().content, TinyGguf::expectedReply());
        const QList<ChatSource> sources = session.messages().last().sources;
        QVERIFY(std::any_of(sources.begin(), sources.end(), [](const ChatSource &source) {
            return source.fileName() == QLatin1String("reference.pdf") && source.page == 182;
        }));
        engine.stop();
    }
};

NIMBREL_TEST_GUI_MAIN(TestDocumentsE2E)
#include "tst_documents_e2e.moc"
