#include "FakeEngine.h"
#include "TestMain.h"

#include "chat/ChatExport.h"
#include "chat/ChatService.h"
#include "chat/ChunkReader.h"
#include "chat/HttpStream.h"
#include "chat/SseParser.h"
#include "engine/EngineManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Variables = QList<QPair<QByteArray, QByteArray>>;

namespace {

// What a reader got out of one stream. Text and error can both be present: fragments that arrived
// before a failure are kept.
struct Outcome
{
    QStringList fragments;
    std::optional<ChatError> error;
    QString text() const { return fragments.join(QString()); }
};

// Takes the stream by value, so the coroutine owns it for as long as it reads. The error is asked
// for after next() has yielded no value, when the stream has ended.
QCoro::Task<Outcome> readAll(ChatStream stream)
{
    Outcome outcome;
    while (std::optional<QString> fragment = co_await stream.next())
        outcome.fragments << *fragment;
    outcome.error = stream.error();
    co_return outcome;
}

// Reads `count` fragments, then drops the stream.
QCoro::Task<QStringList> readSome(ChatStream stream, int count)
{
    QStringList fragments;
    // The loop also stops when the stream ends early, so the result may hold fewer than `count`
    // fragments.
    while (fragments.size() < count) {
        std::optional<QString> fragment = co_await stream.next();
        if (!fragment)
            break;
        fragments << *fragment;
    }
    // The stream is a parameter of the coroutine and goes away with it; that is what drops the
    // connection while the server is still sending.
    co_return fragments;
}

// Reads until the stream yields no value, then says so; touches the stream only through next(),
// so the stream may be dropped while this waits.
QCoro::Task<> readUntilEnd(ChatStream *stream, QStringList *fragments, bool *ended)
{
    for (;;) {
        // The task is held in a local, so it stays alive while the coroutine is suspended on it.
        QCoro::Task<std::optional<QString>> pending = stream->next();
        const std::optional<QString> fragment = co_await pending;
        // After an empty value the stream may already be destroyed, so the loop leaves without
        // touching the pointer again.
        if (!fragment)
            break;
        *fragments << *fragment;
    }
    *ended = true;
}

// The parser is passed by reference so that the caller can still ask it for isDone() or
// lineTooLong() after the last delivery.
QStringList feedAll(SseParser &parser, const QByteArrayList &deliveries)
{
    QStringList fragments;
    for (const QByteArray &bytes : deliveries)
        fragments << parser.feed(bytes);
    return fragments;
}

// Builds one server event with a single text field. chunk("content", "Oui") gives the line data:
// {"choices":[{"delta":{"content":"Oui"}}]} followed by a blank line.
QByteArray chunk(const char *field, const QString &text)
{
    QJsonObject delta{{QLatin1String(field), text}};
    // The compact format matters: indented JSON would contain newlines and break the event into
    // several lines.
    return "data: " + QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"delta", delta}}}}}).toJson(QJsonDocument::Compact) + "\n\n";
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named like another plus "_data" supplies its
// rows. Members hold only the fake and the engine, so a test keeps its own streams and results in
// locals.
class TestChat : public QObject
{
    Q_OBJECT

private:
    // Declared before m_engine, so that it is also destroyed after it if cleanup() did not run.
    std::unique_ptr<FakeEngine> m_fake;
    // Stays null in tests that never call startServer().
    std::unique_ptr<EngineManager> m_engine;

