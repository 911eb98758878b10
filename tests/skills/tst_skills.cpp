/*
 * Checks a store that keeps a list of skills and the id of the active one in a single JSON file.
 * init() empties the support directory first, so a test starts without that file and produces it
 * with writeFile() or through the store itself. Results are looked at from two sides: in memory
 * through summary() and the store's getters, and on disk through readFile(), fileObject() or a
 * second SkillStore. SkillStore takes no path, so the stores in a test share one file, and a new
 * one sees what an earlier one has written.
 */
#include "TestMain.h"

#include "core/AppPaths.h"
#include "core/ReferenceDate.h"
#include "skills/SkillStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace {

// Upper case without braces is the form the store writes, so these can be compared as text with
// what the file holds.
const QString idA = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const QString idB = QStringLiteral("6FA459EA-EE8A-3CA4-894E-DB77E160355E");

// A failed QVERIFY returns from this helper only: the test is marked as failed but its caller goes
// on. The file is closed on return, so the bytes have left QFile's buffer before a store reads
// them.
void writeFile(const QByteArray &bytes)
{
    QDir().mkpath(AppPaths::support());
    QFile file(AppPaths::skillsURL());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Gives an empty array for a file that cannot be opened, so a comparison with expected bytes that
// are not empty also shows that the file exists.
QByteArray readFile(const QString &path = AppPaths::skillsURL())
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text that does not parse, or whose top level is not an object, comes back as an empty object.
QJsonObject fileObject()
{
    return QJsonDocument::fromJson(readFile()).object();
}

// name|icon|role|context|obligation, one per skill.
QStringList summary(const SkillList &skills)
{
    // The id and createdAt are left out because they differ from run to run when the test does not
    // set them. Empty fields keep their bars, so a line has four of them as long as no field
    // contains one.
    QStringList lines;
    for (const Skill &s : skills)
        lines << QStringList{s.name, s.icon, s.role, s.context, s.obligation}.join(QLatin1Char('|'));
    return lines;
}

// Leaves id, icon and createdAt to the defaults of Skill. Two calls with the same name therefore
// give two different skills: a test that means the same skill twice has to keep the returned value
// or copy it.
Skill skill(const QString &name, const QString &role = {}, const QString &context = {}, const QString &obligation = {})
{
    return Skill{.name = name, .role = role, .context = context, .obligation = obligation};
}

} // namespace

