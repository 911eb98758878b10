// A stand-in for llama-server that speaks the part of its interface Nimbrel relies on:
// the serving command line, "--list-devices", GET /health, POST /v1/chat/completions (streamed
// or whole), and POST /apply-template and /tokenize (one token per word), and of what it serves
// to other clients through Nimbrel's local API (listed after the variables).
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
//   FAKE_LLAMA_CONTEXT         N: a chat or messages request whose prompt (one token per word
//                              of its messages' text, plus one per message) exceeds N tokens is
//                              answered 400 with llama-server's "exceed_context_size_error" body;
//                              such a request is recorded but uses no scripted answer
//
// The same serving process also answers, as llama-server does:
//   - a chat request that does not stream ("stream": false, or no "stream" and a "messages"
//     array; a bare "{}" still gets the stream): one "chat.completion" object with the model
//     echoed, the reply as the message, its finish reason, "usage" (prompt tokens counted as
//     above, one completion token per word) and "timings" (FAKE_LLAMA_TIMINGS, else made up
//     from those counts); it is held back the chunk delay once per word, as long as the
//     stream would take, and its finish follows FAKE_LLAMA_FINISH ("none" gives "stop")
//   - a chat request with a non-empty "tools" array whose last message is not a "tool" message:
//     a call of the first tool with the arguments {"ville":"Paris"}, id "call_1", finish reason
//     "tool_calls"; streamed, the first chunk names the call with empty arguments and the
//     arguments follow in three pieces; whole, it is the message's "tool_calls"
//   - a request whose last message is a "tool" message: the reply "Résultat : " followed by
//     that message's content
//   - POST /v1/embeddings, as the "--embeddings" mode below does
//   - POST /v1/messages, Anthropic's dialect: a whole "message" object (text content,
//     "stop_reason" "end_turn", or "max_tokens" when the finish is "length", and "usage"), or
//     with "stream": true the event sequence message_start, content_block_start, one
//     content_block_delta per word, content_block_stop, message_delta, message_stop; it records
//     the event "messages", is written to both request files, and follows FAKE_LLAMA_STATUS,
//     FAKE_LLAMA_REPLY and FAKE_LLAMA_REPLIES_FILE (one count shared with chat requests)
//   - POST /v1/messages/count_tokens: {"input_tokens": N}, N counted as above (event
//     "count_tokens")
// FAKE_LLAMA_SPLITS, FAKE_LLAMA_CUT_AFTER, FAKE_LLAMA_CHUNKED, FAKE_LLAMA_CRLF and the chunk delay
// shape the tool call's and Anthropic's streams as they shape the chat stream (FAKE_LLAMA_NO_DONE
// too, for the tool call's); FAKE_LLAMA_STREAM_FILE and FAKE_LLAMA_ENDLESS_LINE stay the chat
// stream's. A client that leaves before the end of a stream or of a held-back whole answer
// records "client-disconnected". FAKE_LLAMA_PROMPT_DELAY_MS holds a stream back, headers
// included, while the prompt is "read".
//
// With "--embeddings" (the command line of EmbeddingEngine::arguments) it is the embedding
// server, for POST /v1/embeddings: each input becomes a 64-number vector, a bag of its words hashed into
// the dimensions, so texts that share words are close. Words are folded (case, accents, a final
// "s"), words of three letters or fewer are left out, and a few synonyms share their
// dimension ("automobile" is "voiture", "chien" is "toutou"...), so a question can be close to
// a passage with none of its words. Each request appends "embeddings N" (its inputs) to the
// events file; FAKE_LLAMA_EMBEDDING_DELAY_MS holds each answer back that long. With
// "encoding_format": "base64" each vector comes as llama-server sends it then, the base64 of its
// little-endian 32-bit floats (the OpenAI client library asks for that by default).
//
// Like llama-server, it answers its POST endpoints with 401 unless they carry
// "Authorization: Bearer $LLAMA_API_KEY" or "x-api-key: $LLAMA_API_KEY" when that variable is set.
#include <QCoreApplication>
#include <QDateTime>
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
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {

// The "-a" name of the model, when the command line gave one.
QString &servedAlias()
{
    static QString alias;
    return alias;
}

// The "model" a reply carries: the alias when there is one, else what the request named.
QJsonValue repliedModel(const QJsonObject &request)
{
    return servedAlias().isEmpty() ? request.value(QStringLiteral("model")) : QJsonValue(servedAlias());
}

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
    // The name replies give the model, as the real server does with "-a".
    if (args.size() > 3 && args.at(2) == QLatin1String("-a")) {
        servedAlias() = args.at(3);
        args.remove(2, 2);
    }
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
    // Each slot has a context of its own of 8 192 tokens.
    expect(6, QStringLiteral("-c"));
    expect(8, QStringLiteral("-np"));
    const int parallel = number(9);
    expect(7, QString::number(8192 * parallel));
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

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The text of a message's content: a string, or the text of its blocks (and of the content
// nested in a tool result's block).
QString textOf(const QJsonValue &content)
{
    if (content.isString())
        return content.toString();
    QStringList pieces;
    for (const QJsonValue &block : content.toArray()) {
        if (block.isString())
            pieces << block.toString();
        else if (block[QLatin1String("text")].isString())
            pieces << block[QLatin1String("text")].toString();
        else if (!block[QLatin1String("content")].isUndefined())
            pieces << textOf(block[QLatin1String("content")]);
    }
    return pieces.join(QLatin1Char(' '));
}

qsizetype wordCount(const QString &text)
{
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size();
}

// The prompt's tokens as the stand-in tokenizer counts the templated conversation: one per
// word, one per message (its role marker); Anthropic's "system" counts as a message.
int promptTokens(const QJsonObject &request)
{
    qsizetype tokens = 0;
    for (const QJsonValue &message : request.value(QStringLiteral("messages")).toArray())
        tokens += 1 + wordCount(textOf(message[QLatin1String("content")]));
    const QJsonValue system = request.value(QStringLiteral("system"));
    if (!system.isUndefined() && !system.isNull())
        tokens += 1 + wordCount(textOf(system));
    return int(tokens);
}

QJsonObject lastMessage(const QJsonObject &request)
{
    const QJsonArray messages = request.value(QStringLiteral("messages")).toArray();
    return messages.isEmpty() ? QJsonObject() : messages.last().toObject();
}

// The reply a tool's result brings, when the conversation ends on one.
std::optional<QString> toolResultReply(const QJsonObject &request)
{
    const QJsonObject last = lastMessage(request);
    if (last.value(QStringLiteral("role")).toString() != QLatin1String("tool"))
        return std::nullopt;
    return QStringLiteral("Résultat : ") + textOf(last.value(QStringLiteral("content")));
}

// The tool the model calls: the first one offered, unless the conversation ends on a result.
std::optional<QString> calledTool(const QJsonObject &request)
{
    const QJsonArray tools = request.value(QStringLiteral("tools")).toArray();
    if (tools.isEmpty() || toolResultReply(request))
        return std::nullopt;
    const QJsonObject tool = tools.first().toObject();
    const QJsonValue function = tool.value(QStringLiteral("function"));
    return function.isObject() ? function[QLatin1String("name")].toString() : tool.value(QStringLiteral("name")).toString();
}

QString replyText(const QJsonObject &request, const QJsonObject &script)
{
    if (const std::optional<QString> result = toolResultReply(request))
        return *result;
    return script.contains(QStringLiteral("reply")) ? script.value(QStringLiteral("reply")).toString()
                                                    : env("FAKE_LLAMA_REPLY", QStringLiteral("Bonjour !"));
}

// The scripted finish reason; empty when none is set.
QString finishReason(const QJsonObject &script)
{
    return script.contains(QStringLiteral("finish")) ? script.value(QStringLiteral("finish")).toString()
                                                     : env("FAKE_LLAMA_FINISH");
}

QJsonObject timingsFor(int prompt, int predicted)
{
    if (qEnvironmentVariableIsSet("FAKE_LLAMA_TIMINGS"))
        return QJsonDocument::fromJson(qgetenv("FAKE_LLAMA_TIMINGS")).object();
    return {{QStringLiteral("cache_n"), 0},
            {QStringLiteral("prompt_n"), prompt},
            {QStringLiteral("prompt_ms"), prompt * 2.0},
            {QStringLiteral("prompt_per_token_ms"), 2.0},
            {QStringLiteral("prompt_per_second"), 500.0},
            {QStringLiteral("predicted_n"), predicted},
            {QStringLiteral("predicted_ms"), predicted * 20.0},
            {QStringLiteral("predicted_per_token_ms"), 20.0},
            {QStringLiteral("predicted_per_second"), 50.0}};
}

// Event-stream lines joined as the chat stream joins them (FAKE_LLAMA_CRLF).
QByteArray eventStream(const QByteArrayList &lines)
{
    const QByteArray eol = env("FAKE_LLAMA_CRLF") == QLatin1String("1") ? "\r\n" : "\n";
    QByteArray body;
    for (const QByteArray &line : lines)
        body += line.split('\n').join(eol) + eol + eol;
    return body;
}

QJsonObject chatChunk(const QJsonObject &request, const QString &id, const QJsonObject &delta,
                      const QJsonValue &finish = QJsonValue::Null)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
            {QStringLiteral("created"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("model"), repliedModel(request)},
            {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                               {QStringLiteral("delta"), delta},
                                                               {QStringLiteral("finish_reason"), finish}}}}};
}

