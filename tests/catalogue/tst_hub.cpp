/*
 * Tests the model catalogue against a local fake Hub: decoding of repository details, the texts
 * and choices derived from them, the requests sent, installations and transfer speeds. Before each
 * test and each data row, init() clears the support directory, starts a new fake Hub and points
 * HF_ENDPOINT at it, so request counts, faults and registry start afresh. Decoding tests build a
 * RemoteModel directly, client tests run HuggingFaceClient coroutines to their end with
 * QCoro::waitFor. Installation tests pass a model to ModelStore, then compare its state with the
 * requests the fake received and the files on disk. Expected messages are French, with a decimal
 * comma.
 */
#include "FakeHub.h"
#include "TestMain.h"

#include "catalogue/HuggingFaceClient.h"
#include "catalogue/ModelStore.h"
#include "catalogue/TransferRate.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>

namespace {

// A file that can't be opened gives an empty array rather than a failure here. decode() then sees
// an object without an id, so the mistake shows up as a decoding error in the calling test.
QByteArray fixture(const QString &relative)
{
    QFile file(FakeHub::fixturesDir() + QLatin1Char('/') + relative);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text that isn't a JSON object becomes an empty QJsonObject, so it fails on its missing id and
// not as a syntax error. The local string gives fromJson a place to write its error when the
// caller passes none.
std::optional<RemoteModel> decode(const QByteArray &json, QString *error = nullptr)
{
    QString ignored;
    return RemoteModel::fromJson(QJsonDocument::fromJson(json).object(), error ? error : &ignored);
}

// Leaving the size out means the listing gave none, which is a different input from a size of 0.
RemoteModel::Sibling file(const QString &name, std::optional<qint64> size = std::nullopt)
{
    return RemoteModel::Sibling{name, size};
}

// The id has an owner and a name because downloadURLs() checks both in the path it expects.
RemoteModel withFiles(const QList<RemoteModel::Sibling> &files)
{
    RemoteModel model;
    model.id = QStringLiteral("o/Name-GGUF");
    model.siblings = files;
    return model;
}

} // namespace

// Qt Test creates one object for the whole run, so m_hub outlives a single test and has to be
// replaced in init(). Slots ending in _data fill the table for the slot of the same name, which
// then runs once per row.
class TestHub : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeHub> m_hub;

