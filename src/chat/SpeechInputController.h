#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Dictation for one chat screen. Stand-in until the on-device recogniser lands: starting says
// that recognition is unavailable for the current language.
class SpeechInputController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening NOTIFY isListeningChanged)
    Q_PROPERTY(QString liveText READ liveText NOTIFY liveTextChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
public:
    explicit SpeechInputController(QObject *parent = nullptr);

    bool isListening() const { return m_listening; }
    QString liveText() const { return m_liveText; }
    QString errorMessage() const { return m_errorMessage; }
    std::function<void(const QString &)> onFinalText;

    void start();
    void stop();

Q_SIGNALS:
    void isListeningChanged();
    void liveTextChanged();
    void errorMessageChanged();

private:
    bool m_listening = false;
    QString m_liveText;
    QString m_errorMessage;
};
