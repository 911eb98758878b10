/*
 * Exercises speech recognition at two levels: WhisperEngine, called directly for single passes,
 * and WhisperRecognizer, which is fed audio in pieces and answers through callbacks.
 * initTestCase() writes one small model with random weights for the tests to share, so they check
 * that passes run, how many results come and which file is used, not which words are understood.
 * sound() supplies the audio: a loud tone counts as speech, a faint one or zeros as silence.
 * Downloads come from a fake local server, reached through a URL in the settings or HF_ENDPOINT.
 * Only frenchSpeechIsUnderstood() needs a real model, and it skips itself without one.
 */
#include "FakeHttpServer.h"
#include "TestMain.h"
#include "TinyWhisper.h"

#include "speech/DictationSettings.h"
#include "speech/MicrophoneSource.h"
#include "speech/WhisperEngine.h"
#include "speech/WhisperRecognizer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QtEndian>

#include <cmath>

namespace {

// `seconds` of a 220 Hz tone loud enough to pass the speech gate, or of silence.
QList<float> sound(double seconds, float amplitude)
{
    // The number of samples is cut to a whole one. Each call starts its sine at zero, so pieces
    // made separately can be joined with +.
    QList<float> samples(qsizetype(seconds * SpeechRecognizer::sampleRate));
    for (qsizetype i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * float(std::sin(2 * M_PI * 220 * double(i) / SpeechRecognizer::sampleRate));
    return samples;
}

// Hands over the audio in pieces of 1024 samples, without waiting between them: 20 s of sound
// arrive as fast as the recogniser takes them. mid() returns what is left at the end, so the last,
// shorter piece is not lost.
void feed(WhisperRecognizer &recognizer, const QList<float> &samples)
{
    for (qsizetype at = 0; at < samples.size(); at += 1024)
        recognizer.appendAudio(samples.mid(at, 1024));
}

// Keeps what the callbacks of a session deliver, in order of arrival. Partial and final results
// share one list; finals() counts the final ones, since a session is expected to give exactly one.
struct Heard
{
    QList<SpeechResult> results;
    QStringList errors;
    int finals() const
    {
        return int(std::count_if(results.cbegin(), results.cend(), [](const SpeechResult &r) { return r.isFinal; }));
    }
};

// The handlers write into the caller's object by reference. With one Heard per session, a late
// result of a stopped session cannot be mistaken for one of the next.
SpeechRecognizer::Handlers recordInto(Heard &heard)
{
    return {[&heard](const SpeechResult &r) { heard.results << r; }, [&heard](const QString &e) { heard.errors << e; }};
}

} // namespace

class TestWhisper : public QObject
{
    Q_OBJECT

private:
    // Set up once by initTestCase(). A test that needs another path or a damaged file changes a
    // copy of m_model, because the tests after it rely on the original.
    QTemporaryDir m_dir;
    WhisperModelFile m_model;

    // Settings with short delays, so that a dictation passes through its stages quickly: partial
    // results from 300 ms on, and an end after half a second of quiet. Tests adjust the returned
    // copy when they need something else.
    WhisperRecognizer::Settings settings() const
    {
        WhisperRecognizer::Settings s;
        s.model = m_model;
        // Grants access from within the call, so no test depends on a microphone or on a
        // permission dialog.
        s.microphoneAccess = [](std::function<void(bool)> answer) { answer(true); };
        s.partialInterval = std::chrono::milliseconds(300);
        s.endingSilence = std::chrono::milliseconds(500);
        s.threads = 2;
        return s;
    }

private Q_SLOTS:
    // The model file at `path` with its own size and digest as the expected ones.
    static WhisperModelFile withDigest(const QString &path)
    {
        // Qt Test runs only slots that return void and take no arguments, so this helper is not
        // run as a test although it stands among the slots.
        WhisperModelFile model;
        model.path = path;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            model.size = file.size();
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(&file);
            model.sha256 = hash.result().toHex();
        }
        return model;
    }

    void initTestCase()
    {
        // The default arguments give a width of 64, two heads and two layers. If this fails, Qt
        // Test runs none of the test functions, which would have no model to work with.
        QVERIFY(TinyWhisper::write(m_dir.filePath("tiny.bin")));
        m_model = withDigest(m_dir.filePath("tiny.bin"));
    }

