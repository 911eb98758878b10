// Whether a model fits this computer: its shape read from the head of a GGUF file (real,
// hand-made and cut short), fetched from the fake Hub with a Range request, and the memory
// verdicts built on it.
#include "FakeHub.h"
#include "TestMain.h"
#include "TinyGguf.h"

#include "catalogue/EmbeddingModels.h"
#include "catalogue/GgufFile.h"
#include "catalogue/HuggingFaceClient.h"
#include "catalogue/ModelFit.h"
#include "catalogue/QuantisationNote.h"
#include "engine/ServerContract.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

using GgufFile::Shape;

// A GGUF header written by hand: only the keys a case needs, in the order it needs them.
class Header
{
public:
    // Each adder writes the key name and its type code, then the value, and returns the header
    // itself so that calls can be chained. Type code 4 is GGUF's 32-bit unsigned integer.
    Header &u32(const char *key, quint32 value)
    {
        name(key, 4);
        number(value);
        return *this;
    }
    Header &text(const char *key, const QByteArray &value)
    {
        // Type code 8 is a GGUF string, whose value has the same layout as a key: a 64-bit length,
        // then the bytes.
        name(key, 8);
        string(value);
        return *this;
    }
    Header &u32s(const char *key, const QList<quint32> &values)
    {
        // Type code 9 is an array. Its value starts with the element type (32 bits) and the
        // element count (64 bits), in that order, and the elements follow with no type of their
        // own.
        name(key, 9);
        number(quint32(4));
        number(quint64(values.size()));
        for (quint32 v : values)
            number(v);
        return *this;
    }
    Header &strings(const char *key, int count)
    {
        // An array of strings has no fixed stride: "token0" and "token10" differ in length, so a
        // reader has to walk it string by string to reach the key that follows.
        name(key, 9);
        number(quint32(8));
        number(quint64(count));
        for (int i = 0; i < count; ++i)
            string("token" + QByteArray::number(i));
        return *this;
    }
    QByteArray bytes(quint32 version = 3) const
    {
        // The fixed part is built last because the key count is known only once the keys have been
        // added. After the magic come the version, a tensor count of 0, the key count and then the
        // pairs. The method is const, so one header can be written out under several versions.
        QByteArray head("GGUF");
        append(head, version);
        append(head, quint64(0));
        append(head, m_keys);
        return head + m_body;
    }

private:
    // The type of the value decides how many bytes are written, so callers cast literals to
    // quint32 or quint64. A plain int where the format wants 64 bits would shift everything after
    // it.
    template<typename T>
    static void append(QByteArray &to, T value)
    {
        // GGUF versions 2 and 3 are read here as little-endian, so the value is swapped on a
        // big-endian host before its bytes are copied.
        value = qToLittleEndian(value);
        to.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    template<typename T>
    void number(T value) { append(m_body, value); }
    // The length goes first, in 64 bits, and there is no terminating zero.
    void string(const QByteArray &value)
    {
        number(quint64(value.size()));
        m_body += value;
    }
    // Starts a key/value pair and counts it. It must run exactly once per key and before its
    // value, or the count in the header no longer matches the body.
    void name(const char *key, quint32 type)
    {
        string(key);
        number(type);
        ++m_keys;
    }

    // The pairs already serialised, in the order they were added; m_keys is the number of pairs in
    // it.
    QByteArray m_body;
    quint64 m_keys = 0;
};

// Llama 3 8B: 32 layers of 32 query and 8 key/value heads, 4 096 wide.
Header llama8b()
{
    // Returned by value, so each case can add keys of its own without changing what the next case
    // receives.
    Header header;
    header.text("general.architecture", "llama")
        .text("general.name", "Meta Llama 3 8B")
        .u32("llama.block_count", 32)
        .u32("llama.embedding_length", 4096)
        .u32("llama.attention.head_count", 32)
        .u32("llama.attention.head_count_kv", 8);
    return header;
}

// In order: layers, query heads, width, key/value heads summed over the layers, key width and
// value width. The sum is 32 x 8 = 256, and both widths are 4096 / 32 = 128.
const Shape llama8bShape{32, 32, 4096, 32 * 8, 128, 128};

// A llama-architecture model of 3 layers, 8 query and 2 key/value heads, 256 wide.
const TinyGguf::Shape smallShape{256, 8, 2, 3, 512, 1024};

} // namespace

// Makes the types known to Qt's meta-type system, so that addColumn and QFETCH can carry them in
// data rows. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<GgufFile::Shape>)
Q_DECLARE_METATYPE(ModelFit::Need)
Q_DECLARE_METATYPE(ModelFit::Machine)

