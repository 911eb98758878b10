// A stand-in for llama-server that speaks the part of its interface Nimbrel relies on:
// the serving command line, "--list-devices", GET /health, the streamed
// POST /v1/chat/completions, and POST /apply-template and /tokenize (one token per word).
// Its behaviour is chosen by environment variables so tests can script slow starts,
// crashes, refusals and awkward streams:
//
//   FAKE_LLAMA_ARGS_FILE       every argument, one per line, appended per launch
//   FAKE_LLAMA_REQUEST_FILE    the body of each chat request, appended
//   FAKE_LLAMA_EVENTS_FILE     lines such as "pid N", "health", "chat", "client-disconnected"
//   FAKE_LLAMA_LIST_DEVICES    the text printed for --list-devices
//   FAKE_LLAMA_HEALTH          "ok" (default), "after:N" (503 for the first N polls),
//                              "never" (always 503), "exit" (exit at once with status 1),
//                              "silent" (accept, never answer)
//   FAKE_LLAMA_GPU_HEALTH      the same, for a GPU launch ("--fit on")
//   FAKE_LLAMA_IGNORE_SIGTERM  "1": SIGTERM is ignored (SIGINT and SIGKILL still end it)
//   FAKE_LLAMA_STATUS          status of the chat answer (default 200)
//   FAKE_LLAMA_STREAM_FILE     raw bytes of the answer body, sent as they are
//   FAKE_LLAMA_REPLY           content text, one chunk per word (default "Bonjour !")
//   FAKE_LLAMA_REASONING       reasoning text sent as "reasoning_content" before the reply
//   FAKE_LLAMA_CRLF            "1": lines end with CR LF
//   FAKE_LLAMA_NO_DONE         "1": no "data: [DONE]" line
//   FAKE_LLAMA_TIMINGS         a JSON object sent as "timings" on the last chunk
//   FAKE_LLAMA_FINISH          the last chunk's "finish_reason": as llama-server ends an answer,
//                              a chunk with an empty delta and "stop" (the default) or "length"
//                              (cut at the limit); "none" sends no such chunk
//   FAKE_LLAMA_SPLITS          byte offsets "a,b,c" where the body is cut into deliveries
//   FAKE_LLAMA_CHUNK_DELAY_MS  pause between deliveries (default 5)
//   FAKE_LLAMA_CUT_AFTER       drop the connection after N bytes of body
//   FAKE_LLAMA_CHUNKED         "1": the answer in chunked transfer encoding, as llama-server
//                              sends it (a server that dies mid-answer then breaks the body
//                              instead of ending it cleanly)
//   FAKE_LLAMA_REPLIES_FILE    a JSON array scripting the chat answers one request at a time
//                              (counted per server process; past its end the last element
//                              answers again). An element is the content text, or an object
//                              {"reply": text, "status": N, "delayMs": N, "finish": reason} whose
//                              keys override FAKE_LLAMA_REPLY, FAKE_LLAMA_STATUS,
//                              FAKE_LLAMA_CHUNK_DELAY_MS and FAKE_LLAMA_FINISH
//                              for that request
//   FAKE_LLAMA_REQUESTS_FILE   every chat request body, one compact JSON document per line
//   FAKE_LLAMA_ENDLESS_LINE    "1": the answer is one "data:" line that never ends, sent as fast
//                              as the client takes it (in chunks with FAKE_LLAMA_CHUNKED); when
//                              the client leaves, the events file gets "endless-sent N" (the
//                              bytes handed to the connection)
//
// With "--embeddings" (the command line of EmbeddingEngine::arguments) it serves POST
// /v1/embeddings instead: each input becomes a 64-number vector, a bag of its words hashed into
// the dimensions, so texts that share words are close. Words are folded (case, accents, a final
// "s"), words of three letters or fewer are left out, and a few synonyms share their
// dimension ("automobile" is "voiture", "chien" is "toutou"...), so a question can be close to
// a passage with none of its words. Each request appends "embeddings N" (its inputs) to the
// events file; FAKE_LLAMA_EMBEDDING_DELAY_MS holds each answer back that long.
//
// Like llama-server, it answers chat requests with 401 unless they carry
// "Authorization: Bearer $LLAMA_API_KEY" when that variable is set.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

QString env(const char *name, const QString &fallback = {})
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : fallback;
}

void appendTo(const char *variable, const QByteArray &text)
{
    const QString path = env(variable);
    if (path.isEmpty())
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(text);
}

