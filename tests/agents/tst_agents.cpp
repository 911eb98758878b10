/*
 * Checks how agents are labelled, judged ready, compared, and carried to and from JSON by
 * AgentStore, using a real file in the support directory. The reading tests write raw bytes, open
 * a store and compare one summary line per agent. The writing tests go the other way: they change
 * a store, then look at the bytes or open a second store on the same path to see what reached the
 * disk. All of this goes through one shared path, so the tests depend on the directory being
 * cleared before each of them.
 */
#include "TestMain.h"

#include "agents/AgentStore.h"
#include "core/AppPaths.h"
#include "core/ReferenceDate.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace {

// The tests hand this id over in lower case and expect it in upper case in the file.
// QUuid::toString gives lower case with braces, so the writer has to convert it.
const QString idA = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");

// A QVERIFY that fails in here returns from this helper alone: the test is marked as failed, but
// its remaining lines still run.
void writeFile(const QByteArray &bytes)
{
    // Needed because a test can write the file before any store has made the support directories.
    QDir().mkpath(AppPaths::support());
    QFile file(AppPaths::agentsURL());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A missing file and an empty one both come back as an empty array, so a test that must tell them
// apart asks QFile::exists.
QByteArray readFile(const QString &path = AppPaths::agentsURL())
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One line per agent: name|icon|mission|model|trigger|loop|conditions|shell.
QStringList summary(const AgentList &agents)
{
    QStringList lines;
    for (const Agent &a : agents) {
        QStringList conditions;
        for (const AgentEndCondition &c : a.endConditions)
            conditions << c.label();
        // Empty fields keep their separators. An agent with just the name Seul gives
        // "Seul|person.3|||Manuel|once||no shell": no mission or model after the icon, no
        // conditions after once. Ids, dates and tools are left out, so an id generated on reading
        // cannot upset a comparison.
        lines << QStringList{a.name, a.icon, a.mission, a.modelID, a.trigger.label(),
                             a.loopForever ? "loop" : "once", conditions.join(", "), a.allowsShell ? "shell" : "no shell"}
                     .join(QLatin1Char('|'));
    }
    return lines;
}

// Joins the texts as they are, without parsing them, so a row can put a broken agent next to a
// good one.
QByteArray agentsFile(const QByteArrayList &agents)
{
    return R"({"agents":[)" + agents.join(',') + "]}";
}

} // namespace