const QString toolArguments = QStringLiteral(R"({"ville":"Paris"})");

// A streamed call of `tool`, as llama-server streams one.
QByteArray toolCallStream(const QJsonObject &request, const QString &id, const QString &tool)
{
    QByteArrayList lines;
    const QJsonObject call{{QStringLiteral("index"), 0},
                           {QStringLiteral("id"), QStringLiteral("call_1")},
                           {QStringLiteral("type"), QStringLiteral("function")},
                           {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), tool},
                                                                    {QStringLiteral("arguments"), QString()}}}};
    lines << "data: " + compact(chatChunk(request, id, {{QStringLiteral("role"), QStringLiteral("assistant")},
                                                        {QStringLiteral("content"), QJsonValue::Null},
                                                        {QStringLiteral("tool_calls"), QJsonArray{call}}}));
    for (const QString &piece : {toolArguments.left(9), toolArguments.mid(9, 4), toolArguments.mid(13)}) {
        const QJsonObject fragment{{QStringLiteral("index"), 0},
                                   {QStringLiteral("function"), QJsonObject{{QStringLiteral("arguments"), piece}}}};
        lines << "data: " + compact(chatChunk(request, id, {{QStringLiteral("tool_calls"), QJsonArray{fragment}}}));
    }
    QJsonObject last = chatChunk(request, id, {}, QStringLiteral("tool_calls"));
    last.insert(QStringLiteral("timings"), timingsFor(promptTokens(request), 8));
    lines << "data: " + compact(last);
    if (env("FAKE_LLAMA_NO_DONE") != QLatin1String("1"))
        lines << "data: [DONE]";
    return eventStream(lines);
}

