#include "chat/SpeechInputController.h"

#include <QLocale>

SpeechInputController::SpeechInputController(QObject *parent)
    : QObject(parent)
{
}

void SpeechInputController::start()
{
    if (m_listening)
        return;
    m_errorMessage = QStringLiteral("Reconnaissance vocale indisponible pour la langue « %1 ».").arg(QLocale().name());
    Q_EMIT errorMessageChanged();
}

void SpeechInputController::stop()
{
}
