#pragma once

#include <QByteArray>
#include <QStringList>

// Cuts a chat-completions event stream into lines and turns each "data:" chunk into the
// text fragments the reader sees: reasoning under "Réflexion :", the answer under
// "Réponse :" once reasoning came first. Lines may arrive split across deliveries.
class SseParser
{
public:
    // Fragments made complete by these bytes, in order. After "[DONE]" nothing more.
    QStringList feed(const QByteArray &bytes);
    bool isDone() const { return m_done; }

private:
    void handleLine(const QByteArray &line, QStringList &out);

    QByteArray m_buffer;
    bool m_done = false;
    bool m_sawReasoning = false;
    bool m_sawContent = false;
};