class TestModelFit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shapeOfARealTinyModel()
    {
        QTemporaryDir dir;
        const QString tiny = dir.filePath(QStringLiteral("tiny.gguf"));
        const QString shaped = dir.filePath(QStringLiteral("shaped.gguf"));
        QVERIFY(TinyGguf::write(tiny));
        QVERIFY(TinyGguf::writeShaped(shaped, smallShape, TinyGguf::Quantisation::Q8_0));
        QFile file(shaped);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Only the first headBytes of the file are handed over, as the client would do. The
        // expected widths are 256 / 8 = 32, and 3 layers of 2 key/value heads make 6.
        QCOMPARE(GgufFile::shapeFromHeader(file.read(HuggingFaceClient::headBytes)), std::optional(Shape{3, 8, 256, 3 * 2, 32, 32}));
        // The answering model has as many key/value heads as query heads.
        QFile answering(tiny);
        QVERIFY(answering.open(QIODevice::ReadOnly));
        const std::optional<Shape> shape = GgufFile::shapeFromHeader(answering.read(HuggingFaceClient::headBytes));
        QVERIFY(shape);
        // The heads are widened to quint64 before multiplying, which gives both sides of the
        // comparison the same type and keeps the product from wrapping at 32 bits.
        QCOMPARE(shape->kvHeadsAllLayers, quint64(shape->heads) * shape->layers);
    }

    void shapeFromHandMadeHeaders_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<std::optional<Shape>>("expected");

        // The tokenizer key marks the end of the model's keys. These bytes are used again below
        // for the version 1 row.
        const QByteArray whole = Header(llama8b()).text("tokenizer.ggml.model", "gpt2").bytes();
        QTest::newRow("grouped-query heads, tokenizer after") << whole << std::optional(llama8bShape);
        QTest::newRow("version 2") << Header(llama8b()).text("tokenizer.ggml.model", "gpt2").bytes(2)
                                   << std::optional(llama8bShape);
        // Read to the tokenizer: a model key that never came takes its usual default.
        QTest::newRow("no head_count_kv: one per query head")
            << Header().text("general.architecture", "phi3").u32("phi3.block_count", 32).u32("phi3.embedding_length", 3072)
                   .u32("phi3.attention.head_count", 32).text("tokenizer.ggml.model", "llama").bytes()
            << std::optional(Shape{32, 32, 3072, 32 * 32, 96, 96});
        // Explicit widths win over the quotient: 4096 / 32 would give 128 for both, while the file
        // says 256 and 192. No tokenizer key follows, so reaching the last counted key must also
        // end the reading.
        QTest::newRow("key and value widths that are not embedding / heads")
            << Header(llama8b()).u32("llama.attention.key_length", 256).u32("llama.attention.value_length", 192).bytes()
            << std::optional(Shape{32, 32, 4096, 32 * 8, 256, 192});
        // The array gives 2 + 0 + 2 + 4 = 8 heads over the four layers, and a layer with none is
        // accepted. The widths fall back to 1024 / 8 = 128.
        QTest::newRow("head_count_kv per layer: summed")
            << Header().text("general.architecture", "mix").u32("mix.block_count", 4).u32("mix.embedding_length", 1024)
                   .u32("mix.attention.head_count", 8).u32s("mix.attention.head_count_kv", {2, 0, 2, 4}).bytes()
            << std::optional(Shape{4, 8, 1024, 8, 128, 128});
        // The 500 strings sit between the architecture and the keys that depend on it. One wrong
        // length while skipping them would leave the reader in the middle of a string.
        QTest::newRow("a vocabulary array before the model's keys is stepped over")
            << Header().text("general.architecture", "llama").strings("general.tags", 500)
                   .u32("llama.block_count", 32).u32("llama.embedding_length", 4096).u32("llama.attention.head_count", 32)
                   .u32("llama.attention.head_count_kv", 8).bytes()
            << std::optional(llama8bShape);
        // The other keys are prefixed with the architecture's name, so without it the block count
        // cannot be attributed to the model.
        QTest::newRow("no architecture") << Header().u32("llama.block_count", 32).bytes() << std::optional<Shape>();
        // Layers and width are present but head_count is not. Unlike head_count_kv it has no
        // default, so there is no shape.
        QTest::newRow("no attention (a recurrent model)")
            << Header().text("general.architecture", "mamba").u32("mamba.block_count", 64).u32("mamba.embedding_length", 2560).bytes()
            << std::optional<Shape>();
        // At 4096 bytes the input is long enough for a header, so it is the missing magic that
        // rejects it and not its length.
        QTest::newRow("not GGUF") << QByteArray(4096, 'x') << std::optional<Shape>();
        QByteArray version1 = whole;
        // The version follows the four-byte magic, lowest byte first, so changing byte 4 turns 3
        // into 1 and leaves the rest of the header well formed.
        version1[4] = 1;
        QTest::newRow("version 1") << version1 << std::optional<Shape>();
    }

    void shapeFromHandMadeHeaders()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(std::optional<Shape>, expected);
        QCOMPARE(GgufFile::shapeFromHeader(bytes), expected);
    }

    // Which installed models are embedding models: the curated one whatever its file says, an
    // encoder architecture, or any architecture whose file names a pooling of its outputs.
    void embeddingModels_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("embedding");
        // The two Qwen heads share architecture and block count; the pooling key is what separates
        // the chat model from the embedding model.
        const QByteArray qwenChat = Header().text("general.architecture", "qwen3").u32("qwen3.block_count", 28).bytes();
        const QByteArray qwenPooled = Header().text("general.architecture", "qwen3").u32("qwen3.block_count", 28)
                                          .u32("qwen3.pooling_type", 3).strings("tokenizer.ggml.tokens", 3).bytes();
        // The empty head yields no architecture, so the verdict rests on the repository id alone.
        QTest::newRow("curated, file unread") << "Qwen/Qwen3-Embedding-0.6B-GGUF" << QByteArray() << true;
        QTest::newRow("chat model") << "Qwen/Qwen3-0.6B-GGUF" << qwenChat << false;
        QTest::newRow("same architecture with a pooling") << "local/qwen3-embed" << qwenPooled << true;
        // The pooling key counts only under the file's own architecture prefix: a llama file
        // carrying a qwen3 key stays a chat model.
        QTest::newRow("another architecture's pooling key")
            << "local/odd" << Header().text("general.architecture", "llama").u32("qwen3.pooling_type", 1).bytes() << false;
        QTest::newRow("bert") << "local/minilm" << Header().text("general.architecture", "bert").bytes() << true;
        QTest::newRow("nomic-bert") << "nomic-ai/nomic-embed-text-v1.5-GGUF"
                                    << Header().text("general.architecture", "nomic-bert").bytes() << true;
        // Reading ends at the first tokenizer key, so the same pooling key that gives true in the
        // row above gives false when it comes later.
        QTest::newRow("pooling after the tokenizer is not read")
            << "local/late" << Header().text("general.architecture", "qwen3").strings("tokenizer.ggml.tokens", 3)
                                   .u32("qwen3.pooling_type", 3).bytes() << false;
        QTest::newRow("not GGUF") << "local/junk" << QByteArray("not a model at all, not at all") << false;
    }
    void embeddingModels()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, head);
        QFETCH(bool, embedding);
        QCOMPARE(EmbeddingModels::isEmbedding(id, GgufFile::architectureFromHeader(head)), embedding);
    }

    // The model the documents use, from the installed ones: the curated one first, else the first
    // whose file says it embeds; chat models and missing files never.
    void embeddingModelChosenFromTheInstalled()
    {
        // Puts a model on the disk where its id and file name say it lives. Both must be set
        // before directory() and fileURL() are asked, since the paths are derived from them.
        const auto installed = [](const QString &id, const QByteArray &head) {
            LocalModel model;
            model.id = id;
            model.fileName = QStringLiteral("model.gguf");
            QDir().mkpath(model.directory());
            QFile file(model.fileURL());
            if (file.open(QIODevice::WriteOnly))
                file.write(head);
            return model;
        };
        const LocalModel chat = installed("Qwen/Qwen2.5-0.5B-Instruct-GGUF", Header().text("general.architecture", "qwen2").bytes());
        const LocalModel bert = installed("local/minilm", Header().text("general.architecture", "bert").bytes());
        const LocalModel curated = installed("Qwen/Qwen3-Embedding-0.6B-GGUF", Header().text("general.architecture", "qwen3").bytes());
        // A copy with the curated id but a path where nothing was written, so a choice made on the
        // id alone would show up below.
        LocalModel gone = curated; // the curated repository, its file no longer on the disk
        gone.fileName = QStringLiteral("absent.gguf");
        QCOMPARE(EmbeddingModels::choose({}), std::nullopt);
        QCOMPARE(EmbeddingModels::choose({chat}), std::nullopt);
        QCOMPARE(EmbeddingModels::choose({chat, bert}), std::optional(bert));
        // The curated model is last in the list and still wins over bert, so the preference does
        // not depend on the order of installation.
        QCOMPARE(EmbeddingModels::choose({chat, bert, curated}), std::optional(curated));
        QCOMPARE(EmbeddingModels::choose({chat, gone}), std::nullopt);
        // The key joins id and file name, so two files of one repository get different keys.
        QCOMPARE(EmbeddingModels::vectorKey(curated), QStringLiteral("Qwen/Qwen3-Embedding-0.6B-GGUF/model.gguf"));
    }

    // Cut anywhere before the model's keys are all in, the head says nothing (never a guess
    // from half of them); once they are, the rest does not matter.
    void truncatedHeads()
    {
        // Both widths are written although 128 is also their default: a head cut right after them
        // has no tokenizer key to close the list, so every model key has to be there in full.
        const QByteArray whole = Header(llama8b()).u32("llama.attention.key_length", 128)
                                     .u32("llama.attention.value_length", 128).strings("tokenizer.ggml.tokens", 2000).bytes();
        // indexOf finds the text of the key, which is preceded by its 64-bit length. Going back 8
        // bytes lands exactly on the end of the last model value.
        const qsizetype modelKeysEnd = whole.indexOf("tokenizer.ggml.tokens") - qsizetype(sizeof(quint64)); // its length first
        // Since 7 shares no factor with the 4- and 8-byte fields, the cuts fall at varying offsets
        // inside lengths, types, values and names.
        for (qsizetype cut = 0; cut < modelKeysEnd; cut += 7)
            QVERIFY2(!GgufFile::shapeFromHeader(whole.first(cut)), qPrintable(QStringLiteral("cut at %1").arg(cut)));
        // The first cut is exactly at the boundary; the other two fall inside the token array,
        // which is then incomplete.
        for (const qsizetype cut : {modelKeysEnd, modelKeysEnd + 100, whole.size() / 2})
            QCOMPARE(GgufFile::shapeFromHeader(whole.first(cut)), std::optional(llama8bShape));
    }

    void shapeFetchedWithARange()
    {
        FakeHub hub;
        // Points the client at the fake host, so this has to come before the first request.
        qputenv("HF_ENDPOINT", hub.baseUrl().toString().toUtf8());
        QTemporaryDir dir;
        const QString local = dir.filePath(QStringLiteral("tiny.gguf"));
        QVERIFY(TinyGguf::writeShaped(local, smallShape, TinyGguf::Quantisation::Q8_0));
        // If the file were no longer than the head, reading all of it would look the same as
        // stopping early.
        QVERIFY(QFileInfo(local).size() > HuggingFaceClient::headBytes); // the whole file is never read
        const QString id = QStringLiteral("acme/Tiny-GGUF");
        hub.setDetail(id, R"({"id":"acme/Tiny-GGUF","siblings":[{"rfilename":"tiny.Q8_0.gguf"}]})");
        hub.addFileFromDisk(FakeHub::filePath(id, QStringLiteral("tiny.Q8_0.gguf")), local);
        // At 300 000 bytes the noise is longer than the 262 144 asked for, so it too is cut at the
        // head.
        hub.addFile(FakeHub::filePath(id, QStringLiteral("noise.gguf")), 300000, 1);

        // The fake host sends the whole file whatever the range: the client stops at the head.
        const HubResult<Shape> read = QCoro::waitFor(HuggingFaceClient::ggufShape(hub.fileUrl(id, QStringLiteral("tiny.Q8_0.gguf"))));
        QVERIFY(!read.error);
        QCOMPARE(read.value, std::optional(Shape{3, 8, 256, 6, 32, 32}));
        // A byte range includes both ends, so 0-262143 asks for 262 144 bytes, or 256 KiB. The
        // check looks at the latest request and must stay ahead of the next fetch.
        QCOMPARE(hub.requests().last().header("Range"), QByteArray("bytes=0-262143"));

        const HubResult<Shape> noise = QCoro::waitFor(HuggingFaceClient::ggufShape(hub.fileUrl(id, QStringLiteral("noise.gguf"))));
        // Neither value nor error means that the download worked but the bytes hold no shape,
        // which callers can tell apart from a failed request such as the 404 below.
        QVERIFY(!noise.value && !noise.error);
        const HubResult<Shape> missing = QCoro::waitFor(HuggingFaceClient::ggufShape(hub.fileUrl(id, QStringLiteral("gone.gguf"))));
        QCOMPARE(missing.error, std::optional(HFError::http(404)));

        auto cancellation = std::make_shared<DownloadCancellation>();
        // Cancelled before the call starts; the result must then carry an error, not the empty
        // answer that noise gives.
        cancellation->cancel();
        const HubResult<Shape> cancelled
            = QCoro::waitFor(HuggingFaceClient::ggufShape(hub.fileUrl(id, QStringLiteral("tiny.Q8_0.gguf")), cancellation));
        QVERIFY(cancelled.error && !cancelled.value);
    }

    // The figure can be worked out by hand. Each token stores 256 heads x (128 + 128) = 65 536
    // values, so 8 192 tokens make 536 870 912. In q8_0, 32 values take 34 bytes, which gives 570
    // 425 344 bytes, or 544 x 1024 x 1024.
    void cacheOfAKnownModel()
    {
        // What llama-server reports for Llama 3 8B at 8 192 tokens in q8_0: 544 MiB.
        QCOMPARE(ModelFit::cacheBytes(llama8bShape, ServerContract::contextSize), 544LL * 1024 * 1024);
    }

    void verdicts_data()
    {
        QTest::addColumn<ModelFit::Need>("need");
        QTest::addColumn<ModelFit::Machine>("machine");
        QTest::addColumn<QString>("expected"); // empty: no verdict

        const qint64 file = 4'920'000'000; // Llama 3 8B in Q4_K_M
        const ModelFit::Need known = *ModelFit::need(file, llama8bShape, std::nullopt, ServerContract::contextSize);
        // The need is the sum of weights, cache and a fixed overhead. Weights and cache alone come
        // to 5 490 425 344 bytes.
        QCOMPARE(known.low, file + 544LL * 1024 * 1024 + ModelFit::overheadBytes);
        // Memory is counted in decimal units: 70 % of 16 Go is 11.2 Go, well above the need.
        QTest::newRow("8B on 16 Go") << known << ModelFit::Machine{16'000'000'000} << "Adapté à cet ordinateur";
        QTest::newRow("8B on 8 Go") << known << ModelFit::Machine{8'000'000'000} << "Juste : fermez d'autres applications";
        // The limit is 95 % of 6 Go, or 5.7 Go, and the need is past it.
        QTest::newRow("8B on 6 Go") << known << ModelFit::Machine{6'000'000'000}
                                    << "Trop grand pour cet ordinateur (6 Go de mémoire)";
        // The second member of Machine is the card's memory. 70 % of 12 Go is 8.4 Go, so the card
        // takes a model that the RAM could not.
        QTest::newRow("8B on 6 Go with a 12 Go card") << known << ModelFit::Machine{6'000'000'000, 12'000'000'000}
                                                      << "Adapté à cet ordinateur";
        QTest::newRow("a small card does not make it worse") << known << ModelFit::Machine{16'000'000'000, 2'000'000'000}
                                                             << "Adapté à cet ordinateur";
        // A RAM of 0 stands for unknown and gives no verdict, rather than a machine on which
        // nothing fits.
        QTest::newRow("RAM unknown") << known << ModelFit::Machine{0} << "";
        // 4.6 is rounded to the nearest whole number, 5, and not cut down to 4.
        QTest::newRow("RAM rounded to whole Go") << known << ModelFit::Machine{4'600'000'000}
                                                 << "Trop grand pour cet ordinateur (5 Go de mémoire)";

        // Thresholds: 70 % and 95 % included.
        QTest::newRow("70 %") << ModelFit::Need{7'000'000'000, 7'000'000'000} << ModelFit::Machine{10'000'000'000}
                              << "Adapté à cet ordinateur";
        // One byte past the limit is enough to change the verdict, so the comparison must not lose
        // precision on numbers of this size.
        QTest::newRow("just past 70 %") << ModelFit::Need{7'000'000'001, 7'000'000'001} << ModelFit::Machine{10'000'000'000}
                                        << "Juste : fermez d'autres applications";
        QTest::newRow("95 %") << ModelFit::Need{9'500'000'000, 9'500'000'000} << ModelFit::Machine{10'000'000'000}
                              << "Juste : fermez d'autres applications";
        QTest::newRow("just past 95 %") << ModelFit::Need{9'500'000'001, 9'500'000'001} << ModelFit::Machine{10'000'000'000}
                                        << "Trop grand pour cet ordinateur (10 Go de mémoire)";

        // Shape unknown: the parameter count bounds the cache; a verdict only when both ends agree.
        const ModelFit::Need bounded = *ModelFit::need(file, std::nullopt, 8'030'000'000, ServerContract::contextSize);
        QTest::newRow("bounded, both ends fit") << bounded << ModelFit::Machine{32'000'000'000} << "Adapté à cet ordinateur";
        // On 16 Go the low and high ends of the need fall under different verdicts, so nothing is
        // said.
        QTest::newRow("bounded, ends disagree") << bounded << ModelFit::Machine{16'000'000'000} << "";
        // The weights alone, 4.92 Go, already exceed 95 % of 4 Go (3.8 Go), so both ends are too
        // big whatever the cache takes.
        QTest::newRow("bounded, both ends too big") << bounded << ModelFit::Machine{4'000'000'000}
                                                    << "Trop grand pour cet ordinateur (4 Go de mémoire)";
    }

    void verdicts()
    {
        QFETCH(ModelFit::Need, need);
        QFETCH(ModelFit::Machine, machine);
        QFETCH(QString, expected);
        const std::optional<ModelFit::Verdict> verdict = ModelFit::verdict(need, machine);
        // A missing verdict becomes a null string, which compares equal to the empty text in the
        // rows. The machine is passed to text() because one of the sentences quotes its memory.
        QCOMPARE(verdict ? ModelFit::text(*verdict, machine) : QString(), expected);
    }

    void nothingIsInventedWithoutFacts()
    {
        // Without a file size there is no need to compute, even when shape and parameter count are
        // both known. The next line has the size but nothing to derive a cache from.
        QVERIFY(!ModelFit::need(std::nullopt, llama8bShape, 8'000'000'000, ServerContract::contextSize));
        QVERIFY(!ModelFit::need(4'920'000'000, std::nullopt, std::nullopt, ServerContract::contextSize));
        // The weights alone still tell a model that cannot fit.
        QCOMPARE(ModelFit::verdict(*ModelFit::lowerBound(40'000'000'000), ModelFit::Machine{16'000'000'000}),
                 std::optional(ModelFit::Verdict::TooBig));
    }

    void graphicsCardMemory_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<qint64>("bytes");
        // The total is taken, not the free figure after it, and MiB are converted with 1024 x
        // 1024.
        QTest::newRow("total and free") << "Vulkan0: AMD Radeon RX 6600 (8176 MiB, 7990 MiB free)" << 8176LL * 1024 * 1024;
        // The device name has parentheses of its own, so the first pair in the line is not the one
        // holding the memory.
        QTest::newRow("total only") << "Vulkan0: Intel(R) UHD (8192 MiB)" << 8192LL * 1024 * 1024;
        // Digits in the name, such as 4090, must not be read as memory; 0 is the answer when no
        // size is given.
        QTest::newRow("no memory said") << "CUDA0: NVIDIA GeForce RTX 4090" << 0LL;
        QTest::newRow("no device") << "" << 0LL;
    }

    void graphicsCardMemory()
    {
        QFETCH(QString, line);
        QFETCH(qint64, bytes);
        QCOMPARE(ServerContract::deviceMemoryBytes(line), bytes);
    }

    void quantisationNotes_data()
    {
        QTest::addColumn<QString>("quant");
        QTest::addColumn<QString>("note");
        QTest::newRow("Q4_K_M") << "Q4_K_M" << "bon compromis taille/qualité";
        QTest::newRow("Q8_0") << "Q8_0" << "quasi sans perte, deux fois plus gros";
        // Q4_0 shares its first three characters with Q4_K_M but has its own note, so a match on
        // "Q4_" would be too wide.
        QTest::newRow("Q4_0 is not Q4_K") << "Q4_0" << "ancien format 4 bits, un peu moins fin que Q4_K_M";
        // "IQ4_XS" contains "Q4_", so the IQ family has to be recognised before the plain Q one.
        QTest::newRow("IQ before Q") << "IQ4_XS" << "compression fine : bonne qualité pour sa taille, plus lent sur processeur";
        QTest::newRow("BF16") << "BF16" << "pleine précision, le plus lourd";
        QTest::newRow("unknown") << "" << "";
    }

    void quantisationNotes()
    {
        QFETCH(QString, quant);
        QFETCH(QString, note);
        QCOMPARE(quantisationNote(quant), note);
    }
};

// The Q_OBJECT class is declared in a .cpp, so its moc output is included here, after the full
// class definition.
NIMBREL_TEST_GUILESS_MAIN(TestModelFit)
#include "tst_modelfit.moc"