    // whisper.cpp aborts on a file cut in its header and loads one cut in its vocabulary as a
    // model that hears nothing: such files never reach it.
    void damagedModelsAreRefusedBeforeLoading_data()
    {
        // `damage` is a small instruction for the test: "cut:" with the number of bytes to keep,
        // "flip" for one changed bit, or the state of the path itself. Three messages are told
        // apart: absent, unreadable, and incomplete or damaged.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("problem");
        QTest::newRow("missing") << "missing" << "le modèle de reconnaissance vocale « model.bin » est absent.";
        QTest::newRow("cut in its header") << "cut:20" << "le modèle de reconnaissance vocale « model.bin » est incomplet ou abîmé.";
        QTest::newRow("cut in its vocabulary") << "cut:100000" << "le modèle de reconnaissance vocale « model.bin » est incomplet ou abîmé.";
        QTest::newRow("one byte changed") << "flip" << "le modèle de reconnaissance vocale « model.bin » est incomplet ou abîmé.";
        QTest::newRow("a directory") << "directory" << "le modèle de reconnaissance vocale « model.bin » est illisible.";
    }

    void damagedModelsAreRefusedBeforeLoading()
    {
        QFETCH(QString, damage);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        // Only the path is changed. Size and digest remain those of the sound model, and the
        // altered copy is measured against them.
        WhisperModelFile model = m_model;
        model.path = dir.filePath("model.bin");
        QFile original(m_model.path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QByteArray bytes = original.readAll();
        if (damage.startsWith("cut:"))
            bytes.truncate(damage.mid(4).toInt());
        // A single flipped bit in the middle leaves the size as it was, so this damage can be
        // noticed only through the digest.
        if (damage == "flip")
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
        if (damage == "directory") {
            QVERIFY(QDir().mkdir(model.path));
        } else if (damage != "missing") {
            // `copy` is closed at the end of this block, so the bytes have left its buffer before
            // problem() reads the file.
            QFile copy(model.path);
            QVERIFY(copy.open(QIODevice::WriteOnly));
            copy.write(bytes);
        }
        QCOMPARE(model.problem().value_or(QString()), problem);

        WhisperEngine engine(model, 1, std::chrono::seconds(1), {});
        // The engine has to give the same message as problem() and return a failed pass; reaching
        // whisper.cpp with the file cut in its header would end the whole test program.
        const WhisperEngine::Pass pass = engine.transcribe(std::vector<float>(16000, 0.1f), "fr", SpeechRecognizer::Mode::Preferred, true, 0);
        QVERIFY(!pass.ok);
        QCOMPARE(pass.error, problem);
    }

    // The model is checked before the first dictation; a missing or damaged one is fetched
    // again, once, with progress.
    void preparingFetchesAMissingOrDamagedModel_data()
    {
        // `before` is the state of the file on disk, `served` the server's answer, and `requests`
        // the exact number of requests. It is 1 in the failing rows as well: a refusal or a wrong
        // file does not lead to a second try.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("requests");
        QTest::newRow("sound: nothing fetched") << "sound" << "model" << "" << 0;
        QTest::newRow("missing: fetched") << "missing" << "model" << "" << 1;
        QTest::newRow("cut short: fetched again") << "cut" << "model" << "" << 1;
        // The download manager's own attempts.
        QTest::newRow("refused, not asked again") << "missing" << "404" << "le modèle de reconnaissance vocale n'a pas pu être téléchargé. " << 1;
        QTest::newRow("served file is not the model")
            << "missing" << "other" << "le modèle de reconnaissance vocale téléchargé est abîmé." << 1;
    }

    void preparingFetchesAMissingOrDamagedModel()
    {
        QFETCH(QString, before);
        QFETCH(QString, served);
        QFETCH(QString, problem);
        QFETCH(int, requests);
        FakeHttpServer hub;
        hub.route("GET", QStringLiteral("/model.bin"), [&](const HttpRequest &, HttpResponder *responder) {
            // The "other" answer is a successful download of 1000 bytes that have neither the size
            // nor the digest of the model, so it is the check after the download that has to
            // reject it.
            if (served == "404")
                responder->sendJson(404, R"({"error":"not found"})");
            else if (served == "other")
                responder->send(200, QByteArray(1000, 'x'));
            else
                responder->sendFile(200, m_model.path);
        });
        QTemporaryDir dir;
        WhisperRecognizer::Settings s = settings();
        // The Models folder does not exist in the "missing" rows; the recogniser has to create it
        // before it can store the download there.
        s.model.path = dir.filePath("Models/model.bin");
        s.model.url = hub.url("/model.bin");
        if (before != "missing") {
            QVERIFY(QDir().mkpath(dir.filePath("Models")));
            QVERIFY(QFile::copy(m_model.path, s.model.path));
            if (before == "cut")
                QVERIFY(QFile(s.model.path).resize(1000));
        }
        WhisperRecognizer recognizer(s);
        QList<double> progress;
        // The outer optional says whether the callback has come, the inner one holds a problem or,
        // when the model is ready, nothing. With a single optional, "no answer yet" and "ready"
        // would look the same.
        std::optional<std::optional<QString>> outcome;
        recognizer.prepare([&](double f) { progress << f; }, [&](std::optional<QString> p) { outcome = p; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        const QString got = outcome->value_or(QString());
        // Only the beginning is compared, because the message for a refused download goes on with
        // a reason that this table does not fix.
        QVERIFY2(problem.isEmpty() ? got.isEmpty() : got.startsWith(problem), qPrintable(got));
        QCOMPARE(hub.requestCount("/model.bin"), requests);
        // A fresh check of the file on disk has to agree with the outcome: sound after a success,
        // still absent or wrong after a failure.
        QCOMPARE(s.model.problem().has_value(), !problem.isEmpty());
        if (requests && problem.isEmpty())
            QVERIFY(!progress.isEmpty());

        // Once ready, it stays so without another look.
        if (problem.isEmpty()) {
            // `again` is tested directly after the call, without running the event loop, so a
            // recogniser that is ready has to answer before prepare() returns.
            bool again = false;
            recognizer.prepare([](double) {}, [&](std::optional<QString> p) { again = !p; });
            QVERIFY(again);
        }
    }

    // Every kind of pass runs through whisper with the generated model.
    void passes_data()
    {
        // The switches choose a live or a final pass, the safe or the preferred mode, and
        // half-float or q5_1 matrices. The rows are a selection and not every combination.
        QTest::addColumn<bool>("partial");
        QTest::addColumn<bool>("safe");
        QTest::addColumn<bool>("quantized");
        QTest::newRow("partial, shortened window") << true << false << false;
        QTest::newRow("partial, safe settings") << true << true << false;
        QTest::newRow("final") << false << false << false;
        QTest::newRow("final, q5_1 model") << false << false << true;
    }

    void passes()
    {
        QFETCH(bool, partial);
        QFETCH(bool, safe);
        QFETCH(bool, quantized);
        WhisperModelFile model = m_model;
        if (quantized) {
            model.path = m_dir.filePath("tiny-q5_1.bin");
            // The quantised model has the same width, heads and layers as the shared one and goes
            // to a file of its own, so that the shared one stays as it is.
            QVERIFY(TinyWhisper::write(model.path, 64, 2, 2, true));
            // Another file needs its own size and digest: with those of m_model the engine would
            // refuse it as damaged before any pass.
            model = withDigest(model.path);
        }
        WhisperEngine engine(model, 2, std::chrono::seconds(1), {});
        const QList<float> tone = sound(3, 0.3f);
        const WhisperEngine::Pass pass = engine.transcribe(std::vector<float>(tone.cbegin(), tone.cend()), "fr",
                                                           safe ? SpeechRecognizer::Mode::Safe : SpeechRecognizer::Mode::Preferred,
                                                           partial, 0);
        // Random weights make the text meaningless, so only the outcome counts: the pass ran to
        // its end, without an error and without being aborted.
        QVERIFY2(pass.ok, qPrintable(pass.error));
        QVERIFY(!pass.aborted);
    }

    // Where a long recording is cut for its live text: the quietest tenth of a second.
    void quietestPoint_data()
    {
        // The limits follow from the audio built in quietestPoint(): tone until 1.0 s, silence
        // until 1.3 s, tone until the end at 3.3 s. A range of 2.0 to 9.0 must therefore give a
        // point no later than 3.3, and an empty range at 2.0 leaves no choice but 2.0.
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<double>("least"); // seconds
        QTest::addColumn<double>("most");
        QTest::newRow("the pause between two words") << 0.0 << 3.0 << 1.0 << 1.3;
        QTest::newRow("a range without the pause: inside it") << 1.5 << 2.5 << 1.5 << 2.5;
        QTest::newRow("a range past the end: inside the audio") << 2.0 << 9.0 << 2.0 << 3.3;
        QTest::newRow("an empty range: its place") << 2.0 << 2.0 << 2.0 << 2.0;
    }

    void quietestPoint()
    {
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(double, least);
        QFETCH(double, most);
        // 1 s of tone, 0.3 s of silence, 2 s of tone.
        const QList<float> samples = sound(1, 0.3f) + sound(0.3, 0.0f) + sound(2, 0.3f);
        const std::vector<float> audio(samples.cbegin(), samples.cend());
        // Turns seconds into a sample index. The limits and the range go through the same
        // rounding, so they can be compared exactly.
        const auto at = [](double seconds) { return size_t(seconds * SpeechRecognizer::sampleRate); };
        const size_t point = WhisperEngine::quietestPoint(audio, at(from), at(to));
        // Both limits are included. In the empty range they are equal, so that row asks for one
        // particular sample.
        QVERIFY2(point >= at(least) && point <= at(most), qPrintable(QString::number(double(point) / SpeechRecognizer::sampleRate)));
    }

    // The older part of a long recording is transcribed once and its text kept; each live
    // pass, and the final one, then covers only the audio after it.
    void longRecordingKeepsItsOlderText()
    {
        WhisperEngine engine(m_model, 2, std::chrono::seconds(1), {});
        engine.begin(7, QStringLiteral("fr"), SpeechRecognizer::Mode::Preferred); // no audio: its worker stays idle
        WhisperEngine::LiveHead head;
        // Each call passes the recording from its very beginning, as if it had grown since the
        // last one. `head` is carried from call to call and tells livePass() how many samples at
        // the start already have their text.
        const auto live = [&](double seconds) {
            const QList<float> samples = sound(seconds, 0.3f);
            return engine.livePass(std::vector<float>(samples.cbegin(), samples.cend()), "fr",
                                   SpeechRecognizer::Mode::Preferred, 7, head);
        };
        const double rate = SpeechRecognizer::sampleRate;
        QVERIFY(live(19).ok);
        QCOMPARE(head.samples, size_t(0)); // short enough to be heard whole
        // At 26 s the recording is too long to be heard whole, and its older part is closed at a
        // quiet place between 12 and 18 s. The exact point depends on the tone, so only the range
        // is checked.
        QVERIFY(live(26).ok);
        QVERIFY(head.samples >= size_t(12 * rate) && head.samples <= size_t(18 * rate));
        const size_t kept = head.samples;
        // Depending on the cut, 12 to 18 s are left after it at this length, which is still short
        // enough: the cut stays where it is.
        QVERIFY(live(30).ok);
        QCOMPARE(head.samples, kept);
        // Now 27 to 33 s would be left after the old cut, so it has to move forward.
        QVERIFY(live(45).ok);
        QVERIFY(head.samples > kept);
        QCOMPARE(head.session, quint64(7));

        // The final text starts with the kept text; another session's is not used.
        head.text = QStringLiteral("Texte gardé.");
        // The model's own text cannot be predicted, so a known sentence was put into the head.
        // Finding it at the start of the final text shows that it was taken from there.
        const QList<float> samples = sound(45, 0.3f);
        const std::vector<float> audio(samples.cbegin(), samples.cend());
        const WhisperEngine::Pass final = engine.finalPass(audio, "fr", SpeechRecognizer::Mode::Preferred, 7, head);
        QVERIFY(final.ok);
        QVERIFY(final.text.startsWith(QStringLiteral("Texte gardé.")));
        // Same audio and same kept text, but a session number that does not match the 7 passed
        // below: the kept text belongs to another dictation and must not appear.
        head.session = 6;
        QVERIFY(!engine.finalPass(audio, "fr", SpeechRecognizer::Mode::Preferred, 7, head).text.startsWith(QStringLiteral("Texte gardé.")));
    }

    void speechThenSilenceGivesPartialsThenOneFinal()
    {
        WhisperRecognizer recognizer(settings());
        Heard heard;
        recognizer.startSession(QLocale(QLocale::French, QLocale::France), SpeechRecognizer::Mode::Preferred, recordInto(heard));
        // The session stays open after this tone, with neither quiet nor endAudio(), so the first
        // result has to be a partial one.
        feed(recognizer, sound(1.5, 0.3f));
        QTRY_VERIFY_WITH_TIMEOUT(!heard.results.isEmpty(), 60000); // a partial pass while listening
        QVERIFY(!heard.results.first().isFinal);
        feed(recognizer, sound(0.7, 0.0f)); // quiet after speech ends the dictation
        QTRY_COMPARE_WITH_TIMEOUT(heard.finals(), 1, 120000);
        QVERIFY(heard.results.last().isFinal);
        feed(recognizer, sound(1, 0.3f)); // nothing more for an ended session
        // Leaves time for a wrong second result to arrive; checked at once, the count would still
        // be 1 whatever the recogniser was about to do.
        QTest::qWait(200);
        QCOMPARE(heard.finals(), 1);
        QVERIFY(heard.errors.isEmpty());
    }

    // A dictation that goes on past the longest one allowed ends there with its final text.
    void longDictationIsFinalisedAtTheCap()
    {
        WhisperRecognizer::Settings s = settings();
        // One second against the 3 s of unbroken tone fed below. Neither silence nor endAudio()
        // follows, so nothing but this cap can bring the final result.
        s.maxDuration = std::chrono::seconds(1);
        WhisperRecognizer recognizer(s);
        Heard heard;
        recognizer.startSession(QLocale(QLocale::French, QLocale::France), SpeechRecognizer::Mode::Preferred, recordInto(heard));
        feed(recognizer, sound(3, 0.3f));
        QTRY_COMPARE_WITH_TIMEOUT(heard.finals(), 1, 120000);
        QVERIFY(heard.errors.isEmpty());
    }

    void silenceOnlyIsNeverTranscribed()
    {
        WhisperRecognizer recognizer(settings());
        Heard heard;
        recognizer.startSession(QLocale(QLocale::French, QLocale::France), SpeechRecognizer::Mode::Preferred, recordInto(heard));
        // A tone of amplitude 0.001 and not pure zeros: faint sound has to count as silence too,
        // as the noise of a quiet room would.
        feed(recognizer, sound(3, 0.001f));
        recognizer.endAudio();
        // One result still has to come, final and empty, so that a caller waiting for the end of
        // the dictation gets it even when nothing was said.
        QTRY_COMPARE(heard.results.size(), 1);
        QVERIFY(heard.results.first().isFinal);
        QCOMPARE(heard.results.first().text, QString());
    }

    // The choice of model and each model's pinned values are settings, the built-in values
    // written the first time; a value that is not of its kind is replaced by the built-in one.
    void dictationSettings_data()
    {
        // Each row gives the text of a settings file, the choice it should lead to, and the path,
        // size and digest of the model then used. The paths have no host, which
        // dictationSettings() checks separately.
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("url");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("sha256");
        const QString base = "/ggerganov/whisper.cpp/resolve/main/ggml-base-q5_1.bin";
        const QByteArray baseDigest = "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898";
        QTest::newRow("nothing saved: base") << "" << "base" << base << qint64(59707625) << baseDigest;
        QTest::newRow("small chosen") << "[dictation]\nmodel=small\n"
                                      << "small" << "/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin"
                                      << qint64(190085487)
                                      << QByteArray("ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb");
        // An unknown name falls back to the base model together with its pinned values, exactly as
        // when nothing is saved.
        QTest::newRow("unknown choice: base") << "[dictation]\nmodel=large\n" << "base" << base << qint64(59707625) << baseDigest;
        // In an ini file QSettings writes the slashes of a key as backslashes, so base\size under
        // [dictation] is the key dictation/base/size. The digest goes in as capitals and comes out
        // in lower case, the form that toHex() produces.
        QTest::newRow("pinned values edited")
            << "[dictation]\nbase\\repository=moi/voix\nbase\\file=voix.bin\nbase\\size=1234\nbase\\sha256=" + QString(64, 'A') + "\n"
            << "base" << "/moi/voix/resolve/main/voix.bin" << qint64(1234) << QByteArray(64, 'a');
        // All four values are refused. The repository and the file name become parts of the URL,
        // and the file name also of the path on disk, so steps such as ".." have no place in them;
        // a size cannot be negative, nor a digest two letters long.
        QTest::newRow("values of the wrong kind: built-in ones")
            << "[dictation]\nbase\\repository=a/../../b\nbase\\file=../../.bashrc\nbase\\size=-5\nbase\\sha256=zz\n"
            << "base" << base << qint64(59707625) << baseDigest;
        // A repository is an owner and a name, so three parts are one too many, and a file name
        // must not contain a slash. Size and digest are absent here and take the built-in values
        // as well.
        QTest::newRow("a file name with a folder, a repository in three parts: built-in ones")
            << "[dictation]\nbase\\repository=a/b/c\nbase\\file=x/y.bin\n" << "base" << base << qint64(59707625) << baseDigest;
    }

    void dictationSettings()
    {
        QFETCH(QString, ini);
        QFETCH(QString, choice);
        QTemporaryDir dir;
        const QString file = dir.filePath("settings.ini");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(ini.toUtf8());
        // Closing empties QFile's buffer; DictationSettings, built below, has to find the complete
        // text on disk.
        out.close();
        // The endpoint ends with a slash and the expected paths begin with one, so the two have to
        // be joined without doubling it. The name cannot be resolved, as .invalid is reserved, but
        // nothing is downloaded here.
        qputenv("HF_ENDPOINT", "http://hub.invalid/");

        DictationSettings settings(file);
        QCOMPARE(settings.modelChoice(), choice);
        const WhisperModelFile model = settings.modelFile(choice, dir.filePath("Models"));
        QTEST(model.url.path(), "url");
        QCOMPARE(model.url.host(), QStringLiteral("hub.invalid"));
        QCOMPARE(QFileInfo(model.path).absolutePath(), dir.filePath("Models"));
        // The local file takes its name from the last part of the URL, so an edited file name
        // changes both.
        QCOMPARE(QFileInfo(model.path).fileName(), model.url.fileName());
        QTEST(model.size, "size");
        QTEST(model.sha256, "sha256");
        // What is used now is what the file says from now on.
        QSettings written(file, QSettings::IniFormat);
        QVERIFY(written.contains("dictation/" + choice + "/sha256"));
        QCOMPARE(DictationSettings(file).modelFile(choice, dir.filePath("Models")).size, model.size);
        // The environment belongs to the whole process: left set, the variable would still point
        // the tests that follow at this host.
        qunsetenv("HF_ENDPOINT");
    }

    // Another model chosen while the first one downloads: the dictation waiting is told, the
    // next one gets the new model, and the choice is kept for the recognisers to come.
    void choosingAnotherModelWhilePreparing()
    {
        FakeHttpServer hub;
        // Both names are answered with the bytes of the one tiny model. That is why the two
        // choices below get the same size and digest, and only the file name tells which of them
        // was fetched.
        hub.route("GET", QRegularExpression("^/ggerganov/whisper.cpp/resolve/main/(tiny-[ab].bin)$"),
                  [&](const HttpRequest &, HttpResponder *responder) { responder->sendFile(200, m_model.path); });
        qputenv("HF_ENDPOINT", hub.url("").toString().toUtf8());
        QTemporaryDir dir;
        const QString file = dir.filePath("settings.ini");
        {
            // The surrounding block destroys this QSettings, which makes it write its values,
            // before DictationSettings reads the file.
            QSettings ini(file, QSettings::IniFormat);
            for (const QString id : {"base", "small"}) {
                ini.setValue("dictation/" + id + "/file", id == "base" ? "tiny-a.bin" : "tiny-b.bin");
                ini.setValue("dictation/" + id + "/size", m_model.size);
                ini.setValue("dictation/" + id + "/sha256", QString::fromLatin1(m_model.sha256));
            }
        }
        WhisperRecognizer::Settings s = settings();
        // The settings object is shared through `s`. The recogniser built at the end of the test
        // from the same `s` therefore starts with the choice made through the first one.
        s.dictation = std::make_shared<DictationSettings>(file);
        s.modelDirectory = dir.filePath("Models");
        WhisperRecognizer recognizer(s);
        QCOMPARE(recognizer.modelChoice(), QStringLiteral("base"));
        QCOMPARE(recognizer.modelOptions().size(), 2);

        // As in the fetching test, the outer optional means "answered". `first` has to end with a
        // problem inside, since its model is no longer wanted, and `second` with none.
        std::optional<std::optional<QString>> first, second;
        recognizer.prepare([](double) {}, [&](std::optional<QString> p) { first = p; });
        recognizer.setModelChoice("small");
        QVERIFY(first.has_value() && first->has_value()); // told at once
        recognizer.prepare([](double) {}, [&](std::optional<QString> p) { second = p; });
        QTRY_VERIFY_WITH_TIMEOUT(second.has_value(), 30000);
        QVERIFY2(!second->has_value(), qPrintable(second->value_or(QString())));
        // tiny-b.bin is the file name set for "small", so its presence shows that the second
        // preparation fetched the newly chosen model.
        QVERIFY(QFile::exists(dir.filePath("Models/tiny-b.bin")));

        // The new model is the one heard with.
        Heard heard;
        recognizer.startSession(QLocale(QLocale::French, QLocale::France), SpeechRecognizer::Mode::Preferred, recordInto(heard));
        feed(recognizer, sound(1, 0.3f));
        recognizer.endAudio();
        QTRY_COMPARE_WITH_TIMEOUT(heard.finals(), 1, 120000);
        QVERIFY(heard.errors.isEmpty());

        QCOMPARE(WhisperRecognizer(s).modelChoice(), QStringLiteral("small"));
        recognizer.setModelChoice("huge"); // unknown: ignored
        QCOMPARE(recognizer.modelChoice(), QStringLiteral("small"));
        qunsetenv("HF_ENDPOINT");
    }

    void stoppingAbortsTheRunningPass()
    {
        WhisperRecognizer recognizer(settings());
        Heard first;
        recognizer.startSession(QLocale(QLocale::French, QLocale::France), SpeechRecognizer::Mode::Safe, recordInto(first));
        feed(recognizer, sound(20, 0.3f));
        recognizer.endAudio(); // a long final pass starts on one thread
        // Gives the worker time to begin the final pass, so that stopSession() meets it while it
        // runs and not while it still waits its turn.
        QTest::qWait(50);
        recognizer.stopSession();

        // The next session is heard: the worker left the aborted pass.
        Heard second;
        recognizer.startSession(QLocale(QLocale::French, QLocale::France), SpeechRecognizer::Mode::Preferred, recordInto(second));
        feed(recognizer, sound(1, 0.3f));
        recognizer.endAudio();
        QTRY_COMPARE_WITH_TIMEOUT(second.finals(), 1, 120000);
        // Checked only after the second session has its final result, by which time a late answer
        // of the first would have had its chance to arrive. Stopping gives neither a result nor an
        // error.
        QVERIFY(first.results.isEmpty());
        QVERIFY(first.errors.isEmpty());
    }

    // With a real model (NIMBREL_WHISPER_MODEL, e.g. ggml-base-q5_1.bin) and espeak-ng, a
    // spoken French sentence comes back with most of its words. No machine here can download
    // a model, so this is skipped unless one is given.
    void frenchSpeechIsUnderstood()
    {
        const QString modelPath = qEnvironmentVariable("NIMBREL_WHISPER_MODEL");
        if (modelPath.isEmpty())
            QSKIP("NIMBREL_WHISPER_MODEL does not name a real whisper model");
        const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
        if (espeak.isEmpty())
            QSKIP("espeak-ng is not installed");
        const QString sentence = QStringLiteral("Bonjour, je voudrais réserver une table pour deux personnes ce soir.");
        QProcess speaker;
        speaker.start(espeak, {"-v", "fr", "-s", "140", "--stdout", sentence});
        QVERIFY(speaker.waitForFinished(30000));
        const QByteArray wav = speaker.readAllStandardOutput();
        // The chunks are found by name, because other chunks may stand between them and fixed
        // offsets would then miss. A WAV file begins with its RIFF header, so "fmt " cannot be at
        // 0, and -1 means that it is absent.
        const qsizetype fmt = wav.indexOf("fmt ");
        const qsizetype data = wav.indexOf("data");
        QVERIFY(fmt > 0 && data > fmt);
        QAudioFormat format;
        // A chunk begins with a name and a size of 4 bytes each. In "fmt " a format tag of 2 bytes
        // comes next, which puts the channel count at 10 and the sample rate at 12.
        format.setChannelCount(qFromLittleEndian<quint16>(wav.constData() + fmt + 10));
        format.setSampleRate(int(qFromLittleEndian<quint32>(wav.constData() + fmt + 12)));
        format.setSampleFormat(QAudioFormat::Int16);
        double position = 0;
        // The samples start 8 bytes after the chunk's name and are taken to the end of the output.
        // The size stored there is not used: a program that writes to a pipe cannot know it
        // beforehand.
        const QList<float> samples = MicrophoneSource::convert(wav.mid(data + 8), format, position);

        WhisperEngine engine(withDigest(modelPath), 4, std::chrono::seconds(1), {});
        const WhisperEngine::Pass pass = engine.transcribe(std::vector<float>(samples.cbegin(), samples.cend()), "fr",
                                                           SpeechRecognizer::Mode::Preferred, false, 0);
        QVERIFY2(pass.ok, qPrintable(pass.error));
        // Reduces a text to lower-case words without punctuation, keeping apostrophes. The Unicode
        // option lets \w match accented letters; without it "réserver" would lose its é.
        const auto words = [](const QString &text) {
            return text.toLower().remove(QRegularExpression(QStringLiteral("[^\\w\\s']"), QRegularExpression::UseUnicodePropertiesOption)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        };
        const QStringList expected = words(sentence);
        const QStringList heard = words(pass.text);
        const qsizetype found = std::count_if(expected.cbegin(), expected.cend(), [&](const QString &w) { return heard.contains(w); });
        qInfo() << "heard:" << pass.text;
        // At least 80 %, in whole numbers. The sentence has 11 words, so the right side is 88:
        // nine words found give 90 and pass, eight give 80 and fail. Order and additional words do
        // not matter.
        QVERIFY2(found * 10 >= expected.size() * 8, qPrintable(pass.text));
    }

    void languages_data()
    {
        // The country plays no part in the code. A locale without a language falls back to French,
        // but a real language that whisper does not know gives an empty code and is not replaced
        // by French.
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("code");
        QTest::newRow("French") << QLocale(QLocale::French, QLocale::France) << "fr";
        QTest::newRow("no language") << QLocale::c() << "fr";
        QTest::newRow("German (Switzerland)") << QLocale(QLocale::German, QLocale::Switzerland) << "de";
        QTest::newRow("unknown to whisper") << QLocale(QLocale::Inuktitut, QLocale::Canada) << "";
    }

    void languages()
    {
        QFETCH(QLocale, locale);
        QTEST(WhisperRecognizer::languageCode(locale), "code");
        WhisperRecognizer recognizer(settings());
        // A locale is available exactly when it has a code, so the two answers cannot drift apart.
        QCOMPARE(recognizer.isAvailable(locale), !WhisperRecognizer::languageCode(locale).isEmpty());
    }

    // Whatever the device gives, the recogniser gets mono samples at its own rate.
    void microphoneConversion()
    {
        QAudioFormat stereo48k;
        stereo48k.setSampleRate(48000);
        stereo48k.setChannelCount(2);
        stereo48k.setSampleFormat(QAudioFormat::Int16);
        QByteArray frames;
        for (int i = 0; i < 4800; ++i) { // 0.1 s: left at half scale, right silent
            // 16384 of 32768 is 0.5. Averaged with the silent right channel it becomes 0.25, the
            // level expected from each output sample; taking only the left channel would give 0.5.
            const qint16 left = 16384, right = 0;
            frames.append(reinterpret_cast<const char *>(&left), 2).append(reinterpret_cast<const char *>(&right), 2);
        }
        // Carries the place reached in the source from one call to the next. Cutting the audio in
        // two, at 2400 whole frames, checks that the conversion goes on smoothly across pieces.
        double position = 0;
        QList<float> out = MicrophoneSource::convert(frames.left(frames.size() / 2), stereo48k, position);
        out += MicrophoneSource::convert(frames.mid(frames.size() / 2), stereo48k, position);
        // 4800 frames at 48000 a second last 0.1 s, which is 1600 samples at 16000. Two samples of
        // tolerance leave room for rounding where the pieces meet and at the end.
        QVERIFY(std::abs(out.size() - 1600) <= 2);
        for (float sample : out)
            QVERIFY(std::abs(sample - 0.25f) < 0.01f);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestWhisper)
#include "tst_whisper.moc"
