/*
 * Tests the path from an agent's answer to the report it gets back: finding the commands in the
 * text, refusing or classifying them, running them, ending them and formatting the results. The
 * text rules are checked with data tables and start no process. The other tests run real shells,
 * mostly through runNow(), which waits for the coroutine to finish. To see whether processes
 * really ended, a command reports its shell's pid with $$, or sleeps for a marker duration that
 * can be looked up among the running processes. These tests need a Unix system with /bin/sh.
 */
#include "MarkedProcesses.h"
#include "TestMain.h"

#include "agents/ActionRunner.h"
#include "agents/CommandCharacters.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <csignal>

// Readable failures.
char *toString(const ShellResult &result)
{
    // QCOMPARE finds this overload by argument-dependent lookup and prints its text on a mismatch.
    // Both outputs are cut to 200 characters, since some commands here print megabytes.
    return QTest::toString(QStringLiteral("{out: \"%1\", err: \"%2\", code: %3}")
                               .arg(result.standardOutput.left(200), result.standardError.left(200))
                               .arg(result.exitCode));
}

namespace {

// The login shell reads the user's profile first, which takes a second or more on some
// machines; the tests that are about timing use a plain shell instead.
ActionRunner::Options plain()
{
    ActionRunner::Options options;
    options.shell = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")};
    return options;
}

ShellResult runNow(const QString &command, double timeout = 10.0, ActionRunner::Options options = plain())
{
    // waitFor() spins an event loop until the coroutine ends, so timers and process signals keep
    // working while the test blocks.
    return QCoro::waitFor(ActionRunner::run(command, timeout, options));
}

bool groupAlive(qint64 leader)
{
    // The leader given here is the pid a shell printed with $$. That works as long as the shell of
    // a command leads its own process group.
    return ActionRunner::processGroupAlive(leader);
}

ActionRunner::Options quickKill()
{
    ActionRunner::Options options = plain();
    // A short wait between SIGTERM and SIGKILL, so that the tests with stubborn processes end
    // quickly.
    options.killGrace = std::chrono::milliseconds(300);
    return options;
}

} // namespace

