/*
 * Captures the default microphone and hands the caller mono float samples at the recogniser's
 * rate. start opens the device and connects its readyRead signal to read, which converts each
 * delivery and passes it to the callback. The format and the resampling position are kept between
 * deliveries and set again at each start. stop undoes all of it and can be called at any time,
 * including before a first start.
 */
#include "speech/MicrophoneSource.h"

#include "core/PortalSettings.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QCoreApplication>
#include <QMediaDevices>

MicrophoneSource::MicrophoneSource(QObject *parent)
    : QObject(parent)
{
}

MicrophoneSource::~MicrophoneSource()
{
    stop();
}

bool MicrophoneSource::present()
{
    return !QMediaDevices::audioInputs().isEmpty();
}

void MicrophoneSource::requestAccess(std::function<void(bool)> answer)
{
    // Without an input the answer comes at once, before this function returns; otherwise it comes
    // from the settings callback.
    if (!present())
        return answer(false);
    PortalSettings::read(QDBusConnection::sessionBus(), QStringLiteral("org.gnome.desktop.privacy"),
                         QStringLiteral("disable-microphone"), 1000, QCoreApplication::instance(),
                         [answer](std::optional<QVariant> disabled) { answer(!(disabled && disabled->toBool())); });
}

std::optional<QString> MicrophoneSource::start(std::function<void(const QList<float> &)> onAudio)
{
    // Ends any earlier capture first. It must precede the assignments below, because stop clears
    // m_onAudio.
    stop();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return QStringLiteral("aucune entrée audio n'a été trouvée.");
    // Sound servers convert to what is asked; a device that refuses gets its own format,
    // converted here.
    QAudioFormat format;
    format.setSampleRate(SpeechRecognizer::sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    if (!device.isFormatSupported(format))
        format = device.preferredFormat();
    // Kept because read has to decode the bytes in the format really opened, which may be the
    // device's preferred one.
    m_format = format;
    m_position = 0;
    m_onAudio = std::move(onAudio);
    m_source = std::make_unique<QAudioSource>(device, format);
    // About 1024 frames per delivery.
    m_source->setBufferSize(format.bytesForFrames(1024) * 4);
    m_device = m_source->start();
    // stop releases the half-opened source, so a failed start leaves the object idle and ready for
    // another try.
    if (!m_device || m_source->error() != QAudio::NoError) {
        stop();
        return QStringLiteral("l'entrée audio « %1 » n'a pas pu être ouverte.").arg(device.description());
    }
    connect(m_device, &QIODevice::readyRead, this, &MicrophoneSource::read);
    connect(m_source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        // A stop without an error is an ordinary end and is not reported; onFailure may also be
        // unset.
        if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError && onFailure)
            onFailure(QStringLiteral("l'entrée audio a été débranchée ou coupée."));
    });
    return std::nullopt;
}

void MicrophoneSource::stop()
{
    if (m_device)
        m_device->disconnect(this);
    // The device belongs to the QAudioSource and dies with it, so the pointer is dropped before
    // the source is reset.
    m_device = nullptr;
    if (m_source)
        m_source->stop();
    m_source.reset();
    m_onAudio = nullptr;
}

void MicrophoneSource::read()
{
    if (!m_device || !m_onAudio)
        return;
    const QList<float> samples = convert(m_device->readAll(), m_format, m_position);
    if (!samples.isEmpty())
        m_onAudio(samples);
}

QList<float> MicrophoneSource::convert(const QByteArray &frames, const QAudioFormat &format, double &position)
{
    const int frameBytes = format.bytesPerFrame();
    const int channels = format.channelCount();
    // Rejects formats that would divide by zero below.
    if (frameBytes <= 0 || channels <= 0 || format.sampleRate() <= 0)
        return {};
    const qsizetype count = frames.size() / frameBytes;
    // Channels averaged into one.
    QList<float> mono(count);
    for (qsizetype i = 0; i < count; ++i) {
        const char *frame = frames.constData() + i * frameBytes;
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += format.normalizedSampleValue(frame + c * format.bytesPerSample());
        // Dividing by the channel count keeps the mix within the range of its inputs: 0.5 and 0.1
        // give 0.3.
        mono[i] = sum / channels;
    }
    if (format.sampleRate() == SpeechRecognizer::sampleRate)
        return mono;
    // Linear interpolation to the recogniser's rate; `position` is where the next output
    // sample falls, in input samples from the start of this buffer.
    const double step = double(format.sampleRate()) / SpeechRecognizer::sampleRate;
    QList<float> out;
    out.reserve(qsizetype(count / step) + 1);
    // Stops before the last input sample because interpolation also reads mono[i + 1]. At position
    // 1.25 the output is 0.75 of sample 1 plus 0.25 of sample 2.
    for (; position < count - 1; position += step) {
        const qsizetype i = qsizetype(position);
        const double t = position - i;
        out << float(mono[i] * (1 - t) + mono[i + 1] * t);
    }
    position -= count;
    return out;
}
