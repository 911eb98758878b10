/*
 * Plays scripted dictations against a SpeechInputController whose recogniser and microphone are
 * fakes, then checks the calls they received and what the controller shows. Both fakes write to
 * one Script: they append each logged request to its event list and park the controller's
 * callbacks there. The test then fires those callbacks by hand, so each answer arrives at a chosen
 * moment, even after the session it belongs to has stopped. No real audio, permission prompt or
 * model is involved. The Script must outlive the controller, because the fakes hold plain pointers
 * to it.
 */
#include "TestMain.h"

#include "chat/SpeechInputController.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

namespace {

// What the fakes were asked to do, in order, and the hooks a script uses to answer.
struct Script
{
    // Shared by both fakes, so the order between recogniser and microphone calls is checked too,
    // not just the calls of each.
    QStringList events;
    bool available = true;
    bool needsPreparing = false;
    // Stays set after the preparation ends, so a row can send progress too late; prepared, by
    // contrast, is emptied when it is answered.
    std::function<void(double)> preparing;
    std::function<void(std::optional<QString>)> prepared;
    std::optional<QString> microphoneFailure;
    // Held until a step answers it, which lets a row put "stop" between the request and the
    // permission.
    std::function<void(bool)> authorization;
    SpeechRecognizer::Handlers handlers; // of the last session started, kept after it stops
    // Not cleared when the microphone stops, so a row can push samples that arrive late.
    std::function<void(const QList<float> &)> onAudio;
    // Not owned: the fake registers itself here when built, and the pointer is good only while the
    // controller keeps that fake.
    SpeechAudioSource *microphone = nullptr;
    QString model = QStringLiteral("base");
};

// Records what it is asked and never answers on its own, except that prepare() completes at once
// when no preparing is needed.
class FakeRecognizer final : public SpeechRecognizer
{
public:
    explicit FakeRecognizer(Script *script)
        : m_script(script)
    {
    }
    void requestAuthorization(std::function<void(bool)> answer) override
    {
        m_script->events << "authorize?";
        m_script->authorization = std::move(answer);
    }
    void prepare(std::function<void(double)> progress, std::function<void(std::optional<QString>)> done) override
    {
        // Success is reported before prepare() returns, and nothing is logged, so ordinary rows go
        // straight from "authorize?" to the session.
        if (!m_script->needsPreparing)
            return done(std::nullopt);
        m_script->events << "prepare";
        m_script->preparing = std::move(progress);
        m_script->prepared = std::move(done);
    }
    bool isAvailable(const QLocale &) const override { return m_script->available; }
    // The choices a row can pick from: "small" is a real change from "base", while "huge" is in
    // neither entry and so counts as unknown.
    QList<ModelOption> modelOptions() const override { return {{"base", "Rapide", {}}, {"small", "Précis", {}}}; }
    QString modelChoice() const override { return m_script->model; }
    void setModelChoice(const QString &id) override
    {
        m_script->events << "model " + id;
        m_script->model = id;
    }
    void startSession(const QLocale &, Mode mode, Handlers handlers) override
    {
        m_script->events << (mode == Mode::Preferred ? "session preferred" : "session safe");
        // Replaces the previous session's handlers, so after a restart the steps speak for the new
        // session.
        m_script->handlers = std::move(handlers);
    }
    // Only the number of samples is logged: a block of 1024 gives "audio 1024".
    void appendAudio(const QList<float> &samples) override { m_script->events << QStringLiteral("audio %1").arg(samples.size()); }
    void endAudio() override { m_script->events << "audio ended"; }
    void stopSession() override { m_script->events << "session stopped"; }

private:
    Script *m_script;
};

class FakeMicrophone final : public SpeechAudioSource
{
public:
    explicit FakeMicrophone(Script *script)
        : m_script(script)
    {
        script->microphone = this;
    }
    std::optional<QString> start(std::function<void(const QList<float> &)> onAudio) override
    {
        // Logged before the failure is looked at, so a microphone that cannot start still shows
        // "mic on" in the events.
        m_script->events << "mic on";
        if (m_script->microphoneFailure)
            return m_script->microphoneFailure;
        m_script->onAudio = std::move(onAudio);
        return std::nullopt;
    }
    void stop() override { m_script->events << "mic off"; }

private:
    Script *m_script;
};

} // namespace

