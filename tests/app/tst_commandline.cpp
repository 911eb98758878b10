// The executable's command line and its one-instance rule, driven as a user would from a
// terminal: answers that need no display, refusals in French, and a second start that brings
// the running window forward.
#include "TestMain.h"

#include "app/InstanceChannel.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the application with `arguments`, without any display, in a data directory of its own
// unless `dataHome` is given.
Run runNimbrel(const QStringList &arguments, const QString &dataHome, bool offscreen = false)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    if (offscreen)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    // A private runtime directory, so Qt has nothing of its own to say on standard error.
    static QTemporaryDir runtime;
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(NIMBREL_APP_BINARY), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answersWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString help = QStringLiteral("Utilisation : nimbrel [options]\n"
                                            "Nimbrel, un assistant d'IA privé qui fonctionne sur cet ordinateur.\n\n"
                                            "Options :\n"
                                            "  -h, --help      Affiche cette aide et quitte.\n"
                                            "  -v, --version   Affiche la version de Nimbrel et quitte.\n"
                                            "\nSans fenêtre :\n"
                                            "  --install PROPRIÉTAIRE/NOM[:FICHIER]\n"
                                            "      Installe un modèle du Hub Hugging Face sans ouvrir de fenêtre.\n"
                                            "  --list\n"
                                            "      Affiche les modèles installés et quitte.\n"
                                            "  --share\n"
                                            "      Partage cette machine avec vos autres ordinateurs, jusqu'à Ctrl+C.\n"
                                            "  --serve\n"
                                            "      Sert vos modèles aux applications de cet ordinateur (API OpenAI et "
                                            "Anthropic), jusqu'à Ctrl+C.\n"
                                            "  --listen ADRESSE:PORT\n"
                                            "      Avec --share ou --serve : adresse et port d'écoute.\n"
                                            "  --code-file FICHIER\n"
                                            "      Avec --share : le code d'appariement, lu dans ce fichier.\n"
                                            "  --key-file FICHIER\n"
                                            "      Avec --serve : la clé, lue dans ce fichier.\n");
        const QString version = QStringLiteral("Nimbrel %1\n").arg(QStringLiteral(NIMBREL_VERSION));
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "";
        QTest::newRow("--help") << QStringList{"--help"} << 0 << help << "";
        QTest::newRow("help wins over an unknown option") << QStringList{"--bogus", "-h"} << 0 << help << "";
        QTest::newRow("no display")
            << QStringList{} << 1 << ""
            << "Nimbrel a besoin d'un affichage graphique : ni DISPLAY (X11) ni WAYLAND_DISPLAY (Wayland) ne sont définis.\n";
    }

    // Nothing here may need a display or touch the data directory.
    void answersWithoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir data;
        const Run run = runNimbrel(arguments, data.path());
        QTEST(run.exitCode, "exitCode");
        QTEST(run.out, "out");
        QTEST(run.err, "err");
        QVERIFY(QDir(data.path()).isEmpty());
    }

    void refusesWhatItDoesNotKnow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("err");
        QTest::newRow("long option") << QStringList{"--bogus"} << "Option inconnue : --bogus\nnimbrel --help affiche les options.\n";
        QTest::newRow("short option") << QStringList{"-x"} << "Option inconnue : -x\nnimbrel --help affiche les options.\n";
        QTest::newRow("file name") << QStringList{"modèle à importer.gguf"}
                                   << "Argument inattendu : modèle à importer.gguf\nnimbrel --help affiche les options.\n";
    }

    void refusesWhatItDoesNotKnow()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir data;
        const Run run = runNimbrel(arguments, data.path(), true);
        QCOMPARE(run.exitCode, 2);
        QTEST(run.err, "err");
        QVERIFY(QDir(data.path()).isEmpty());
    }

    void channelNamesFollowTheDataDirectory()
    {
        const QString a = InstanceChannel::nameFor(QStringLiteral("/home/anne/.local/share/Nimbrel"));
        QCOMPARE(InstanceChannel::nameFor(QStringLiteral("/home/anne/.local/share/Nimbrel/")), a);
        QVERIFY(InstanceChannel::nameFor(QStringLiteral("/home/bob/.local/share/Nimbrel")) != a);
        QVERIFY(!InstanceChannel::askToRaise(QStringLiteral("nimbrel-nobody-listens"), 500));
    }

    // A second start on a held data directory asks the holder to raise its window, says so and
    // leaves; with no one listening it still leaves without taking the directory over.
    void secondStartRaisesTheFirst()
    {
        QTemporaryDir data;
        const QString support = QDir(data.path()).filePath(QStringLiteral("Nimbrel"));
        QVERIFY(QDir().mkpath(support));
        QLockFile lock(QDir(support).filePath(QStringLiteral("nimbrel.lock")));
        QVERIFY(lock.tryLock(0));

        Run run = runNimbrel({}, data.path(), true);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QStringLiteral("Nimbrel est déjà ouvert.\n"));

        InstanceChannel channel(InstanceChannel::nameFor(support));
        QVERIFY(channel.listen());
        QSignalSpy raised(&channel, &InstanceChannel::raiseRequested);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QProcess second;
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), data.path());
        second.setProcessEnvironment(environment);
        second.start(QStringLiteral(NIMBREL_APP_BINARY), QStringList{});
        // The event loop must turn for the channel to answer while the second one waits.
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 60000);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(second.readAllStandardError()),
                 QStringLiteral("Nimbrel est déjà ouvert : sa fenêtre passe au premier plan.\n"));
        QTRY_COMPARE(raised.size(), 1);
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
