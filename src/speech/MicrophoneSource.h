#pragma once

#include "chat/SpeechRecognizer.h"

#include <QAudioFormat>
#include <QObject>

#include <memory>

class QAudioSource;
class QIODevice;

// The default audio input through QtMultimedia, turned into mono samples at the recogniser's
// rate whatever the device delivers. Nothing is written to disk.
class MicrophoneSource final : public QObject, public SpeechAudioSource
{
    Q_OBJECT
public:
    explicit MicrophoneSource(QObject *parent = nullptr);
    ~MicrophoneSource() override;

    std::optional<QString> start(std::function<void(const QList<float> &)> onAudio) override;
    void stop() override;

    // Whether the system offers any audio input at all.
    static bool present();
    // Whether dictation may listen: an audio input is there, and the desktop's privacy switch
    // for microphones (Settings → Privacy → Microphone on GNOME, published by the portal as
    // org.gnome.desktop.privacy disable-microphone) does not turn them off. Answers later on
    // the main thread, after at most a second without a portal.
    static void requestAccess(std::function<void(bool allowed)> answer);

    // Mono samples at SpeechRecognizer::sampleRate from interleaved frames of `format`.
    // `position` carries the resampling phase from one buffer to the next.
    static QList<float> convert(const QByteArray &frames, const QAudioFormat &format, double &position);

private:
    void read();

    std::unique_ptr<QAudioSource> m_source;
    QIODevice *m_device = nullptr;
    QAudioFormat m_format;
    double m_position = 0;
    std::function<void(const QList<float> &)> m_onAudio;
};