class TestSkills : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and also before each row of a data-driven one,
    // so the file written for one row of reading() is gone when the next row starts.
    void init() { TestSupport::clearSupportDirectory(); }

    // A field with text becomes one paragraph, its label followed by the trimmed text, with an
    // empty line between paragraphs. A field of white space only is dropped together with its
    // label and separator, so three blank fields give an empty prompt.
    void systemPrompt_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("obligation");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("all three") << "Juriste" << "PME" << "Une note" << "Rôle : Juriste\n\nContexte : PME\n\nObligations de résultats : Une note";
        QTest::newRow("role only") << "Juriste" << "" << "" << "Rôle : Juriste";
        QTest::newRow("role and obligation, no context") << "Juriste" << " \n" << "Une note" << "Rôle : Juriste\n\nObligations de résultats : Une note";
        QTest::newRow("context only") << "" << "PME" << "" << "Contexte : PME";
        QTest::newRow("all blank") << " " << "\n\t" << "" << "";
        QTest::newRow("trimmed, inner line breaks kept") << "\n  Juriste\nsenior  \n" << "" << "" << "Rôle : Juriste\nsenior";
    }

    void systemPrompt()
    {
        QFETCH(QString, role);
        QFETCH(QString, context);
        QFETCH(QString, obligation);
        Skill s = skill(QStringLiteral("x"), role, context, obligation);
        // The icon is given a recognisable text so that the comparison would fail if it found its
        // way into the prompt.
        s.icon = QStringLiteral("ignored.icon");
        QTEST(s.systemPrompt(), "prompt");
    }

    // The symbol is the icon's text without the white space around it. When nothing is left,
    // "sparkles" takes its place, the same value a new skill has as its icon.
    void iconSymbol_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("plain") << "doc.text" << "doc.text";
        QTest::newRow("padded") << "  doc.text\n" << "doc.text";
        QTest::newRow("spaces") << "   " << "sparkles";
        QTest::newRow("empty") << "" << "sparkles";
    }

    void iconSymbol()
    {
        QFETCH(QString, icon);
        Skill s = skill(QStringLiteral("x"));
        s.icon = icon;
        QTEST(s.iconSymbol(), "symbol");
    }

    void defaults()
    {
        // The creation time cannot be known in advance, so the clock is read before and after and
        // createdAt has to lie between the two readings, bounds included.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const Skill s = skill(QStringLiteral("Nom"));
        QCOMPARE(s.icon, QStringLiteral("sparkles"));
        QVERIFY(!s.id.isNull());
        QVERIFY(s.id != skill(QStringLiteral("Nom")).id);
        QVERIFY(s.createdAt >= before && s.createdAt <= QDateTime::currentDateTimeUtc());
    }

    // The rows down to "empty list" must load; those after it, which expect `none`, must leave
    // neither a skill nor an active id. A refusal covers the whole file: one value of the wrong
    // type in one skill also discards its sound neighbours.
    void reading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("skills");
        QTest::addColumn<QString>("active");
        const QString full = QStringLiteral(R"({"id":"%1","name":"Plein","icon":"doc","role":"R","context":"C","obligation":"O","createdAt":700000000.5})").arg(idA);
        // arg() with two arguments fills both places in one pass, so a percent sign followed by a
        // digit inside the inserted skill would be left as it is.
        const QString withActive = QStringLiteral(R"({"skills":[%1],"activeSkillID":"%2"})");
        QTest::newRow("complete, active id kept") << withActive.arg(full, idA).toUtf8() << QStringList{"Plein|doc|R|C|O"} << idA;
        // The id goes in as lower case and is expected in upper case, because reading() formats
        // the parsed QUuid itself. That no loaded skill has this id is no reason to refuse the
        // file or to drop the id.
        QTest::newRow("active id naming no skill is kept") << withActive.arg(full, idB.toLower()).toUtf8()
                                                           << QStringList{"Plein|doc|R|C|O"} << idB;
        QTest::newRow("absent keys take defaults") << QByteArray(R"({"skills":[{"name":"Seul"}]})")
                                                   << QStringList{"Seul|sparkles|||"} << "";
        // A null is treated like an absent key, even for the name, which ends up empty. A value of
        // another type, such as the 42 below, is an error instead.
        QTest::newRow("null keys take defaults") << QByteArray(R"({"skills":[{"name":null,"icon":null,"role":null}],"activeSkillID":null})")
                                                 << QStringList{"|sparkles|||"} << "";
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"version":3,"skills":[{"name":"A","color":"red"}]})")
                                              << QStringList{"A|sparkles|||"} << "";
        // `instructions` alone moves into the context with its white space intact. The rows that
        // follow give the limits: text that is blank is dropped, and so is any text beside a role,
        // a context or an obligation.
        QTest::newRow("instructions become the context, untrimmed") << QByteArray(R"({"skills":[{"name":"Ancien","instructions":"  Fais court.\n"}]})")
                                                                    << QStringList{"Ancien|sparkles||  Fais court.\n|"} << "";
        QTest::newRow("blank instructions dropped") << QByteArray(R"({"skills":[{"name":"A","instructions":" \n\t "}]})")
                                                    << QStringList{"A|sparkles|||"} << "";
        QTest::newRow("instructions beside a role dropped") << QByteArray(R"({"skills":[{"name":"A","role":"R","instructions":"I"}]})")
                                                            << QStringList{"A|sparkles|R||"} << "";
        QTest::newRow("instructions beside a context dropped") << QByteArray(R"({"skills":[{"name":"A","context":"C","instructions":"I"}]})")
                                                               << QStringList{"A|sparkles||C|"} << "";
        // One space in the obligation is enough to make the instructions go, and that space is
        // itself kept, as the last field of the expected line shows.
        QTest::newRow("instructions beside a blank obligation dropped") << QByteArray(R"({"skills":[{"name":"A","obligation":" ","instructions":"I"}]})")
                                                                        << QStringList{"A|sparkles||| "} << "";
        QTest::newRow("empty list") << QByteArray(R"({"skills":[]})") << QStringList{} << "";

        const QStringList none;
        QTest::newRow("name given as a number") << QByteArray(R"({"skills":[{"name":42}]})") << none << "";
        QTest::newRow("one bad skill spoils the others") << QByteArray(R"({"skills":[{"name":"A"},{"name":"B","icon":false}]})") << none << "";
        // The active id is well formed here, but it does not survive on its own: without a list of
        // skills the file is refused as a whole.
        QTest::newRow("no skills key") << QStringLiteral(R"({"activeSkillID":"%1"})").arg(idA).toUtf8() << none << "";
        QTest::newRow("skills null") << QByteArray(R"({"skills":null})") << none << "";
        QTest::newRow("skills not an array") << QByteArray(R"({"skills":{"name":"A"}})") << none << "";
        QTest::newRow("skill not an object") << QByteArray(R"({"skills":["A"]})") << none << "";
        QTest::newRow("malformed id") << QByteArray(R"({"skills":[{"id":"1234","name":"A"}]})") << none << "";
        // QUuid::fromString() accepts the form with braces, so a successful parse is not enough to
        // tell that an id is written as the file format wants it.
        QTest::newRow("id in braces") << QStringLiteral(R"({"skills":[{"id":"{%1}","name":"A"}]})").arg(idA).toUtf8() << none << "";
        QTest::newRow("malformed active id") << QByteArray(R"({"skills":[],"activeSkillID":"actif"})") << none << "";
        QTest::newRow("active id as a number") << QByteArray(R"({"skills":[],"activeSkillID":7})") << none << "";
        QTest::newRow("date as text") << QByteArray(R"({"skills":[{"name":"A","createdAt":"hier"}]})") << none << "";
        QTest::newRow("instructions as a number") << QByteArray(R"({"skills":[{"name":"A","instructions":1}]})") << none << "";
        QTest::newRow("top level array") << QByteArray(R"([{"name":"A"}])") << none << "";
        QTest::newRow("truncated") << QByteArray(R"({"skills":[{"name":"A"})") << none << "";
        // The bytes FF and FE cannot occur in UTF-8 text. The space after \xfe also ends the
        // escape, which would otherwise take in any hexadecimal digit that followed.
        QTest::newRow("not JSON") << QByteArray("\xff\xfe garbage") << none << "";
        // 100000 opening brackets and no closing one: the reader has to refuse the text like any
        // other malformed file, without using up the stack by going one call deeper per bracket.
        QTest::newRow("deep nesting") << QByteArray(R"({"skills":)") + QByteArray(100000, '[') << none << "";
    }

    void reading()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, active);
        writeFile(json);
        const SkillStore store;
        QTEST(summary(store.skills()), "skills");
        // A missing active id becomes an empty string, which is how the table writes "none"; a
        // present one is brought to the form of idA and idB.
        QCOMPARE(store.activeSkillID() ? store.activeSkillID()->toString(QUuid::WithoutBraces).toUpper() : QString(), active);
        // Reading never writes.
        QCOMPARE(readFile(), json);
    }

    // Two stores read the same file and neither writes it. Values that come from the file are then
    // equal in both, while an id made up during reading differs.
    void readingFillsIdsAndDates()
    {
        writeFile(QStringLiteral(R"({"skills":[{"name":"Sans id"},{"id":"%1","name":"Daté","createdAt":0}],"activeSkillID":"%1"})")
                      .arg(idA)
                      .toUtf8());
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const SkillStore first;
        const SkillStore second;
        const QDateTime after = QDateTime::currentDateTimeUtc();
        // A skill without id gets a new one at every start, until the file is rewritten.
        QVERIFY(!first.skills().at(0).id.isNull());
        QVERIFY(first.skills().at(0).id != second.skills().at(0).id);
        QVERIFY(first.skills().at(0).createdAt >= before && first.skills().at(0).createdAt <= after);
        // createdAt counts seconds from the start of 2001 in UTC, not from 1970, so the 0 in the
        // file stands for exactly this moment.
        QCOMPARE(first.skills().at(1).createdAt, QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(first.activeSkill()->name, QStringLiteral("Daté"));
    }

    // Having no file is a normal start with an empty list, not an error. Building the store must
    // not create the file either; that is left to the first change.
    void firstStartHasNoFile()
    {
        SkillStore store;
        QVERIFY(store.skills().isEmpty());
        QVERIFY(!store.activeSkill());
        QVERIFY(!QFile::exists(AppPaths::skillsURL()));
        QCOMPARE(store.fileURL(), AppPaths::skillsURL());
    }

    void writesCompactFileWithUpperCaseIds()
    {
        SkillStore store;
        Skill s = skill(QStringLiteral("Rédaction"), QStringLiteral("Plume"), QString(), QStringLiteral("Un texte"));
        s.id = QUuid::fromString(idA.toLower());
        // A quarter of a second is exact both in binary and in QDateTime's milliseconds, so the
        // date can be compared for equality after its way through the file.
        s.createdAt = ReferenceDate::fromSeconds(786000000.25);
        store.add(s);

        const QByteArray bytes = readFile();
        // None of the skill's texts contains a line break or a colon with a space, so finding one
        // would mean that the JSON was written in its indented form.
        QVERIFY(!bytes.contains('\n'));
        QVERIFY(!bytes.contains(": "));
        const QJsonObject object = fileObject();
        QVERIFY(!object.contains("activeSkillID"));
        const QJsonObject written = object.value("skills").toArray().at(0).toObject();
        // Comparing the whole object, rather than key by key, also fails when a key is missing or
        // when one too many is written.
        QCOMPARE(written, (QJsonObject{{"id", idA}, {"name", "Rédaction"}, {"icon", "sparkles"}, {"role", "Plume"},
                                       {"context", ""}, {"obligation", "Un texte"}, {"createdAt", 786000000.25}}));

        store.setActive(s, true);
        QCOMPARE(fileObject().value("activeSkillID").toString(), idA);
        // What was written reads back equal, date included.
        const SkillStore reread;
        QCOMPARE(reread.skills(), SkillList{s});
        QCOMPARE(reread.activeSkill(), std::optional<Skill>(s));
    }

    void migratedSkillIsSavedInThreeFields()
    {
        writeFile(QStringLiteral(R"({"skills":[{"id":"%1","name":"Ancien","instructions":"Fais court."}]})").arg(idA).toUtf8());
        SkillStore store;
        Skill s = store.skills().first();
        // The rename is there to cause a write. Reading has already moved the instructions into
        // the context, but the file keeps its old form until update() saves the list.
        s.name = QStringLiteral("Renommé");
        store.update(s);
        const QJsonObject written = fileObject().value("skills").toArray().at(0).toObject();
        QCOMPARE(written.value("context").toString(), QStringLiteral("Fais court."));
        QVERIFY(!written.contains("instructions"));
    }

    void addUpdateRemove()
    {
        SkillStore store;
        QSignalSpy changes(&store, &SkillStore::skillsChanged);
        const Skill a = skill(QStringLiteral("A"));
        const Skill b = skill(QStringLiteral("B"));
        store.add(a);
        store.add(b);
        // add() puts the new skill in front, so B stands at index 0 and A at 1. The checks on
        // index 1 below depend on this.
        QCOMPARE(summary(store.skills()), (QStringList{"B|sparkles|||", "A|sparkles|||"}));
        QCOMPARE(changes.size(), 2);

        Skill renamed = a;
        renamed.name = QStringLiteral("A2");
        store.update(renamed);
        QCOMPARE(store.skills().at(1).name, QStringLiteral("A2")); // same place
        // The temporary store reads the file afresh, which shows that update() had saved the
        // change by the time it returned.
        QCOMPARE(SkillStore().skills().at(1).name, QStringLiteral("A2"));

        // An unknown skill: nothing changes and nothing is written.
        const QByteArray before = readFile();
        // With the file gone, any write would bring it back, so its absence after update() shows
        // that nothing was written.
        QFile::remove(AppPaths::skillsURL());
        store.update(skill(QStringLiteral("Inconnu")));
        QVERIFY(!QFile::exists(AppPaths::skillsURL()));
        QCOMPARE(store.skills().size(), 2);

        // Removing an unknown skill still writes the file.
        store.remove(skill(QStringLiteral("Inconnu")));
        // The file is rebuilt from the list in memory. Being byte for byte what it was, it also
        // shows that neither call with an unknown skill altered that list.
        QCOMPARE(readFile(), before);

        // Every skill with the id goes; the others keep their order.
        store.add(renamed);
        // The list is now A2, B, A2, because add() accepts a skill whose id is already there.
        // remove() goes by id and not by name: `a` still says "A", yet both entries called A2
        // disappear.
        store.remove(a);
        QCOMPARE(summary(store.skills()), QStringList{"B|sparkles|||"});
        QCOMPARE(summary(SkillStore().skills()), QStringList{"B|sparkles|||"});
    }

    void activation()
    {
        SkillStore store;
        QSignalSpy changes(&store, &SkillStore::activeSkillIDChanged);
        const Skill a = skill(QStringLiteral("A"));
        const Skill b = skill(QStringLiteral("B"));
        store.add(a);
        store.add(b);

        store.setActive(b, true);
        QCOMPARE(store.activeSkill()->id, b.id);
        // Switching a skill off clears the active one, whichever skill is named.
        store.setActive(a, false);
        QVERIFY(!store.activeSkillID());
        QVERIFY(!fileObject().contains("activeSkillID"));
        store.setActive(std::nullopt, true);
        QVERIFY(!store.activeSkillID());
        // One signal came from activating b and one from clearing it. Activating no skill while
        // none is active changes nothing, so it adds no third.
        QCOMPARE(changes.size(), 2);

        // A skill outside the list can be made active; it is then no active skill.
        const Skill stranger = skill(QStringLiteral("Ailleurs"));
        store.setActive(stranger, true);
        // activeSkillID() returns the id as it was set, while activeSkill() looks for it in the
        // list. The two can therefore disagree, here and after reading a file whose active id
        // names no skill.
        QCOMPARE(store.activeSkillID(), std::optional<QUuid>(stranger.id));
        QVERIFY(!store.activeSkill());

        // Deleting the active skill leaves none, in memory and in the file.
        store.setActive(a, true);
        store.remove(a);
        QVERIFY(!store.activeSkillID());
        QVERIFY(!fileObject().contains("activeSkillID"));
        QVERIFY(!SkillStore().activeSkillID());
    }

    void unreadableFileIsSetAsideBeforeBeingReplaced()
    {
        // This is valid JSON, but an object as the icon makes the store refuse the file. Its
        // content must still survive the moment when the store saves a list of its own.
        const QByteArray newer(R"({"skills":[{"name":"A","icon":{"symbol":"star"}}]})");
        writeFile(newer);
        SkillStore store;
        QVERIFY(store.skills().isEmpty());
        // Reading leaves a refused file where it is. add() causes the first write, so by its end
        // the old bytes have to be under the ".unreadable" name.
        store.add(skill(QStringLiteral("Nouveau")));
        QCOMPARE(readFile(AppPaths::skillsURL() + QStringLiteral(".unreadable")), newer);
        QCOMPARE(summary(SkillStore().skills()), QStringList{"Nouveau|sparkles|||"});

        // A second bad file does not replace the copy set aside before.
        writeFile("{not json");
        SkillStore again;
        again.add(skill(QStringLiteral("Encore")));
        QCOMPARE(readFile(AppPaths::skillsURL() + QStringLiteral(".unreadable")), newer);
        // With ".unreadable" already taken, the second bad file gets a numbered name, and both
        // contents remain available.
        QCOMPARE(readFile(AppPaths::skillsURL() + QStringLiteral(".unreadable-2")), QByteArray("{not json"));
    }

    void fileThatCannotBeOpenedIsNotReplacedSilently()
    {
        // Something is at skills.json that cannot be read as a file (here a directory, which
        // no permission setting makes readable, even for root).
        QFile::remove(AppPaths::skillsURL());
        // The inner directory is a mark to look for afterwards: finding it below ".unreadable"
        // shows that the obstacle was moved with its content and not deleted.
        QDir().mkpath(AppPaths::skillsURL() + QStringLiteral("/kept"));
        SkillStore store;
        QVERIFY(store.skills().isEmpty());
        store.add(skill(QStringLiteral("Nouveau")));
        QVERIFY(QFileInfo(AppPaths::skillsURL() + QStringLiteral(".unreadable/kept")).isDir());
        QCOMPARE(summary(SkillStore().skills()), QStringList{"Nouveau|sparkles|||"});
    }
};

// The class has Q_OBJECT and is defined in a .cpp file, so the .moc include below has to come
// after it; without the include the program would not link.
NIMBREL_TEST_GUILESS_MAIN(TestSkills)
#include "tst_skills.moc"