// The whole chat answer for a request that does not stream.
QJsonObject chatCompletion(const QJsonObject &request, const QString &id, const QJsonObject &script)
{
    const int prompt = promptTokens(request);
    QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")}};
    QString finish;
    int predicted = 0;
    if (const std::optional<QString> tool = calledTool(request)) {
        message.insert(QStringLiteral("content"), QJsonValue::Null);
        message.insert(QStringLiteral("tool_calls"),
                       QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("call_1")},
                                              {QStringLiteral("type"), QStringLiteral("function")},
                                              {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), *tool},
                                                                                       {QStringLiteral("arguments"), toolArguments}}}}});
        finish = QStringLiteral("tool_calls");
        predicted = 8;
    } else {
        const QString reply = replyText(request, script);
        message.insert(QStringLiteral("content"), reply);
        const QString reasoning = env("FAKE_LLAMA_REASONING");
        if (!reasoning.isEmpty())
            message.insert(QStringLiteral("reasoning_content"), reasoning);
        finish = finishReason(script);
        if (finish.isEmpty() || finish == QLatin1String("none"))
            finish = QStringLiteral("stop");
        predicted = int(wordCount(reply));
    }
    return {{QStringLiteral("id"), id},
            {QStringLiteral("object"), QStringLiteral("chat.completion")},
            {QStringLiteral("created"), QDateTime::currentSecsSinceEpoch()},
            {QStringLiteral("model"), repliedModel(request)},
            {QStringLiteral("system_fingerprint"), QStringLiteral("fake")},
            {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                               {QStringLiteral("message"), message},
                                                               {QStringLiteral("finish_reason"), finish}}}},
            {QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), prompt},
                                                  {QStringLiteral("completion_tokens"), predicted},
                                                  {QStringLiteral("total_tokens"), prompt + predicted}}},
            {QStringLiteral("timings"), timingsFor(prompt, predicted)}};
}

QString anthropicStop(const QJsonObject &script)
{
    return finishReason(script) == QLatin1String("length") ? QStringLiteral("max_tokens") : QStringLiteral("end_turn");
}

