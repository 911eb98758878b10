#include "FakeEngine.h"
#include "MarkedProcesses.h"
#include "TestMain.h"

#include "agents/AgentLogFile.h"
#include "agents/AgentRunner.h"
#include "agents/AgentScheduler.h"
#include "agents/AgentStore.h"
#include "catalogue/ModelStore.h"
#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>


namespace {

const QString agentModel = QStringLiteral("tiny/Agent-GGUF");
const QString previousModel = QStringLiteral("tiny/Previous-GGUF");
// The model by its name in the library, not its repository id.
const QString launched = QStringLiteral("Mission lancée avec le modèle Agent.");

AgentRunnerConfig fastConfig()
{
    AgentRunnerConfig config;
    config.pausePoll = std::chrono::milliseconds(20);
    config.intervalStep = std::chrono::milliseconds(50);
    // The pace between two turns of a loop is its own test's; elsewhere it only adds seconds.
    config.loopPause = std::chrono::milliseconds(100);
    config.actionOptions.killGrace = std::chrono::milliseconds(300);
    // The user's login shell may take a second to read its profile; thirty of them add up.
    config.actionOptions.shell = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")};
    return config;
}

Agent mission(const std::function<void(Agent &)> &tweak = {})
{
    Agent agent{.name = "Veille", .mission = "  Surveille le dossier.\n", .modelID = agentModel, .asksApproval = false};
    if (tweak)
        tweak(agent);
    return agent;
}

QString statusText(const AgentRunStatus &status)
{
    switch (status.kind) {
    case AgentRunStatus::Kind::Running:
        return QStringLiteral("running");
    case AgentRunStatus::Kind::Waiting:
        return QStringLiteral("waiting: ") + status.message;
    case AgentRunStatus::Kind::Approval:
        return QStringLiteral("approval");
    case AgentRunStatus::Kind::Paused:
        return QStringLiteral("paused");
    case AgentRunStatus::Kind::Finished:
        return QStringLiteral("finished");
    case AgentRunStatus::Kind::Stopped:
        return QStringLiteral("stopped");
    case AgentRunStatus::Kind::Failed:
        break;
    }
    return QStringLiteral("failed: ") + status.message;
}

QString repeated(const QString &pattern, int size)
{
    QString text;
    while (text.size() < size)
        text += pattern;
    return text.left(size);
}

} // namespace

