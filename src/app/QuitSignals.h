#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, `kill`, Ctrl+C on the terminal Nimbrel
// was started from) brought onto the event loop: the handler only writes the signal's number
// to a pipe, and `received` is emitted from the loop. One instance at a time; the signals'
// previous handling comes back when it goes. Later signals are received too (a session's end
// sends SIGTERM and SIGHUP together): they must not cut the quit short.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or the handlers could not be set up.
    bool isListening() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void received(int signal);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