void recordEvent(const QByteArray &name)
{
    appendTo("FAKE_LLAMA_EVENTS_FILE", name + '\n');
}

[[noreturn]] void refuse(const QString &why)
{
    std::fprintf(stderr, "fake-llama-server: %s\n", qPrintable(why));
    std::exit(2);
}

// Checks the whole serving command line, in order; returns the port and whether the GPU
// was asked for.
std::pair<int, bool> checkServingArguments(QStringList args)
{
    // A vision projector follows the model, and must be there.
    if (args.size() > 3 && args.at(2) == QLatin1String("--mmproj")) {
        if (!QFileInfo(args.at(3)).isFile())
            refuse(QStringLiteral("projector file missing"));
        args.remove(2, 2);
    }
    // Other computers' workers, then: the processor attempt names their devices.
    bool workers = false;
    if (args.size() > 3 && args.at(2) == QLatin1String("--rpc")) {
        workers = true;
        args.remove(2, 2);
        if (args.size() > 3 && args.at(2) == QLatin1String("--poll")) // its threads wait without spinning
            args.remove(2, 2);
    }
    auto expect = [&](int index, const QString &value) {
        if (index >= args.size() || args.at(index) != value)
            refuse(QStringLiteral("argument %1 should be \"%2\"").arg(index).arg(value));
    };
    auto number = [&](int index) {
        bool ok = false;
        const int value = index < args.size() ? args.at(index).toInt(&ok) : 0;
        if (!ok || value <= 0)
            refuse(QStringLiteral("argument %1 should be a positive number").arg(index));
        return value;
    };
    expect(0, QStringLiteral("-m"));
    if (args.size() < 2 || !QFileInfo(args.at(1)).isFile())
        refuse(QStringLiteral("model file missing"));
    expect(2, QStringLiteral("--host"));
    expect(3, QStringLiteral("127.0.0.1"));
    expect(4, QStringLiteral("--port"));
    const int port = number(5);
    expect(6, QStringLiteral("-c"));
    expect(7, QStringLiteral("8192"));
    expect(8, QStringLiteral("-np"));
    expect(9, QStringLiteral("1"));
    expect(10, QStringLiteral("-t"));
    const int threads = number(11);
    expect(12, QStringLiteral("-tb"));
    expect(13, QString::number(threads));
    if (threads > 8)
        refuse(QStringLiteral("more than 8 threads"));
    const QStringList rest{QStringLiteral("--prio"), QStringLiteral("2"), QStringLiteral("--flash-attn"),
                           QStringLiteral("on"), QStringLiteral("--reasoning"), QStringLiteral("off"),
                           QStringLiteral("-ctk"), QStringLiteral("q8_0"), QStringLiteral("-ctv"),
                           QStringLiteral("q8_0"), QStringLiteral("--load-mode"), QStringLiteral("mlock"),
                             QStringLiteral("-lv"), QStringLiteral("4")};
    for (int i = 0; i < rest.size(); ++i)
        expect(14 + i, rest.at(i));
    const int end = 14 + int(rest.size());
    if (args.size() != end + 2)
        refuse(QStringLiteral("a device choice, and nothing after it, expected"));
    const bool gpu = args.at(end) == QLatin1String("--fit");
    expect(end, gpu ? QStringLiteral("--fit") : QStringLiteral("--device"));
    if (!gpu && workers) {
        if (!args.at(end + 1).startsWith(QLatin1String("RPC0")))
            refuse(QStringLiteral("the workers' devices expected"));
    } else {
        expect(end + 1, gpu ? QStringLiteral("on") : QStringLiteral("none"));
    }
    return {port, gpu};
}