QJsonObject anthropicMessage(const QJsonObject &request, const QString &id, const QString &reply, const QJsonObject &script)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("type"), QStringLiteral("message")},
            {QStringLiteral("role"), QStringLiteral("assistant")},
            {QStringLiteral("model"), repliedModel(request)},
            {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                               {QStringLiteral("text"), reply}}}},
            {QStringLiteral("stop_reason"), anthropicStop(script)},
            {QStringLiteral("stop_sequence"), QJsonValue::Null},
            {QStringLiteral("usage"), QJsonObject{{QStringLiteral("input_tokens"), promptTokens(request)},
                                                  {QStringLiteral("output_tokens"), int(wordCount(reply))}}}};
}

// Anthropic's event sequence for a streamed message, one text delta per word.
QByteArray anthropicStream(const QJsonObject &request, const QString &id, const QString &reply, const QJsonObject &script)
{
    QByteArrayList events;
    const auto event = [&events](const char *name, QJsonObject data) {
        data.insert(QStringLiteral("type"), QLatin1String(name));
        events << "event: " + QByteArray(name) + "\ndata: " + compact(data);
    };
    QJsonObject start = anthropicMessage(request, id, reply, script);
    start.insert(QStringLiteral("content"), QJsonArray());
    start.insert(QStringLiteral("stop_reason"), QJsonValue::Null);
    start.insert(QStringLiteral("usage"), QJsonObject{{QStringLiteral("input_tokens"), promptTokens(request)},
                                                      {QStringLiteral("output_tokens"), 0}});
    event("message_start", {{QStringLiteral("message"), start}});
    event("content_block_start", {{QStringLiteral("index"), 0},
                                  {QStringLiteral("content_block"), QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                                {QStringLiteral("text"), QString()}}}});
    const QStringList words = reply.split(QLatin1Char(' '));
    for (int i = 0; i < words.size(); ++i) {
        const QString text = (i == 0 ? QString() : QStringLiteral(" ")) + words.at(i);
        event("content_block_delta", {{QStringLiteral("index"), 0},
                                      {QStringLiteral("delta"), QJsonObject{{QStringLiteral("type"), QStringLiteral("text_delta")},
                                                                            {QStringLiteral("text"), text}}}});
    }
    event("content_block_stop", {{QStringLiteral("index"), 0}});
    event("message_delta", {{QStringLiteral("delta"), QJsonObject{{QStringLiteral("stop_reason"), anthropicStop(script)},
                                                                  {QStringLiteral("stop_sequence"), QJsonValue::Null}}},
                            {QStringLiteral("usage"), QJsonObject{{QStringLiteral("output_tokens"), int(words.size())}}}});
    event("message_stop", {});
    return eventStream(events);
}