class TestRunner : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<FakeEngine> m_fake;
    std::unique_ptr<ModelStore> m_models;
    std::unique_ptr<EngineManager> m_engine;
    std::unique_ptr<AgentRunner> m_runner;
    QTemporaryDir m_scratch;

    static qint64 readPid(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

    QString fakeDir() const { return QFileInfo(m_fake->eventsFile()).path(); }

    // The answers of the stand-in server, one per chat request.
    void script(const QJsonArray &replies)
    {
        const QString path = QDir(fakeDir()).filePath(QStringLiteral("replies.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(replies).toJson());
        m_fake->set("FAKE_LLAMA_REPLIES_FILE", path.toUtf8());
    }

    // The messages of every chat request received, in order.
    QList<QJsonArray> requests() const
    {
        QFile file(QDir(fakeDir()).filePath(QStringLiteral("requests.jsonl")));
        QList<QJsonArray> result;
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                result << QJsonDocument::fromJson(line).object().value("messages").toArray();
        }
        return result;
    }

    QStringList log() const { return m_runner->activeRun() ? m_runner->activeRun()->lines() : QStringList(); }
    QString status() const { return m_runner->activeRun() ? statusText(m_runner->activeRun()->status) : QString(); }
    bool ended() const { return m_runner->activeRun() && !m_runner->activeRun()->status.isActive(); }

    void preloadPrevious()
    {
        QVERIFY(QCoro::waitFor(m_engine->load(*m_models->installedModel(previousModel))));
    }

private Q_SLOTS:
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_fake = std::make_unique<FakeEngine>();
        m_fake->set("FAKE_LLAMA_REQUESTS_FILE", QDir(fakeDir()).filePath(QStringLiteral("requests.jsonl")).toUtf8());
        QVERIFY(FakeEngine::installModels({agentModel, previousModel}));
        m_models = std::make_unique<ModelStore>();
        m_engine = std::make_unique<EngineManager>(m_fake->config());
        m_runner = std::make_unique<AgentRunner>(fastConfig());
    }

    void cleanup()
    {
        m_runner->shutdown();
        // Every loop ends (a model still loading first finishes loading), so no task is left
        // waiting for an engine that is about to go.
        QTRY_VERIFY_WITH_TIMEOUT(m_runner->isIdle(), 20000);
        m_runner.reset();
        m_engine->stop();
        QTRY_VERIFY(!ResourceGovernor::shared().isActive());
        m_engine.reset();
        m_models.reset();
        m_fake.reset();
    }

    // --- pure pieces ---------------------------------------------------------------------

    void stopReasons_data()
    {
        QTest::addColumn<QList<AgentEndCondition>>("conditions");
        QTest::addColumn<int>("iteration");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("minutesElapsed");
        QTest::addColumn<QString>("reason");
        using C = AgentEndCondition;
        QTest::newRow("none") << QList<C>{} << 99 << "x" << 999 << "";
        QTest::newRow("iterations not reached") << QList<C>{C::maxIterations(3)} << 2 << "x" << 0 << "";
        QTest::newRow("iterations reached") << QList<C>{C::maxIterations(3)} << 3 << "x" << 0 << "max 3 itérations";
        QTest::newRow("duration not reached") << QList<C>{C::maxDuration(2)} << 1 << "x" << 1 << "";
        QTest::newRow("duration reached") << QList<C>{C::maxDuration(2)} << 1 << "x" << 2 << "durée max 2 min";
        QTest::newRow("huge duration") << QList<C>{C::maxDuration(Q_INT64_C(9000000000000000000))} << 1 << "x" << 60 << "";
        QTest::newRow("keyword, other case") << QList<C>{C::successKeyword("TERMINÉ")} << 1 << "c'est terminé." << 0
                                             << "mot-clé « TERMINÉ » trouvé";
        QTest::newRow("keyword, decomposed accent") << QList<C>{C::successKeyword("TERMINÉ")} << 1 << "termine\u0301" << 0
                                                    << "mot-clé « TERMINÉ » trouvé";
        QTest::newRow("keyword kept as stored") << QList<C>{C::successKeyword(" OK ")} << 1 << "tout est ok." << 0 << "";
        QTest::newRow("keyword absent") << QList<C>{C::successKeyword("FINI")} << 1 << "en cours" << 0 << "";
        QTest::newRow("keyword of spaces") << QList<C>{C::successKeyword("   ")} << 1 << "   " << 0 << "";
        QTest::newRow("first in list order") << QList<C>{C::successKeyword("fin"), C::maxIterations(1)} << 1 << "FIN" << 0
                                             << "mot-clé « fin » trouvé";
        QTest::newRow("list order, other way") << QList<C>{C::maxIterations(1), C::successKeyword("fin")} << 1 << "FIN" << 0
                                               << "max 1 itération";
    }

    void stopReasons()
    {
        QFETCH(QList<AgentEndCondition>, conditions);
        QFETCH(int, iteration);
        QFETCH(QString, output);
        QFETCH(int, minutesElapsed);
        const Agent agent = mission([&](Agent &a) { a.endConditions = conditions; });
        const QDateTime started = QDateTime::currentDateTimeUtc();
        const std::optional<QString> reason =
            AgentRunner::stopReason(agent, iteration, output, started, started.addSecs(minutesElapsed * 60));
        QTEST(reason.value_or(QString()), "reason");
        // Without a run there is no duration to speak of.
        if (conditions.size() == 1 && conditions.first().kind == AgentEndCondition::Kind::MaxDuration)
            QVERIFY(!AgentRunner::stopReason(agent, iteration, output, std::nullopt, started.addYears(1)));
    }

    void answerForLog_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("logged");
        QTest::newRow("trimmed") << "\n  Fait.  \n" << "Fait.";
        QTest::newRow("empty") << "" << "Réponse vide.";
        QTest::newRow("blank") << " \n\t" << "Réponse vide.";
        QTest::newRow("exactly 800") << repeated("abcd", 800) << repeated("abcd", 800);
        QTest::newRow("801") << repeated("abcd", 801) << repeated("abcd", 800) + "…";
        QTest::newRow("no character cut in two") << repeated("a", 799) + "😀😀" << repeated("a", 799) + "😀…";
        // What the model wrote, hidden characters included, and nothing reordered by them.
        QTest::newRow("hidden characters written out")
            << QStringLiteral("Je range.\nACTION: touch rapport") + QChar(0) + QStringLiteral("-copie.txt\nACTION: ls\u202E # x\tfin")
            << "Je range.\nACTION: touch rapport<U+0000>-copie.txt\nACTION: ls<U+202E> # x\tfin";
    }

    void answerForLog()
    {
        QFETCH(QString, answer);
        QTEST(AgentRunner::answerForLog(answer), "logged");
    }

    void intervalSeconds_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<qint64>("waited");
        QTest::newRow("negative") << qint64(-5) << qint64(1);
        QTest::newRow("0") << qint64(0) << qint64(1);
        QTest::newRow("1") << qint64(1) << qint64(1);
        QTest::newRow("2") << qint64(2) << qint64(2);
        QTest::newRow("60") << qint64(60) << qint64(60);
    }

    void intervalSeconds()
    {
        QFETCH(qint64, seconds);
        QTEST(AgentRunner::intervalSeconds(seconds), "waited");
    }

    // --- whole missions against the stand-in server --------------------------------------

    void missions_data()
    {
        QTest::addColumn<Agent>("agent");
        QTest::addColumn<QJsonArray>("replies");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::addColumn<QString>("expectedStatus");
        QTest::addColumn<int>("chats");

        QTest::newRow("one iteration, no loop")
            << mission() << QJsonArray{"Voici le résultat."}
            << QStringList{launched, "Itération 1 — Voici le résultat.", "Itération 1 — Mission terminée (boucle désactivée)."}
            << "finished" << 1;
        QTest::newRow("max 3 iterations")
            << mission([](Agent &a) {
                   a.loopForever = true;
                   a.endConditions = {AgentEndCondition::maxIterations(3)};
               })
            << QJsonArray{"un", "deux", "trois", "quatre"}
            << QStringList{launched, "Itération 1 — un", "Itération 2 — deux", "Itération 3 — trois",
                           "Itération 3 — Condition de fin atteinte (max 3 itérations)."}
            << "finished" << 3;
        QTest::newRow("keyword found in lower case")
            << mission([](Agent &a) {
                   a.loopForever = true;
                   a.endConditions = {AgentEndCondition::successKeyword("TERMINÉ")};
               })
            << QJsonArray{"en cours", "tout est terminé !"}
            << QStringList{launched, "Itération 1 — en cours", "Itération 2 — tout est terminé !",
                           "Itération 2 — Condition de fin atteinte (mot-clé « TERMINÉ » trouvé)."}
            << "finished" << 2;
        QTest::newRow("interval 0 waits 1 s")
            << mission([](Agent &a) {
                   a.loopForever = true;
                   a.trigger = AgentTrigger::interval(0);
                   a.endConditions = {AgentEndCondition::maxIterations(2)};
               })
            << QJsonArray{"a", "b"}
            << QStringList{launched, "Itération 1 — a", "Itération 1 — Prochaine itération dans 1 s…", "Itération 2 — b",
                           "Itération 2 — Condition de fin atteinte (max 2 itérations)."}
            << "finished" << 2;
        QTest::newRow("empty answer")
            << mission() << QJsonArray{""}
            << QStringList{launched, "Itération 1 — Réponse vide.", "Itération 1 — Mission terminée (boucle désactivée)."}
            << "finished" << 1;
        QTest::newRow("actions keep a non-looping agent going")
            << mission([](Agent &a) { a.allowsShell = true; }) << QJsonArray{"Je regarde.\nACTION: echo un", "Fini."}
            << QStringList{launched, "Itération 1 — Je regarde.\nACTION: echo un", "Itération 1 — Exécution de la commande : echo un",
                           "Itération 1 — Code de sortie : 0", "Itération 2 — Fini.", "Itération 2 — Mission terminée (boucle désactivée)."}
            << "finished" << 2;
        QTest::newRow("actions ignored without permission")
            << mission() << QJsonArray{"ACTION: echo un"}
            << QStringList{launched, "Itération 1 — ACTION: echo un", "Itération 1 — Mission terminée (boucle désactivée)."}
            << "finished" << 1;
        QTest::newRow("end condition before actions")
            << mission([](Agent &a) {
                   a.allowsShell = true;
                   a.endConditions = {AgentEndCondition::maxIterations(1)};
               })
            << QJsonArray{"ACTION: echo un"}
            << QStringList{launched, "Itération 1 — ACTION: echo un", "Itération 1 — Condition de fin atteinte (max 1 itération)."}
            << "finished" << 1;
        const QString refused = QStringLiteral("Échec de l'itération 2 : Le modèle a renvoyé une erreur (code 503).");
        QTest::newRow("engine failing mid-mission")
            << mission([](Agent &a) { a.loopForever = true; }) << QJsonArray{"un", QJsonObject{{"status", 503}}}
            << QStringList{launched, "Itération 1 — un", "Itération 2 — " + refused} << "failed: " + refused << 2;
    }

    void missions()
    {
        QFETCH(Agent, agent);
        QFETCH(QJsonArray, replies);
        QFETCH(QStringList, expectedLog);
        script(replies);
        m_runner->start(agent, m_engine.get(), m_models.get());
        QCOMPARE(m_runner->assignedAgent(), std::optional<Agent>(agent));
        QTRY_VERIFY2_WITH_TIMEOUT(ended(), qPrintable(log().join(" / ") + " " + status()), 20000);
        QCOMPARE(log(), expectedLog);
        QTEST(status(), "expectedStatus");
        QTEST(int(requests().size()), "chats");
        QCOMPARE(m_engine->activeModelID(), std::optional<QString>(agentModel));
        QTRY_VERIFY(!ResourceGovernor::shared().isActive());
    }

    void conversationSent()
    {
        const QString first = repeated("0123456789", 2500);
        script({first, "ACTION: echo résultat", "fin"});
        const Agent agent = mission([](Agent &a) {
            a.allowsShell = true;
            a.loopForever = true;
            a.endConditions = {AgentEndCondition::maxIterations(3)};
        });
        m_runner->start(agent, m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(status(), QStringLiteral("finished"));

        const QList<QJsonArray> sent = requests();
        QCOMPARE(sent.size(), 3);
        auto message = [&](int request, int index) { return sent.at(request).at(index).toObject(); };
        const QString system = QStringLiteral("Surveille le dossier.") + ActionRunner::capabilityText();
        for (const QJsonArray &messages : sent) {
            QCOMPARE(messages.at(0).toObject().value("role").toString(), QStringLiteral("system"));
            QVERIFY(messages.at(0).toObject().value("content").toString().startsWith(system + "\n\n"));
        }
        QCOMPARE(sent.at(0).size(), 1);
        // The previous answer, cut to 2000 characters; earlier answers are not resent.
        QCOMPARE(sent.at(1).size(), 2);
        QCOMPARE(message(1, 1).value("role").toString(), QStringLiteral("user"));
        QCOMPARE(message(1, 1).value("content").toString(), "Poursuis ta mission. Ton dernier résultat :\n" + first.left(2000));
        // Then the action results, once.
        QCOMPARE(sent.at(2).size(), 3);
        QCOMPARE(message(2, 1).value("content").toString(), QStringLiteral("Poursuis ta mission. Ton dernier résultat :\nACTION: echo résultat"));
        QCOMPARE(message(2, 2).value("content").toString(),
                 QStringLiteral("Résultats de l'exécution des commandes que tu as demandées :\n- Commande : echo résultat\n"
                                "  Code de sortie : 0\n  Sortie : résultat"));

        QCOMPARE(log().at(1), "Itération 1 — " + first.left(800) + "…");
        QCOMPARE(m_runner->activeRun()->lastOutput, QStringLiteral("fin"));
        QCOMPARE(m_runner->activeRun()->iteration, 3);
    }

    void intervalWaitsInSteps()
    {
        script({"a"});
        const Agent agent = mission([](Agent &a) {
            a.loopForever = true;
            a.trigger = AgentTrigger::interval(1);
            a.endConditions = {AgentEndCondition::maxIterations(2)};
        });
        m_runner->start(agent, m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        const QList<AgentRunEntry> &entries = m_runner->activeRun()->entries;
        QCOMPARE(entries.at(2).text, QStringLiteral("Itération 1 — Prochaine itération dans 1 s…"));
        // Two half-second steps (50 ms each here) at least; a timer never fires much early.
        QVERIFY(entries.at(2).date.msecsTo(entries.at(3).date) >= 90);
    }

    void pauseLetsTheIterationFinish()
    {
        script({QJsonObject{{"reply", "un deux trois"}, {"delayMs", 150}}, "quatre"});
        const Agent agent = mission([](Agent &a) {
            a.loopForever = true;
            a.endConditions = {AgentEndCondition::maxIterations(2)};
        });
        m_runner->start(agent, m_engine.get(), m_models.get());
        QTRY_COMPARE(requests().size(), 1);
        m_runner->pause();
        QCOMPARE(status(), QStringLiteral("paused"));
        QTRY_COMPARE(log().size(), 3);
        QCOMPARE(log(), (QStringList{launched, "Itération 1 — Mission en pause.", "Itération 1 — un deux trois"}));
        // Paused: no further request, however long it lasts.
        QTest::qWait(300);
        QCOMPARE(requests().size(), 1);
        QCOMPARE(status(), QStringLiteral("paused"));
        QVERIFY(!ResourceGovernor::shared().isActive());

        m_runner->resume();
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(log(), (QStringList{launched, "Itération 1 — Mission en pause.", "Itération 1 — un deux trois", "Itération 1 — Mission reprise.",
                                     "Itération 2 — quatre", "Itération 2 — Condition de fin atteinte (max 2 itérations)."}));
        // Pause and resume mean nothing to a run that is not running or paused.
        m_runner->pause();
        m_runner->resume();
        QCOMPARE(log().size(), 6);
    }

    void stopDuringStreamRestoresPreviousModelOnce()
    {
        preloadPrevious();
        script({QJsonObject{{"reply", "a b c d e f g h"}, {"delayMs", 300}}});
        m_runner->start(mission(), m_engine.get(), m_models.get());
        QTRY_COMPARE_WITH_TIMEOUT(requests().size(), 1, 10000);
        QVERIFY(ResourceGovernor::shared().isActive());
        m_runner->stop();

        // The stop belongs to the turn it ended; the model is named as the library names it.
        const QStringList expected{launched, "Itération 1 — Mission arrêtée manuellement.", "Itération 1 — Retour au modèle précédent Previous."};
        QCOMPARE(log(), expected);
        QCOMPARE(status(), QStringLiteral("stopped"));
        QTRY_COMPARE_WITH_TIMEOUT(m_engine->activeModelID(), std::optional<QString>(previousModel), 10000);
        QTRY_VERIFY(!ResourceGovernor::shared().isActive());
        // The interrupted answer is never logged, and nothing is restored twice.
        QTest::qWait(300);
        QCOMPARE(log(), expected);
        QCOMPARE(requests().size(), 1);
        // A second stop does not load the model again.
        m_runner->stop();
        QCOMPARE(log().count(expected.last()), 1);
    }

    void stopEndsTheAnswerBeingStreamed()
    {
        // Nothing to restore, so nothing else would end the request: the stop itself must.
        QVERIFY(QCoro::waitFor(m_engine->load(*m_models->installedModel(agentModel))));
        // One line every 8 s: the connection closes long before the next one would come.
        script({QJsonObject{{"reply", "a b c d e f g h i j"}, {"delayMs", 8000}}});
        m_runner->start(mission(), m_engine.get(), m_models.get());
        QTRY_COMPARE_WITH_TIMEOUT(requests().size(), 1, 10000);
        m_runner->stop();
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->events().contains("client-disconnected"), 4000);
        QTRY_VERIFY(!ResourceGovernor::shared().isActive());
        QCOMPARE(status(), QStringLiteral("stopped"));
        QCOMPARE(m_engine->activeModelID(), std::optional<QString>(agentModel));
    }

    void noRestoreWhenModelUnchanged()
    {
        QVERIFY(QCoro::waitFor(m_engine->load(*m_models->installedModel(agentModel))));
        const int launches = int(m_fake->launches().size());
        script({"ok"});
        m_runner->start(mission(), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(log().size(), 3);
        QCOMPARE(int(m_fake->launches().size()), launches);
    }

    void startRefusedWhileAnotherRunIsPaused()
    {
        script({QJsonObject{{"reply", "lent"}, {"delayMs", 200}}});
        const Agent first = mission();
        m_runner->start(first, m_engine.get(), m_models.get());
        m_runner->pause();
        const QUuid runID = m_runner->activeRun()->id;

        const Agent second = mission([](Agent &a) {
            a.name = "Autre";
            a.modelID = "absent/Model";
        });
        m_runner->start(second, m_engine.get(), m_models.get());
        QCOMPARE(m_runner->activeRun()->id, runID);
        QCOMPARE(m_runner->assignedAgent()->id, first.id);

        m_runner->stop();
        m_runner->start(second, m_engine.get(), m_models.get());
        QVERIFY(m_runner->activeRun()->id != runID);
        QCOMPARE(m_runner->assignedAgent()->id, second.id);
        QCOMPARE(log(), QStringList{"Modèle « absent/Model » absent. Installe-le dans la Boutique."});
        QCOMPARE(status(), QStringLiteral("failed: Modèle non installé : absent/Model"));

        m_runner->clearLog();
        QVERIFY(log().isEmpty());
        QCOMPARE(status(), QStringLiteral("failed: Modèle non installé : absent/Model"));
    }

    void missingModelTouchesNoEngine()
    {
        m_runner->start(mission([](Agent &a) { a.modelID = "absent/Model"; }), m_engine.get(), m_models.get());
        QCOMPARE(log(), QStringList{"Modèle « absent/Model » absent. Installe-le dans la Boutique."});
        QCOMPARE(status(), QStringLiteral("failed: Modèle non installé : absent/Model"));
        QCOMPARE(m_engine->state(), EngineState::idle());
        QVERIFY(m_fake->launches().isEmpty());
    }

    void modelThatCannotLoadFailsTheRun()
    {
        m_fake->set("FAKE_LLAMA_HEALTH", "never");
        m_runner->start(mission(), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(log(), (QStringList{launched, "Impossible de charger le modèle tiny/Agent-GGUF."}));
        QCOMPARE(status(), QStringLiteral("failed: Impossible de charger le modèle tiny/Agent-GGUF."));
    }

    void engineStoppedBetweenIterations()
    {
        script({"a"});
        m_runner->start(mission([](Agent &a) {
                            a.loopForever = true;
                            a.trigger = AgentTrigger::interval(20); // 40 steps of 50 ms here
                        }),
                        m_engine.get(), m_models.get());
        QTRY_COMPARE_WITH_TIMEOUT(log().size(), 3, 10000);
        m_engine->stop();
        // The wait is not shortened; the next iteration finds no engine.
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(log().last(), QStringLiteral("Itération 1 — Le moteur ne répond pas pendant la mission."));
        QCOMPARE(status(), QStringLiteral("failed: Le moteur ne répond pas pendant la mission."));
    }

    void autoStartPicksFirstReadyOnLaunchAgent()
    {
        AgentStore store;
        const Agent manual = mission([](Agent &a) { a.name = "Manuel"; });
        const Agent interval = mission([](Agent &a) { a.trigger = AgentTrigger::interval(60); });
        const Agent notReady = mission([](Agent &a) {
            a.trigger = AgentTrigger::onLaunch();
            a.mission = "  ";
        });
        // Its model is not installed: the run fails at once, which shows which agent started.
        const Agent ready = mission([](Agent &a) {
            a.trigger = AgentTrigger::onLaunch();
            a.modelID = "absent/Model";
        });
        const Agent alsoReady = mission([](Agent &a) { a.trigger = AgentTrigger::onLaunch(); });
        for (const Agent &agent : {alsoReady, ready, notReady, interval, manual})
            store.add(agent); // the list is now manual, interval, notReady, ready, alsoReady

        m_runner->startAutoAgents(store, m_engine.get(), m_models.get());
        QCOMPARE(m_runner->assignedAgent()->id, ready.id);
        QCOMPARE(status(), QStringLiteral("failed: Modèle non installé : absent/Model"));
        // Once a run exists, nothing starts by itself any more.
        m_runner->startAutoAgents(store, m_engine.get(), m_models.get());
        QCOMPARE(m_runner->assignedAgent()->id, ready.id);

        AgentRunner fresh(fastConfig());
        QFile::remove(AppPaths::agentsURL());
        AgentStore none;
        for (const Agent &agent : {manual, interval, notReady})
            none.add(agent);
        fresh.startAutoAgents(none, m_engine.get(), m_models.get());
        QVERIFY(!fresh.activeRun());
        QVERIFY(m_fake->launches().isEmpty());
    }

    void actionCapEndsTheRun()
    {
        QStringList lines;
        for (int i = 1; i <= 35; ++i)
            lines << QStringLiteral("ACTION: echo %1").arg(i);
        script({lines.join('\n'), "ACTION: echo encore"});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 60000);

        const QStringList entries = log();
        QCOMPARE(entries.filter(QStringLiteral("Exécution de la commande : ")).size(), 30);
        QCOMPARE(entries.at(2), QStringLiteral("Itération 1 — Exécution de la commande : echo 1"));
        QCOMPARE(entries.at(3), QStringLiteral("Itération 1 — Code de sortie : 0"));
        QCOMPARE(entries.at(60), QStringLiteral("Itération 1 — Exécution de la commande : echo 30"));
        QCOMPARE(entries.mid(62), (QStringList{"Itération 2 — ACTION: echo encore",
                                               "Itération 2 — Cap d'actions atteint (30) — mission terminée."}));
        QCOMPARE(status(), QStringLiteral("finished"));

        const QString results = requests().at(1).last().toObject().value("content").toString();
        QCOMPARE(results.count(QStringLiteral("\n- Commande : ")), 30);
        QVERIFY(results.endsWith(QStringLiteral("Sortie : 30\nCap d'actions atteint (30), la mission doit conclure.")));
        QCOMPARE(requests().size(), 2);
    }

    void deletedAgentKeepsRunning()
    {
        AgentStore store;
        const Agent agent = mission();
        store.add(agent);
        script({QJsonObject{{"reply", "encore un peu"}, {"delayMs", 100}}});
        m_runner->start(agent, m_engine.get(), m_models.get());
        QTRY_COMPARE(requests().size(), 1);
        store.remove(agent);
        m_runner->refreshAssignedAgent(store);
        QVERIFY(!m_runner->assignedAgent());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(status(), QStringLiteral("finished"));
        QCOMPARE(log().at(1), QStringLiteral("Itération 1 — encore un peu"));
    }

    void refreshTakesTheSavedAgent()
    {
        AgentStore store;
        Agent agent = mission([](Agent &a) { a.modelID = "absent/Model"; });
        store.add(agent);
        m_runner->start(agent, m_engine.get(), m_models.get());
        agent.name = QStringLiteral("Renommé");
        store.update(agent);
        m_runner->refreshAssignedAgent(store);
        QCOMPARE(m_runner->assignedAgent()->name, QStringLiteral("Renommé"));
    }

    void stopEndsTheCommandUnderWay_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("sleeps") << "sleep 60";
        QTest::newRow("ignores SIGTERM") << "trap '' TERM; sleep 60; sleep 60";
    }

    // Stop ends the command under way (SIGTERM to its group, SIGKILL 2 s later) and the rest
    // of its batch never starts.
    void stopEndsTheCommandUnderWay()
    {
        QFETCH(QString, command);
        const QString pidFile = m_scratch.filePath("pid");
        const QString marker = m_scratch.filePath("second");
        QFile::remove(pidFile);
        script({QStringLiteral("ACTION: echo $$ > '%1'; %2\nACTION: touch '%3'").arg(pidFile, command, marker)});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pidFile) > 0, 10000);
        const qint64 leader = readPid(pidFile);
        QVERIFY(ActionRunner::processGroupAlive(leader));

        m_runner->stop();
        QCOMPARE(status(), QStringLiteral("stopped"));
        // Two seconds of grace, then SIGKILL; a little room for a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(!ActionRunner::processGroupAlive(leader), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(m_runner->isIdle(), 3000);
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(log().filter(QStringLiteral("Exécution de la commande")).size(), 1);
        QCOMPARE(log().last(), QStringLiteral("Itération 1 — Mission arrêtée manuellement."));
        QCOMPARE(requests().size(), 1);
    }

    void withdrawnPermissionRunsNothingMore_data()
    {
        QTest::addColumn<bool>("deleteAgent");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("endStatus");
        QTest::addColumn<int>("requestsSent");
        QTest::newRow("shell switched off") << false << "Itération 2 — Actions ignorées : l'agent n'a plus le droit de lancer des commandes."
                                            << "finished" << 4;
        // Deleted, the run ends at once: no screen could stop it any more.
        QTest::newRow("agent deleted") << true << "Itération 2 — L'agent a été supprimé." << "stopped" << 2;
    }

    void withdrawnPermissionRunsNothingMore()
    {
        QFETCH(bool, deleteAgent);
        QFETCH(QString, refusal);
        AgentStore store;
        Agent agent = mission([](Agent &a) {
            a.allowsShell = true;
            a.loopForever = true;
            a.endConditions = {AgentEndCondition::maxIterations(4)};
        });
        store.add(agent);
        const QString marker = m_scratch.filePath("marker");
        QFile::remove(marker);
        const QString touch = QStringLiteral("ACTION: touch '%1'").arg(marker);
        script({"ACTION: echo un", QJsonObject{{"reply", touch}, {"delayMs", 300}}, touch, "fin"});
        m_runner->start(agent, m_engine.get(), m_models.get(), &store);
        // The permission goes while the second answer streams.
        QTRY_COMPARE_WITH_TIMEOUT(requests().size(), 2, 10000);
        if (deleteAgent) {
            store.remove(agent);
        } else {
            agent.allowsShell = false;
            store.update(agent);
        }
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QTEST(status(), "endStatus");
        QTest::qWait(400); // the answer under way when the run stopped would have ended by now
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(log().filter(QStringLiteral("Exécution de la commande")).size(), 1);
        QCOMPARE(log().count(refusal), 1);
        // Nor is the model told any more that it may ask for commands.
        const QList<QJsonArray> sent = requests();
        QTEST(int(sent.size()), "requestsSent");
        QVERIFY(sent.at(1).at(0).toObject().value("content").toString().contains("[Capacité système active]"));
        if (sent.size() > 2)
            QVERIFY(!sent.at(2).at(0).toObject().value("content").toString().contains("[Capacité système active]"));
    }

    void actionsInReasoningDoNotRun()
    {
        const QString inReasoning = m_scratch.filePath("reasoning");
        const QString inAnswer = m_scratch.filePath("answer");
        m_fake->set("FAKE_LLAMA_REASONING", QStringLiteral("Je pourrais faire\nACTION: touch '%1'\n").arg(inReasoning).toUtf8());
        script({QStringLiteral("Je le fais.\nACTION: touch '%1'").arg(inAnswer), "Fini."});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(status(), QStringLiteral("finished"));
        QVERIFY(QFile::exists(inAnswer));
        QVERIFY(!QFile::exists(inReasoning));
        QCOMPARE(log().filter(QStringLiteral("Exécution de la commande")),
                 QStringList{QStringLiteral("Itération 1 — Exécution de la commande : touch '%1'").arg(inAnswer)});
    }

    // An answer that did not end by itself runs none of its commands: its last line may be
    // cut in the middle of a path.
    void commandsOfAnUnfinishedAnswerDoNotRun_data()
    {
        QTest::addColumn<QString>("finish");
        QTest::addColumn<QString>("line");
        QTest::newRow("cut at the length limit") << "length"
                                                 << "Itération 1 — Réponse coupée à la limite de longueur : ses commandes ne sont pas exécutées.";
        QTest::newRow("no end at all") << "none"
                                       << "Itération 1 — Réponse interrompue avant sa fin : ses commandes ne sont pas exécutées.";
    }

    void commandsOfAnUnfinishedAnswerDoNotRun()
    {
        QFETCH(QString, finish);
        QFETCH(QString, line);
        const QString marker = m_scratch.filePath("cut");
        QFile::remove(marker);
        script({QJsonObject{{"reply", QStringLiteral("ACTION: touch '%1'").arg(marker)}, {"finish", finish}}});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(log().count(line), 1);
        QVERIFY(log().filter(QStringLiteral("Exécution de la commande")).isEmpty());
    }

    // A here-document's first line alone would empty the file: it is refused, the rest runs.
    void multiLineCommandsAreRefused()
    {
        const QString file = m_scratch.filePath("bashrc");
        QFile kept(file);
        QVERIFY(kept.open(QIODevice::WriteOnly | QIODevice::Truncate));
        kept.write("alias ll='ls -l'\n");
        kept.close();
        const QString marker = m_scratch.filePath("after");
        QFile::remove(marker);
        const QString heredoc = QStringLiteral("cat > '%1' <<'EOF'").arg(file);
        script({QStringLiteral("ACTION: %1\nalias x=y\nEOF\nACTION: touch '%2'").arg(heredoc, marker), "fin"});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(log().count(QStringLiteral("Itération 1 — Commande incomplète, non exécutée : ") + heredoc), 1);
        QVERIFY(QFile::exists(marker));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("alias ll='ls -l'\n"));
    }

    // The permission withdrawn while a command of a batch runs: that command ends at once and
    // none of the rest starts.
    void withdrawalEndsTheCommandUnderWay()
    {
        AgentStore store;
        Agent agent = mission([](Agent &a) { a.allowsShell = true; });
        store.add(agent);
        const QString marker = m_scratch.filePath("next");
        QFile::remove(marker);
        script({QStringLiteral("ACTION: sleep 20\nACTION: touch '%1'").arg(marker), "fin"});
        m_runner->start(agent, m_engine.get(), m_models.get(), &store);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Itération 1 — Exécution de la commande : sleep 20")), 10000);
        QElapsedTimer clock;
        clock.start();
        agent.allowsShell = false;
        store.update(agent);
        QTRY_VERIFY_WITH_TIMEOUT(requests().size() == 2, 10000);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!QFile::exists(marker));
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
    }

    // What the run's commands leave running ends with the run, however it ends and whatever
    // the command did to its environment or its session to slip away.
    void leftoversEndWithTheRun_data()
    {
        QTest::addColumn<QString>("command"); // %1: the marker, a duration for sleep
        QTest::addColumn<QString>("end");
        const QList<std::pair<const char *, QString>> escapes{
            {"env -i", "env -i sh -c 'sleep %1' >/dev/null 2>&1 &"},
            // Forms that drop a marker from the environment: no marker there makes containment.
            {"unset", "unset NIMBREL_AGENT_RUN; sleep %1 >/dev/null 2>&1 &"},
            {"env -u", "env -u NIMBREL_AGENT_RUN sleep %1 >/dev/null 2>&1 &"},
            {"double fork", "setsid sh -c 'env -i sleep %1 & exit' >/dev/null 2>&1 &"},
        };
        for (const auto &[name, command] : escapes) {
            for (const char *end : {"stop", "finished", "quit"})
                QTest::addRow("%s, %s", name, end) << command << QString::fromLatin1(end);
        }
    }

    void leftoversEndWithTheRun()
    {
        QFETCH(QString, command);
        QFETCH(QString, end);
        const QString marker = MarkedProcesses::newMarker();
        MarkedProcesses::Cleanup cleanup({marker});
        // The answer after the command comes slowly (a pause before each piece): time enough to
        // see what the command left before the run ends by itself, or is ended.
        const int delay = end == QLatin1String("finished") ? 500 : 1000;
        script({QStringLiteral("ACTION: ") + command.arg(marker), QJsonObject{{"reply", "fin"}, {"delayMs", delay}}});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(!MarkedProcesses::find(marker).isEmpty(), 20000);
        if (end == QLatin1String("stop")) {
            m_runner->stop();
        } else if (end == QLatin1String("quit")) {
            m_runner->shutdown();
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
            QCOMPARE(status(), QStringLiteral("finished"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(MarkedProcesses::find(marker).isEmpty(), 5000);
    }

    // Quitting ends what any run's commands left, not only the current run's.
    void quitEndsEveryRunsLeftovers()
    {
        const QString earlier = MarkedProcesses::newMarker();
        const QString current = MarkedProcesses::newMarker();
        MarkedProcesses::Cleanup cleanup({earlier, current});
        ActionRunner::Options options = fastConfig().actionOptions;
        options.tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QCOMPARE(QCoro::waitFor(ActionRunner::run(QStringLiteral("env -i sleep %1 >/dev/null 2>&1 &").arg(earlier), 10, options)).exitCode, 0);
        script({QStringLiteral("ACTION: env -i sleep %1 >/dev/null 2>&1 &").arg(current),
                QJsonObject{{"reply", "fin"}, {"delayMs", 5000}}});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(!MarkedProcesses::find(current).isEmpty(), 10000);
        QVERIFY(!MarkedProcesses::find(earlier).isEmpty());
        m_runner->shutdown();
        QTRY_VERIFY_WITH_TIMEOUT(MarkedProcesses::find(current).isEmpty() && MarkedProcesses::find(earlier).isEmpty(), 5000);
    }

    // The shell permission withdrawn while a command runs, then given back: the next command
    // runs, and the log says the permission is back.
    void permissionGivenBackLetsCommandsRun()
    {
        AgentStore store;
        Agent agent = mission([](Agent &a) { a.allowsShell = true; });
        store.add(agent);
        const QString marker = m_scratch.filePath("again");
        QFile::remove(marker);
        script({"ACTION: sleep 20", QJsonObject{{"reply", QStringLiteral("ACTION: touch '%1'").arg(marker)}, {"delayMs", 500}}, "fin"});
        m_runner->start(agent, m_engine.get(), m_models.get(), &store);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Itération 1 — Exécution de la commande : sleep 20")), 10000);
        agent.allowsShell = false;
        store.update(agent);
        QTRY_VERIFY_WITH_TIMEOUT(requests().size() == 2, 10000);
        agent.allowsShell = true;
        store.update(agent);
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(status(), QStringLiteral("finished"));
        QVERIFY(QFile::exists(marker));
        QCOMPARE(log().filter(QStringLiteral("Actions permises de nouveau : l'agent peut lancer des commandes.")).size(), 1);
        QCOMPARE(log().count(QStringLiteral("Itération 2 — Exécution de la commande : touch '%1'").arg(marker)), 1);
    }

    // "Demander avant chaque commande": each command waits for the user's answer; a no, or
    // no answer in time, runs nothing and the model is told.
    void commandsWaitForTheUsersYes_data()
    {
        QTest::addColumn<int>("answer"); // -1: none
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QString>("told");
        QTest::newRow("Exécuter") << int(AgentRunner::Approval::Run) << true << "Code de sortie : 0";
        QTest::newRow("Ignorer") << int(AgentRunner::Approval::Skip) << false << "Non exécutée : l'utilisateur l'a refusée.";
        QTest::newRow("no answer") << -1 << false << "Non exécutée : l'utilisateur l'a refusée.";
    }

    void commandsWaitForTheUsersYes()
    {
        QFETCH(int, answer);
        QFETCH(bool, runs);
        QFETCH(QString, told);
        AgentRunnerConfig config = fastConfig();
        config.approvalTimeout = std::chrono::milliseconds(answer < 0 ? 300 : 60000);
        m_runner = std::make_unique<AgentRunner>(config);
        const QString marker = m_scratch.filePath("approved");
        QFile::remove(marker);
        script({QStringLiteral("ACTION: touch '%1'").arg(marker), "fin"});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; a.asksApproval = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(m_runner->pendingApproval().has_value(), 10000);
        QCOMPARE(m_runner->pendingApproval()->command, QStringLiteral("touch '%1'").arg(marker));
        QCOMPARE(m_runner->pendingApproval()->agentName, QStringLiteral("Veille"));
        QCOMPARE(status(), QStringLiteral("approval"));
        QVERIFY(!QFile::exists(marker));
        if (answer >= 0)
            m_runner->answerApproval(AgentRunner::Approval(answer));
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QVERIFY(!m_runner->pendingApproval());
        QCOMPARE(QFile::exists(marker), runs);
        QVERIFY(requests().at(1).last().toObject().value("content").toString().contains(told));
        // The wait, the answer and the command all belong to the turn that asked: one number.
        const QStringList lines = m_runner->activeRun()->lines();
        const auto line = [&lines](const QString &start) {
            const auto found = std::find_if(lines.cbegin(), lines.cend(), [&start](const QString &text) {
                return text.contains(start);
            });
            return found == lines.cend() ? QString() : *found;
        };
        QVERIFY2(line("En attente de votre accord").startsWith(QStringLiteral("Itération 1 — ")), qPrintable(lines.join('\n')));
        if (runs)
            QVERIFY2(line("Exécution de la commande").startsWith(QStringLiteral("Itération 1 — ")), qPrintable(lines.join('\n')));
        else
            QVERIFY2(line(answer < 0 ? "Sans réponse" : "Commande ignorée").startsWith(QStringLiteral("Itération 1 — ")),
                     qPrintable(lines.join('\n')));
    }

    // A command line holding characters that would make it read otherwise than it runs is
    // neither offered nor run: the log and the model name the first such character, and the
    // answer's other commands go on. Tab and letters of any script pass.
    void commandsWithHiddenCharactersAreRefused_data()
    {
        QTest::addColumn<QString>("command"); // what the model writes after "ACTION: "
        QTest::addColumn<QString>("refused"); // the code point the log names; empty when offered
        QTest::addColumn<QStringList>("expected"); // the files of the working folder afterwards
        const QString nul(QChar(0));
        const QStringList untouched{"fin.txt", "projet/build/garde.txt"};
        QTest::newRow("NUL") << "touch rapport" + nul + "-copie.txt" << "U+0000" << untouched;
        QTest::newRow("NUL in a path") << "rm -rf projet" + nul + "/build" << "U+0000" << untouched;
        // Shown "touch rapportcopie.txt" by a display that follows it.
        QTest::newRow("right-to-left override") << "touch rapport\u202Etxt.eipoc" << "U+202E" << untouched;
        QTest::newRow("right-to-left isolate") << "touch a\u2067b.txt" << "U+2067" << untouched;
        QTest::newRow("left-to-right mark") << "touch a\u200E.txt" << "U+200E" << untouched;
        QTest::newRow("zero-width space") << "rm -rf pro\u200Bjet" << "U+200B" << untouched;
        QTest::newRow("zero-width joiner") << "touch a\u200Db.txt" << "U+200D" << untouched;
        QTest::newRow("word joiner") << "touch a\u2060b.txt" << "U+2060" << untouched;
        QTest::newRow("byte order mark") << QStringLiteral("\uFEFFtouch a.txt") << "U+FEFF" << untouched;
        QTest::newRow("line separator") << "touch un.txt\u2028rm -rf projet" << "U+2028" << untouched;
        QTest::newRow("paragraph separator") << "touch un.txt\u2029rm -rf projet" << "U+2029" << untouched;
        QTest::newRow("escape") << "printf '\u001B[2J'; touch efface.txt" << "U+001B" << untouched;
        QTest::newRow("vertical tab") << "touch un.txt\u000Brm -rf projet" << "U+000B" << untouched;
        QTest::newRow("C1 control") << "touch a\u0085b.txt" << "U+0085" << untouched;
        QTest::newRow("the first one named") << "touch a\u200Bb\u202Ec" << "U+200B" << untouched;
        QTest::newRow("tab passes") << "touch un.txt\tdeux.txt" << ""
                                    << QStringList{"deux.txt", "fin.txt", "projet/build/garde.txt", "un.txt"};
        QTest::newRow("Hebrew and Arabic pass") << "touch שלום.txt مرحبا.txt" << ""
                                                << QStringList{"fin.txt", "projet/build/garde.txt", "مرحبا.txt", "שלום.txt"};
    }

    void commandsWithHiddenCharactersAreRefused()
    {
        QFETCH(QString, command);
        QFETCH(QString, refused);
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("projet/build")));
        QFile kept(folder.filePath(QStringLiteral("projet/build/garde.txt")));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        // Commands run in Nimbrel's working folder, as the sheet says.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder.path()));
        const auto restore = qScopeGuard([&before] { QDir::setCurrent(before); });

        script({QStringLiteral("Je range.\nACTION: ") + command + QStringLiteral("\nACTION: touch fin.txt"), "fin"});
        QStringList offered;
        connect(m_runner.get(), &AgentRunner::pendingApprovalChanged, this, [this, &offered] {
            if (const OptionalCommandApproval pending = m_runner->pendingApproval()) {
                offered << pending->command;
                QCOMPARE(pending->workingDirectory, QDir::currentPath());
                QTimer::singleShot(0, m_runner.get(), [runner = m_runner.get()] { runner->answerApproval(AgentRunner::Approval::Run); });
            }
        });
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; a.asksApproval = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(status(), QStringLiteral("finished"));

        QStringList files;
        QDirIterator walk(folder.path(), QDir::Files, QDirIterator::Subdirectories);
        while (walk.hasNext())
            files << QDir(folder.path()).relativeFilePath(walk.next());
        files.sort();
        QFETCH(QStringList, expected);
        expected.sort();
        QCOMPARE(files.join(QStringLiteral(" | ")), expected.join(QStringLiteral(" | ")));

        const QString refusal = QStringLiteral("Commande refusée : caractères invisibles ou de contrôle (%1).").arg(refused);
        QCOMPARE(requests().size(), 2);
        const QString toldModel = requests().at(1).last().toObject().value("content").toString();
        if (refused.isEmpty()) {
            QCOMPARE(offered, (QStringList{command, QStringLiteral("touch fin.txt")}));
            QCOMPARE(log().filter(QStringLiteral("Exécution de la commande")),
                     (QStringList{QStringLiteral("Itération 1 — Exécution de la commande : ") + command,
                                  QStringLiteral("Itération 1 — Exécution de la commande : touch fin.txt")}));
            QVERIFY(log().filter(QStringLiteral("Commande refusée")).isEmpty());
        } else {
            QCOMPARE(offered, QStringList{QStringLiteral("touch fin.txt")});
            QCOMPARE(log().filter(QStringLiteral("Commande refusée")), QStringList{QStringLiteral("Itération 1 — ") + refusal});
            QCOMPARE(log().filter(QStringLiteral("Exécution de la commande")),
                     QStringList{QStringLiteral("Itération 1 — Exécution de la commande : touch fin.txt")});
            QVERIFY2(toldModel.contains(QStringLiteral("\n  ") + refusal), qPrintable(toldModel));
            QVERIFY(toldModel.contains(QStringLiteral("<%1>").arg(refused)));
        }
        QVERIFY2(toldModel.contains(QStringLiteral("\n- Commande : touch fin.txt\n  Code de sortie : 0")), qPrintable(toldModel));
    }

    // Refused commands count against the run's actions: a model that asks for nothing else
    // cannot keep the loop going for ever.
    void refusedCommandsSpendTheBudget()
    {
        AgentRunnerConfig config = fastConfig();
        config.actionBudget = 3;
        m_runner = std::make_unique<AgentRunner>(config);
        script({"ACTION: ls\u202E"});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(status(), QStringLiteral("finished"));
        QCOMPARE(log().filter(QStringLiteral("Commande refusée")).size(), 3);
        QCOMPARE(log().last(), QStringLiteral("Itération 4 — Cap d'actions atteint (3) — mission terminée."));
        QVERIFY(log().filter(QStringLiteral("Exécution de la commande")).isEmpty());
    }

    void stoppingFromTheApprovalEndsTheRun()
    {
        script({"ACTION: true", "fin"});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; a.asksApproval = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(m_runner->pendingApproval().has_value(), 10000);
        m_runner->answerApproval(AgentRunner::Approval::StopAgent);
        QTRY_COMPARE(status(), QStringLiteral("stopped"));
        QVERIFY(!m_runner->pendingApproval());
        QTest::qWait(200);
        QCOMPARE(requests().size(), 1);
    }

    // A looping agent with no interval and a model that answers at once waits between turns.
    void aLoopWithoutIntervalIsPaced()
    {
        AgentRunnerConfig config = fastConfig();
        config.loopPause = std::chrono::milliseconds(400);
        m_runner = std::make_unique<AgentRunner>(config);
        script({"encore"});
        QElapsedTimer clock;
        clock.start();
        m_runner->start(mission([](Agent &a) {
                            a.loopForever = true;
                            a.endConditions = {AgentEndCondition::maxIterations(3)};
                        }),
                        m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(m_runner->activeRun()->iteration, 3);
        QVERIFY2(clock.elapsed() >= 800, qPrintable(QString::number(clock.elapsed())));
    }

    // The keyword thought about on the way is no success: only the answer counts.
    void reasoningDoesNotEndTheMission()
    {
        m_fake->set("FAKE_LLAMA_REASONING", "Quand ce sera fini je dirai TERMINÉ.");
        script({"Je continue.", "TERMINÉ"});
        m_runner->start(mission([](Agent &a) {
                            a.loopForever = true;
                            a.endConditions = {AgentEndCondition::successKeyword("TERMINÉ"), AgentEndCondition::maxIterations(5)};
                        }),
                        m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(m_runner->activeRun()->iteration, 2);
        QCOMPARE(m_runner->activeRun()->lastOutput, QStringLiteral("TERMINÉ"));
    }

    // Interval agents start by themselves, one interval after launch, then one interval after
    // each start; the next start is shown.
    void intervalAgentsStartByThemselves()
    {
        AgentStore store;
        const Agent agent = mission([](Agent &a) { a.trigger = AgentTrigger::interval(90); });
        store.add(agent);
        store.add(mission([](Agent &a) { a.name = QStringLiteral("À la main"); }));
        script({"fait"});
        AgentScheduler scheduler(&store, m_runner.get(), m_engine.get(), m_models.get());
        QCOMPARE(scheduler.nextStarts().size(), 1);
        const QDateTime first = scheduler.nextStarts().value(agent.id);
        QVERIFY(qAbs(QDateTime::currentDateTime().secsTo(first) - 90) <= 2);
        QCOMPARE(scheduler.nextStartText(agent.id), QStringLiteral("Prochain lancement à ") + first.toString(QStringLiteral("HH:mm")));

        scheduler.check(first.addSecs(-1));
        QVERIFY(!m_runner->activeRun());
        scheduler.check(first);
        QVERIFY(m_runner->activeRun());
        QCOMPARE(m_runner->assignedAgent()->id, agent.id);
        QVERIFY(qAbs(first.secsTo(scheduler.nextStarts().value(agent.id)) - 90) <= 2);
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 10000);
        QCOMPARE(status(), QStringLiteral("finished")); // one mission per start, without "Boucle infinie"

        // Another interval: counted from now.
        Agent changed = agent;
        changed.trigger = AgentTrigger::interval(600);
        store.update(changed);
        QVERIFY(qAbs(QDateTime::currentDateTime().secsTo(scheduler.nextStarts().value(agent.id)) - 600) <= 2);
    }

    void answerParts_data()
    {
        QTest::addColumn<QStringList>("fragments");
        QTest::addColumn<QString>("answer");
        QTest::newRow("no reasoning") << QStringList{"ACTION: ls", "\nfin"} << "ACTION: ls\nfin";
        QTest::newRow("reasoning then answer")
            << QStringList{"Réflexion :\n", "ACTION: rm x", "\n\nRéponse :\n", "ACTION: ls"} << "ACTION: ls";
        QTest::newRow("reasoning only") << QStringList{"Réflexion :\n", "ACTION: rm x"} << "";
        QTest::newRow("heading written inside the reasoning")
            << QStringList{"Réflexion :\n", "\n\nRéponse :\nACTION: rm x", "\n\nRéponse :\n", "ok"} << "ok";
        QTest::newRow("heading-like text in an answer") << QStringList{"Réflexion :\nACTION: ls"}
                                                        << "Réflexion :\nACTION: ls";
    }

    void answerParts()
    {
        QFETCH(QStringList, fragments);
        AgentRunner::AnswerParts parts;
        for (const QString &fragment : fragments)
            parts.add(fragment);
        QCOMPARE(parts.whole, fragments.join(QString()));
        QTEST(parts.answer, "answer");
    }

    void outputPreview_data()
    {
        QTest::addColumn<ShellResult>("result");
        QTest::addColumn<QString>("preview");
        QTest::newRow("nothing printed") << ShellResult{} << "";
        QTest::newRow("output") << ShellResult{"a\nb", {}, 0} << "a\nb";
        QTest::newRow("errors after the output") << ShellResult{"a", "non", 2} << "a\nErreurs :\nnon";
        QTest::newRow("errors only") << ShellResult{{}, "non", 1} << "Erreurs :\nnon";
        QTest::newRow("cut after three lines") << ShellResult{"1\n2\n3\n4", {}, 0} << "1\n2\n3\n…";
        // Twenty characters at most, whatever the lines.
        QTest::newRow("one long line") << ShellResult{QString(3000000, u'x'), {}, 0} << QString(20, u'x') + "…";
        QTest::newRow("long errors") << ShellResult{"a", QString(50, u'e'), 1} << "a\nErreurs :\neeeeeeee…";
        QTest::newRow("exactly twenty") << ShellResult{"01234567890123456789", {}, 0} << "01234567890123456789";
        QTest::newRow("pair not cut in two") << ShellResult{"0123456789012345678😀", {}, 0} << "0123456789012345678…";
    }

    void outputPreview()
    {
        QFETCH(ShellResult, result);
        QTEST(AgentRunner::outputPreview(result, 3, 20), "preview");
    }

    // Each command that ran leaves its exit status in the log, with the first lines it printed
    // folded under it; copied or saved, the log keeps them, indented under their line.
    void logShowsWhatEachCommandGave()
    {
        script({"ACTION: printf 'un\\ndeux\\n'; echo oups >&2; exit 3", "fin"});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        const QList<AgentRunEntry> entries = m_runner->activeRun()->entries;
        qsizetype at = 0;
        while (at < entries.size() && !entries.at(at).text.contains(QStringLiteral("Code de sortie")))
            ++at;
        QVERIFY2(at < entries.size(), qPrintable(log().join(" / ")));
        QCOMPARE(entries.at(at).text, QStringLiteral("Itération 1 — Code de sortie : 3"));
        QCOMPARE(entries.at(at).detail, QStringLiteral("un\ndeux\nErreurs :\noups"));
        QVERIFY(entries.at(at - 1).detail.isEmpty());

        const QString text = agentLogText(entries);
        const QString time = entries.at(at).date.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
        QVERIFY(text.contains(time + "  Itération 1 — Code de sortie : 3\n          un\n          deux\n"
                                     "          Erreurs :\n          oups\n"));
        const QString path = m_scratch.filePath(QStringLiteral("journal.txt"));
        QCOMPARE(writeAgentLog(path, entries), std::nullopt);
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), text);
        QVERIFY(writeAgentLog(m_scratch.filePath(QStringLiteral("absent/journal.txt")), entries)
                    ->startsWith(QStringLiteral("Impossible d'enregistrer le journal : ")));
    }

    void logKeepsItsLastLines()
    {
        AgentRunnerConfig config = fastConfig();
        config.maxLogEntries = 5;
        m_runner = std::make_unique<AgentRunner>(config);
        script({"a", "b", "c", "d", "e", "f"});
        m_runner->start(mission([](Agent &a) {
                            a.loopForever = true;
                            a.endConditions = {AgentEndCondition::maxIterations(6)};
                        }),
                        m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);
        QCOMPARE(log(), (QStringList{AgentRunner::logTrimmedNote(5), "Itération 4 — d", "Itération 5 — e",
                                     "Itération 6 — f", "Itération 6 — Condition de fin atteinte (max 6 itérations)."}));
    }

    // The run put its own model in place: stopping puts the previous one back, even when the
    // agent has been edited since to use that previous model.
    void restoreFollowsWhatTheRunChanged()
    {
        preloadPrevious();
        AgentStore store;
        Agent agent = mission();
        store.add(agent);
        script({QJsonObject{{"reply", "a b c d e f g h"}, {"delayMs", 300}}});
        m_runner->start(agent, m_engine.get(), m_models.get(), &store);
        QTRY_COMPARE_WITH_TIMEOUT(requests().size(), 1, 10000);
        agent.modelID = previousModel;
        store.update(agent);
        QCOMPARE(m_runner->assignedAgent()->modelID, previousModel);
        m_runner->stop();
        QCOMPARE(log().last(), QStringLiteral("Itération 1 — Retour au modèle précédent Previous."));
        QTRY_COMPARE_WITH_TIMEOUT(m_engine->activeModelID(), std::optional<QString>(previousModel), 10000);
    }

    // A runner that goes away mid-command takes the command with it, and its loop ends.
    void runnerGoneEndsItsCommand()
    {
        const QString pidFile = m_scratch.filePath("pid");
        QFile::remove(pidFile);
        script({QStringLiteral("ACTION: echo $$ > '%1'; sleep 60").arg(pidFile)});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pidFile) > 0, 10000);
        const qint64 leader = readPid(pidFile);
        m_runner.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!ActionRunner::processGroupAlive(leader), 3000);
        m_runner = std::make_unique<AgentRunner>(fastConfig());
    }

    void shutdownEndsCommandsWithoutReloading()
    {
        preloadPrevious();
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        script({QStringLiteral("ACTION: echo $$ > '%1'; sleep 30 | cat").arg(pidFile)});
        m_runner->start(mission([](Agent &a) { a.allowsShell = true; }), m_engine.get(), m_models.get());
        QTRY_VERIFY_WITH_TIMEOUT(QFile(pidFile).size() > 0, 10000);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 leader = file.readAll().trimmed().toLongLong();

        m_runner->shutdown();
        QTRY_VERIFY(!ActionRunner::processGroupAlive(leader));
        QCOMPARE(status(), QStringLiteral("stopped"));
        QCOMPARE(log().last(), QStringLiteral("Itération 1 — Mission arrêtée manuellement."));
        QVERIFY(log().filter(QStringLiteral("Retour au modèle")).isEmpty());
        QCOMPARE(m_engine->activeModelID(), std::optional<QString>(agentModel));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestRunner)
#include "tst_runner.moc"
