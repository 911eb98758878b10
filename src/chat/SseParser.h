#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include "chat/ChatMessage.h"

#include <optional>

// Cuts a chat-completions event stream into lines and turns each "data:" chunk into the
// text fragments the reader sees: reasoning under "Réflexion :", the answer under
// "Réponse :" once reasoning came first. Lines may arrive split across deliveries.
class SseParser
{
public:
    // No chunk of a real answer comes near this; a longer line is a broken or hostile server,
    // and holding it would let one line take any amount of memory.
    static constexpr qsizetype maxLineBytes = 4 * 1024 * 1024;

    // Fragments made complete by these bytes, in order. After "[DONE]", or once a line has
    // grown past maxLineBytes, nothing more.
    QStringList feed(QByteArrayView bytes);
    bool isDone() const { return m_done; }
    bool lineTooLong() const { return m_lineTooLong; }
    // The latest generation figures the server sent, normally with its last chunk.
    std::optional<ChatTimings> timings() const { return m_timings; }
    // Why the server ended the answer, when it said: "stop", or "length" for one cut at the
    // token limit.
    std::optional<QString> finishReason() const { return m_finishReason; }
    // The tool calls the stream's deltas built, in the order of their index. At most
    // maxToolCalls, each with at most maxToolArguments bytes of arguments: past them, what
    // the model wrote is dropped and the call is kept cut (its arguments then fail to parse).
    QList<ChatToolCall> toolCalls() const { return m_toolCalls; }
    static constexpr qsizetype maxToolCalls = 16;
    static constexpr qsizetype maxToolArguments = 256 * 1024;

private:
    // One line without its LF.
    void handleLine(QByteArrayView line, QStringList &out);
    void refuseLine();
    void readToolCalls(QByteArrayView payload);
    static bool tooLong(qsizetype size, bool endsWithCR);

    QByteArray m_buffer;      // the start of a line whose line feed has not come yet
    bool m_done = false;
    bool m_lineTooLong = false;
    bool m_sawReasoning = false;
    bool m_sawContent = false;
    std::optional<ChatTimings> m_timings;
    std::optional<QString> m_finishReason;
    QList<ChatToolCall> m_toolCalls;
};
