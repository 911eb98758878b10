// The installed layout: `cmake --install` of this build into a temporary prefix, checked by the
// desktop's own validators, then the installed executable's smoke check on the tiny model with
// the engine the build carries, found in share/nimbrel/Engine/ from any working directory.
#include "TestMain.h"
#include "TinyGguf.h"

#include "catalogue/LocalModel.h"
#include "core/AppPaths.h"

#include <QDir>
#include <QRegularExpression>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
        const QString &workingDirectory = {}, int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {false, -1, QString::fromUtf8(process.readAll())};
    }
    return {true, process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

QString tool(const char *name)
{
    return QStandardPaths::findExecutable(QString::fromLatin1(name));
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

    QTemporaryDir m_prefix;

    QString installed(const QString &relative) const { return QDir(m_prefix.path()).filePath(relative); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        const Run install = run(QStringLiteral(NIMBREL_CMAKE), {QStringLiteral("--install"), QStringLiteral(NIMBREL_BUILD_DIR),
                                                               QStringLiteral("--prefix"), m_prefix.path(),
                                                               QStringLiteral("--component"), QStringLiteral("nimbrel")},
                                QProcessEnvironment::systemEnvironment());
        QVERIFY2(install.finished && install.exitCode == 0, qPrintable(install.output));
    }

    void layout()
    {
        QVERIFY(QFileInfo(installed(QStringLiteral("bin/nimbrel"))).isExecutable());
        // The parent of the agents' commands, found from bin/ as ../libexec/nimbrel/.
        QVERIFY(QFileInfo(installed(QStringLiteral("libexec/nimbrel/nimbrel-keeper"))).isExecutable());
        QVERIFY(QFileInfo(installed(QStringLiteral("libexec/nimbrel/nimbrel-reader"))).isExecutable());
        QVERIFY(QFileInfo::exists(installed(QStringLiteral("share/applications/nimbrel.desktop"))));
        QVERIFY(QFileInfo::exists(installed(QStringLiteral("share/icons/hicolor/scalable/apps/nimbrel.svg"))));
        QVERIFY(QFileInfo::exists(installed(QStringLiteral("share/metainfo/app.nimbrel.Nimbrel.metainfo.xml"))));
        QVERIFY(QFileInfo::exists(installed(QStringLiteral("share/doc/nimbrel/copyright"))));
        // The engine is installed exactly when the build carries one, as files of its own, with
        // its libraries and CPU variants beside it.
        const QFileInfo carried(QStringLiteral(NIMBREL_BUILD_DIR "/Engine/llama-server"));
        const QFileInfo engine(installed(QStringLiteral("share/nimbrel/Engine/llama-server")));
        QCOMPARE(engine.exists(), carried.exists());
        if (engine.exists()) {
            QVERIFY(engine.isExecutable() && !engine.isSymLink());
            const QDir folder = engine.dir();
            QVERIFY(!folder.entryList({QStringLiteral("libggml-base.so*")}).isEmpty());
            QVERIFY(!folder.entryList({QStringLiteral("libggml-cpu-*.so")}).isEmpty());
            QVERIFY(!folder.exists(QStringLiteral(".source")));
        }
    }

    void validators_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("desktop-file-validate") << tool("desktop-file-validate")
                                               << QStringList{installed(QStringLiteral("share/applications/nimbrel.desktop"))};
        QTest::newRow("appstreamcli") << tool("appstreamcli")
                                      << QStringList{QStringLiteral("validate"), QStringLiteral("--no-net"),
                                                     installed(QStringLiteral("share/metainfo/app.nimbrel.Nimbrel.metainfo.xml"))};
    }

    void validators()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QVERIFY2(!program.isEmpty(), "validator missing: ./nimbrel setup installs desktop-file-utils and appstream");
        const Run check = run(program, arguments, QProcessEnvironment::systemEnvironment());
        QVERIFY2(check.finished && check.exitCode == 0, qPrintable(check.output));
        QVERIFY2(!check.output.contains(QStringLiteral("warning")), qPrintable(check.output));
    }

    // The installed program, started from the file system's root, answers on the terminal and,
    // with the carried engine, runs the smoke check without any engine in its data directory.
    void installedProgramRunsTheSmokeCheck()
    {
        const QString exe = installed(QStringLiteral("bin/nimbrel"));
        const Run version = run(exe, {QStringLiteral("--version")}, QProcessEnvironment::systemEnvironment(), QStringLiteral("/"));
        QCOMPARE(version.output, QStringLiteral("Nimbrel %1\n").arg(QStringLiteral(NIMBREL_VERSION)));

        const QString engine = installed(QStringLiteral("share/nimbrel/Engine/llama-server"));
        if (qEnvironmentVariableIsEmpty("NIMBREL_LLAMA_SERVER") || !QFileInfo::exists(engine))
            QSKIP("no carried engine in this build: ./nimbrel test builds and carries the real llama-server");

        // The tiny model registered in this test's own data directory, which the child inherits.
        const LocalModel model{QStringLiteral("nimbrel-tests/Tiny-Instruct-GGUF"), QStringLiteral("Tiny-Instruct-GGUF"),
                               QStringLiteral("nimbrel-tests"), QStringLiteral("tiny-F32.gguf"), 1599168,
                               QStringLiteral("F32"), QDateTime::currentDateTimeUtc()};
        QVERIFY(QDir().mkpath(model.directory()));
        QVERIFY(TinyGguf::write(model.fileURL()));
        QFile registry(AppPaths::registryURL());
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QJsonDocument(QJsonArray{model.toJson()}).toJson(QJsonDocument::Compact));
        registry.close();

        QTemporaryDir out;
        const QString reportPath = out.filePath(QStringLiteral("smoke.txt"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("NIMBREL_SMOKE_MODEL"), QStringLiteral("tiny"));
        environment.insert(QStringLiteral("NIMBREL_SMOKE_OUT"), reportPath);
        // No release host: a download attempt fails at once instead of reaching anything.
        environment.insert(QStringLiteral("NIMBREL_ENGINE_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
        const Run smoke = run(exe, {}, environment, QStringLiteral("/"), 120000);
        QVERIFY2(smoke.finished && smoke.exitCode == 0, qPrintable(smoke.output));

        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'));
        QVERIFY2(lines.size() > 8, qPrintable(lines.join(QLatin1Char('\n'))));
        const QString prefix = QStringLiteral("moteur          : ");
        QVERIFY(lines.at(2).startsWith(prefix));
        QCOMPARE(QFileInfo(lines.at(2).mid(prefix.size())).canonicalFilePath(), QFileInfo(engine).canonicalFilePath());
        // The carried folder's CPU variants were found: the report names the processor's instructions.
        QVERIFY2(QRegularExpression(QStringLiteral("^calcul          : (Processeur : \\d+ cœurs?, |Carte graphique : )"))
                     .match(lines.at(5)).hasMatch(),
                 qPrintable(lines.at(5)));
        QCOMPARE(lines.at(8), QStringLiteral("réponse         : ") + TinyGguf::expectedReply());
        QCOMPARE(lines.at(9), QStringLiteral("RÉSULTAT        : OK"));
        // Nothing was downloaded or unpacked into the data directory (loading leaves only the
        // release's empty directory there).
        QDirIterator files(AppPaths::engineDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!files.hasNext(), qPrintable(files.hasNext() ? files.next() : QString()));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