// Checks the embedding server's command line; returns the port.
int checkEmbeddingArguments(QStringList args)
{
    // A model that pools nothing itself gets the last token's.
    if (args.size() == 23) {
        if (args.at(21) != QLatin1String("--pooling") || args.at(22) != QLatin1String("last"))
            refuse(QStringLiteral("\"--pooling last\" or nothing expected at the end"));
        args.resize(21);
    }
    if (args.size() != 21 || args.at(0) != QLatin1String("-m") || !QFileInfo(args.at(1)).isFile())
        refuse(QStringLiteral("embedding command line: -m <model file> and 19 more arguments expected"));
    const QStringList fixed{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port")};
    for (int i = 0; i < fixed.size(); ++i) {
        if (args.at(2 + i) != fixed.at(i))
            refuse(QStringLiteral("argument %1 should be \"%2\"").arg(2 + i).arg(fixed.at(i)));
    }
    const QStringList rest{QStringLiteral("--embeddings"), QStringLiteral("-c"), QStringLiteral("2048"),
                           QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-ub"), QStringLiteral("2048"),
                           QStringLiteral("-np"), QStringLiteral("1"), QStringLiteral("-t")};
    for (int i = 0; i < rest.size(); ++i) {
        if (args.at(6 + i) != rest.at(i))
            refuse(QStringLiteral("argument %1 should be \"%2\"").arg(6 + i).arg(rest.at(i)));
    }
    if (args.at(16).toInt() <= 0 || args.at(17) != QLatin1String("-tb") || args.at(18) != args.at(16)
        || args.at(19) != QLatin1String("--device") || args.at(20) != QLatin1String("none"))
        refuse(QStringLiteral("threads and device expected"));
    const int port = args.at(5).toInt();
    if (port <= 0)
        refuse(QStringLiteral("a port expected"));
    return port;
}

QByteArray chunk(const char *field, const QString &text)
{
    const QJsonObject delta{{QLatin1String(field), text}};
    const QJsonObject choice{{QStringLiteral("index"), 0}, {QStringLiteral("delta"), delta}};
    const QJsonObject object{{QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                             {QStringLiteral("choices"), QJsonArray{choice}}};
    return "data: " + QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What the scripted replies file says for the request numbered `index` (from 0): an object
// with any of "reply", "status" and "delayMs"; empty without a script.
QJsonObject scriptedAnswer(int index)
{
    const QString path = env("FAKE_LLAMA_REPLIES_FILE");
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("cannot read %1").arg(path));
    const QJsonArray answers = QJsonDocument::fromJson(file.readAll()).array();
    if (answers.isEmpty())
        refuse(QStringLiteral("%1 holds no JSON array of answers").arg(path));
    const QJsonValue answer = answers.at(qMin<qsizetype>(index, answers.size() - 1));
    if (answer.isString())
        return QJsonObject{{QStringLiteral("reply"), answer}};
    return answer.toObject();
}

QByteArray streamBody(const QJsonObject &script = {})
{
    const QString file = env("FAKE_LLAMA_STREAM_FILE");
    if (!file.isEmpty()) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    const QByteArray eol = env("FAKE_LLAMA_CRLF") == QLatin1String("1") ? "\r\n" : "\n";
    QByteArrayList lines;
    const QString reasoning = env("FAKE_LLAMA_REASONING");
    if (!reasoning.isEmpty())
        lines << chunk("reasoning_content", reasoning);
    const QString reply = script.contains(QStringLiteral("reply")) ? script.value(QStringLiteral("reply")).toString()
                                                                   : env("FAKE_LLAMA_REPLY", QStringLiteral("Bonjour !"));
    const QStringList words = reply.split(QLatin1Char(' '));
    for (int i = 0; i < words.size(); ++i)
        lines << chunk("content", (i == 0 ? QString() : QStringLiteral(" ")) + words.at(i));
    const QString finish = script.contains(QStringLiteral("finish")) ? script.value(QStringLiteral("finish")).toString()
                                                                      : env("FAKE_LLAMA_FINISH");
    if (finish != QLatin1String("none")) {
        QJsonObject last{{QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                         {QStringLiteral("choices"),
                          QJsonArray{QJsonObject{{QStringLiteral("finish_reason"), finish.isEmpty() ? QStringLiteral("stop") : finish},
                                                 {QStringLiteral("index"), 0},
                                                 {QStringLiteral("delta"), QJsonObject{}}}}}};
        if (qEnvironmentVariableIsSet("FAKE_LLAMA_TIMINGS"))
            last.insert(QStringLiteral("timings"), QJsonDocument::fromJson(qgetenv("FAKE_LLAMA_TIMINGS")).object());
        lines << "data: " + QJsonDocument(last).toJson(QJsonDocument::Compact);
    }
    if (env("FAKE_LLAMA_NO_DONE") != QLatin1String("1"))
        lines << "data: [DONE]";
    QByteArray body;
    for (const QByteArray &line : lines)
        body += line + eol + eol;
    return body;
}

// The folded words of a text, synonyms merged.
QStringList fakeEmbeddingWords(const QString &text)
{
    static const QHash<QString, QString> synonyms{
        {QStringLiteral("automobile"), QStringLiteral("voiture")}, {QStringLiteral("bagnole"), QStringLiteral("voiture")},
        {QStringLiteral("toutou"), QStringLiteral("chien")},       {QStringLiteral("canide"), QStringLiteral("chien")},
        {QStringLiteral("demeure"), QStringLiteral("maison")},     {QStringLiteral("logis"), QStringLiteral("maison")},
    };
    QStringList words;
    const QString folded = text.normalized(QString::NormalizationForm_D).toLower();
    QString word;
    const auto flush = [&] {
        if (word.endsWith(QLatin1Char('s')))
            word.chop(1);
        if (word.size() > 3)
            words << synonyms.value(word, word);
        word.clear();
    };
    for (const QChar c : folded) {
        if (c.isLetterOrNumber())
            word += c;
        else if (c.category() != QChar::Mark_NonSpacing)
            flush();
    }
    flush();
    return words;
}

QJsonArray fakeEmbedding(const QString &text)
{
    constexpr int dimensions = 64;
    QList<double> vector(dimensions, 0.0);
    for (const QString &word : fakeEmbeddingWords(text)) {
        quint32 hash = 2166136261u; // FNV-1a: the same in every process
        for (const char byte : word.toUtf8()) {
            hash ^= quint8(byte);
            hash *= 16777619u;
        }
        vector[int(hash % dimensions)] += 1.0;
    }
    vector[dimensions - 1] += 0.01; // never all zeros
    double norm = 0;
    for (double value : vector)
        norm += value * value;
    QJsonArray numbers;
    for (double value : vector)
        numbers << value / std::sqrt(norm);
    return numbers;
}

class Server : public QObject
{
public:
    Server(bool gpu, bool embeddings = false)
        : m_embeddings(embeddings)
        , m_health(env(gpu && qEnvironmentVariableIsSet("FAKE_LLAMA_GPU_HEALTH") ? "FAKE_LLAMA_GPU_HEALTH"
                                                                                 : "FAKE_LLAMA_HEALTH",
                       QStringLiteral("ok")))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    bool listen(int port) { return m_server.listen(QHostAddress::LocalHost, quint16(port)); }

private:
    void serve(QTcpSocket *socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray &buffer = m_buffers[socket];
            buffer += socket->readAll();
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArrayList head = buffer.left(headEnd).split('\n');
            const QByteArrayList requestLine = head.first().trimmed().split(' ');
            qsizetype length = 0;
            for (const QByteArray &line : head) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
                if (line.toLower().startsWith("authorization:"))
                    m_authorizations[socket] = line.mid(14).trimmed();
            }
            if (buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray body = buffer.mid(headEnd + 4, length);
            m_buffers.remove(socket);
            disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
            route(socket, requestLine.value(0), requestLine.value(1), body);
        });
    }

    void route(QTcpSocket *socket, const QByteArray &method, const QByteArray &path, const QByteArray &body)
    {
        if (method == "GET" && path == "/health") {
            recordEvent("health");
            ++m_healthPolls;
            if (m_health == QLatin1String("silent"))
                return; // keep the connection open and never answer
            bool healthy = m_health == QLatin1String("ok");
            if (m_health.startsWith(QLatin1String("after:")))
                healthy = m_healthPolls > m_health.mid(6).toInt();
            reply(socket, healthy ? 200 : 503, healthy ? R"({"status":"ok"})" : R"({"error":"loading"})");
            return;
        }
        if (method == "POST" && path == "/v1/embeddings" && m_embeddings) {
            const QByteArray key = qgetenv("LLAMA_API_KEY");
            if (!key.isEmpty() && !m_authorizations.value(socket).contains("Bearer " + key)) {
                reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
                return;
            }
            const QJsonValue input = QJsonDocument::fromJson(body).object().value(QStringLiteral("input"));
            const QJsonArray inputs = input.isArray() ? input.toArray() : QJsonArray{input};
            recordEvent("embeddings " + QByteArray::number(inputs.size()));
            QJsonArray data;
            for (qsizetype i = 0; i < inputs.size(); ++i) {
                data << QJsonObject{{QStringLiteral("object"), QStringLiteral("embedding")}, {QStringLiteral("index"), int(i)},
                                    {QStringLiteral("embedding"), fakeEmbedding(inputs.at(i).toString())}};
            }
            const QByteArray answer = QJsonDocument(QJsonObject{{QStringLiteral("object"), QStringLiteral("list")},
                                                                {QStringLiteral("data"), data}})
                                          .toJson(QJsonDocument::Compact);
            QPointer<QTcpSocket> guarded(socket);
            QTimer::singleShot(env("FAKE_LLAMA_EMBEDDING_DELAY_MS", QStringLiteral("0")).toInt(), this, [guarded, answer] {
                if (guarded)
                    reply(guarded, 200, answer);
            });
            return;
        }
        if (method == "POST" && path == "/v1/chat/completions") {
            recordEvent("chat");
            const QByteArray key = qgetenv("LLAMA_API_KEY");
            if (!key.isEmpty() && !m_authorizations.value(socket).contains("Bearer " + key)) {
                reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
                return;
            }
            appendTo("FAKE_LLAMA_REQUEST_FILE", body);
            appendTo("FAKE_LLAMA_REQUESTS_FILE", QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact) + '\n');
            const QJsonObject script = scriptedAnswer(m_chatRequests++);
            const int status = script.contains(QStringLiteral("status"))
                                   ? script.value(QStringLiteral("status")).toInt()
                                   : env("FAKE_LLAMA_STATUS", QStringLiteral("200")).toInt();
            if (status != 200) {
                reply(socket, status, R"({"error":{"code":503,"message":"Loading model"}})");
                return;
            }
            if (env("FAKE_LLAMA_ENDLESS_LINE") == QLatin1String("1"))
                endless(socket);
            else
                stream(socket, script);
            return;
        }
        // A stand-in template and tokenizer: one token per word, plus one per message.
        if (method == "POST" && (path == "/apply-template" || path == "/tokenize")) {
            const QByteArray key = qgetenv("LLAMA_API_KEY");
            if (!key.isEmpty() && !m_authorizations.value(socket).contains("Bearer " + key)) {
                reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
                return;
            }
            recordEvent(path.mid(1));
            const QJsonObject request = QJsonDocument::fromJson(body).object();
            if (path == "/apply-template") {
                QString prompt;
                for (const QJsonValue &message : request.value(QStringLiteral("messages")).toArray())
                    prompt += QStringLiteral("<|") + message[QStringLiteral("role")].toString() + QStringLiteral("|> ")
                              + message[QStringLiteral("content")].toString() + QLatin1Char('\n');
                reply(socket, 200, QJsonDocument(QJsonObject{{QStringLiteral("prompt"), prompt}}).toJson(QJsonDocument::Compact));
            } else {
                const qsizetype words = request.value(QStringLiteral("content")).toString().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size();
                QJsonArray tokens;
                for (qsizetype i = 0; i < words; ++i)
                    tokens.append(int(i));
                reply(socket, 200, QJsonDocument(QJsonObject{{QStringLiteral("tokens"), tokens}}).toJson(QJsonDocument::Compact));
            }
            return;
        }
        reply(socket, 404, R"({"error":"not found"})");
    }

    static void reply(QTcpSocket *socket, int status, const QByteArray &body)
    {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    void endless(QTcpSocket *socket)
    {
        const bool chunked = env("FAKE_LLAMA_CHUNKED") == QLatin1String("1");
        const QByteArray start = "data: ";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      + QByteArray(chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n"
                      + (chunked ? QByteArray::number(start.size(), 16) + "\r\n" + start + "\r\n" : start));
        QByteArray piece(256 * 1024, 'x');
        if (chunked)
            piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        auto sent = std::make_shared<qint64>(-socket->bytesToWrite()); // the line's bytes only
        const auto more = [socket, piece] {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 2 * piece.size())
                socket->write(piece);
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, [sent, more](qint64 written) {
            *sent += written;
            more();
        });
        connect(socket, &QTcpSocket::disconnected, this, [sent] {
            recordEvent("client-disconnected");
            recordEvent("endless-sent " + QByteArray::number(qMax<qint64>(0, *sent)));
        });
        more();
    }

    void stream(QTcpSocket *socket, const QJsonObject &script)
    {
        const bool chunked = env("FAKE_LLAMA_CHUNKED") == QLatin1String("1");
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      + QByteArray(chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n");
        QByteArray body = streamBody(script);
        bool cut = false;
        if (qEnvironmentVariableIsSet("FAKE_LLAMA_CUT_AFTER")) {
            body = body.left(env("FAKE_LLAMA_CUT_AFTER").toInt());
            cut = true;
        }
        // Deliveries: the body cut at the scripted offsets, or one chunk per line.
        QList<QByteArray> parts;
        const QStringList splits = env("FAKE_LLAMA_SPLITS").split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (!splits.isEmpty()) {
            qsizetype from = 0;
            for (const QString &s : splits) {
                const qsizetype at = qMin<qsizetype>(s.toLongLong(), body.size());
                if (at > from)
                    parts << body.mid(from, at - from);
                from = qMax(from, at);
            }
            parts << body.mid(from);
        } else {
            qsizetype from = 0;
            while (from < body.size()) {
                qsizetype end = body.indexOf('\n', from);
                end = end < 0 ? body.size() : end + 1;
                parts << body.mid(from, end - from);
                from = end;
            }
        }
        const int delay = script.contains(QStringLiteral("delayMs"))
                              ? script.value(QStringLiteral("delayMs")).toInt()
                              : env("FAKE_LLAMA_CHUNK_DELAY_MS", QStringLiteral("5")).toInt();
        QPointer<QTcpSocket> guarded(socket);
        connect(socket, &QTcpSocket::disconnected, this, [] { recordEvent("client-disconnected"); });
        auto send = std::make_shared<std::function<void(int)>>();
        *send = [=, this](int index) {
            if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
                return;
            if (index >= parts.size()) {
                if (cut)
                    guarded->abort();
                else {
                    if (chunked)
                        guarded->write("0\r\n\r\n");
                    disconnect(guarded, &QTcpSocket::disconnected, this, nullptr);
                    guarded->disconnectFromHost();
                }
                return;
            }
            if (chunked)
                guarded->write(QByteArray::number(parts.at(index).size(), 16) + "\r\n" + parts.at(index) + "\r\n");
            else
                guarded->write(parts.at(index));
            guarded->flush();
            QTimer::singleShot(delay, guarded, [send, index] { (*send)(index + 1); });
        };
        (*send)(0);
    }

    QTcpServer m_server;
    bool m_embeddings = false;
    QString m_health;
    int m_healthPolls = 0;
    int m_chatRequests = 0;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, QByteArray> m_authorizations;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    appendTo("FAKE_LLAMA_ARGS_FILE", args.join(QLatin1Char('\n')).toUtf8() + "\n--\n");

    if (args == QStringList{QStringLiteral("--list-devices")}) {
        std::printf("%s", qPrintable(env("FAKE_LLAMA_LIST_DEVICES", QStringLiteral("Available devices:\n"))));
        return 0;
    }

    if (args.contains(QStringLiteral("--embeddings"))) {
        const int port = checkEmbeddingArguments(args);
        recordEvent("pid " + QByteArray::number(QCoreApplication::applicationPid()));
        Server server(false, true);
        if (!server.listen(port))
            refuse(QStringLiteral("cannot listen on port %1").arg(port));
        std::printf("fake-llama-server: embeddings on port %d\n", port);
        std::fflush(stdout);
        return app.exec();
    }
    const auto [port, gpu] = checkServingArguments(args);
    if (env("FAKE_LLAMA_IGNORE_SIGTERM") == QLatin1String("1"))
        std::signal(SIGTERM, SIG_IGN);

    recordEvent("pid " + QByteArray::number(QCoreApplication::applicationPid()));
    Server server(gpu);
    const QString health = env(gpu && qEnvironmentVariableIsSet("FAKE_LLAMA_GPU_HEALTH") ? "FAKE_LLAMA_GPU_HEALTH"
                                                                                         : "FAKE_LLAMA_HEALTH");
    // Announced once listening, so a reader of this line can connect at once.
    const auto announce = [&] {
        std::printf("fake-llama-server: %s attempt on port %d\n", gpu ? "GPU" : "CPU", port);
        // What llama-server says of a model placed on the device.
        if (gpu)
            std::printf("llama_prepare_model_devices: using device Vulkan0 (Fake GPU) (unknown id) - 8192 MiB free\n"
                        "load_tensors: offloaded 3/3 layers to GPU\n");
        std::fflush(stdout);
    };
    if (health == QLatin1String("exit")) {
        announce();
        return 1;
    }
    if (!server.listen(port))
        refuse(QStringLiteral("cannot listen on port %1").arg(port));
    announce();
    return app.exec();
}