class TestAgents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each data row too, so a file left by one row is not there for the
    // next.
    void init() { TestSupport::clearSupportDirectory(); }

    void labels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("expected");
        QTest::newRow("manual") << AgentTrigger::manual().label() << "Manuel";
        QTest::newRow("on launch") << AgentTrigger::onLaunch().label() << "Au lancement";
        // Intervals stay in seconds whatever their size: an hour reads 3600s, not 1 h.
        QTest::newRow("interval 60") << AgentTrigger::interval(60).label() << "Toutes les 60s";
        QTest::newRow("interval 3600") << AgentTrigger::interval(3600).label() << "Toutes les 3600s";
        QTest::newRow("max iterations") << AgentEndCondition::maxIterations(3).label() << "Arrêt après 3 itérations";
        QTest::newRow("one iteration, singular") << AgentEndCondition::maxIterations(1).label() << "Arrêt après 1 itération";
        // French takes the singular for zero as well as for one, so the plural starts at 2.
        QTest::newRow("none yet, singular") << iterationCount(0) << "0 itération";
        QTest::newRow("max duration") << AgentEndCondition::maxDuration(1).label() << "Durée max 1 min";
        QTest::newRow("keyword") << AgentEndCondition::successKeyword("TERMINÉ").label() << "Réussite si contient « TERMINÉ »";
        // The id names the kind and leaves the value out: successKeyword("x") gives
        // successKeyword. Two conditions of the same kind therefore share an id.
        QTest::newRow("condition ids") << QStringList{AgentEndCondition::maxIterations(1).id(), AgentEndCondition::maxDuration(1).id(),
                                                      AgentEndCondition::successKeyword("x").id()}.join(',')
                                       << "maxIterations,maxDuration,successKeyword";
        // These words are also the "kind" values in the saved file. Renaming one would make
        // existing files unreadable, since an unknown kind refuses the whole file.
        QTest::newRow("trigger kinds") << QStringList{AgentTrigger::rawValue(AgentTrigger::Kind::Manual),
                                                      AgentTrigger::rawValue(AgentTrigger::Kind::OnLaunch),
                                                      AgentTrigger::rawValue(AgentTrigger::Kind::Interval)}.join(',')
                                       << "manual,onLaunch,interval";
    }

    void labels()
    {
        QFETCH(QString, label);
        QFETCH(QString, expected);
        QCOMPARE(label, expected);
    }

    // Name and mission must hold something besides white space, while the model is merely tested
    // for being empty, which is why a single space passes.
    void derivedValues_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mission");
        QTest::addColumn<QString>("modelID");
        QTest::addColumn<bool>("ready");
        QTest::newRow("complete") << "Veille" << "Résume les nouvelles" << "o/m" << true;
        QTest::newRow("blank name") << "  \n" << "Résume" << "o/m" << false;
        QTest::newRow("blank mission") << "Veille" << " \t" << "o/m" << false;
        QTest::newRow("no model") << "Veille" << "Résume" << "" << false;
        QTest::newRow("model of spaces is still a model") << "Veille" << "Résume" << " " << true;
    }

    void derivedValues()
    {
        QFETCH(QString, name);
        QFETCH(QString, mission);
        QFETCH(QString, modelID);
        // The padding exercises the trimming: the mission "Résume" arrives as "\n Résume \n" and
        // the prompt must be "Résume". An icon of two spaces counts as none and gives person.3.
        const Agent agent{.name = name, .icon = "  ", .mission = "\n " + mission + " \n", .modelID = modelID};
        QTEST(agent.isReady(), "ready");
        QCOMPARE(agent.systemPrompt(), mission.trimmed());
        QCOMPARE(agent.iconSymbol(), QStringLiteral("person.3"));
    }

    void equality()
    {
        QCOMPARE(AgentTrigger::interval(5), AgentTrigger::interval(5));
        QVERIFY(AgentTrigger::interval(5) != AgentTrigger::interval(6));
        QCOMPARE((AgentTrigger{AgentTrigger::Kind::Manual, 60}), AgentTrigger::manual());
        // The numbers are equal here, so the kind has to take part in the comparison.
        QVERIFY(AgentEndCondition::maxIterations(5) != AgentEndCondition::maxDuration(5));
        QVERIFY(AgentEndCondition::successKeyword("a") != AgentEndCondition::successKeyword("b"));
    }

    // The rows before the empty list named none must load. Those after it must give no agents at
    // all.
    void reading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("agents");
        QTest::newRow("only a name") << agentsFile({R"({"name":"Seul"})"})
                                     << QStringList{"Seul|person.3|||Manuel|once||no shell"};
        // For these optional keys null means the same as absent. A null inside the endConditions
        // array is different, and is refused further down.
        QTest::newRow("nulls take defaults") << agentsFile({R"({"name":"N","trigger":null,"endConditions":null,"loopForever":null,"icon":null})"})
                                             << QStringList{"N|person.3|||Manuel|once||no shell"};
        QTest::newRow("complete") << agentsFile({R"({"name":"Veille","icon":"newspaper","mission":"M","modelID":"o/m",)"
                                                 R"("trigger":{"kind":"onLaunch"},"loopForever":true,"allowsShell":true,)"
                                                 R"("endConditions":[{"kind":"maxDuration","value":2},{"kind":"successKeyword","value":"FINI"}]})"})
                                  << QStringList{"Veille|newspaper|M|o/m|Au lancement|loop|Durée max 2 min, Réussite si contient « FINI »|shell"};
        QTest::newRow("interval without seconds") << agentsFile({R"({"name":"I","trigger":{"kind":"interval"}})"})
                                                  << QStringList{"I|person.3|||Toutes les 60s|once||no shell"};
        QTest::newRow("interval with seconds") << agentsFile({R"({"name":"I","trigger":{"kind":"interval","seconds":3600}})"})
                                               << QStringList{"I|person.3|||Toutes les 3600s|once||no shell"};
        // The same text under an interval trigger refuses the file, as the "seconds as text" row
        // shows. For a manual trigger the key is skipped unread.
        QTest::newRow("seconds beside another kind are not looked at")
            << agentsFile({R"({"name":"M","trigger":{"kind":"manual","seconds":"souvent"}})"})
            << QStringList{"M|person.3|||Manuel|once||no shell"};
        // The defaults are 5 iterations and 10 minutes, and a null value takes the default like a
        // missing one. A keyword condition without a value is kept, with nothing between its
        // guillemets.
        QTest::newRow("conditions without values")
            << agentsFile({R"({"name":"C","endConditions":[{"kind":"maxIterations"},{"kind":"maxDuration","value":null},{"kind":"successKeyword"}]})"})
            << QStringList{"C|person.3|||Manuel|once|Arrêt après 5 itérations, Durée max 10 min, Réussite si contient «  »|no shell"};
        // Unknown keys such as "extra" are ignored, unlike unknown kinds.
        QTest::newRow("two agents in file order") << agentsFile({R"({"name":"A"})", R"({"name":"B","extra":[1,2]})"})
                                                  << QStringList{"A|person.3|||Manuel|once||no shell", "B|person.3|||Manuel|once||no shell"};

        const QStringList none;
        // Decoding is all or nothing: A is valid, yet it is dropped along with B. Keeping A alone
        // would let the next save lose B.
        QTest::newRow("unknown trigger kind") << agentsFile({R"({"name":"A"})", R"({"name":"B","trigger":{"kind":"hourly"}})"}) << none;
        QTest::newRow("trigger without kind") << agentsFile({R"({"name":"B","trigger":{"seconds":5}})"}) << none;
        QTest::newRow("unknown condition kind") << agentsFile({R"({"name":"B","endConditions":[{"kind":"maxTokens","value":5}]})"}) << none;
        QTest::newRow("condition without kind") << agentsFile({R"({"name":"B","endConditions":[{"value":5}]})"}) << none;
        QTest::newRow("null condition") << agentsFile({R"({"name":"B","endConditions":[null]})"}) << none;
        QTest::newRow("count as text") << agentsFile({R"({"name":"B","endConditions":[{"kind":"maxIterations","value":"5"}]})"}) << none;
        // A fraction is refused rather than rounded to 2 or 3.
        QTest::newRow("count with a fraction") << agentsFile({R"({"name":"B","endConditions":[{"kind":"maxIterations","value":2.5}]})"}) << none;
        // 1e300 is a valid JSON number, but no int can hold it, and converting such a double is
        // undefined behaviour in C++. The range has to be checked first.
        QTest::newRow("count beyond any integer") << agentsFile({R"({"name":"B","endConditions":[{"kind":"maxDuration","value":1e300}]})"}) << none;
        QTest::newRow("keyword as a number") << agentsFile({R"({"name":"B","endConditions":[{"kind":"successKeyword","value":1}]})"}) << none;
        QTest::newRow("seconds as text") << agentsFile({R"({"name":"B","trigger":{"kind":"interval","seconds":"60"}})"}) << none;
        QTest::newRow("flag as text") << agentsFile({R"({"name":"B","allowsShell":"yes"})"}) << none;
        QTest::newRow("name as a number") << agentsFile({R"({"name":7})"}) << none;
        // A missing id is replaced by a fresh one, but a malformed one refuses the file.
        QTest::newRow("malformed id") << agentsFile({R"({"id":"not-a-uuid","name":"B"})"}) << none;
        QTest::newRow("trigger as text") << agentsFile({R"({"name":"B","trigger":"manual"})"}) << none;
        QTest::newRow("no agents key") << QByteArray(R"({"agent":[]})") << none;
        QTest::newRow("top level array") << QByteArray(R"([{"name":"A"}])") << none;
        QTest::newRow("empty file") << QByteArray() << none;
    }

    void reading()
    {
        QFETCH(QByteArray, json);
        writeFile(json);
        const AgentStore store;
        QTEST(summary(store.agents()), "agents");
        // Opening a store must leave the bytes alone, for refused files too. That keeps an
        // unreadable file in place until a save sets it aside.
        QCOMPARE(readFile(), json);
    }

    void readingFillsIdsAndDates()
    {
        writeFile(agentsFile({R"({"name":"A"})",
                              QStringLiteral(R"({"id":"%1","name":"B","createdAt":786000000.25})").arg(idA.toLower()).toUtf8()}));
        // The two times bracket the creation of both stores, so the date filled in for A can be
        // checked without knowing it exactly.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const AgentStore first;
        const AgentStore second;
        const QDateTime after = QDateTime::currentDateTimeUtc();
        // A has no id in the file and reading writes nothing back, so each store makes up its own.
        QVERIFY(first.agents().at(0).id != second.agents().at(0).id);
        QVERIFY(first.agents().at(0).createdAt >= before && first.agents().at(0).createdAt <= after);
        QCOMPARE(first.agents().at(1).id, QUuid::fromString(idA));
        QCOMPARE(first.agents().at(1).createdAt, ReferenceDate::fromSeconds(786000000.25));
    }

    void writesEveryKey()
    {
        AgentStore store;
        QVERIFY(QDir(AppPaths::modelsDir()).exists()); // the store makes the support directories
        // The quarter second is exact both as a double and in the milliseconds of QDateTime, so
        // the date can be compared for equality after the round trip.
        Agent agent{.id = QUuid::fromString(idA.toLower()), .name = "Veille", .icon = "newspaper", .mission = "M", .modelID = "o/m",
                    .trigger = AgentTrigger::interval(90), .loopForever = true,
                    .endConditions = {AgentEndCondition::maxIterations(3), AgentEndCondition::maxDuration(2),
                                      AgentEndCondition::successKeyword("FINI")},
                    .allowsShell = true, .createdAt = ReferenceDate::fromSeconds(786000000.25)};
        Agent plain{.name = "Simple"};
        plain.createdAt = ReferenceDate::fromSeconds(1.5);
        // The order matters below: add puts the newest agent first, so the one added last is
        // written at index 0.
        store.add(plain);
        store.add(agent);

        const QByteArray bytes = readFile();
        QVERIFY(!bytes.contains('\n'));
        const QJsonArray written = QJsonDocument::fromJson(bytes).object().value("agents").toArray();
        QCOMPARE(written.size(), 2);
        // Comparing the whole object makes an extra or missing key fail. asksApproval is true
        // without being set above, so that is its default, and no tools key appears for an agent
        // without tools.
        QCOMPARE(written.at(0).toObject(),
                 (QJsonObject{{"id", idA}, {"name", "Veille"}, {"icon", "newspaper"}, {"mission", "M"}, {"modelID", "o/m"},
                              {"trigger", QJsonObject{{"kind", "interval"}, {"seconds", 90}}}, {"loopForever", true},
                              {"endConditions", QJsonArray{QJsonObject{{"kind", "maxIterations"}, {"value", 3}},
                                                           QJsonObject{{"kind", "maxDuration"}, {"value", 2}},
                                                           QJsonObject{{"kind", "successKeyword"}, {"value", "FINI"}}}},
                              {"allowsShell", true}, {"asksApproval", true}, {"createdAt", 786000000.25}}));
        // A manual trigger is written without seconds, even though an interval would carry them.
        QCOMPARE(written.at(1).toObject().value("trigger").toObject(), (QJsonObject{{"kind", "manual"}}));
        QCOMPARE(written.at(1).toObject().value("endConditions").toArray(), QJsonArray());
        // A missing key would give an undefined value, which differs from false, so the flag must
        // really be written.
        QCOMPARE(written.at(1).toObject().value("allowsShell"), QJsonValue(false));
        // Read back equal, field for field.
        QCOMPARE(AgentStore().agents(), (AgentList{agent, plain}));
        // Covers the one trigger kind the two agents above do not use, without going through the
        // disk.
        QCOMPARE(AgentStore::decode(AgentStore::encode({Agent{.name = "x", .trigger = AgentTrigger::onLaunch()}}))->first().trigger,
                 AgentTrigger::onLaunch());
    }

    // The tools an agent may call: kept by name, absent for none, anything else no agent.
    void toolsAreKeptByName()
    {
        Agent agent{.name = "Outils", .tools = {QStringLiteral("fichiers/write_file"), QStringLiteral("tout/echo")}};
        const QJsonObject json = agent.toJson();
        QCOMPARE(json.value("tools").toArray(), (QJsonArray{"fichiers/write_file", "tout/echo"}));
        QCOMPARE(Agent::fromJson(json)->tools, agent.tools);
        QVERIFY(!Agent{.name = "Sans"}.toJson().contains("tools"));
        QVERIFY(Agent::fromJson(QJsonObject{{"name", "Ancien"}})->tools.isEmpty());
        QVERIFY(!Agent::fromJson(QJsonObject{{"name", "x"}, {"tools", QJsonArray{3}}}));
        // A tool name needs its server before the slash, as in "tout/echo". One bad name refuses
        // the whole agent.
        QVERIFY(!Agent::fromJson(QJsonObject{{"name", "x"}, {"tools", QJsonArray{"sans-serveur"}}}));
    }

    void addUpdateRemove()
    {
        AgentStore store;
        QSignalSpy changes(&store, &AgentStore::agentsChanged);
        const Agent a{.name = "A"};
        const Agent b{.name = "B"};
        store.add(a);
        store.add(b);
        QCOMPARE(store.agents().first().name, QStringLiteral("B"));
        QCOMPARE(store.agent(a.id)->name, QStringLiteral("A"));
        QVERIFY(!store.agent(QUuid::createUuid()));

        // The copy keeps the id of A, and that is how update finds which entry to replace. The
        // position in the list does not change.
        Agent changed = a;
        changed.mission = QStringLiteral("Nouvelle mission");
        store.update(changed);
        QCOMPARE(store.agents().at(1), changed);
        QCOMPARE(AgentStore().agents().at(1), changed);
        // Two adds and one update, one signal for each.
        QCOMPARE(changes.size(), 3);

        // With the file gone, any write would bring it back. That is how the test sees that
        // updating an unknown agent neither saves nor signals.
        QFile::remove(AppPaths::agentsURL());
        store.update(Agent{.name = "Inconnu"});
        QVERIFY(!QFile::exists(AppPaths::agentsURL()));
        QCOMPARE(changes.size(), 3);

        // Removing an unknown agent leaves the list and rewrites the file.
        store.remove(Agent{.name = "Inconnu"});
        // The file was deleted above, so reading the same list back proves that remove wrote it
        // again.
        QCOMPARE(AgentStore().agents(), store.agents());
        QCOMPARE(store.agents().size(), 2);

        store.remove(b);
        QCOMPARE(summary(AgentStore().agents()), summary({changed}));
    }

    void unreadableFileIsSetAsideBeforeBeingReplaced()
    {
        // One unknown trigger kind is enough to make the file unreadable as a whole.
        const QByteArray bad = agentsFile({R"({"name":"A","trigger":{"kind":"weekly"}})"});
        writeFile(bad);
        AgentStore store;
        QVERIFY(store.agents().isEmpty());
        // This first save would overwrite the old bytes, so they have to be moved aside before it.
        // The old agent is not merged into the new list, which ends with one entry.
        store.add(Agent{.name = "Nouveau"});
        QCOMPARE(readFile(AppPaths::agentsURL() + QStringLiteral(".unreadable")), bad);
        QCOMPARE(AgentStore().agents().size(), 1);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestAgents)
#include "tst_agents.moc"