    // A stand-in server loaded with the variables already set on m_fake.
    QString startServer()
    {
        // The fake's configuration is taken at this point, which is why its variables have to be
        // set earlier.
        m_engine = std::make_unique<EngineManager>(m_fake->config());
        // A failed load gives an empty URL rather than a failed check, because a check inside a
        // helper would leave only the helper and not the test.
        if (!QCoro::waitFor(m_engine->load(FakeEngine::makeModel())))
            return {};
        return m_engine->chatURL().value_or(QString());
    }

private Q_SLOTS:
    // Clears what an earlier row left in the support directory before the new fake is created.
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_fake = std::make_unique<FakeEngine>();
    }

    void cleanup()
    {
        // The engine was configured from the fake, so it is stopped and released while the fake
        // still exists.
        if (m_engine)
            m_engine->stop();
        m_engine.reset();
        m_fake.reset();
    }

    void attachmentKinds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("mime");
        // The capital extension shows that the lookup ignores case.
        QTest::newRow("png") << "/x/photo.PNG" << "image" << "image/png";
        QTest::newRow("jpeg") << "/x/a.jpeg" << "image" << "image/jpeg";
        QTest::newRow("heif") << "/x/a.heif" << "image" << "image/heic";
        // Kind and MIME type are settled separately: a BMP counts as an image although its type
        // falls back to application/octet-stream. The TIFF, MKV and AIF rows do the same.
        QTest::newRow("bmp") << "/x/a.bmp" << "image" << "application/octet-stream";
        QTest::newRow("tiff") << "/x/a.tiff" << "image" << "application/octet-stream";
        QTest::newRow("mov") << "/x/clip.mov" << "video" << "video/quicktime";
        QTest::newRow("mkv") << "/x/clip.mkv" << "video" << "application/octet-stream";
        QTest::newRow("m4a") << "/x/a.m4a" << "audio" << "audio/mp4";
        QTest::newRow("aif") << "/x/a.aif" << "audio" << "application/octet-stream";
        QTest::newRow("pdf") << "/x/doc.pdf" << "file" << "application/pdf";
        QTest::newRow("no extension") << "/x/README" << "file" << "application/octet-stream";
    }

    void attachmentKinds()
    {
        QFETCH(QString, path);
        // None of these paths has to exist, since kind, type and file name follow from the path
        // alone.
        const ChatAttachment attachment(path);
        QTEST(ChatAttachment::rawValue(attachment.kind), "kind");
        QTEST(attachment.mimeType(), "mime");
        QCOMPARE(attachment.fileName, path.section(QLatin1Char('/'), -1));
        QVERIFY(!attachment.id.isNull());
    }

    // The notice always ends up in exactly one system message. If the conversation has one, the
    // notice is appended to the first after a blank line; otherwise a new system message is put in
    // front.
    void noticePlacement_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<QStringList>("roles");
        QTest::addColumn<QStringList>("contents");
        const QString notice = ChatService::textOnlyNotice();
        // Even an empty conversation is sent with one message, the notice.
        QTest::newRow("empty conversation") << QList<ChatMessage>{} << QStringList{"system"} << QStringList{notice};
        QTest::newRow("no system message") << QList<ChatMessage>{ChatMessage::user("Salut")}
                                           << QStringList{"system", "user"} << QStringList{notice, "Salut"};
        QTest::newRow("one system message")
            << QList<ChatMessage>{ChatMessage::system("Rôle"), ChatMessage::user("Salut")}
            << QStringList{"system", "user"} << QStringList{"Rôle\n\n" + notice, "Salut"};
        // The first system message stands second here. It keeps its place after the user message,
        // and S2 is left untouched.
        QTest::newRow("two system messages, first gets it")
            << QList<ChatMessage>{ChatMessage::user("a"), ChatMessage::system("S1"), ChatMessage::system("S2")}
            << QStringList{"user", "system", "system"} << QStringList{"a", "S1\n\n" + notice, "S2"};
    }

    void noticePlacement()
    {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(QStringList, roles);
        QFETCH(QStringList, contents);
        const QJsonArray sent = QJsonDocument::fromJson(ChatService::requestBody(messages, false))
                                    .object().value("messages").toArray();
        // Compared before the loop, so that the indexes below stay inside both expected lists.
        QCOMPARE(sent.size(), roles.size());
        for (int i = 0; i < sent.size(); ++i) {
            QCOMPARE(sent.at(i).toObject().value("role").toString(), roles.at(i));
            QCOMPARE(sent.at(i).toObject().value("content").toString(), contents.at(i));
        }
    }

    void exportedMarkdown()
    {
        QTemporaryDir dir;
        // The file is never created: the export needs only its name.
        ChatAttachment photo(dir.filePath("photo.png"));
        const QList<ChatMessage> messages{
            ChatMessage::system("consigne"),
            ChatMessage::user("Que vois-tu ?", {photo}),
            ChatMessage::assistant("Réflexion :\nIl faut regarder.\n\nEnsuite décrire.\n\nRéponse :\nUn **chat**."),
            ChatMessage::user("Merci"),
            ChatMessage::assistant(),
        };
        // A fixed date and time keep the output stable; the hour 9 and the minute 5 show that both
        // are padded, giving 09:05.
        const QString markdown = ChatExport::markdown(messages, "Qwen2.5", QDateTime(QDate(2026, 12, 14), QTime(9, 5)));
        // The system message is left out. The assistant's text is split at its two headings: the
        // reasoning becomes a quote, where the blank line between paragraphs turns into a bare
        // ">", and the answer follows without its heading. An empty answer is exported as
        // "(vide)".
        QCOMPARE(markdown, QStringLiteral("# Conversation avec Qwen2.5\n\n*Exportée de Nimbrel le 14 décembre 2026 à 09:05.*\n"
                                          "\n## Vous\n\n*Pièces jointes : photo.png*\n\nQue vois-tu ?\n"
                                          "\n## Qwen2.5\n\n> **Réflexion**\n>\n> Il faut regarder.\n>\n> Ensuite décrire.\n\nUn **chat**.\n"
                                          "\n## Vous\n\nMerci\n"
                                          "\n## Qwen2.5\n\n*(vide)*\n"));
    }

    void requestBodyFields()
    {
        // No token limit is passed, so the 512 expected below is the default of requestBody.
        const QJsonObject body = QJsonDocument::fromJson(ChatService::requestBody({ChatMessage::user("x")}, false)).object();
        QCOMPARE(body.value("model").toString(), QStringLiteral("local"));
        QCOMPARE(body.value("stream").toBool(), true);
        QCOMPARE(body.value("max_tokens").toInt(), 512);
        QCOMPARE(body.value("temperature").toDouble(), 0.7);
    }

    void attachmentsInContent()
    {
        QTemporaryDir dir;
        // The length is given explicitly: eight signature bytes and the four of "fake" make 12.
        const QByteArray pngBytes("\x89PNG\r\n\x1a\nfake", 12);
        // Opening with WriteOnly truncates an existing file, which the last step relies on to
        // replace a.png. The file is closed when the lambda returns.
        auto write = [&](const QString &name, const QByteArray &bytes) {
            QFile file(dir.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
            return file.fileName();
        };
        const ChatAttachment png(write("a.png", pngBytes));
        const ChatAttachment bmp(write("b.bmp", "BM"));
        const ChatAttachment pdf(write("c.pdf", "%PDF"));
        // Never written to disk, so it stands for an image that has disappeared.
        const ChatAttachment missing(dir.filePath("gone.png"));
        const QString placeholder = ChatService::attachmentPlaceholder();

        // A file alone: the placeholder, without leading blank lines.
        QCOMPARE(ChatService::apiContent(ChatMessage::user(QString(), {pdf}), false), QJsonValue(placeholder));
        // With vision on but no image attached, the content is still a plain string and not an
        // array of parts.
        QCOMPARE(ChatService::apiContent(ChatMessage::user("Lis", {pdf}), true), QJsonValue("Lis\n\n" + placeholder));
        // Without vision an image is a file like any other.
        QCOMPARE(ChatService::apiContent(ChatMessage::user("Vois", {png, pdf}), false),
                 QJsonValue("Vois\n\n" + placeholder + "\n\n" + placeholder));

        // With vision: text part first, then each image in order.
        const QJsonArray parts = ChatService::apiContent(ChatMessage::user("Vois", {png, pdf, bmp, missing}), true).toArray();
        // Five pieces make four parts: the PDF has no part of its own, its placeholder being
        // joined to the text. That leaves the text at 0, the PNG at 1, the BMP at 2 and the
        // missing image at 3.
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts.at(0).toObject().value("text").toString(), "Vois\n\n" + placeholder);
        QCOMPARE(parts.at(1).toObject().value("type").toString(), QStringLiteral("image_url"));
        QCOMPARE(parts.at(1).toObject().value("image_url").toObject().value("url").toString(),
                 "data:image/png;base64," + QString::fromLatin1(pngBytes.toBase64()));
        // A type without a known MIME name is still sent as an image, under the generic one.
        QVERIFY(parts.at(2).toObject().value("image_url").toObject().value("url").toString()
                    .startsWith("data:application/octet-stream;base64,"));
        // The unreadable image keeps its place in the order as a text part. The extra parentheses
        // stop the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(parts.at(3).toObject(), (QJsonObject{{"type", "text"}, {"text", ChatService::unreadableImagePlaceholder()}}));

        // No text: no empty text part.
        const QJsonArray imageOnly = ChatService::apiContent(ChatMessage::user(QString(), {png}), true).toArray();
        QCOMPARE(imageOnly.size(), 1);
        QCOMPARE(imageOnly.at(0).toObject().value("type").toString(), QStringLiteral("image_url"));

        // An attachment is read once: every later request of the conversation sends what the
        // first one did, even when the file has changed since.
        write("a.png", "changed");
        QCOMPARE(ChatService::apiContent(ChatMessage::user(QString(), {png}), true).toArray(), imageOnly);
    }

    // Only a regular image file no larger than the limit, read whole, goes out as an image;
    // everything else becomes the placeholder, and the chip is told why.
    void imagesThatCannotBeSent_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("sent");
        QTest::newRow("small image") << "small" << QString() << true;
        QTest::newRow("exactly at the size limit") << "at limit" << QString() << true;
        QTest::newRow("one byte over the limit")
            << "over limit" << "Image trop volumineuse (plus de 20 Mo) : elle ne sera pas envoyée." << false;
        QTest::newRow("deleted") << "missing" << "Fichier illisible : il n'existe plus à cet emplacement." << false;
        QTest::newRow("directory") << "directory" << "Fichier illisible : ce n'est pas un fichier ordinaire." << false;
        QTest::newRow("FIFO, never blocks") << "fifo" << "Fichier illisible : ce n'est pas un fichier ordinaire." << false;
        // Announces 0 bytes and yields more: what it holds is not what was measured.
        QTest::newRow("length differs from its size") << "proc" << QString() << false;
    }

    void imagesThatCannotBeSent()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, sent);
        QTemporaryDir dir;
        // Each fixture uses the same .png name, so it always counts as an image and only what lies
        // at the path differs.
        const QString path = dir.filePath(QStringLiteral("x.png"));
        QFile file(path);
        if (fixture == "small" || fixture == "at limit" || fixture == "over limit") {
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("\x89PNG");
            // resize() grows the file from its four bytes without writing the rest. The limit
            // itself is still accepted, and "over limit" adds the one byte that is not.
            if (fixture != "small")
                QVERIFY(file.resize(ChatAttachment::maxImageBytes + (fixture == "over limit" ? 1 : 0)));
            file.close();
        } else if (fixture == "directory") {
            QVERIFY(QDir().mkdir(path));
        } else if (fixture == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, and there is none
            // here.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (fixture == "proc") {
            // The link leads to a regular file, so the check for the file type passes and only the
            // mismatch between size and content remains.
            QVERIFY(QFile::link(QStringLiteral("/proc/self/status"), path));
        }
        const ChatAttachment image(path);
        // For the "proc" fixture the reason is empty although the image is not sent: its fault
        // shows only when the bytes are read.
        QTEST(image.imageProblem().value_or(QString()), "reason");

        QJsonValue content;
        // The content is built on a second thread so that a blocked open cannot hang the test
        // itself. The thread writes `content`, and the test reads it only after wait() has
        // returned, so the two never use it at once.
        std::unique_ptr<QThread> builder(QThread::create([&] { content = ChatService::apiContent(ChatMessage::user(QString(), {image}), true); }));
        builder->start();
        // Generous: encoding the largest image takes seconds on a busy machine; only a reader
        // stuck on the FIFO would never return.
        const bool returned = builder->wait(60000);
        if (!returned) { // a reader stuck on the FIFO: give it a writer so the test can end
            // O_NONBLOCK keeps this open from blocking in its turn if no reader is there. Closing
            // the descriptor then gives the stuck reader an end of file.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            ::close(fd);
            builder->wait();
        }
        // Checked only now that the thread has ended: a failed check returns at once, and
        // destroying a QThread that still runs aborts the program.
        QVERIFY(returned);
        const QJsonObject part = content.toArray().at(0).toObject();
        if (sent) {
            QCOMPARE(part.value("type").toString(), QStringLiteral("image_url"));
            // Base64 turns each group of three bytes, the last one padded, into four characters.
            // The small file has 4 bytes, so (4 + 2) / 3 * 4 = 8, and with the 22 characters of
            // the prefix the URL is 30 long.
            QCOMPARE(part.value("image_url").toObject().value("url").toString().size(),
                     qsizetype(QByteArrayLiteral("data:image/png;base64,").size() + (QFileInfo(path).size() + 2) / 3 * 4));
        } else {
            QCOMPARE(part, (QJsonObject{{"type", "text"}, {"text", ChatService::unreadableImagePlaceholder()}}));
        }
    }

    void parser_data()
    {
        QTest::addColumn<QByteArrayList>("deliveries");
        QTest::addColumn<QStringList>("fragments");
        QTest::addColumn<bool>("done");
        const QByteArray hello = chunk("content", "Bonjour");
        // The first delivery ends after `data: {"c` and the second after `hoices"`, so the parser
        // has to keep an unfinished line from one feed to the next.
        QTest::newRow("split mid-line") << QByteArrayList{hello.left(9), hello.mid(9, 7), hello.mid(16) + "data: [DONE]\n"}
                                        << QStringList{"Bonjour"} << true;
        QTest::newRow("crlf") << QByteArrayList{QByteArray(hello).replace("\n", "\r\n") + "data: [DONE]\r\n"}
                              << QStringList{"Bonjour"} << true;
        // Blanks around the marker are ignored, and the valid chunk delivered after it yields
        // nothing.
        QTest::newRow("done with spaces") << QByteArrayList{"data:  \t[DONE] \n", hello} << QStringList{} << true;
        QTest::newRow("no space after colon") << QByteArrayList{"data:[DONE]\n"} << QStringList{} << true;
        // trimmed() removes the final newlines, so the line is complete JSON but not yet a
        // complete line, and it must not be read early.
        QTest::newRow("line waits for its newline") << QByteArrayList{hello.trimmed()} << QStringList{} << false;
        // When one chunk carries both fields the answer text wins and the reasoning is dropped,
        // without any heading.
        QTest::newRow("content and reasoning in one chunk")
            << QByteArrayList{R"(data: {"choices":[{"delta":{"content":"A","reasoning_content":"R"}}]})" "\n"}
            << QStringList{"A"} << false;
        // Both spellings of the reasoning field feed the same section. Each heading is a fragment
        // of its own and comes once, before the first text of its section.
        QTest::newRow("reasoning then answer")
            << QByteArrayList{chunk("reasoning_content", "Je pense"), chunk("reasoning", " encore"), chunk("content", "Oui"), chunk("content", " !")}
            << QStringList{"Réflexion :\n", "Je pense", " encore", "\n\nRéponse :\n", "Oui", " !"} << false;
        // Late reasoning still gets its heading, but the text that returns to the answer gets
        // none, since the answer had already started.
        QTest::newRow("reasoning after the answer started")
            << QByteArrayList{chunk("content", "Oui"), chunk("reasoning_content", "hm"), chunk("content", "!")}
            << QStringList{"Oui", "Réflexion :\n", "hm", "!"} << false;
        // Each bad line is skipped by itself and does not end the stream, so the valid chunk at
        // the end still comes through.
        QTest::newRow("garbage and wrong shapes skipped")
            << QByteArrayList{"event: ping\n", ": comment\n", "data: {not json\n", "data: {\"choices\":[]}\n",
                              "data: {\"choices\":[{\"delta\":{\"content\":42}}]}\n", "data: [1,2]\n",
                              "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", chunk("content", "ok")}
            << QStringList{"ok"} << false;
        // The byte 0xff never occurs in UTF-8. The whole line is dropped instead of being shown
        // with a replacement character.
        QTest::newRow("invalid utf-8 line skipped")
            << QByteArrayList{"data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n", chunk("content", "é")}
            << QStringList{"é"} << false;
        const QByteArray accent = chunk("content", "été");
        // "é" is the two bytes C3 A9 in UTF-8, so cutting one past the first C3 leaves half a
        // character in each delivery. Decoding delivery by delivery would damage it.
        const qsizetype mid = accent.indexOf("\xc3") + 1;
        QTest::newRow("split inside a character") << QByteArrayList{accent.left(mid), accent.mid(mid)} << QStringList{"été"} << false;
        // Covers both cases: a chunk in the same delivery as the marker, and one in the next.
        QTest::newRow("nothing after done") << QByteArrayList{"data: [DONE]\n" + hello, hello} << QStringList{} << true;
    }

    void parser()
    {
        QFETCH(QByteArrayList, deliveries);
        SseParser parser;
        QTEST(feedAll(parser, deliveries), "fragments");
        QTEST(parser.isDone(), "done");
    }

    void overlongLinesEndTheStream_data()
    {
        QTest::addColumn<QByteArrayList>("deliveries");
        QTest::addColumn<QStringList>("fragments");
        QTest::addColumn<bool>("tooLong");
        const QByteArray before = chunk("content", "avant");
        const QByteArray after = chunk("content", "après");
        // A "data:" line of exactly the limit, without its line ending.
        const QByteArray atLimit = "data: " + QByteArray(SseParser::maxLineBytes - 6, 'x');
        // Cuts the bytes into deliveries of 16 KiB, so that the line has to build up over many
        // feeds.
        auto pieces = [](const QByteArray &bytes) {
            QByteArrayList list;
            for (qsizetype at = 0; at < bytes.size(); at += 16 * 1024)
                list << bytes.mid(at, 16 * 1024);
            return list;
        };
        QTest::newRow("at the limit, in pieces") << QByteArrayList{before} + pieces(atLimit) + QByteArrayList{"\n" + after}
                                                 << QStringList{"avant", "après"} << false;
        // The carriage return arrives before its newline and makes the pending line one byte
        // longer than the limit. It belongs to the line ending, so it must not count.
        QTest::newRow("at the limit, with CR LF") << QByteArrayList{before, atLimit + "\r", "\n" + after}
                                                  << QStringList{"avant", "après"} << false;
        // No newline ever comes, so the limit has to be applied to the unfinished line as well;
        // waiting for its end would let it grow without bound.
        QTest::newRow("one byte over, in pieces, never ended") << QByteArrayList{before} + pieces(atLimit + "x")
                                                               << QStringList{"avant"} << true;
        // Everything arrives in one delivery: the chunk before the long line is still returned,
        // the one after it is not.
        QTest::newRow("one byte over, whole line in one delivery")
            << QByteArrayList{before + atLimit + "x\n" + after} << QStringList{"avant"} << true;
    }

    void overlongLinesEndTheStream()
    {
        QFETCH(QByteArrayList, deliveries);
        SseParser parser;
        QTEST(feedAll(parser, deliveries), "fragments");
        QFETCH(bool, tooLong);
        QCOMPARE(parser.lineTooLong(), tooLong);
        // Being cut off for length is kept apart from a normal end, so isDone() stays false in
        // every row.
        QVERIFY(!parser.isDone());
        // The refusal is final: even a valid chunk fed afterwards gives nothing.
        if (tooLong)
            QVERIFY(parser.feed(chunk("content", "plus rien")).isEmpty());
    }

    // The chunk reader against a reference built on QJsonDocument: same verdict, same texts.
    void chunkReaderAgreesWithAFullParser_data()
    {
        QTest::addColumn<QByteArray>("json");
        QFile file(QStringLiteral(NIMBREL_FIXTURES_DIR "/chunks.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArrayList payloads;
        // One payload per line, with blank lines and those starting with # skipped. An empty
        // payload therefore has to be written as "<empty>".
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#'))
                payloads << (line == "<empty>" ? QByteArray() : line);
        }
        // The index tells apart payloads that begin alike. Cutting at 50 bytes may split a
        // character, which affects the row's label and not its data.
        for (const QByteArray &payload : payloads)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(payloads.indexOf(payload)).arg(QString::fromUtf8(payload.left(50))))) << payload;
    }

    void chunkReaderAgreesWithAFullParser()
    {
        QFETCH(QByteArray, json);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        std::optional<ChunkDelta> expected;
        // Missing keys and a missing first element give undefined values, which convert to empty
        // objects, so this chain works on any input, even a failed parse.
        const QJsonValue first = document.object().value("choices").toArray().at(0);
        const QJsonValue delta = first.toObject().value("delta");
        // A delta is expected only if the text parses, the document is an object, and both the
        // first choice and its delta are objects.
        if (error.error == QJsonParseError::NoError && document.isObject() && first.isObject() && delta.isObject()) {
            expected = ChunkDelta{};
            // A field of another type is left empty without rejecting the delta: {"content":42}
            // still expects a delta, one with no content.
            auto take = [&](const char *key, std::optional<QString> &out) {
                const QJsonValue value = delta.toObject().value(QLatin1String(key));
                if (value.isString())
                    out = value.toString();
            };
            take("content", expected->content);
            take("reasoning_content", expected->reasoningContent);
            take("reasoning", expected->reasoning);
        }
        std::optional<ChatTimings> expectedTimings;
        const QJsonValue timings = document.object().value("timings");
        const QJsonValue count = timings.toObject().value("predicted_n");
        const QJsonValue perSecond = timings.toObject().value("predicted_per_second");
        // The timings are judged apart from the delta. The count has to be a whole number from 0
        // to INT_MAX and the speed must not be negative; a count of 4.5 or -1 means that no
        // timings are expected at all.
        if (error.error == QJsonParseError::NoError && count.isDouble() && perSecond.isDouble()
            && count.toDouble() >= 0 && count.toDouble() <= INT_MAX && std::floor(count.toDouble()) == count.toDouble()
            && perSecond.toDouble() >= 0)
            expectedTimings = ChatTimings{count.toInt(), perSecond.toDouble()};

        std::optional<QString> expectedFinish;
        const QJsonValue finish = first.toObject().value("finish_reason");
        // The finish reason needs no delta, so a chunk may carry one without the other.
        if (error.error == QJsonParseError::NoError && document.isObject() && finish.isString())
            expectedFinish = finish.toString();

        const ChunkReader::Chunk actual = ChunkReader::readChunk(json);
        QCOMPARE(actual.finishReason, expectedFinish);
        // Presence is compared before the contents, because a failed comparison ends the test and
        // so prevents reading an empty optional below.
        QCOMPARE(actual.delta.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(actual.delta->content, expected->content);
            QCOMPARE(actual.delta->reasoningContent, expected->reasoningContent);
            QCOMPARE(actual.delta->reasoning, expected->reasoning);
        }
        QCOMPARE(actual.timings.has_value(), expectedTimings.has_value());
        if (expectedTimings) {
            QCOMPARE(actual.timings->tokenCount, expectedTimings->tokenCount);
            QCOMPARE(actual.timings->tokensPerSecond, expectedTimings->tokensPerSecond);
        }
    }

    void streamsFromTheServer_data()
    {
        QTest::addColumn<Variables>("variables");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("failed");
        using Vars = Variables;
        QTest::newRow("plain answer") << Vars{{"FAKE_LLAMA_REPLY", "Bonjour, je suis là."}} << "Bonjour, je suis là." << false;
        // The reader sees reasoning and answer as one text, with the two headings inserted.
        QTest::newRow("reasoning first, crlf")
            << Vars{{"FAKE_LLAMA_REASONING", "Court."}, {"FAKE_LLAMA_REPLY", "Salut !"}, {"FAKE_LLAMA_CRLF", "1"}}
            << "Réflexion :\nCourt.\n\nRéponse :\nSalut !" << false;
        QTest::newRow("split mid-line and mid-character")
            << Vars{{"FAKE_LLAMA_REPLY", "Déjà été"}, {"FAKE_LLAMA_SPLITS", "3,20,71,72,73,120"}} << "Déjà été" << false;
        // A server that closes cleanly without [DONE] has ended its answer normally, so no error
        // is expected.
        QTest::newRow("no [DONE], clean close") << Vars{{"FAKE_LLAMA_REPLY", "Fin abrupte"}, {"FAKE_LLAMA_NO_DONE", "1"}}
                                                << "Fin abrupte" << false;
        QTest::newRow("chunked, as llama-server sends it")
            << Vars{{"FAKE_LLAMA_REPLY", "Bonjour en morceaux"}, {"FAKE_LLAMA_CHUNKED", "1"}} << "Bonjour en morceaux" << false;
        // A refused request ends the stream with an error and without a single fragment.
        QTest::newRow("503, nothing delivered") << Vars{{"FAKE_LLAMA_STATUS", "503"}} << "" << true;
    }

    void streamsFromTheServer()
    {
        QFETCH(Variables, variables);
        QFETCH(bool, failed);
        // Set before startServer(), which takes the fake's configuration.
        for (const auto &[name, value] : variables)
            m_fake->set(name.constData(), value);
        const QString url = startServer();
        QVERIFY(!url.isEmpty());

        // The stream is moved into readAll, so nothing but the outcome is left to inspect
        // afterwards.
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey())));

        QTEST(outcome.text(), "text");
        QCOMPARE(outcome.error.has_value(), failed);
        if (failed)
            QCOMPARE(outcome.error->description(), QStringLiteral("Le modèle a renvoyé une erreur (code 503)."));
        // Reads back the body that the fake recorded, in a lambda called on the spot so that the
        // file is closed before the comparisons.
        const QJsonObject sent = QJsonDocument::fromJson([&] {
            QFile f(m_fake->requestFile());
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }()).object();
        // The test passed only a user message, so the system message in front is the notice added
        // by ChatService.
        QCOMPARE(sent.value("messages").toArray().at(0).toObject().value("role").toString(), QStringLiteral("system"));
        QCOMPARE(sent.value("stream").toBool(), true);
    }

    // A tool round trip as llama-server streams it: the call comes in pieces and is assembled,
    // then the result goes back as a "tool" message naming the call, and the model answers.
    void toolCallsAreAssembledAndAnswered()
    {
        const QString url = startServer();
        ChatLimits limits;
        limits.tools = QByteArray(R"([{"type":"function","function":{"name":"meteo__prevision","parameters":{"type":"object"}}}])");
        QList<ChatMessage> conversation{ChatMessage::user(QStringLiteral("Quel temps à Paris ?"))};
        // Kept in a local instead of being moved into readAll, because the finish reason and the
        // calls are asked of the stream after it has ended.
        ChatStream first = ChatService::streamReply(conversation, url, false, m_engine->apiKey(), limits);
        QStringList fragments;
        bool ended = false;
        QCoro::Task<> reader = readUntilEnd(&first, &fragments, &ended);
        // QTRY_VERIFY runs the event loop while it polls, and that is what lets the reader
        // coroutine advance.
        QTRY_VERIFY(ended);
        QCOMPARE(first.finishReason(), QStringLiteral("tool_calls"));
        const QList<ChatToolCall> calls = first.toolCalls();
        QCOMPARE(calls.size(), 1);
        // The arguments stay the JSON text that the model wrote; they are not parsed into an
        // object.
        QCOMPARE(calls.first(), (ChatToolCall{QStringLiteral("call_1"), QStringLiteral("meteo__prevision"), QStringLiteral(R"({"ville":"Paris"})")}));

        // The assistant message with the calls has to stand before the result, since the result
        // refers to its call by id.
        ChatMessage asked = ChatMessage::assistant();
        asked.toolCalls = calls;
        conversation << asked << ChatMessage::toolResult(QStringLiteral("call_1"), QStringLiteral("meteo/prevision"), QStringLiteral("Soleil, 21 °C"));
        const QJsonArray sent = QJsonDocument::fromJson(ChatService::requestBody(conversation, false, 512, limits.tools))
                                    .object().value(QStringLiteral("messages")).toArray();
        // The added notice is message 0 and the question message 1, so the call is at 2 and its
        // result at 3.
        QCOMPARE(sent.at(2)[QStringLiteral("tool_calls")][0][QStringLiteral("function")][QStringLiteral("arguments")].toString(),
                 QStringLiteral(R"({"ville":"Paris"})"));
        QCOMPARE(sent.at(3)[QStringLiteral("role")].toString(), QStringLiteral("tool"));
        QCOMPARE(sent.at(3)[QStringLiteral("tool_call_id")].toString(), QStringLiteral("call_1"));
        // The text of the answer contains the tool's result, which shows that the second request
        // really carried it.
        const Outcome answer = QCoro::waitFor(readAll(ChatService::streamReply(conversation, url, false, m_engine->apiKey(), limits)));
        QCOMPARE(answer.text(), QStringLiteral("Résultat : Soleil, 21 °C"));
    }

    // A model that floods a call's arguments or asks for too many calls is bounded.
    void toolCallsAreBounded()
    {
        SseParser parser;
        QByteArray stream;
        // Forty separate calls, one per index, more than the parser may keep. The check below
        // wants exactly maxToolCalls of them.
        for (int i = 0; i < 40; ++i)
            stream += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + QByteArray::number(i)
                      + ",\"id\":\"c\",\"function\":{\"name\":\"t\",\"arguments\":\"{}\"}}]}}]}\n";
        // Just over half the limit, so one piece fits but two together do not: with a limit of 10
        // a piece would have 6 bytes and two would have 12. All pieces go to call 0, after the
        // "{}" it already holds.
        const QByteArray big(SseParser::maxToolArguments / 2 + 1, 'x');
        for (int i = 0; i < 3; ++i)
            stream += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"" + big + "\"}}]}}]}\n";
        parser.feed(stream);
        QCOMPARE(parser.toolCalls().size(), SseParser::maxToolCalls);
        // Keeping the size within the limit is all that is asked; the test does not fix how much
        // of the flood is kept.
        QVERIFY(parser.toolCalls().first().arguments.size() <= SseParser::maxToolArguments);
    }

    // llama-server's last chunk tells how many tokens the answer took and how fast they came.
    void timingsOfTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("timings");
        QTest::addColumn<bool>("cancelEarly");
        QTest::addColumn<int>("tokenCount");
        QTest::addColumn<double>("tokensPerSecond");
        // Only predicted_n and predicted_per_second reach the result; the other fields of the
        // object are accepted and ignored.
        QTest::newRow("sent") << QByteArray(R"({"prompt_n":20,"predicted_n":4,"predicted_ms":80.0,"predicted_per_second":49.75})")
                              << false << 4 << 49.75;
        // A token count of -1 marks the rows in which no timings are expected.
        QTest::newRow("not sent") << QByteArray() << false << -1 << 0.0;
        QTest::newRow("answer stopped before them") << QByteArray(R"({"predicted_n":4,"predicted_per_second":49.75})")
                                                    << true << -1 << 0.0;
    }

    void timingsOfTheAnswer()
    {
        QFETCH(QByteArray, timings);
        QFETCH(bool, cancelEarly);
        QFETCH(int, tokenCount);
        m_fake->set("FAKE_LLAMA_REPLY", "Un deux trois quatre");
        if (!timings.isEmpty())
            m_fake->set("FAKE_LLAMA_TIMINGS", timings);
        // Stopped after the first words: the rest comes slowly, so a busy machine cannot deliver
        // the whole answer and its timings in the same read as the first fragment.
        if (cancelEarly)
            m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "400");
        const QString url = startServer();
        ChatStream stream = ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey());
        QStringList fragments;
        bool ended = false;
        QCoro::Task<> reader = readUntilEnd(&stream, &fragments, &ended);
        if (cancelEarly) {
            // Cancelling waits for a first fragment, so the answer is stopped midway and not
            // before it began.
            QTRY_VERIFY(!fragments.isEmpty());
            stream.cancel();
        }
        QTRY_VERIFY(ended);
        // Cancelling is not a failure: the stream ends without an error, just like one that was
        // read to its end.
        QCOMPARE(stream.error(), std::nullopt);
        const std::optional<ChatTimings> actual = stream.timings();
        // A count of 4 asks for timings, while -1 asks for none.
        QCOMPARE(actual.has_value(), tokenCount >= 0);
        if (actual) {
            QCOMPARE(fragments.join(QString()), QStringLiteral("Un deux trois quatre"));
            QCOMPARE(actual->tokenCount, tokenCount);
            QTEST(actual->tokensPerSecond, "tokensPerSecond");
        }
    }

    void connectionCutEndsTheStream()
    {
        m_fake->set("FAKE_LLAMA_REPLY", "Une réponse coupée en route");
        m_fake->set("FAKE_LLAMA_CUT_AFTER", "150");
        const QString url = startServer();
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey())));
        // The text that came before the cut is kept and the last word is missing. How the stream
        // reports the cut is not checked here.
        QVERIFY(outcome.text().startsWith(QStringLiteral("Une")));
        QVERIFY(!outcome.text().endsWith(QStringLiteral("route")));
    }

    void droppingTheStreamClosesTheConnection()
    {
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois quatre cinq six sept huit neuf dix");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "100");
        const QString url = startServer();
        // readSome owns the stream and gives it up after two fragments, while eight words are
        // still to come.
        const QStringList some = QCoro::waitFor(readSome(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey()), 2));
        // Fragments keep the leading space of each word, so joining them gives back the text.
        QCOMPARE(some, (QStringList{"un", " deux"}));
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 5000);
    }

    // The chat screen stops an answer by cancelling or dropping its stream while its reader
    // waits for the next fragment; the reader must come back, or it never cleans up.
    void waitingReaderResumesWhenTheStreamStops_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("drop");
        QTest::newRow("cancel") << true << false;
        QTest::newRow("drop") << false << true;
        QTest::newRow("cancel then drop at once") << true << true;
    }

    void waitingReaderResumesWhenTheStreamStops()
    {
        QFETCH(bool, cancel);
        QFETCH(bool, drop);
        m_fake->set("FAKE_LLAMA_REPLY", "un deux trois");
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", "3000");
        const QString url = startServer();
        // The optional lets the test destroy the stream at a chosen moment while the reader still
        // holds a pointer to it.
        std::optional<ChatStream> stream = ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey());
        QStringList fragments;
        bool ended = false;
        QCoro::Task<> reader = readUntilEnd(&*stream, &fragments, &ended);
        QTRY_COMPARE(fragments, QStringList{"un"}); // the next word is seconds away: the reader waits

        if (cancel)
            stream->cancel();
        if (drop)
            stream.reset();
        // One second is well below the three between words, so the reader can only have been woken
        // by the cancel or the drop and not by the next word.
        QTRY_VERIFY_WITH_TIMEOUT(ended, 1000);
        QCOMPARE(fragments, QStringList{"un"});
        // Once dropped there is no stream left to ask, so the error is checked only in the row
        // that just cancels.
        if (stream)
            QCOMPARE(stream->error(), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 5000);
    }

    void timeLimits_data()
    {
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<int>("overallMs");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("timedOut");
        QTest::newRow("within both limits") << 2000 << 10000 << 10 << false;
        // A word every 100 ms never comes near the idle limit of 2000, but twelve words need about
        // a second, so the overall limit of 400 ms ends the stream.
        QTest::newRow("steady trickle past the overall limit") << 2000 << 400 << 100 << true;
        // The reverse case: a pause of 3000 ms exceeds the idle limit of 300, while the overall
        // minute is far away.
        QTest::newRow("silence past the idle limit") << 300 << 60000 << 3000 << true;
    }

    void timeLimits()
    {
        QFETCH(int, idleMs);
        QFETCH(int, overallMs);
        QFETCH(int, delayMs);
        QFETCH(bool, timedOut);
        const QString reply = QStringLiteral("un deux trois quatre cinq six sept huit neuf dix onze douze");
        m_fake->set("FAKE_LLAMA_REPLY", reply.toUtf8());
        m_fake->set("FAKE_LLAMA_CHUNK_DELAY_MS", QByteArray::number(delayMs));
        const QString url = startServer();
        // The fields are filled by position, idle limit first and overall limit second; the tools
        // stay empty.
        const ChatLimits limits{std::chrono::milliseconds(idleMs), std::chrono::milliseconds(overallMs)};
        const Outcome outcome = QCoro::waitFor(
            readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey(), limits)));

        if (!timedOut) {
            QCOMPARE(outcome.text(), reply);
            QCOMPARE(outcome.error, std::nullopt);
            return;
        }
        QVERIFY(outcome.text().startsWith(QStringLiteral("un")));
        // Together with the line above: words received before the limit are kept, and the answer
        // is not complete.
        QVERIFY(outcome.text().size() < reply.size());
        QCOMPARE(outcome.error, ChatError::timedOut());
        QVERIFY(!outcome.error->description().isEmpty());
        // A timeout also has to close the connection, or the server would go on producing an
        // answer nobody reads.
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 5000);
    }

    void overlongLineFromTheServer()
    {
        QTemporaryDir dir;
        QFile body(dir.filePath("body"));
        QVERIFY(body.open(QIODevice::WriteOnly));
        body.write(chunk("content", "Début"));
        // The "data: " prefix takes six bytes, so this line is six over the limit.
        body.write("data: " + QByteArray(SseParser::maxLineBytes, 'x') + "\n\n");
        body.write(chunk("content", " suite") + "data: [DONE]\n\n");
        // Closing flushes the file before the fake is asked to serve it.
        body.close();
        m_fake->set("FAKE_LLAMA_STREAM_FILE", body.fileName().toUtf8());
        const QString url = startServer();
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey())));
        // The chunk before the long line is delivered; " suite" and the end marker after it are
        // not.
        QCOMPARE(outcome.text(), QStringLiteral("Début"));
        QCOMPARE(outcome.error, ChatError::lineTooLong());
        QCOMPARE(outcome.error->description(),
                 QStringLiteral("La réponse du modèle a été interrompue : elle contient une ligne de plus de 4 Mo."));
    }

    // A server that sends one line without end, as fast as it is taken: refused with the same
    // words, and the connection is closed then rather than read on.
    // Answers as a server may frame them, each served once by a socket that writes the bytes
    // and closes (or stays open when `closes` is false).
    void answersAreFramedAsTheServerSaysOrRefused_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("body");
        // -1 stands for an answer from which no status could be read.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("failed");
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
        // Chunk sizes are hexadecimal: 5 covers "hello" and A covers the ten bytes of ",
        // world!!!". The extension after the semicolon and the trailer after the last chunk must
        // not leak into the body.
        QTest::newRow("chunked, extension and trailer")
            << ok + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-End: 1\r\n\r\n"
            << QByteArray("hello, world!!!") << 200 << false;
        // 10 is hexadecimal for 16 bytes and only 5 arrive. They are handed over, but the answer
        // counts as failed.
        QTest::newRow("chunked, cut inside a chunk")
            << ok + "Transfer-Encoding: chunked\r\n\r\n10\r\nhello" << QByteArray("hello") << 200 << true;
        // Every chunk is whole here, yet without the final chunk of size 0 the answer cannot be
        // told from one that was cut.
        QTest::newRow("chunked, closed before the last chunk")
            << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" << QByteArray("hello") << 200 << true;
        QTest::newRow("chunk size that is not a number")
            << ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" << QByteArray() << 200 << true;
        // The five announced bytes are delivered before the missing line end is noticed, so there
        // is both a body and a failure.
        QTest::newRow("chunk without its line end")
            << ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n" << QByteArray("hello") << 200 << true;
        QTest::newRow("length, whole") << ok + "Content-Length: 5\r\n\r\nhello" << QByteArray("hello") << 200 << false;
        QTest::newRow("length, cut") << ok + "Content-Length: 9\r\n\r\nhello" << QByteArray("hello") << 200 << true;
        // With neither a length nor chunks, closing the connection is the regular end of the body.
        QTest::newRow("until the close") << ok + "\r\nhello" << QByteArray("hello") << 200 << false;
        // A refusal that is framed correctly is no transport failure: status and body are both
        // reported, and judging the status is left to the caller.
        QTest::newRow("refused with a body")
            << QByteArray("HTTP/1.1 503 Unavailable\r\nContent-Length: 2\r\n\r\n{}") << QByteArray("{}") << 503 << false;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << QByteArray() << -1 << true;
        // The padding alone is as long as the longest head allowed, so the whole head exceeds it
        // and is refused before any status is given.
        QTest::newRow("head without end")
            << ok + "X-Pad: " + QByteArray(HttpStream::longestHead, 'a') << QByteArray() << -1 << true;
    }

    void answersAreFramedAsTheServerSaysOrRefused()
    {
        QFETCH(QByteArray, answer);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray request;
        // The handlers capture locals by reference. That holds because they run while this
        // function waits in its event loop.
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QIODevice::readyRead, socket, [&, socket] {
                request += socket->readAll();
                // The request may arrive in several reads, so the answer waits until the blank
                // line and the whole body have come.
                if (!request.contains("\r\n\r\n{\"a\":1}"))
                    return;
                socket->write(answer);
                // Data still queued by write() is sent before the socket closes.
                socket->disconnectFromHost();
            });
        });
        // listen() was given no port, so the system chose a free one. The body {"a":1} has 7
        // bytes, the Content-Length checked below.
        HttpStream stream({QUrl(QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(server.serverPort())),
                           "{\"a\":1}", "clef", std::chrono::seconds(30)});
        QByteArray body;
        // The first read takes at most three bytes on purpose: what it leaves has to come out of
        // the second, in order and without loss.
        connect(&stream, &HttpStream::readyRead, &stream, [&] { body += stream.read(3); body += stream.read(1 << 20); });
        QSignalSpy finished(&stream, &HttpStream::finished);
        QVERIFY(finished.wait(20000));
        QVERIFY(request.startsWith("POST /v1/chat/completions HTTP/1.1\r\n"));
        QVERIFY(request.contains("\r\nAuthorization: Bearer clef\r\n"));
        QVERIFY(request.contains("\r\nContent-Length: 7\r\n"));
        QTEST(body, "body");
        QTEST(stream.status().value_or(-1), "status");
        QTEST(stream.failure().has_value(), "failed");
        // The end is announced once, whether the answer succeeded or failed.
        QCOMPARE(finished.size(), 1);
    }

    // However fast a server sends one endless line, what it can hand over before the refusal is
    // the line limit, the read-ahead and the kernel's socket buffers: nothing piles up in this
    // process (the old client took in hundreds of megabytes from a chunked body first).
    void endlessLineIsNotTakenInBeyondItsLimit_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("plain body") << false;
        QTest::newRow("chunked, as llama-server sends") << true;
    }

    void endlessLineIsNotTakenInBeyondItsLimit()
    {
        QFETCH(bool, chunked);
        m_fake->set("FAKE_LLAMA_ENDLESS_LINE", "1");
        if (chunked)
            m_fake->set("FAKE_LLAMA_CHUNKED", "1");
        const QString url = startServer();
        QVERIFY(!url.isEmpty());
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey())));
        QCOMPARE(outcome.error, ChatError::lineTooLong());
        // -1 means that the fake has not yet reported how much it sent.
        qint64 sent = -1;
        // The fake records its total in its own time, so its events are polled instead of being
        // read once.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     for (const QByteArray &event : m_fake->events()) {
                                         // "endless-sent " is 13 characters long, and the number
                                         // of bytes follows it.
                                         if (event.startsWith("endless-sent "))
                                             sent = event.mid(13).toLongLong();
                                     }
                                     return sent >= 0;
                                 }()),
                                 20000);
        // A deliberately loose bound: the line limit is about 4 MB, and the rest leaves room for
        // the read-ahead and for socket buffers whose size depends on the system.
        QVERIFY2(sent < 64 * 1024 * 1024, QByteArray::number(sent));
    }

    void endlessLineFromTheServer()
    {
        m_fake->set("FAKE_LLAMA_ENDLESS_LINE", "1");
        const QString url = startServer();
        QVERIFY(!url.isEmpty());
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url, false, m_engine->apiKey())));
        // The line never ends, so no part of it may reach the reader.
        QVERIFY(outcome.fragments.isEmpty());
        QCOMPARE(outcome.error, ChatError::lineTooLong());
        QCOMPARE(outcome.error->description(),
                 QStringLiteral("La réponse du modèle a été interrompue : elle contient une ligne de plus de 4 Mo."));
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 20000);
    }

    void requestsWithoutTheEngineKeyAreRefused()
    {
        const QString url = startServer();
        // With an empty key the refusal below would prove nothing about the key.
        QVERIFY(!m_engine->apiKey().isEmpty());
        // The key argument is left out, and the engine has to answer 401 before any text is sent.
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({ChatMessage::user("Salut")}, url)));
        QVERIFY(outcome.fragments.isEmpty());
        QCOMPARE(outcome.error, ChatError::badStatus(401));
    }

    void unreachableServerEndsWithAnError()
    {
        // Port 1 on the loopback address normally has no listener, so the connection is refused at
        // once.
        const Outcome outcome = QCoro::waitFor(readAll(ChatService::streamReply({}, QStringLiteral("http://127.0.0.1:1"))));
        QVERIFY(outcome.fragments.isEmpty());
        QVERIFY(outcome.error.has_value());
        // A connection that was never made is reported as a transport error, distinct from the
        // status errors above.
        QCOMPARE(outcome.error->kind, ChatError::Kind::Transport);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestChat)
#include "tst_chat.moc"