// QtTest runs the slots in the order declared and calls a _data slot before its namesake, once for
// all its rows. As the Q_OBJECT class sits in a .cpp, the moc include at the end is needed to
// link.
class TestSpeech : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows expect "fr_FR" in the unavailable-language message, so the locale is fixed here and
    // not taken from the machine.
    void initTestCase() { QLocale::setDefault(QLocale(QStringLiteral("fr_FR"))); }

    // Without a recogniser of its own, a dictation says which language is missing.
    void noRecognizerNamesTheLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("fr_FR") << "fr_FR";
        QTest::newRow("de_CH") << "de_CH";
    }

    void noRecognizerNamesTheLanguage()
    {
        QFETCH(QString, locale);
        // Set before the controller is built and kept until start() has returned, so the language
        // is the row's whichever of the two reads it.
        QLocale::setDefault(QLocale(locale));
        SpeechInputController controller;
        QSignalSpy errors(&controller, &SpeechInputController::errorMessageChanged);
        controller.start();
        // Restored ahead of the checks: a failing QCOMPARE returns from the function, and the
        // row's locale would leak into later tests.
        QLocale::setDefault(QLocale(QStringLiteral("fr_FR")));
        QCOMPARE(controller.errorMessage(), QStringLiteral("Reconnaissance vocale indisponible pour la langue « %1 ».").arg(locale));
        QCOMPARE(errors.size(), 1);
        QVERIFY(!controller.isListening());
    }

    // Each row plays a script against a fake recogniser and microphone and checks what they
    // were asked to do, what was delivered and the controller's state at the end. Steps:
    // start, stop, finish, allow, deny, audio, partial:<text>, final:<text>, error:<text> (sent
    // through the handlers of the last session started, even a stopped one), unavailable,
    // mic fails:<reason> (before the microphone is started), mic lost:<reason> (while it runs),
    // needs preparing, progress:<fraction>, ready, not ready:<reason>, choose:<model id>.
    void dictation_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("delivered");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("liveText");
        QTest::addColumn<double>("preparing");
        // Start of an ordinary dictation: permission first, then the session, and the microphone
        // last so that its audio has a session to go to.
        const QStringList started{"authorize?", "session preferred", "mic on"};
        // End of a dictation cut short or completed by a final text. Ending through finish gives
        // another order, with the microphone off first.
        const QStringList torndown{"session stopped", "mic off"};

        QTest::newRow("partial transcript while listening")
            << QStringList{"start", "allow", "audio", "partial:Bon", "partial:Bonjour à"}
            << started + QStringList{"audio 1024"} << QStringList{} << "" << true << "Bonjour à" << -1.0;
        // The second final goes through the handlers of a session already stopped and must not be
        // delivered.
        QTest::newRow("final delivered once, session torn down")
            << QStringList{"start", "allow", "partial:Bon", "final:Bonjour", "final:Bonjour encore"}
            << started + torndown << QStringList{"Bonjour"} << "" << false << "" << -1.0;
        QTest::newRow("start while listening changes nothing")
            << QStringList{"start", "allow", "start", "partial:Bon"} << started << QStringList{} << "" << true << "Bon" << -1.0;
        // The restart asks for no new permission, drops the partial "Bon" and leaves the error
        // message empty.
        QTest::newRow("first error: the same dictation goes on with the safe settings")
            << QStringList{"start", "allow", "partial:Bon", "error:réseau", "final:Bonjour"}
            << started + torndown + QStringList{"session safe", "mic on"} + torndown << QStringList{"Bonjour"} << "" << false << "" << -1.0;
        // The message carries the second reason, "micro débranché"; the first one, "réseau", is
        // never shown.
        QTest::newRow("second error ends the dictation")
            << QStringList{"start", "allow", "error:réseau", "error:micro débranché"}
            << started + torndown + QStringList{"session safe", "mic on"} + torndown << QStringList{}
            << "La dictée a échoué : micro débranché" << false << "" << -1.0;
        // The second dictation asks for permission again but opens directly in safe mode, with no
        // new try at the preferred one.
        QTest::newRow("later dictations keep the safe settings")
            << QStringList{"start", "allow", "error:réseau", "stop", "start", "allow"}
            << started + torndown + QStringList{"session safe", "mic on"} + torndown + QStringList{"authorize?", "session safe", "mic on"}
            << QStringList{} << "" << true << "" << -1.0;
        QTest::newRow("stop empties the live text and delivers nothing; late results ignored")
            << QStringList{"start", "allow", "partial:Bon", "stop", "final:Bonjour", "error:annulé", "audio"}
            << started + torndown << QStringList{} << "" << false << "" << -1.0;
        // The session outlives the microphone: "session stopped" is logged only once the final
        // arrives, and the audio block sent after finish is not passed on.
        QTest::newRow("finish: microphone off, the final text still comes")
            << QStringList{"start", "allow", "partial:Bon", "finish", "audio", "final:Bonjour"}
            << started + QStringList{"mic off", "audio ended", "session stopped"} << QStringList{"Bonjour"} << "" << false << "" << -1.0;
        // Same path as finish, plus an error message; the second loss, "encore", does not replace
        // the first reason.
        QTest::newRow("microphone lost mid-dictation: what was heard still comes, and why it stopped")
            << QStringList{"start", "allow", "partial:Bon", "mic lost:l'entrée audio a été coupée.", "final:Bonjour", "mic lost:encore"}
            << started + QStringList{"mic off", "audio ended", "session stopped"} << QStringList{"Bonjour"}
            << "Le micro s'est arrêté : l'entrée audio a été coupée." << false << "" << -1.0;
        QTest::newRow("finish when not listening does nothing")
            << QStringList{"finish", "start", "finish"} << QStringList{"authorize?"} << QStringList{} << "" << false << "" << -1.0;
        QTest::newRow("empty final delivers nothing")
            << QStringList{"start", "allow", "final:"} << started + torndown << QStringList{} << "" << false << "" << -1.0;
        QTest::newRow("each dictation delivers its own final")
            << QStringList{"start", "allow", "final:Un", "start", "allow", "final:Deux"}
            << started + torndown + started + torndown << QStringList{"Un", "Deux"} << "" << false << "" << -1.0;
        QTest::newRow("refused") << QStringList{"start", "deny"} << QStringList{"authorize?"} << QStringList{}
                                 << "Reconnaissance vocale non autorisée (Paramètres du système → Confidentialité → Microphone)."
                                 << false << "" << -1.0;
        // Availability is looked at after permission is granted, hence "authorize?" with no
        // session behind it.
        QTest::newRow("language unavailable") << QStringList{"unavailable", "start", "allow"} << QStringList{"authorize?"}
                                              << QStringList{} << "Reconnaissance vocale indisponible pour la langue « fr_FR »."
                                              << false << "" << -1.0;
        // The session is already open when the microphone fails, so it has to be stopped; the
        // microphone never ran and gets no "mic off".
        QTest::newRow("microphone cannot start")
            << QStringList{"mic fails:Périphérique occupé", "start", "allow"}
            << started + QStringList{"session stopped"} << QStringList{}
            << "Impossible de démarrer le micro : Périphérique occupé" << false << "" << -1.0;
        QTest::newRow("stopped while authorising: nothing starts")
            << QStringList{"start", "stop", "allow"} << QStringList{"authorize?"} << QStringList{} << "" << false << "" << -1.0;
        // Once the session starts, the progress goes back to -1, the value for nothing being
        // prepared.
        QTest::newRow("preparing: progress shown, then the session starts")
            << QStringList{"needs preparing", "start", "allow", "progress:0.25", "progress:0.75", "ready"}
            << QStringList{"authorize?", "prepare", "session preferred", "mic on"} << QStringList{} << "" << true << "" << -1.0;
        QTest::newRow("preparing: progress while it goes on")
            << QStringList{"needs preparing", "start", "allow", "progress:0.25"}
            << QStringList{"authorize?", "prepare"} << QStringList{} << "" << false << "" << 0.25;
        QTest::newRow("preparing fails")
            << QStringList{"needs preparing", "start", "allow", "not ready:le téléchargement a échoué."}
            << QStringList{"authorize?", "prepare"} << QStringList{}
            << "La dictée n'a pas pu être préparée : le téléchargement a échoué." << false << "" << -1.0;
        // The late 0.9 must not bring the progress back: it stays at -1, and "ready" opens no
        // session.
        QTest::newRow("stopped while preparing: nothing starts")
            << QStringList{"needs preparing", "start", "allow", "progress:0.5", "stop", "progress:0.9", "ready"}
            << QStringList{"authorize?", "prepare"} << QStringList{} << "" << false << "" << -1.0;
        // The teardown comes before "model small": the running session ends before the recogniser
        // is told to change.
        QTest::newRow("choosing another model stops the dictation under way")
            << QStringList{"start", "allow", "partial:Bon", "choose:small", "final:Bonjour"}
            << started + torndown + QStringList{"model small"} << QStringList{} << "" << false << "" << -1.0;
        // No session was open yet, so the model changes without any teardown events.
        QTest::newRow("choosing another model while preparing: nothing starts")
            << QStringList{"needs preparing", "start", "allow", "progress:0.5", "choose:small", "ready"}
            << QStringList{"authorize?", "prepare", "model small"} << QStringList{} << "" << false << "" << -1.0;
        QTest::newRow("choosing the model in use or an unknown one changes nothing")
            << QStringList{"start", "allow", "choose:base", "choose:huge", "partial:Bon"}
            << started << QStringList{} << "" << true << "Bon" << -1.0;
        // Starting again does not clear the message, so it is still there while the controller
        // listens.
        QTest::newRow("the error stays through the next dictation")
            << QStringList{"start", "deny", "start", "allow"} << QStringList{"authorize?"} + started << QStringList{}
            << "Reconnaissance vocale non autorisée (Paramètres du système → Confidentialité → Microphone)." << true << "" << -1.0;
    }

    void dictation()
    {
        QFETCH(QStringList, steps);
        // Declared before the controller so that it is destroyed after it.
        Script script;
        SpeechInputController controller(std::make_unique<FakeRecognizer>(&script), std::make_unique<FakeMicrophone>(&script));
        QStringList delivered;
        controller.onFinalText = [&](const QString &text) { delivered << text; };

        for (const QString &step : steps) {
            // Takes all that follows the first colon, later colons included; "final:" gives an
            // empty text.
            const QString argument = step.section(QLatin1Char(':'), 1);
            // A step that fires a callback needs an earlier step to have stored it: "allow"
            // without "start" would call an empty std::function, which throws. Permission and
            // preparation answers are taken out of the script before being called, so each is used
            // once.
            if (step == "start")
                controller.start();
            else if (step == "stop")
                controller.stop();
            else if (step == "finish")
                controller.finish();
            else if (step == "allow" || step == "deny")
                std::exchange(script.authorization, {})(step == "allow");
            else if (step == "audio")
                script.onAudio(QList<float>(1024, 0.1f));
            else if (step.startsWith("mic lost:"))
                script.microphone->onFailure(argument);
            else if (step.startsWith("partial:") || step.startsWith("final:"))
                script.handlers.onResult(SpeechResult{argument, step.startsWith("final:")});
            else if (step.startsWith("error:"))
                script.handlers.onError(argument);
            else if (step == "unavailable")
                script.available = false;
            else if (step == "needs preparing")
                script.needsPreparing = true;
            else if (step.startsWith("progress:"))
                script.preparing(argument.toDouble());
            else if (step == "ready" || step.startsWith("not ready:"))
                std::exchange(script.prepared, {})(step == "ready" ? std::nullopt : std::optional<QString>(argument));
            else if (step.startsWith("choose:"))
                controller.setModelChoice(argument);
            else if (step.startsWith("mic fails:"))
                script.microphoneFailure = argument;
            else
                QFAIL(qPrintable("unknown step " + step));
        }

        // QTEST returns at the first mismatch, so a wrong event list hides the checks below it.
        QTEST(script.events, "events");
        QTEST(delivered, "delivered");
        QTEST(controller.errorMessage(), "error");
        QTEST(controller.isListening(), "listening");
        QTEST(controller.liveText(), "liveText");
        QTEST(controller.preparingProgress(), "preparing");
    }

    void defaultBackendsAreUsedWhenNoneIsGiven()
    {
        Script script;
        SpeechBackends::defaults() = {[&] { return std::make_unique<FakeRecognizer>(&script); },
                                      [&] { return std::make_unique<FakeMicrophone>(&script); }};
        // Clears the factories even when a check returns early. They refer to this function's
        // script, and noRecognizerNamesTheLanguage relies on there being no default.
        const auto reset = qScopeGuard([] { SpeechBackends::defaults() = {}; });
        SpeechInputController controller;
        controller.start();
        script.authorization(true);
        QVERIFY(controller.isListening());
        QCOMPARE(script.events, (QStringList{"authorize?", "session preferred", "mic on"}));
    }

    void ownerMayStopOrDeleteFromTheFinalText()
    {
        Script script;
        auto controller = std::make_unique<SpeechInputController>(std::make_unique<FakeRecognizer>(&script),
                                                                  std::make_unique<FakeMicrophone>(&script));
        // Destroys the controller while it is still handling the result, so the controller must
        // not touch its own members once this callback returns.
        controller->onFinalText = [&](const QString &) { controller.reset(); };
        controller->start();
        script.authorization(true);
        script.handlers.onResult(SpeechResult{QStringLiteral("Bonjour"), true});
        QVERIFY(!controller);
        // Going away mid-session releases the recogniser and the microphone, quietly.
        QCOMPARE(script.events, (QStringList{"authorize?", "session preferred", "mic on", "session stopped", "mic off"}));
        // The handlers live in the script and so outlast the controller; a late result must find
        // nothing to act on. No check follows: getting past this call without a crash is the test.
        script.handlers.onResult(SpeechResult{QStringLiteral("tard"), true});
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestSpeech)
#include "tst_speech.moc"