class TestActions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rules in this table: the prefix may have any case and spaces or tabs before it, backquotes
    // around the command go, and an empty command is dropped.
    void extraction_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("commands");
        QTest::newRow("lower case, padded") << "Je regarde.\n  action: ls -la   \nVoilà." << QStringList{"ls -la"};
        QTest::newRow("tabs and mixed case") << "\tAction:\tdf -h" << QStringList{"df -h"};
        QTest::newRow("backquotes") << "ACTION: `ls ~/Documents`" << QStringList{"ls ~/Documents"};
        // A backquote without its partner is removed as well; the shell would otherwise wait for
        // the closing one.
        QTest::newRow("backquote at one end only") << "ACTION: `uptime" << QStringList{"uptime"};
        QTest::newRow("other quotes kept") << "ACTION: 'echo a'" << QStringList{"'echo a'"};
        QTest::newRow("ACTION: alone") << "ACTION:" << QStringList{};
        QTest::newRow("ACTION: and spaces") << "ACTION:    " << QStringList{};
        QTest::newRow("empty backquotes") << "ACTION: ``" << QStringList{};
        // The prefix counts only at the start of a line, so a sentence that merely mentions it
        // runs nothing.
        QTest::newRow("mid-sentence") << "Je vais faire ACTION: ls puis conclure." << QStringList{};
        // Five characters, fewer than the prefix has: the comparison must not read past the end of
        // the line.
        QTest::newRow("too short") << "ACTIO" << QStringList{};
        QTest::newRow("no space needed") << "ACTION:uname -a" << QStringList{"uname -a"};
        // The line feed, the carriage return alone and the pair of both end a line. The pair may
        // leave an empty line between the two, which yields no command.
        QTest::newRow("several, in order, any line break")
            << "ACTION: echo un\r\nrien\rACTION: echo deux\nACTION: echo trois" << QStringList{"echo un", "echo deux", "echo trois"};
        // What the check of characters has to see: nothing is cut or trimmed away but spaces
        // and tabs, and only a line feed or a carriage return ends a line.
        QTest::newRow("NUL kept") << QStringLiteral("ACTION: touch rapport") + QChar(0) + QStringLiteral("-copie.txt")
                                  << QStringList{QStringLiteral("touch rapport") + QChar(0) + QStringLiteral("-copie.txt")};
        // One command, not two: U+2028 does not end a line here. The second prefix stays inside
        // the text, where the check of characters finds the separator and refuses the whole.
        QTest::newRow("line separator kept inside")
            << "ACTION: echo un\u2028ACTION: rm -rf x" << QStringList{"echo un\u2028ACTION: rm -rf x"};
        // QString::trimmed() would remove the U+2029 and the U+000B at the end, and the check of
        // characters would then never see them.
        QTest::newRow("invisible ends kept") << "ACTION: \u200Bls\u2029\u000B" << QStringList{"\u200Bls\u2029\u000B"};
        QTest::newRow("next line and form feed kept") << "ACTION: a\u0085b\u000Cc" << QStringList{"a\u0085b\u000Cc"};
        QTest::newRow("pipeline kept whole") << "ACTION: ps aux | head -5" << QStringList{"ps aux | head -5"};
    }

    void extraction()
    {
        QFETCH(QString, answer);
        // QTEST compares with the column of that name in the current row, so the expected list
        // needs no QFETCH.
        QTEST(ActionRunner::extractActions(answer), "commands");
    }

    // Characters that would make a command read otherwise than it runs: the first one found,
    // by its code point.
    void forbiddenCharacters_data()
    {
        QTest::addColumn<QString>("command");
        // Zero cannot stand for "none", because U+0000 is itself one of the characters to find.
        QTest::addColumn<int>("found"); // -1: none
        QTest::newRow("plain") << "ls -la ~/Documents | head -3 > liste.txt 2>&1" << -1;
        // The first \\t is a backslash and a letter, left for printf to read; the second is a real
        // tab, the one control character this table lets through.
        QTest::newRow("tab") << "printf 'a\\tb'\tx" << -1;
        // The emoji is a surrogate pair in UTF-16: a complete pair passes, while the rows at the
        // end of this table show that half of one does not.
        QTest::newRow("letters of any script") << "touch été שלום مرحبا 日本語 Ελληνικά 😀" << -1;
        QTest::newRow("no-break and wide spaces") << "echo a\u00A0b\u3000c" << -1;
        QTest::newRow("combining accent") << "touch e\u0301te" << -1;
        QTest::newRow("empty") << "" << -1;
        // Each character is tried in the middle of a command, between "ls " and " x"; the rows
        // after the loop cover the start and the end.
        for (const char32_t c : {0x0000, 0x0001, 0x000A, 0x000B, 0x000C, 0x000D, 0x001B, 0x001F, 0x007F, 0x0080, 0x0085,
                                 0x009B, 0x009F, 0x00AD, 0x061C, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x202A, 0x202B,
                                 0x202C, 0x202D, 0x202E, 0x2028, 0x2029, 0x2060, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF,
                                 0xE0041}) {
            // fromUcs4() gives one or two UTF-16 units. U+E0041 needs two, and the expected value
            // is the full code point, so the checker has to join the pair before it judges it.
            QTest::addRow("U+%04X", uint(c)) << QStringLiteral("ls ") + QStringView(QChar::fromUcs4(c)).toString() + QStringLiteral(" x")
                                             << int(c);
        }
        QTest::newRow("at the very start") << "\u202Els" << 0x202E;
        QTest::newRow("at the very end") << "ls\u200D" << 0x200D;
        // Both characters are forbidden; the answer is the one met first, U+200B, and not the
        // larger or more dangerous one.
        QTest::newRow("the first of several") << "touch a\u200Bb\u202Ec" << 0x200B;
        // The high half is the last unit of the string, so the checker must not look for its
        // partner beyond the end.
        QTest::newRow("lone high surrogate") << QStringLiteral("ls ") + QChar(0xD83D) << 0xD83D;
        QTest::newRow("lone low surrogate") << QStringLiteral("ls ") + QChar(0xDE00) + QStringLiteral("x") << 0xDE00;
        // Both halves are there but do not form a pair in this order, so the first unit is
        // reported by its own value.
        QTest::newRow("surrogates the wrong way round") << QStringLiteral("ls ") + QChar(0xDE00) + QChar(0xD83D) << 0xDE00;
    }

    void forbiddenCharacters()
    {
        QFETCH(QString, command);
        QFETCH(int, found);
        const std::optional<char32_t> character = CommandCharacters::forbiddenCharacter(command);
        // Turns "nothing found" into the -1 of the table, so that one comparison covers both
        // outcomes.
        QCOMPARE(character ? int(*character) : -1, found);
    }

    void refusalTexts()
    {
        QCOMPARE(CommandCharacters::refusalLine(0x202E),
                 QStringLiteral("Commande refusée : caractères invisibles ou de contrôle (U+202E)."));
        // At least four upper-case hexadecimal digits, padded with zeros: 0 gives U+0000 and 0x85
        // gives U+0085, while 0xe0041 keeps its five.
        QCOMPARE(CommandCharacters::codePointName(0), QStringLiteral("U+0000"));
        QCOMPARE(CommandCharacters::codePointName(0x85), QStringLiteral("U+0085"));
        QCOMPARE(CommandCharacters::codePointName(0xfeff), QStringLiteral("U+FEFF"));
        QCOMPARE(CommandCharacters::codePointName(0xe0041), QStringLiteral("U+E0041"));
        // The model sees which command, each hidden character written out.
        QCOMPARE(CommandCharacters::refusalBlock(QStringLiteral("touch rapport") + QChar(0) + QStringLiteral("-copie\u202E.txt 😀"), 0),
                 QStringLiteral("\n- Commande : touch rapport<U+0000>-copie<U+202E>.txt 😀"
                                "\n  Commande refusée : caractères invisibles ou de contrôle (U+0000)."));
    }

    // The order of choice: zsh, then the shell named by $SHELL if it is installed, then bash, then
    // sh. The first three get -lc, which makes them login shells.
    void loginShell_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("shellVariable");
        QTest::addColumn<QStringList>("shell");
        QTest::newRow("zsh first") << QStringList{"/bin/zsh", "/bin/bash", "/usr/bin/fish"} << "/usr/bin/fish" << QStringList{"/bin/zsh", "-lc"};
        QTest::newRow("then $SHELL") << QStringList{"/bin/bash", "/usr/bin/fish"} << "/usr/bin/fish" << QStringList{"/usr/bin/fish", "-lc"};
        QTest::newRow("$SHELL not installed") << QStringList{"/bin/bash"} << "/usr/bin/fish" << QStringList{"/bin/bash", "-lc"};
        QTest::newRow("no $SHELL") << QStringList{"/bin/bash"} << "" << QStringList{"/bin/bash", "-lc"};
        // With nothing installed, sh is returned all the same, as the last resort, and with -c
        // alone.
        QTest::newRow("only sh") << QStringList{} << "" << QStringList{"/bin/sh", "-c"};
    }

    void loginShell()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, shellVariable);
        // The lambda takes the place of a look at the disk, so the result does not depend on the
        // shells of the machine that runs the test.
        QTEST(ActionRunner::loginShell(shellVariable, [&](const QString &path) { return installed.contains(path); }), "shell");
    }

    void capabilityText()
    {
        const QString text = ActionRunner::capabilityText();
        QVERIFY(text.startsWith("\n\n[Capacité système active]\n"));
        QVERIFY(!text.endsWith('\n'));
        // Drops the two leading line feeds, so that index 0 is the heading and the other indexes
        // count from there.
        const QStringList lines = text.mid(2).split('\n');
        QCOMPARE(lines.size(), 10);
        QCOMPARE(lines.at(2), QStringLiteral("Pour demander une exécution, écris une seule ligne commençant par « ACTION: » "
                                             "suivie de la commande, par exemple :"));
        // The two ways to open an application that stays open after the agent.
        QCOMPARE(lines.at(3), QStringLiteral("ACTION: gio launch /usr/share/applications/firefox.desktop"));
        QVERIFY(lines.at(4).startsWith("ACTION: xdg-open https://"));
        QCOMPARE(lines.at(5), QStringLiteral("ACTION: ls ~/Documents"));
        QCOMPARE(lines.at(6), QStringLiteral("ACTION: ps aux | head -5"));
        // The text that teaches the syntax is put through the real parser. Four examples come out;
        // the sentence that quotes « ACTION: » mid-line is not taken for a command.
        const QStringList examples = ActionRunner::extractActions(text);
        QCOMPARE(examples.size(), 4);
        // The gio launch and xdg-open examples must be recognised as detached, or an application
        // opened as the text advises would be ended with the agent's other processes.
        QCOMPARE(std::count_if(examples.cbegin(), examples.cend(), ActionRunner::isDetachedLaunch), 2);
        QCOMPARE(lines.at(9), QStringLiteral("continue ta mission en t'appuyant sur ces résultats. Évite les commandes interactives ou bloquantes."));
    }

    // A command is one line: one that goes on past it would run in pieces.
    void incompleteCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("incomplete");
        QTest::newRow("here-document") << "cat > ~/.bashrc <<'EOF'" << true;
        QTest::newRow("here-document, dash") << "cat <<-FIN" << true;
        // A here-string contains << but takes its data from the same line, so nothing is missing.
        QTest::newRow("here-string") << "grep -c x <<< \"$v\"" << false;
        // Inside quotes of either kind, << is plain text for echo and opens no here-document.
        QTest::newRow("<< quoted") << "echo '<<' \"<<\"" << false;
        QTest::newRow("open single quote") << "echo 'pas fini" << true;
        QTest::newRow("open double quote") << "echo \"pas fini" << true;
        // The command reads l\'air: the backslash makes the quote an ordinary character, so no
        // string is left open.
        QTest::newRow("escaped quote") << "echo l\\'air" << false;
        // The apostrophe comes after a #, where the shell no longer reads quotes. A plain count of
        // quotes would call this line incomplete.
        QTest::newRow("quote in a comment") << "ls # c'est tout" << false;
        // The C++ literal ends in a single backslash, which tells the shell that the command goes
        // on with the next line.
        QTest::newRow("continued line") << "tar czf a.tgz \\" << true;
        QTest::newRow("plain") << "ls -la ~/Documents | head -3" << false;
    }

    void incompleteCommands()
    {
        QFETCH(QString, command);
        QTEST(ActionRunner::isIncomplete(command), "incomplete");
    }

    void detachedLaunches_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("detached");
        QTest::newRow("gio launch") << "gio launch /usr/share/applications/firefox.desktop" << true;
        QTest::newRow("xdg-open") << "xdg-open https://mail.google.com" << true;
        // A detached launch is let go instead of being held, so whatever is chained to it would
        // escape as well. That is why the opener has to be alone on its line.
        QTest::newRow("then something else") << "xdg-open https://a.b; rm -rf ~/x" << false;
        // The substitution runs a second command while the shell builds the argument, so this is
        // not an opener alone either.
        QTest::newRow("substitution") << "xdg-open $(cat ~/.secret)" << false;
        QTest::newRow("background") << "xdg-open a.pdf & sleep 600" << false;
        // Detaching a process is not enough to qualify: setsid can start anything.
        QTest::newRow("setsid") << "setsid -f firefox" << false;
    }

    void detachedLaunches()
    {
        QFETCH(QString, command);
        QTEST(ActionRunner::isDetachedLaunch(command), "detached");
    }

    // What a command leaves running stays held under its tag, whatever it does with its
    // environment or its session, and ends when the tag is ended; without a tag it ends with
    // the command. An application opened alone on its line is let go.
    void leftoversEndWithTheirTag_data()
    {
        QTest::addColumn<QString>("command"); // %1: the marker, a duration for sleep
        QTest::addColumn<bool>("letGo");
        // The output goes to /dev/null so that the process left behind does not keep the command's
        // pipes open.
        QTest::newRow("background") << "sleep %1 >/dev/null 2>&1 &" << false;
        QTest::newRow("env -i") << "env -i sh -c 'sleep %1' >/dev/null 2>&1 &" << false;
        // Forms that drop a marker from the environment: no marker there makes containment.
        QTest::newRow("unset") << "unset NIMBREL_AGENT_RUN; sleep %1 >/dev/null 2>&1 &" << false;
        QTest::newRow("env -u") << "env -u NIMBREL_AGENT_RUN sleep %1 >/dev/null 2>&1 &" << false;
        // setsid moves the process into a new session and therefore out of the command's process
        // group, so a signal to that group alone would miss it.
        QTest::newRow("nohup, setsid") << "nohup setsid env -i sleep %1 >/dev/null 2>&1 &" << false;
        // The daemon's way: a new session, a second fork, the middle process gone.
        QTest::newRow("double fork") << "setsid sh -c 'env -i sleep %1 & exit' >/dev/null 2>&1 &" << false;
        QTest::newRow("xdg-open alone") << "xdg-open %1" << true;
    }

    void leftoversEndWithTheirTag()
    {
        QFETCH(QString, command);
        QFETCH(bool, letGo);
        // A stand-in for xdg-open that leaves what it opened running, as the real one does.
        QTemporaryDir bin;
        QFile opener(bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // $1 is the marker duration. The script starts sleep in the background and returns at
        // once, so the marker outlives the opener.
        opener.write("#!/bin/sh\nsleep \"$1\" >/dev/null 2>&1 &\n");
        opener.close();
        QVERIFY(opener.setPermissions(opener.permissions() | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        // Placed before the old value, so the shell finds this xdg-open ahead of the system's own.
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        // QVERIFY and QCOMPARE leave the function on failure; the guard puts PATH back on that way
        // out too, or later rows would run with a directory that is gone.
        const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });

        const QString tagged = MarkedProcesses::newMarker();
        // A second marker, so that a process left by the tagged run cannot be mistaken for one of
        // the untagged run.
        const QString untagged = MarkedProcesses::newMarker();
        MarkedProcesses::Cleanup cleanup({tagged, untagged});
        ActionRunner::Options options = plain();
        options.tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QCOMPARE(runNow(command.arg(tagged), 10, options).exitCode, 0);
        // The shell returns before its background process is necessarily visible. Without this
        // wait, finding nothing later could mean that it had not started yet.
        QTRY_VERIFY(!MarkedProcesses::find(tagged).isEmpty());
        // A tag nobody used ends nothing and returns 0.
        QCOMPARE(ActionRunner::endTagged(QUuid::createUuid().toString(QUuid::WithoutBraces), std::chrono::milliseconds(0)), 0);
        ActionRunner::endTagged(options.tag, std::chrono::milliseconds(0));
        if (letGo) {
            // Survival cannot be polled for: a check made at once would also pass for a process
            // about to die. Half a second leaves time for a wrong kill to show.
            QTest::qWait(500);
            QVERIFY(!MarkedProcesses::find(tagged).isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(MarkedProcesses::find(tagged).isEmpty(), 5000);
        }

        // The same command without a tag: what it leaves behind must go with the command itself,
        // with no call to endTagged().
        const ShellResult alone = runNow(command.arg(untagged), 10, plain());
        QCOMPARE(alone.exitCode, 0);
        if (letGo) {
            QTest::qWait(500);
            QVERIFY(!MarkedProcesses::find(untagged).isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(MarkedProcesses::find(untagged).isEmpty(), 5000);
        }
    }

    void resultBlocks_data()
    {
        QTest::addColumn<ShellResult>("result");
        QTest::addColumn<QString>("block");
        // The exit status comes before the output, and later lines of the output are not indented:
        // the "b" starts its line.
        QTest::newRow("output") << ShellResult{"a\nb", "", 0} << "\n- Commande : cmd\n  Code de sortie : 0\n  Sortie : a\nb";
        QTest::newRow("nothing printed") << ShellResult{"", "", 0} << "\n- Commande : cmd\n  Code de sortie : 0\n  Sortie : (aucune sortie)";
        // The "Erreurs" part appears only when there is error text; an empty output is spelled
        // out, so the model does not take it for a missing result.
        QTest::newRow("errors only") << ShellResult{"", "oops", 2}
                                     << "\n- Commande : cmd\n  Code de sortie : 2\n  Sortie : (aucune sortie)\nErreurs : oops";
        QTest::newRow("never started") << ShellResult{"", "Impossible de lancer la commande : x", -1}
                                       << "\n- Commande : cmd\n  Code de sortie : -1\n  Sortie : (aucune sortie)\nErreurs : Impossible de lancer la commande : x";
    }

    void resultBlocks()
    {
        QFETCH(ShellResult, result);
        QTEST(ActionRunner::resultBlock("cmd", result), "block");
    }

    void shortened_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        // A text exactly as long as the limit is returned unchanged, without a note.
        QTest::newRow("fits") << "abcdef" << 6 << "abcdef";
        // Four characters are kept out of ten: two at the head, two at the tail, and the note
        // counts the six between them. The note itself is not counted in the limit.
        QTest::newRow("head and tail kept") << "abcdefghij" << 4 << "ab\n[… 6 caractères coupés …]\nij";
        // Half of 5 rounds down to 2 for the head, and the tail gets the remaining 3.
        QTest::newRow("odd limit") << "abcdefghij" << 5 << "ab\n[… 5 caractères coupés …]\nhij";
        QTest::newRow("no room") << "abc" << 0 << "[… 3 caractères coupés …]";
        // Lengths are UTF-16 units: 1 for "a", 2 for the emoji and 7 for the rest make 10. One
        // unit is kept at each end, so 8 are cut.
        QTest::newRow("pair kept whole at the head") << "a😀bcdefgh" << 2 << "a\n[… 8 caractères coupés …]\nh";
        // Here the text has 9 units. The single unit due to the tail would be the second half of
        // the emoji, so the tail stays empty and 8 units are cut instead of 7.
        QTest::newRow("pair kept whole at the tail") << "abcdefg😀" << 2 << "a\n[… 8 caractères coupés …]\n";
    }

    void shortened()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QTEST(ActionRunner::shortened(text, limit), "expected");
    }

    // A command that floods its output gives the model 4 000 characters; a batch of such
    // commands gives it 12 000 in all.
    void batchOutputsAreBounded()
    {
        auto budget = std::make_shared<ActionRunner::Budget>();
        // 50 000 times "a" on standard output, then 3 000 times "e" on standard error: both exceed
        // their share of what one command may hand back.
        const QString flood = QStringLiteral("head -c 50000 /dev/zero | tr '\\0' a; head -c 3000 /dev/zero | tr '\\0' e >&2");
        const QString results = QCoro::waitFor(
            ActionRunner::runBatch({flood, flood, flood, flood}, budget, {}, 10, plain()));
        const QStringList blocks = results.split(QStringLiteral("\n- Commande : "));
        // Four commands give five pieces, because the header comes before the first separator;
        // block 1 is the first command.
        QCOMPARE(blocks.size(), 5);
        // Each: 3 000 characters of output kept beside 1 000 of errors.
        const QString first = blocks.at(1);
        // 3 000 of 50 000 kept, as 1 500 at each end, leaves 47 000 cut.
        QVERIFY(first.contains(QString(1500, 'a') + "\n[… 47000 caractères coupés …]\n" + QString(1500, 'a') + "\nErreurs : "));
        // 1 000 of 3 000 kept, as 500 at each end, leaves 2 000 cut.
        QVERIFY(first.endsWith(QString(500, 'e') + "\n[… 2000 caractères coupés …]\n" + QString(500, 'e')));
        // The first three commands get their full 4 000 characters, which adds up to the 12 000 of
        // the batch.
        QCOMPARE(blocks.at(2), blocks.at(1));
        QCOMPARE(blocks.at(3), blocks.at(1));
        // The batch's 12 000 are spent: the fourth keeps nothing but the notes.
        QVERIFY(blocks.at(4).endsWith("Sortie : [… 50000 caractères coupés …]\nErreurs : [… 3000 caractères coupés …]"));
        // The extra 1 000 leaves room for the header, the command texts, the exit codes and the
        // notes, which the 12 000 do not count.
        QVERIFY(results.size() < 12000 + 1000);
    }

    void interruptEndsTheCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("now");
        QTest::newRow("polite") << "sleep 30" << false;
        // A signal the shell ignores is also ignored by what it starts, so neither the shell nor
        // its sleep ends on SIGTERM.
        QTest::newRow("ignores SIGTERM") << "trap '' TERM; sleep 30; sleep 30" << false;
        QTest::newRow("now") << "trap '' TERM; sleep 30; sleep 30" << true;
    }

    void interruptEndsTheCommand()
    {
        QFETCH(QString, command);
        QFETCH(bool, now);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        ActionRunner::Interrupt interrupt;
        ActionRunner::Options options = plain();
        options.interrupt = &interrupt;
        options.stopGrace = std::chrono::milliseconds(300);
        std::optional<ShellResult> result;
        // The command writes its shell's pid to a file first, since its output is not available
        // before it ends. The result arrives through the callback, which leaves the test free to
        // raise the interrupt meanwhile.
        QCoro::connect(ActionRunner::run(QStringLiteral("echo $$ > '%1'; %2").arg(pidFile, command), 60, options),
                       &interrupt, [&](const ShellResult &r) { result = r; });
        // The shell creates the file before it writes to it, so the wait is for a size above zero
        // and not just for the file to exist.
        QTRY_VERIFY(QFile(pidFile).size() > 0);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 leader = file.readAll().trimmed().toLongLong();
        interrupt.raise(now);
        QTRY_VERIFY(result.has_value());
        // Checked once, without retrying: when the result arrives, the whole group must already be
        // gone.
        QVERIFY(!groupAlive(leader));
        // The condition is the whole "now or trap" part. The plain sleep ends on SIGTERM; both
        // rows with a trap need SIGKILL, after the grace in one and at once in the other.
        QCOMPARE(result->exitCode, now || command.startsWith("trap") ? SIGKILL : SIGTERM);
        // Raised before a command starts: it does not start at all.
        auto budget = std::make_shared<ActionRunner::Budget>();
        const QString results = QCoro::waitFor(
            ActionRunner::runBatch({QStringLiteral("touch '%1'").arg(dir.filePath("late"))}, budget, {}, 10, options));
        // The interrupt is still raised from above, so the batch returns its header with no block
        // under it.
        QCOMPARE(results, ActionRunner::resultsHeader());
        QVERIFY(!QFile::exists(dir.filePath("late")));
    }

    void commands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<ShellResult>("expected");
        QTest::newRow("output trimmed") << "printf '\\n  bonjour  \\n\\n'" << ShellResult{"bonjour", "", 0};
        QTest::newRow("nothing printed") << "true" << ShellResult{"", "", 0};
        QTest::newRow("errors and status") << "echo oops >&2; exit 3" << ShellResult{"", "oops", 3};
        QTest::newRow("shell syntax") << "x=un; echo $x | tr a-z A-Z" << ShellResult{"UN", "", 0};
        // A stray byte spoils one character, not the whole output.
        QTest::newRow("not UTF-8") << "printf 'a\\377b'; printf 'ok' >&2" << ShellResult{"a\uFFFDb", "ok", 0};
        // Byte 351 (octal) announces a longer UTF-8 sequence, but a line feed follows. Only that
        // byte is replaced; the line feed and the valid "été" before it stay.
        QTest::newRow("one Latin-1 line among UTF-8 ones")
            << "printf 'été\\ncaf\\351\\nfin'; printf 'r\\351sum\\351' >&2" << ShellResult{"été\ncaf\uFFFD\nfin", "r\uFFFDsum\uFFFD", 0};
        QTest::newRow("UTF-8") << "printf 'été'" << ShellResult{"été", "", 0};
        // Byte 303 (octal) begins a two-byte character that never ends. The decoder has to give up
        // the pending byte at the end of the output as U+FFFD, not lose it silently.
        QTest::newRow("ends inside a character") << "printf 'ab\\303'" << ShellResult{"ab\uFFFD", "", 0};
        // cat meets the end of its input at once. With an input left open it would wait until the
        // time limit.
        QTest::newRow("nothing on standard input") << "cat; echo fin" << ShellResult{"fin", "", 0};
        QTest::newRow("working directory is ours") << "pwd" << ShellResult{QDir::currentPath(), "", 0};
    }

    void commands()
    {
        QFETCH(QString, command);
        QTEST(runNow(command), "expected");
    }

    void runsInTheLoginShell()
    {
        // $0 shows which shell really ran. The second part prints 1 when ~ expands to a path with
        // a slash. The limit is 60 because a login shell may read a slow profile first.
        const ShellResult result = QCoro::waitFor(ActionRunner::run(QStringLiteral("echo $0; echo ~ | grep -c /"), 60));
        QCOMPARE(result, (ShellResult{ActionRunner::loginShell().first() + "\n1", "", 0}));
    }

    void shellThatCannotStart()
    {
        ActionRunner::Options options;
        options.shell = QStringList{QStringLiteral("/nonexistent/zsh"), QStringLiteral("-lc")};
        const ShellResult result = runNow(QStringLiteral("echo jamais"), 10, options);
        // A shell that cannot start is reported as an ordinary result with code -1, so callers
        // need no separate error path.
        QCOMPARE(result.exitCode, -1);
        QCOMPARE(result.standardOutput, QString());
        // The prefix is 35 characters long, so a larger size proves that a reason follows it.
        QVERIFY2(result.standardError.startsWith(QStringLiteral("Impossible de lancer la commande : "))
                     && result.standardError.size() > 35,
                 qPrintable(result.standardError));
    }

    void timeLimitKeepsPartialOutput()
    {
        // Both lines are printed well before the limit of 0.3 falls during the sleep, so they must
        // still be in the result.
        const ShellResult result = runNow(QStringLiteral("echo partiel; echo aussi >&2; sleep 30"), 0.3, quickKill());
        QCOMPARE(result.standardOutput, QStringLiteral("partiel"));
        QCOMPARE(result.standardError, QStringLiteral("aussi"));
        // The code is the bare signal number, without the 128 a shell would add to it.
        QCOMPARE(result.exitCode, SIGTERM);
    }

    void commandIgnoringSigtermIsKilledAfterGrace_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        // The shell itself ignores SIGTERM (and so does what it starts).
        QTest::newRow("shell ignores") << "trap '' TERM; echo $$; sleep 30" << int(SIGKILL);
        // The shell obeys, a child in the background does not.
        QTest::newRow("child ignores") << "(trap '' TERM; sleep 30) & echo $$; wait" << int(SIGTERM);
        // A pipeline: every process of the command goes, not only the shell.
        QTest::newRow("pipeline") << "echo $$; sleep 30 | cat" << int(SIGTERM);
    }

    void commandIgnoringSigtermIsKilledAfterGrace()
    {
        QFETCH(QString, command);
        const ShellResult result = runNow(command, 0.3, quickKill());
        // The code is that of the shell alone. In the "child ignores" row it is SIGTERM, although
        // the child survives that signal; the group check below is what covers the child.
        QTEST(result.exitCode, "exitCode");
        bool ok = false;
        // Each command prints nothing but its shell's pid, so the whole output must read as a
        // number.
        const qint64 leader = result.standardOutput.toLongLong(&ok);
        QVERIFY2(ok, qPrintable(result.standardOutput));
        // SIGKILL, when it came to that, takes a moment to land.
        QTRY_VERIFY(!groupAlive(leader));
    }

    void bothPipesDrainedTogether()
    {
        // Standard error first: a reader that waited for the end of standard output before
        // looking at standard error would leave this command blocked until its time limit.
        const ShellResult result = runNow(QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                                                         "head -c 3000000 /dev/zero | tr '\\0' o"),
                                          60);
        // A command stuck on a full pipe would have been ended by the time limit, with a signal
        // number here instead of 0.
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.standardError.size(), 3000000);
        QCOMPARE(result.standardOutput.size(), 3000000);
        QVERIFY(result.standardOutput.startsWith("ooo") && result.standardError.endsWith("eee"));
    }

    void outputKeptUpToLimitWithoutBrokenCharacter()
    {
        ActionRunner::Options options = plain();
        options.outputLimit = 10;
        // Nine letters then "é" (two bytes): the limit falls inside it. The command still runs
        // to its end although what it prints is no longer kept.
        const ShellResult result = runNow(QStringLiteral("printf 'abcdefghiéz'; head -c 200000 /dev/zero; echo fin >&2"), 10, options);
        // The limit counts bytes: nine letters and the first byte of "é" make ten. The half
        // character is dropped, not replaced by U+FFFD as it is when the command itself ends
        // there.
        QCOMPARE(result.standardOutput, QStringLiteral("abcdefghi"));
        // This line is printed after 200 000 more bytes, more than a pipe usually holds. It proves
        // that output beyond the limit is still read and thrown away, so the command does not
        // block.
        QCOMPARE(result.standardError, QStringLiteral("fin"));
        QCOMPARE(result.exitCode, 0);
    }

    void ownerGoneEndsCommand()
    {
        QTemporaryDir dir;
        const QString pidFile = dir.filePath("pid");
        auto owner = std::make_unique<QObject>();
        ActionRunner::Options options = plain();
        options.owner = owner.get();
        // Left suspended on purpose: the owner's end is the application's end.
        ActionRunner::run(QStringLiteral("echo $$ > '%1'; sleep 30 | cat").arg(pidFile), 60, options);
        // The task returned above is dropped, yet the command runs: a QCoro task starts when it is
        // called and does not need to be awaited.
        QTRY_VERIFY(QFile(pidFile).size() > 0);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 leader = file.readAll().trimmed().toLongLong();
        // Shows that the group was running until now, so that its end below can only come from the
        // owner's.
        QVERIFY(groupAlive(leader));
        owner.reset();
        QTRY_VERIFY(!groupAlive(leader));
    }

    void batchResultsInOrder()
    {
        auto budget = std::make_shared<ActionRunner::Budget>();
        QStringList announced;
        // The first hook is called with each command as its turn comes; the second, which asks
        // whether to stop, is left empty here, so the batch runs to its end.
        ActionRunner::BatchHooks hooks{[&](const QString &command) { announced << command; }, {}};
        const QString results = QCoro::waitFor(
            ActionRunner::runBatch({"echo un", "true", "echo deux >&2; exit 1"}, budget, hooks, 10, plain()));
        QCOMPARE(results, QStringLiteral("Résultats de l'exécution des commandes que tu as demandées :"
                                         "\n- Commande : echo un\n  Code de sortie : 0\n  Sortie : un"
                                         "\n- Commande : true\n  Code de sortie : 0\n  Sortie : (aucune sortie)"
                                         "\n- Commande : echo deux >&2; exit 1\n  Code de sortie : 1\n  Sortie : (aucune sortie)\nErreurs : deux"));
        QCOMPARE(announced, (QStringList{"echo un", "true", "echo deux >&2; exit 1"}));
        // A command that fails counts like the others: the budget is for runs, not for successes.
        QCOMPARE(budget->executed, 3);
    }

    void batchStopsAtTheCap()
    {
        auto budget = std::make_shared<ActionRunner::Budget>();
        // Two actions are already used, as by an earlier batch. With a cap of 30, 28 of the 35
        // commands remain allowed.
        budget->executed = 2;
        QStringList commands;
        for (int i = 1; i <= 35; ++i)
            commands << QStringLiteral("echo %1").arg(i);
        int announced = 0;
        ActionRunner::BatchHooks hooks{[&](const QString &) { ++announced; }, {}};
        const QString results = QCoro::waitFor(ActionRunner::runBatch(commands, budget, hooks, 10, plain()));
        // The seven commands beyond the cap are not even announced.
        QCOMPARE(announced, 28);
        QCOMPARE(budget->executed, 30);
        QVERIFY(budget->exhausted());
        QCOMPARE(results.count(QStringLiteral("\n- Commande : ")), 28);
        // The notice comes once, after the last command that ran, so the model learns why the rest
        // of its list has no result.
        QVERIFY(results.endsWith(QStringLiteral("\n- Commande : echo 28\n  Code de sortie : 0\n  Sortie : 28"
                                                "\nCap d'actions atteint (30), la mission doit conclure.")));
        QCOMPARE(ActionRunner::capReachedLine(), QStringLiteral("Cap d'actions atteint (30) — mission terminée."));
    }

    void batchStopsWhenAsked()
    {
        QTemporaryDir dir;
        auto budget = std::make_shared<ActionRunner::Budget>();
        bool stopped = false;
        // The stop is requested while the first command is being announced. That command still
        // runs, and the question is asked again before the second.
        ActionRunner::BatchHooks hooks{[&](const QString &) { stopped = true; }, [&] { return stopped; }};
        const QString results = QCoro::waitFor(ActionRunner::runBatch(
            {"echo premier", QStringLiteral("touch '%1'").arg(dir.filePath("second"))}, budget, hooks, 10, plain()));
        QCOMPARE(budget->executed, 1);
        QCOMPARE(results.count(QStringLiteral("\n- Commande : ")), 1);
        // The block count shows what was reported; the missing file shows that the second command
        // really did not run.
        QVERIFY(!QFile::exists(dir.filePath("second")));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestActions)
#include "tst_actions.moc"