QByteArray streamBody(const QJsonObject &script = {}, const std::optional<QString> &replyOverride = std::nullopt)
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
    const QString reply = replyOverride                                ? *replyOverride
                          : script.contains(QStringLiteral("reply")) ? script.value(QStringLiteral("reply")).toString()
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
    explicit Server(bool gpu)
        : m_health(env(gpu && qEnvironmentVariableIsSet("FAKE_LLAMA_GPU_HEALTH") ? "FAKE_LLAMA_GPU_HEALTH"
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
        // A new connection may get the address of one that is gone: nothing of its headers stays.
        m_authorizations.remove(socket);
        m_apiKeys.remove(socket);
        m_buffers.remove(socket);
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
                if (line.toLower().startsWith("x-api-key:"))
                    m_apiKeys[socket] = line.mid(10).trimmed();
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
        if (method == "POST" && path == "/v1/embeddings") {
            if (!authorized(socket)) {
                reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
                return;
            }
            embed(socket, body);
            return;
        }
        if (method == "POST" && path == "/v1/chat/completions") {
            const QJsonObject request = QJsonDocument::fromJson(body).object();
            const std::optional<std::pair<int, QJsonObject>> admitted = admit(socket, "chat", body, request);
            if (!admitted)
                return;
            const auto &[number, script] = *admitted;
            if (env("FAKE_LLAMA_ENDLESS_LINE") == QLatin1String("1")) {
                endless(socket);
                return;
            }
            const QString id = QStringLiteral("chatcmpl-fake%1").arg(number + 1);
            const QJsonValue streamed = request.value(QStringLiteral("stream"));
            // A bare body ("{}", the splitting tests' probe) keeps the stream it always had.
            const bool whole = streamed.isBool() ? !streamed.toBool()
                                                 : streamed.isUndefined() && request.value(QStringLiteral("messages")).isArray();
            if (whole) {
                const QJsonObject answer = chatCompletion(request, id, script);
                const int words = answer[QLatin1String("usage")][QLatin1String("completion_tokens")].toInt();
                held(socket, compact(answer), delayFor(script) * qMax(1, words));
            } else if (const std::optional<QString> tool = calledTool(request)) {
                stream(socket, toolCallStream(request, id, *tool), delayFor(script));
            } else {
                stream(socket, streamBody(script, toolResultReply(request)), delayFor(script));
            }
            return;
        }
        if (method == "POST" && path == "/v1/messages") {
            const QJsonObject request = QJsonDocument::fromJson(body).object();
            const std::optional<std::pair<int, QJsonObject>> admitted = admit(socket, "messages", body, request);
            if (!admitted)
                return;
            const auto &[number, script] = *admitted;
            const QString id = QStringLiteral("msg_fake%1").arg(number + 1);
            const QString text = replyText(request, script);
            if (request.value(QStringLiteral("stream")).toBool())
                stream(socket, anthropicStream(request, id, text, script), delayFor(script));
            else
                held(socket, compact(anthropicMessage(request, id, text, script)),
                     delayFor(script) * qMax<qsizetype>(1, wordCount(text)));
            return;
        }
        // The template's capabilities, as llama-server tells them; FAKE_LLAMA_NO_TOOLS=1: a
        // template that takes no tools.
        if (method == "GET" && path == "/props") {
            if (!authorized(socket)) {
                reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
                return;
            }
            const bool tools = env("FAKE_LLAMA_NO_TOOLS") != QLatin1String("1");
            reply(socket, 200, compact({{QStringLiteral("chat_template_caps"),
                                         QJsonObject{{QStringLiteral("supports_tools"), tools},
                                                     {QStringLiteral("supports_tool_calls"), tools}}}}));
            return;
        }
        if (method == "POST" && path == "/v1/messages/count_tokens") {
            recordEvent("count_tokens");
            if (!authorized(socket)) {
                reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
                return;
            }
            const QJsonObject request = QJsonDocument::fromJson(body).object();
            reply(socket, 200, compact({{QStringLiteral("input_tokens"), promptTokens(request)}}));
            return;
        }
        // A stand-in template and tokenizer: one token per word, plus one per message.
        if (method == "POST" && (path == "/apply-template" || path == "/tokenize")) {
            if (!authorized(socket)) {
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

    // What a chat or messages request goes through before its answer: its event, the key, the
    // request files, the context and the scripted status. Returns the request's number and its
    // script, or nothing when it has been answered already.
    std::optional<std::pair<int, QJsonObject>> admit(QTcpSocket *socket, const QByteArray &event, const QByteArray &body,
                                                     const QJsonObject &request)
    {
        recordEvent(event);
        if (!authorized(socket)) {
            reply(socket, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
            return std::nullopt;
        }
        appendTo("FAKE_LLAMA_REQUEST_FILE", body);
        appendTo("FAKE_LLAMA_REQUESTS_FILE", QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact) + '\n');
        if (refusedForContext(socket, request))
            return std::nullopt;
        const int number = m_chatRequests++;
        const QJsonObject script = scriptedAnswer(number);
        const int status = script.contains(QStringLiteral("status"))
                               ? script.value(QStringLiteral("status")).toInt()
                               : env("FAKE_LLAMA_STATUS", QStringLiteral("200")).toInt();
        if (status != 200) {
            reply(socket, status, R"({"error":{"code":503,"message":"Loading model"}})");
            return std::nullopt;
        }
        return std::pair{number, script};
    }

    // The key of LLAMA_API_KEY, as a bearer token or as "x-api-key", when that variable is set.
    bool authorized(QTcpSocket *socket) const
    {
        const QByteArray key = qgetenv("LLAMA_API_KEY");
        return key.isEmpty() || m_authorizations.value(socket).contains("Bearer " + key) || m_apiKeys.value(socket) == key;
    }

    // llama-server's refusal of a prompt longer than the context of FAKE_LLAMA_CONTEXT.
    bool refusedForContext(QTcpSocket *socket, const QJsonObject &request)
    {
        if (!qEnvironmentVariableIsSet("FAKE_LLAMA_CONTEXT"))
            return false;
        const int context = env("FAKE_LLAMA_CONTEXT").toInt();
        const int tokens = promptTokens(request);
        if (tokens <= context)
            return false;
        const QJsonObject error{
            {QStringLiteral("code"), 400},
            {QStringLiteral("message"), QStringLiteral("request (%1 tokens) exceeds the available context size (%2 tokens), "
                                                       "try increasing it").arg(tokens).arg(context)},
            {QStringLiteral("type"), QStringLiteral("exceed_context_size_error")},
            {QStringLiteral("n_prompt_tokens"), tokens},
            {QStringLiteral("n_ctx"), context}};
        reply(socket, 400, compact({{QStringLiteral("error"), error}}));
        return true;
    }

    void embed(QTcpSocket *socket, const QByteArray &body)
    {
        const QJsonObject request = QJsonDocument::fromJson(body).object();
        const QJsonValue input = request.value(QStringLiteral("input"));
        const QJsonArray inputs = input.isArray() ? input.toArray() : QJsonArray{input};
        const bool base64 = request.value(QStringLiteral("encoding_format")).toString() == QLatin1String("base64");
        recordEvent("embeddings " + QByteArray::number(inputs.size()));
        QJsonArray data;
        qsizetype words = 0;
        for (qsizetype i = 0; i < inputs.size(); ++i) {
            const QString text = inputs.at(i).toString();
            words += wordCount(text);
            const QJsonArray numbers = fakeEmbedding(text);
            QJsonValue vector = numbers;
            if (base64) {
                QByteArray bytes;
                for (const QJsonValue &number : numbers) {
                    const float value = float(number.toDouble());
                    quint32 bits;
                    std::memcpy(&bits, &value, sizeof bits);
                    for (int shift = 0; shift < 32; shift += 8)
                        bytes += char((bits >> shift) & 0xff);
                }
                vector = QString::fromLatin1(bytes.toBase64());
            }
            data << QJsonObject{{QStringLiteral("object"), QStringLiteral("embedding")}, {QStringLiteral("index"), int(i)},
                                {QStringLiteral("embedding"), vector}};
        }
        QJsonObject list{{QStringLiteral("object"), QStringLiteral("list")}, {QStringLiteral("data"), data}};
        if (request.contains(QStringLiteral("model"))) {
            list.insert(QStringLiteral("model"), repliedModel(request));
            list.insert(QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), int(words)},
                                                             {QStringLiteral("total_tokens"), int(words)}});
        }
        const QByteArray answer = compact(list);
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(env("FAKE_LLAMA_EMBEDDING_DELAY_MS", QStringLiteral("0")).toInt(), this, [guarded, answer] {
            if (guarded)
                reply(guarded, 200, answer);
        });
    }

    static int delayFor(const QJsonObject &script)
    {
        return script.contains(QStringLiteral("delayMs")) ? script.value(QStringLiteral("delayMs")).toInt()
                                                          : env("FAKE_LLAMA_CHUNK_DELAY_MS", QStringLiteral("5")).toInt();
    }

    // A whole JSON answer sent after `delay` ms, unless the client has left by then.
    void held(QTcpSocket *socket, const QByteArray &answer, qsizetype delay)
    {
        QPointer<QTcpSocket> guarded(socket);
        connect(socket, &QTcpSocket::disconnected, this, [] { recordEvent("client-disconnected"); });
        QTimer::singleShot(int(delay), socket, [this, guarded, answer] {
            if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
                return;
            disconnect(guarded, &QTcpSocket::disconnected, this, nullptr);
            reply(guarded, 200, answer);
        });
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

    void stream(QTcpSocket *socket, QByteArray body, int delay)
    {
        // The prompt read before anything is sent, as a long one is on a slow processor.
        if (const int reading = env("FAKE_LLAMA_PROMPT_DELAY_MS").toInt(); reading > 0 && !socket->property("promptRead").toBool()) {
            socket->setProperty("promptRead", true);
            const QMetaObject::Connection left =
                connect(socket, &QTcpSocket::disconnected, this, [] { recordEvent("client-disconnected"); });
            QTimer::singleShot(reading, socket, [this, socket, body, delay, left] {
                disconnect(left);
                if (socket->state() == QAbstractSocket::ConnectedState)
                    stream(socket, body, delay);
            });
            return;
        }
        const bool chunked = env("FAKE_LLAMA_CHUNKED") == QLatin1String("1");
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      + QByteArray(chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n");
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
    QString m_health;
    int m_healthPolls = 0;
    int m_chatRequests = 0;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, QByteArray> m_authorizations;
    QHash<QTcpSocket *, QByteArray> m_apiKeys;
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
        Server server(false);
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