    // A small repository served by the fake Hub: two quantisations and a file in a sub-folder.
    RemoteModel servedRepository()
    {
        // The sizes in this JSON must match those passed to addFile() below, because ModelStore
        // compares a file on disk with the listed size. The order matters too: tests take
        // ggufSiblings() at 0, 1 and 2 as Q4_K_M, Q8_0 and the file in parts.
        const QString id = QStringLiteral("acme/Tiny-Instruct-GGUF");
        m_hub->setDetail(id, R"({"id":"acme/Tiny-Instruct-GGUF","downloads":12,"siblings":[
            {"rfilename":"tiny.Q4_K_M.gguf","size":40000},{"rfilename":"tiny.Q8_0.gguf","size":70000},
            {"rfilename":"parts/tiny.Q2_K.gguf","size":10000}]})");
        for (const auto &[name, size] : {std::pair("tiny.Q4_K_M.gguf", 40000), std::pair("tiny.Q8_0.gguf", 70000),
                                         std::pair("parts/tiny.Q2_K.gguf", 10000)})
            m_hub->addFile(FakeHub::filePath(id, QLatin1String(name)), size, 3);
        // Needs the endpoint set by init(), as the value is dereferenced directly. This detail
        // request is also recorded by the fake, which is why the installation tests count requests
        // per file path and not in total.
        return *QCoro::waitFor(HuggingFaceClient::detail(id)).value;
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each row of a data-driven one.
    // A test may therefore change HF_ENDPOINT or set faults without putting them back for the
    // next.
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_hub = std::make_unique<FakeHub>();
        // The address is known once the fake exists, so this has to come after its creation. The
        // variable belongs to the whole process and would otherwise still name the previous fake.
        qputenv("HF_ENDPOINT", m_hub->baseUrl().toString().toUtf8());
    }

    void decodesARealisticDetail()
    {
        QString error;
        const std::optional<RemoteModel> model = decode(fixture(QStringLiteral("models/Qwen/Qwen2.5-0.5B-Instruct-GGUF.json")), &error);
        QVERIFY2(model, qPrintable(error));
        QCOMPARE(model->author(), QStringLiteral("Qwen"));
        QCOMPARE(model->displayName(), QStringLiteral("Qwen2.5-0.5B-Instruct-GGUF"));
        QCOMPARE(model->prettyContext(), QStringLiteral("32 k"));
        QCOMPARE(model->licenseLabel(), QStringLiteral("apache-2.0"));
        QVERIFY(model->ggufSiblings().size() >= 8);
        QCOMPARE(model->defaultFile()->rfilename, QStringLiteral("qwen2.5-0.5b-instruct-q4_k_m.gguf"));
        qint64 sum = 0;
        // Dereferencing each size relies on the fixture listing one for every GGUF file. A fixture
        // saved without sizes would break this loop before totalSize() is compared.
        for (const RemoteModel::Sibling &s : model->ggufSiblings())
            sum += *s.size;
        QCOMPARE(model->totalSize(), sum);
    }

    // The rows separate tolerated input from refused input. An odd gated or license value still
    // decodes and falls back to not gated or an empty label, and null counts as absent. A wrong
    // type in downloads, size, context_length or cardData, or a missing id or rfilename, makes the
    // whole decoding fail.
    void decodingRules_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<bool>("gated");
        QTest::addColumn<QString>("license");
        // A non-empty string other than "false" means gated, whatever the word. The number 1 below
        // doesn't, so a truthiness test on the JSON value would be wrong.
        QTest::newRow("gated manual") << QByteArray(R"({"id":"a/b","gated":"manual"})") << true << true << "";
        QTest::newRow("gated auto") << QByteArray(R"({"id":"a/b","gated":"auto"})") << true << true << "";
        QTest::newRow("gated false") << QByteArray(R"({"id":"a/b","gated":false})") << true << false << "";
        QTest::newRow("gated \"false\"") << QByteArray(R"({"id":"a/b","gated":"false"})") << true << false << "";
        QTest::newRow("gated empty") << QByteArray(R"({"id":"a/b","gated":""})") << true << false << "";
        QTest::newRow("gated 1") << QByteArray(R"({"id":"a/b","gated":1})") << true << false << "";
        // Of several licenses the first becomes the label: ["mit","other"] gives mit.
        QTest::newRow("license array") << QByteArray(R"({"id":"a/b","cardData":{"license":["mit","other"]}})") << true << false << "mit";
        QTest::newRow("license string") << QByteArray(R"({"id":"a/b","cardData":{"license":"llama3.2"}})") << true << false << "llama3.2";
        QTest::newRow("license number") << QByteArray(R"({"id":"a/b","cardData":{"license":3}})") << true << false << "";
        QTest::newRow("nulls") << QByteArray(R"({"id":"a/b","downloads":null,"gguf":null,"siblings":null,"cardData":null})") << true << false << "";
        QTest::newRow("sibling without size") << QByteArray(R"({"id":"a/b","siblings":[{"rfilename":"x.gguf"}]})") << true << false << "";
        QTest::newRow("sibling without rfilename") << QByteArray(R"({"id":"a/b","siblings":[{"size":3}]})") << false << false << "";
        QTest::newRow("downloads as string") << QByteArray(R"({"id":"a/b","downloads":"12"})") << false << false << "";
        QTest::newRow("size as string") << QByteArray(R"({"id":"a/b","siblings":[{"rfilename":"x","size":"3"}]})") << false << false << "";
        QTest::newRow("context as fraction") << QByteArray(R"({"id":"a/b","gguf":{"context_length":4.5}})") << false << false << "";
        QTest::newRow("cardData not an object") << QByteArray(R"({"id":"a/b","cardData":"mit"})") << false << false << "";
        QTest::newRow("no id") << QByteArray(R"({"downloads":1})") << false << false << "";
    }

    void decodingRules()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QString error;
        const std::optional<RemoteModel> model = decode(json, &error);
        QCOMPARE(model.has_value(), decodes);
        // A refusal must come with a reason, since the client shows that text to the user. The
        // gated and license columns are not looked at for such rows.
        if (!model) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QTEST(model->gated.value_or(GatedValue{}).isGated, "gated");
        QTEST(model->licenseLabel(), "license");
    }

    // The same number is formatted in two ways. Downloads are rounded, with one decimal below 100
    // and a step up to millions: 4096 gives 4,1 k and 131072 gives 131 k. The context is cut to
    // whole thousands and stays in k: 4096 gives 4 k and 1500000 gives 1500 k.
    void derivedTexts_data()
    {
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("downloads");
        QTest::addColumn<QString>("context");
        QTest::newRow("999") << qint64(999) << "999" << "999";
        QTest::newRow("1000") << qint64(1000) << "1 k" << "1 k";
        QTest::newRow("4096") << qint64(4096) << "4,1 k" << "4 k";
        QTest::newRow("15320") << qint64(15320) << "15,3 k" << "15 k";
        QTest::newRow("131072") << qint64(131072) << "131 k" << "131 k";
        QTest::newRow("731 000") << qint64(731000) << "731 k" << "731 k";
        // Rounding 999999 to thousands would print 1000 k, so the download text has to move to the
        // next unit and gives 1 M. The context text divides and drops the rest, hence 999 k.
        QTest::newRow("999 999 carries into millions") << qint64(999999) << "1 M" << "999 k";
        QTest::newRow("1 000 000") << qint64(1000000) << "1 M" << "1000 k";
        QTest::newRow("1 500 000") << qint64(1500000) << "1,5 M" << "1500 k";
    }

    void derivedTexts()
    {
        QFETCH(qint64, number);
        RemoteModel model;
        model.id = QStringLiteral("solo");
        // Checked before the fields are set: absent values give empty texts and no total, not a
        // zero. An id without a slash serves as both author and display name.
        QCOMPARE(model.downloadCountText(), QString());
        QCOMPARE(model.prettyContext(), QString());
        QVERIFY(!model.totalSize());
        QCOMPARE(model.author(), QStringLiteral("solo"));
        QCOMPARE(model.displayName(), QStringLiteral("solo"));
        model.downloads = number;
        model.gguf = GGUFInfo{std::nullopt, number};
        QTEST(model.downloadCountText(), "downloads");
        QTEST(model.prettyContext(), "context");
    }

    // The rows follow the order of preference: Q4_K_M first, then a name containing q4 in either
    // case, then the smallest complete model. Projector files and names not ending in .gguf are
    // left out.
    void defaultFile_data()
    {
        QTest::addColumn<QList<RemoteModel::Sibling>>("files");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("Q4_K_M over an earlier Q4_0")
            << QList<RemoteModel::Sibling>{file("m.Q8_0.gguf", 8), file("m.Q4_0.gguf", 4), file("m.Q4_K_M.gguf", 5)} << "m.Q4_K_M.gguf";
        QTest::newRow("q4 catches the rest") << QList<RemoteModel::Sibling>{file("m-q8_0.gguf"), file("m-IQ4_XS.gguf")} << "m-IQ4_XS.gguf";
        QTest::newRow("smallest, never a projector")
            << QList<RemoteModel::Sibling>{file("m-f16.gguf", 900), file("mmproj-m-f16.gguf", 60), file("m-bf16.gguf", 800)}
            << "m-bf16.gguf";
        // The two parts add up to 400 + 500 = 900, more than the 800 of the single file. Compared
        // part by part, the split model would win with 400 or 500, although it needs both
        // downloads.
        QTest::newRow("a split model by its first part, sized as a whole")
            << QList<RemoteModel::Sibling>{file("big/m-f16-00002-of-00002.gguf", 400), file("big/m-f16-00001-of-00002.gguf", 500),
                                           file("m-bf16.gguf", 800)}
            << "m-bf16.gguf";
        // Parts 1 and 3 of 3 total 10, far below 800, so size alone would choose this model. The
        // missing part 2 rules it out.
        QTest::newRow("a split model missing a part is no choice")
            << QList<RemoteModel::Sibling>{file("m-f16-00001-of-00003.gguf", 5), file("m-f16-00003-of-00003.gguf", 5),
                                           file("m-bf16.gguf", 800)}
            << "m-bf16.gguf";
        // b and c have no size and both count as 0, below the 5 of a. The tie goes to b, the
        // earlier one in the list.
        QTest::newRow("absent size counts as zero, first wins")
            << QList<RemoteModel::Sibling>{file("a-f16.gguf", 5), file("b-f16.gguf"), file("c-f16.gguf")} << "b-f16.gguf";
        QTest::newRow("only non-gguf files") << QList<RemoteModel::Sibling>{file("README.md", 1), file("x.Q4_K_M.bin", 1)} << "";
    }

    void defaultFile()
    {
        QFETCH(QList<RemoteModel::Sibling>, files);
        const std::optional<RemoteModel::Sibling> chosen = withFiles(files).defaultFile();
        QTEST(chosen ? chosen->rfilename : QString(), "chosen");
    }

    // The label is one whole piece of the name between dots, so a quantisation set off by dashes
    // isn't found. The second name splits into Llama-3, 2-1B-Instruct-Q4_K_M and gguf, and the
    // last piece is expected. quantisations_data() covers the reading that does handle dashes.
    void quantLabels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("dotted") << "model.Q5_K_M.gguf" << "Q5_K_M";
        QTest::newRow("dashed") << "Llama-3.2-1B-Instruct-Q4_K_M.gguf" << "gguf";
        QTest::newRow("qwen prefix") << "qwen2.5-0.5b-instruct-q4_k_m.gguf" << "qwen2";
    }

    void quantLabels()
    {
        QFETCH(QString, name);
        QTEST(RemoteModel::quantLabel(file(name)), "label");
    }

    // The quantisation a file is offered as (the store's label and its note).
    void quantisations_data()
    {
        // Unlike quantLabel(), the result is in upper case and in one spelling, so fp16 and f16
        // both give F16. bf16 must stay distinct although it contains f16, and the part number of
        // a split file is ignored.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("quant");
        QTest::newRow("usual") << "qwen2.5-0.5b-instruct-q4_k_m.gguf" << "Q4_K_M";
        QTest::newRow("half precision") << "model-f16.gguf" << "F16";
        QTest::newRow("half precision, written fp16") << "model-fp16.gguf" << "F16";
        QTest::newRow("brain float") << "model-bf16.gguf" << "BF16";
        QTest::newRow("full precision, written fp32") << "model-fp32.gguf" << "F32";
        QTest::newRow("split part") << "model-f16-00001-of-00002.gguf" << "F16";
    }
    void quantisations()
    {
        QFETCH(QString, name);
        QTEST(RemoteModel::quantisation(file(name)), "quant");
    }

    void downloadURLs()
    {
        RemoteModel model = withFiles({});
        // A space becomes %20 while the slash of a sub-folder stays a separator. Encoding the file
        // name as a single segment would turn that slash into %2F and miss the file.
        QCOMPARE(model.downloadURL(file(QStringLiteral("sub dir/a b.gguf")))->toString(QUrl::FullyEncoded),
                 m_hub->baseUrl().toString() + QStringLiteral("/o/Name-GGUF/resolve/main/sub%20dir/a%20b.gguf"));
        // The trailing slash must not produce a double slash in the result. The change takes
        // effect on the next call, so the endpoint has to be read each time and not kept from the
        // first use.
        qputenv("HF_ENDPOINT", "https://huggingface.co/");
        QCOMPARE(model.downloadURL(file(QStringLiteral("Q4/m.gguf")))->toString(),
                 QStringLiteral("https://huggingface.co/o/Name-GGUF/resolve/main/Q4/m.gguf"));
    }

    void searchSendsItsItemsInOrder()
    {
        const HubResult<QList<RemoteModel>> result = QCoro::waitFor(HuggingFaceClient::search(QStringLiteral("qwen 2.5&x=1+"), 12));
        QVERIFY(!result.error);
        const HttpRequest request = m_hub->requests().last();
        // Comparing the whole target fixes both order and encoding. In the search text the
        // characters &, = and + must be escaped: a bare & would end the search item and start
        // another, and a bare + may be read as a space.
        QCOMPARE(request.target, QByteArray("/api/models?search=qwen%202.5%26x%3D1%2B&filter=gguf&sort=downloads&direction=-1&limit=12"));

        const HubResult<QList<RemoteModel>> found = QCoro::waitFor(HuggingFaceClient::search(QStringLiteral("qwen"), 2));
        QVERIFY(!found.error);
        QCOMPARE(found.value->size(), 2);
        QVERIFY(found.value->first().id.contains(QStringLiteral("Qwen")));
    }

    void detailAsksForSizes()
    {
        const HubResult<RemoteModel> result = QCoro::waitFor(HuggingFaceClient::detail(QStringLiteral("Qwen/Qwen2.5-0.5B-Instruct-GGUF")));
        QVERIFY(result.value);
        // blobs=true is what makes the listing carry file sizes; the size check on the next line
        // depends on it, as do the whole-file checks in ModelStore.
        QCOMPARE(m_hub->requests().last().target, QByteArray("/api/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF?blobs=true"));
        QVERIFY(result.value->defaultFile()->size.has_value());
        QCOMPARE(HuggingFaceClient::curatedIDs().size(), 6);
    }

    // The rows with a status use an empty body, which the test replaces with valid JSON, so the
    // status alone causes the error. The others keep a default Fault or drop the length, so the
    // body causes it. Messages ending in an open parenthesis are prefixes, as the detail after
    // them varies.
    void clientErrors_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << Fault{.status = 404} << QByteArray() << "Erreur serveur (code 404).";
        QTest::newRow("500") << Fault{.status = 500} << QByteArray() << "Erreur serveur (code 500).";
        QTest::newRow("wrong shape") << Fault{} << QByteArray(R"({"id":"a/b","downloads":"many"})") << "Réponse incompréhensible (";
        QTest::newRow("not json") << Fault{} << QByteArray("<html>") << "Réponse incompréhensible (";
        // The padding is 17 MiB inside valid JSON with an id, so nothing but the size can refuse
        // it. The limit of 16 MiB is 16777216 bytes, shown in decimal units as 16,8 Mo.
        const QByteArray huge = QByteArray("{\"id\":\"a/b\",\"padding\":\"") + QByteArray(17 * 1024 * 1024, 'x') + "\"}";
        QTest::newRow("over 16 MiB") << Fault{} << huge << "Réponse incompréhensible (réponse de plus de 16,8 Mo).";
        // Without a Content-Length the client can't refuse from the headers and has to count the
        // bytes as they arrive.
        QTest::newRow("over 16 MiB, no length") << Fault{.omitContentLength = true} << huge
                                                << "Réponse incompréhensible (réponse de plus de 16,8 Mo).";
    }

    void clientErrors()
    {
        QFETCH(Fault, fault);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        const QString id = QStringLiteral("a/b");
        m_hub->setDetail(id, body.isEmpty() ? QByteArray(R"({"id":"a/b"})") : body);
        m_hub->setFault(QStringLiteral("/api/models/a/b"), fault);
        const HubResult<RemoteModel> result = QCoro::waitFor(HuggingFaceClient::detail(id));
        QVERIFY(!result.value && result.error);
        QVERIFY2(result.error->description().startsWith(message), qPrintable(result.error->description()));
    }

    void unreachableHubIsDescribedInFrench()
    {
        // Nothing normally listens on port 1 of the local machine, so the connection is refused at
        // once and the test needs neither a network nor a timeout.
        qputenv("HF_ENDPOINT", "http://127.0.0.1:1");
        const HubResult<RemoteModel> result = QCoro::waitFor(HuggingFaceClient::detail(QStringLiteral("a/b")));
        QVERIFY(!result.value && result.error);
        QCOMPARE(result.error->description(), QStringLiteral("Hugging Face est injoignable : connexion refusée par le serveur."));
    }

    void hubRequestsHonourTheSystemProxy()
    {
        FakeHttpServer proxy;
        proxy.route("", QRegularExpression(QStringLiteral(".*")), [](const HttpRequest &, HttpResponder *responder) {
            responder->sendJson(200, R"({"id":"a/b"})");
        });
        qputenv("http_proxy", proxy.baseUrl().toString().toUtf8());
        // Names under .invalid never resolve, so an answer can only have come through the proxy. A
        // proxied plain HTTP request carries the full address in its target, which the last check
        // looks for.
        qputenv("HF_ENDPOINT", "http://hub.example.invalid");
        // A failing QVERIFY returns early, so the guard does the cleaning up. Declared after the
        // proxy, it runs before the proxy is destroyed, and http_proxy never names a server that
        // has gone.
        auto restore = qScopeGuard([this] {
            qunsetenv("http_proxy");
            qputenv("HF_ENDPOINT", m_hub->baseUrl().toString().toUtf8());
        });
        const HubResult<RemoteModel> result = QCoro::waitFor(HuggingFaceClient::detail(QStringLiteral("a/b")));
        QVERIFY(result.value);
        QCOMPARE(proxy.requests().size(), 1);
        QVERIFY(proxy.requests().first().target.startsWith("http://hub.example.invalid/api/models/a/b"));
    }

    void installsAndRegisters()
    {
        const RemoteModel model = servedRepository();
        ModelStore store;
        QSignalSpy progress(&store, &ModelStore::downloadingChanged);
        const RemoteModel::Sibling q4 = model.ggufSiblings().at(0);

        // Two quick calls start one transfer.
        QCoro::Task<> first = store.download(model, q4);
        // A QCoro task starts running when it is called, not when it is awaited, so the
        // installation is already listed here with a progress of 0.
        QVERIFY(store.activeInstalls().contains(model.id));
        QCOMPARE(store.downloading().value(model.id), 0.0);
        // The second call asks for another file of the same repository and still transfers
        // nothing, as the zero count for Q8_0 shows. The guard against a double start goes by
        // repository id, not by file.
        QCoro::waitFor(store.download(model, model.ggufSiblings().at(1)));
        QCoro::waitFor(first);

        QCOMPARE(m_hub->requestCount(FakeHub::filePath(model.id, q4.rfilename)), 1);
        QCOMPARE(m_hub->requestCount(FakeHub::filePath(model.id, QStringLiteral("tiny.Q8_0.gguf"))), 0);
        QVERIFY(store.activeInstalls().isEmpty() && store.downloading().isEmpty() && store.downloadError().isEmpty());
        QVERIFY(progress.size() >= 2);
        QCOMPARE(store.installed().size(), 1);
        const LocalModel entry = store.installed().first();
        // installedAt is copied from the entry itself because the time can't be known in advance;
        // the other fields are compared for real.
        QCOMPARE(entry, (LocalModel{model.id, QStringLiteral("Tiny-Instruct-GGUF"), QStringLiteral("acme"),
                                    QStringLiteral("tiny.Q4_K_M.gguf"), 40000, QStringLiteral("Q4_K_M"), entry.installedAt}));
        QVERIFY(entry.existsOnDisk());
        // Reading the registry back from disk shows that the entry was saved, not just held in
        // memory.
        QCOMPARE(ModelStore::load(AppPaths::registryURL()), store.installed());

        // The same file again changes nothing; a second quantisation and a sub-folder file append.
        QCoro::waitFor(store.download(model, q4));
        QCOMPARE(m_hub->requestCount(FakeHub::filePath(model.id, q4.rfilename)), 1);
        QCoro::waitFor(store.download(model, model.ggufSiblings().at(2)));
        QCoro::waitFor(store.download(model, model.ggufSiblings().at(1)));
        QCOMPARE(store.installed().size(), 3);
        // Entries keep the order of installation, not that of the listing, so the file in parts
        // comes second. installedModel() returns the first entry for the id, here still Q4_K_M.
        QCOMPARE(store.installed().at(1).fileName, QStringLiteral("parts/tiny.Q2_K.gguf"));
        QVERIFY(QFile::exists(entry.directory() + QStringLiteral("/parts/tiny.Q2_K.gguf")));
        QCOMPARE(store.installedModel(model.id)->fileName, QStringLiteral("tiny.Q4_K_M.gguf"));
    }

    void failedInstallationLeavesTheRegistryAlone()
    {
        const RemoteModel model = servedRepository();
        const RemoteModel::Sibling q4 = model.ggufSiblings().at(0);
        m_hub->setFault(FakeHub::filePath(model.id, q4.rfilename), Fault{.status = 401});
        ModelStore store;
        const QDateTime before = QDateTime::currentDateTimeUtc();

        QCoro::waitFor(store.download(model, q4));

        QCOMPARE(store.downloadError().value(model.id),
                 QStringLiteral("Accès refusé (401) : ce modèle est restreint et demande un compte Hugging Face."));
        QVERIFY(store.activeInstalls().isEmpty() && store.downloading().isEmpty() && store.installed().isEmpty());
        // The registry file must not even be created: a failed attempt writes nothing, not an
        // empty list.
        QVERIFY(!QFile::exists(AppPaths::registryURL()));

        // A new attempt clears the message at once, and its record keeps the start time.
        m_hub->clearFaults();
        QCoro::Task<> retry = store.download(model, q4);
        QVERIFY(!store.downloadError().contains(model.id));
        QCoro::waitFor(retry);
        QCOMPARE(store.installed().size(), 1);
        // The millisecond of slack keeps a start time that lost a fraction when stored from
        // failing the comparison.
        QVERIFY(store.installed().first().installedAt >= before.addMSecs(-1));
    }

    // A file of the size the Hub lists is only registered; one cut short (a crash, a copy by
    // hand) is fetched again, and a registered entry whose file is short is installed again.
    void fileAlreadyOnDiskIsRegisteredWhenWhole()
    {
        const RemoteModel model = servedRepository();
        const RemoteModel::Sibling q4 = model.ggufSiblings().at(0);
        // The folder name is the id with its slash replaced by two underscores. The path is
        // written out here so that a change in that rule, which would orphan installed models, is
        // noticed.
        const QString path = QDir(AppPaths::modelsDir()).filePath(QStringLiteral("acme__Tiny-Instruct-GGUF/tiny.Q4_K_M.gguf"));
        QDir().mkpath(QFileInfo(path).path());
        // QVERIFY returns from the lambda alone. A failure to open marks the test as failed, but
        // the caller carries on.
        const auto writeFile = [&path](qint64 size) {
            QFile existing(path);
            QVERIFY(existing.open(QIODevice::WriteOnly | QIODevice::Truncate));
            existing.write(QByteArray(size, 'k'));
        };
        // The content differs from what the fake serves, and still no request is made: the listed
        // size of 40000 is what decides that the file is whole.
        writeFile(40000);
        ModelStore store;
        QCoro::waitFor(store.download(model, q4));
        QCOMPARE(store.installed().size(), 1);
        QCOMPARE(m_hub->requestCount(FakeHub::filePath(model.id, q4.rfilename)), 0);

        // The entry is still registered, but its file now has 1000 of 40000 bytes. One request
        // restores it, and the entry is replaced, as a second one would make the size 2.
        writeFile(1000);
        QCoro::waitFor(store.download(model, q4));
        QCOMPARE(m_hub->requestCount(FakeHub::filePath(model.id, q4.rfilename)), 1);
        QCOMPARE(QFileInfo(path).size(), 40000);
        QCOMPARE(store.installed().size(), 1);
        QCOMPARE(ModelStore::load(AppPaths::registryURL()).size(), 1);
    }

    // An installation a quit interrupted is in settings.ini; the next launch resumes it from the
    // Hub's current detail, and it leaves the list once done.
    void interruptedInstallationsResume()
    {
        const RemoteModel model = servedRepository();
        QDir().mkpath(AppPaths::support());
        {
            // The inner block destroys the QSettings object, which writes its values to
            // settings.ini before the store reads them. Each entry is the repository id, a line
            // break and the file name.
            QSettings settings(AppPaths::settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("installs/pending"),
                              QStringList{model.id + QStringLiteral("\ntiny.Q8_0.gguf"), QStringLiteral("gone/away\nx.gguf")});
        }
        QCOMPARE(ModelStore::pendingInstalls().size(), 2);
        ModelStore store;
        QCoro::waitFor(store.resumePendingInstalls());
        // The checks poll because the resumed installation may still be finishing when the task
        // returns. One entry is expected out of two, as the fake was never given gone/away.
        QTRY_COMPARE(store.installed().size(), 1);
        QCOMPARE(store.installed().first().fileName, QStringLiteral("tiny.Q8_0.gguf"));
        QTRY_VERIFY(store.activeInstalls().isEmpty());
        // The unknown repository answered: nothing will ever resume it either.
        QVERIFY(ModelStore::pendingInstalls().isEmpty());
    }

    void cancelledInstallationLeavesNothing()
    {
        const RemoteModel model = servedRepository();
        const RemoteModel::Sibling q4 = model.ggufSiblings().at(0);
        // 40000 bytes in pieces of 2000 make 20 pieces, and 30 ms between them stretch the
        // transfer to about 600 ms. That leaves time to see some progress and cancel before the
        // end.
        m_hub->setFault(FakeHub::filePath(model.id, q4.rfilename), Fault{.chunkSize = 2000, .chunkDelayMs = 30});
        ModelStore store;
        QCoro::Task<> install = store.download(model, q4);
        QTRY_VERIFY(store.downloading().value(model.id) > 0.0);
        store.cancelDownload(model.id);
        QCoro::waitFor(install);
        QVERIFY(store.installed().isEmpty() && store.activeInstalls().isEmpty() && store.downloading().isEmpty());
        // Cancelling is a choice of the user, so it leaves no error message, unlike a failed
        // transfer.
        QVERIFY(store.downloadError().isEmpty() && store.downloadSpeed().isEmpty());
        const QString directory = AppPaths::modelsDir() + QStringLiteral("/acme__Tiny-Instruct-GGUF");
        // Hidden files are included so that a partial download kept under a dotted name would be
        // found as well.
        QVERIFY(QDir(directory).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(!QFile::exists(AppPaths::registryURL()));
    }

    void folderSharedWithAnotherRepositoryIsRefused()
    {
        // a/b__c and a__b/c both map to the folder a__b__c. Without a refusal the second would
        // write its x.gguf over that of the first.
        const QString registered = QStringLiteral("a/b__c");
        m_hub->addFile(FakeHub::filePath(QStringLiteral("a__b/c"), QStringLiteral("x.gguf")), 100);
        QDir().mkpath(AppPaths::support());
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        // The registry has to be written and closed before the ModelStore is created, since
        // nothing later in the test asks the store to read it.
        registry.write(R"([{"id":"a/b__c","displayName":"b__c","author":"a","fileName":"x.gguf","fileSize":1,"quant":"","installedAt":0}])");
        registry.close();
        ModelStore store;
        RemoteModel clash;
        clash.id = QStringLiteral("a__b/c");
        QCoro::waitFor(store.download(clash, file(QStringLiteral("x.gguf"), 100)));
        QCOMPARE(store.downloadError().value(clash.id),
                 QStringLiteral("Installation impossible : le dossier « a__b__c » sert déjà au modèle a/b__c."));
        QCOMPARE(store.installed().size(), 1);
        // Zero in total, as this test makes no detail request: the clash is found before anything
        // is sent.
        QCOMPARE(m_hub->requests().size(), 0);
    }

    // Units are decimal, so 1 Mo is 1000000 bytes, and a total of -1 means unknown, which leaves
    // out the time left. Samples spanning half a second give no text yet, as a speed from so short
    // a span would jump about.
    void speedAndTimeLeft_data()
    {
        QTest::addColumn<QList<QList<qint64>>>("samples"); // {ms, received, total}
        QTest::addColumn<QString>("text");
        QTest::newRow("not settled") << QList<QList<qint64>>{{0, 0, 1000}, {500, 500, 1000}} << "";
        // 2232400000 - 12400000 leaves 2220000000 bytes; at 12400000 per second that is about 179
        // seconds, shown as 3 min.
        QTest::newRow("12,4 Mo/s, 3 min left")
            << QList<QList<qint64>>{{0, 0, 2232400000}, {1000, 12400000, 2232400000}} << "12,4 Mo/s · 3 min";
        QTest::newRow("size unknown") << QList<QList<qint64>>{{0, 0, -1}, {2000, 2000000, -1}} << "1 Mo/s";
        QTest::newRow("seconds") << QList<QList<qint64>>{{0, 0, 3000000}, {1000, 100000, 3000000}} << "100 ko/s · 29 s";
        // 3999000000 bytes at 1000000 per second take 3999 seconds, or 1 h 06 min 39 s, shown as 1
        // h 07. The minutes are padded to two digits.
        QTest::newRow("hours") << QList<QList<qint64>>{{0, 0, 4000000000}, {1000, 1000000, 4000000000}} << "1 Mo/s · 1 h 07";
        // At 8000 ms the window reaches back to 3000, so the burst of 50000000 bytes in the first
        // second is out of it. What remains is 1000000 bytes between 7000 and 8000. An average
        // over the whole transfer would give over 6 Mo/s.
        QTest::newRow("only the last five seconds count")
            << QList<QList<qint64>>{{0, 0, -1}, {1000, 50000000, -1}, {7000, 50000000, -1}, {8000, 51000000, -1}} << "1 Mo/s";
        // No byte came in the last six seconds, so the speed is 0. The time left is omitted
        // although the total is known, as dividing by that speed has no meaning.
        QTest::newRow("stalled") << QList<QList<qint64>>{{0, 0, 1000}, {6000, 500, 1000}, {12000, 500, 1000}} << "0 octet/s";
        // The count falls from 9000000 to 100, so the server began again. Older samples must be
        // dropped, or the difference would be negative; the new start is too recent to give a
        // speed.
        QTest::newRow("restart from zero") << QList<QList<qint64>>{{0, 0, -1}, {5000, 9000000, -1}, {5100, 100, -1}} << "";
    }

    void speedAndTimeLeft()
    {
        QFETCH(QList<QList<qint64>>, samples);
        TransferRate rate;
        for (const QList<qint64> &sample : samples)
            rate.add(sample[0], sample[1], sample[2]);
        QTEST(rate.text(), "text");
    }

    // No byte for a while: the speed falls instead of staying at its last figure.
    void speedDecaysWhileNothingComes()
    {
        TransferRate rate;
        rate.add(0, 0, -1);
        rate.add(1000, 1000000, -1);
        QCOMPARE(rate.text(), QStringLiteral("1 Mo/s"));
        // hold() moves the time on without new bytes: 1000000 bytes over 4 seconds give 250 ko/s.
        // At 7000 the window starts at 2000, after the last byte arrived, so the speed is 0.
        rate.hold(4000);
        QCOMPARE(rate.text(), QStringLiteral("250 ko/s"));
        rate.hold(7000);
        QCOMPARE(rate.text(), QStringLiteral("0 octet/s"));
        // The new 1000000 bytes are spread over the 4 seconds since the hold at 4000, giving 250
        // ko/s. Counted from the last real sample at 1000 they would give about 143 ko/s.
        rate.add(8000, 2000000, -1); // back: the last five seconds only, not the whole gap
        QCOMPARE(rate.text(), QStringLiteral("250 ko/s"));
    }

    // Both the id and the file name become part of a path. An id of .. would make the model folder
    // the one above the models, and the backslash is refused on systems where it is no separator
    // too.
    void namesThatLeaveModelsAreRefused_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("climbing file name") << "acme/Tiny" << "../../../escape.gguf";
        QTest::newRow("absolute file name") << "acme/Tiny" << "/tmp/escape.gguf";
        QTest::newRow("parent id") << ".." << "escape.gguf";
        QTest::newRow("backslash") << "acme/Tiny" << "..\\escape.gguf";
    }

    void namesThatLeaveModelsAreRefused()
    {
        QFETCH(QString, id);
        QFETCH(QString, fileName);
        RemoteModel model;
        model.id = id;
        ModelStore store;
        QCoro::waitFor(store.download(model, file(fileName, 10)));
        QVERIFY(store.downloadError().value(id).startsWith(QStringLiteral("Nom de fichier refusé")));
        QVERIFY(store.installed().isEmpty() && store.activeInstalls().isEmpty());
        // The refusal comes before any request, so a bad name costs no transfer and leaves no file
        // to remove.
        QCOMPARE(m_hub->requests().size(), 0);
        QVERIFY(!QFile::exists(AppPaths::support() + QStringLiteral("/escape.gguf")));
    }
};

// The include of tst_hub.moc below has to stay: the Q_OBJECT class is defined in a .cpp file, so
// the code moc generates for it must be compiled here, after the class.
NIMBREL_TEST_GUILESS_MAIN(TestHub)
#include "tst_hub.moc"
