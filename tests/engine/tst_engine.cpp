/*
 * Checks the engine layer from its pure text functions up to a manager that starts, loses and ends
 * real server processes. The first tests feed fixed inputs to static functions: labels, command
 * lines, layer shares, log and exit descriptions, and a made-up file tree for counting processors.
 * The later ones set a FakeEngine's variables before taking its config, hand that config to an
 * EngineManager and run its load coroutine to the end with QCoro::waitFor. The outcome is then
 * read from several sides: the manager's state, the command lines and pids the fake recorded, and
 * the server log on disk. That log and the settings file are shared by the tests, so the support
 * directory is cleared between them.
 */
#include "FakeEngine.h"
#include "ServerCensus.h"
#include "TestMain.h"

#include "core/AppPaths.h"
#include "engine/EngineManager.h"
#include "engine/EngineProcessHandle.h"
#include "engine/ResourceGovernor.h"
#include "engine/EnginePlacement.h"
#include "engine/ServerContract.h"
#include "engine/ServerExit.h"
#include "engine/StartFailure.h"
#include "engine/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>

#include <csignal>

#include <numeric>
#include <vector>

namespace {

// A log that cannot be opened reads as an empty string, so a caller looking for a text fails on
// the missing text and not here.
QString readLog()
{
    QFile file(AppPaths::serverLogURL());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A fake sysfs and procfs: `siblings` holds each CPU's thread-siblings list, written to the
// topology file `listName`; `offline` lists the CPUs switched off.
void writeTree(const QString &root, const QStringList &siblings, const QString &listName, const QList<int> &offline,
               const QByteArray &cpuinfo)
{
    // The list's position is the CPU number. An empty list creates no cpuN folder at all, which is
    // how the rows without topology are made.
    for (int cpu = 0; cpu < siblings.size(); ++cpu) {
        const QString dir = root + QStringLiteral("/sys/devices/system/cpu/cpu%1").arg(cpu);
        QDir().mkpath(dir + QStringLiteral("/topology"));
        QFile list(dir + QStringLiteral("/topology/") + listName);
        list.open(QIODevice::WriteOnly);
        list.write(siblings.at(cpu).toLatin1() + '\n');
        // CPU 0 gets no "online" file, as on many Linux machines where it cannot be switched off.
        // The code under test must therefore take a missing file as online.
        if (cpu > 0) {
            QFile online(dir + QStringLiteral("/online"));
            online.open(QIODevice::WriteOnly);
            online.write(offline.contains(cpu) ? "0\n" : "1\n");
        }
    }
    // This folder's name starts with "cpu" but is no processor. It is present in each tree, so
    // counting by that prefix alone would give one too many.
    QDir().mkpath(root + QStringLiteral("/sys/devices/system/cpu/cpufreq"));
    // Empty content leaves out /proc altogether, so the reader meets a file that cannot be opened
    // and not an empty one.
    if (!cpuinfo.isEmpty()) {
        QDir().mkpath(root + QStringLiteral("/proc"));
        QFile file(root + QStringLiteral("/proc/cpuinfo"));
        file.open(QIODevice::WriteOnly);
        file.write(cpuinfo);
    }
}

// Builds one socket whose core ids repeat after coresPerSocket entries, as hyper-threading shows
// them. With 4 processors and 2 cores the ids run 0, 1, 0, 1: four entries, two distinct cores.
QByteArray x86CpuInfo(int processors, int coresPerSocket)
{
    QByteArray text;
    for (int i = 0; i < processors; ++i)
        text += "processor\t: " + QByteArray::number(i) + "\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: "
                + QByteArray::number(i % coresPerSocket) + "\n\n";
    return text;
}

// These entries carry neither "physical id" nor "core id", so cores cannot be told apart from this
// text and a caller has to fall back on another count.
QByteArray arm64CpuInfo(int processors)
{
    QByteArray text;
    for (int i = 0; i < processors; ++i)
        text += "processor\t: " + QByteArray::number(i) + "\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd0c\n\n";
    return text;
}

// Creates the parent folders as well, so callers can name a path such as Engine/llama-server
// inside an empty temporary folder.
void writeExecutable(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    // Closing comes before any launch because Linux refuses to execute a file that is still open
    // for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one of the same name. Within a test, QTEST compares a value with the column it names in the
// current row.
class TestEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test and again before each data row, so a row does not find
    // the log or settings of the one before it.
    void init() { TestSupport::clearSupportDirectory(); }

    // The percentage is truncated, not rounded: 0.429 shows as 42. The label depends on the kind
    // of state, and the model's name or the failure's reason does not appear in it.
    void stateLabels_data()
    {
        QTest::addColumn<EngineState>("state");
        QTest::addColumn<QString>("label");
        QTest::newRow("idle") << EngineState::idle() << "Moteur à installer";
        QTest::newRow("installing 0") << EngineState::installingEngine(0.0) << "Moteur 0 %";
        QTest::newRow("installing truncates") << EngineState::installingEngine(0.429) << "Moteur 42 %";
        // In binary floating point 0.29 × 100 comes out just under 29, so a bare truncation would
        // show 28. This row holds the label to 29.
        QTest::newRow("installing 29") << EngineState::installingEngine(0.29) << "Moteur 29 %";
        QTest::newRow("installing done") << EngineState::installingEngine(1.0) << "Moteur 100 %";
        QTest::newRow("ready") << EngineState::ready() << "Moteur prêt";
        QTest::newRow("loading") << EngineState::loading() << "Chargement…";
        QTest::newRow("running") << EngineState::running(QStringLiteral("a/b")) << "Modèle actif";
        QTest::newRow("failed") << EngineState::failed(QStringLiteral("x")) << "Erreur moteur";
    }

    void stateLabels()
    {
        QFETCH(EngineState, state);
        QTEST(state.label(), "label");
    }

    // Memory is given in bytes and shown in whole gibibytes, truncated but with a floor of 1.
    void resourceSummary_data()
    {
        QTest::addColumn<int>("processors");
        QTest::addColumn<qint64>("memory");
        QTest::addColumn<QString>("gpu");
        QTest::addColumn<QString>("summary");
        QTest::newRow("no gpu") << 8 << (qint64(16) << 30) << QString()
                                << "CPU ×8 · RAM 16 Go verrouillée · GPU non exposé par ce backend";
        // 1 << 29 is half a gibibyte, which truncates to 0; the summary shows 1 instead.
        QTest::newRow("half a gibibyte") << 2 << (qint64(1) << 29) << QString()
                                         << "CPU ×2 · RAM 1 Go verrouillée · GPU non exposé par ce backend";
        // 23 GiB plus 900 MiB is about 23.9 GiB and still shows as 23. A named device replaces the
        // sentence saying that no GPU is exposed.
        QTest::newRow("truncated, with gpu") << 4 << ((qint64(23) << 30) + (qint64(900) << 20))
                                             << "Vulkan0: AMD Radeon" << "CPU ×4 · RAM 23 Go verrouillée · GPU Vulkan0: AMD Radeon";
    }

    void resourceSummary()
    {
        QFETCH(int, processors);
        QFETCH(qint64, memory);
        QFETCH(QString, gpu);
        QTEST(EngineManager::resourceSummary(processors, memory, gpu), "summary");
    }

    // The result is the first line that starts with a known device prefix once its surrounding
    // white space is removed, or an empty string when there is none.
    void gpuBackendLine_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("line");
        QTest::newRow("cpu only") << QByteArray("Available devices:\n") << QString();
        QTest::newRow("vulkan, trimmed") << QByteArray("Available devices:\n\t  Vulkan0: Intel(R) UHD (8192 MiB)  \n")
                                         << "Vulkan0: Intel(R) UHD (8192 MiB)";
        // Both lines would qualify and the first wins. The carriage return before the line feed
        // has to go with the rest of the white space.
        QTest::newRow("first of several") << QByteArray("CUDA0: RTX\r\nVulkan0: RTX\r\n") << "CUDA0: RTX";
        // The line contains "GPU", but after trimming it begins with "using", so it does not name
        // a device.
        QTest::newRow("prefix must start the line") << QByteArray("  using GPU\n") << QString();
        // The byte 0xff cannot occur in UTF-8. It becomes the replacement character U+FFFD, whose
        // encoding is the three bytes ef bf bd, and the rest of the line is kept.
        QTest::newRow("invalid utf-8 repaired") << QByteArray("GPU \xff ok\n") << QString::fromUtf8("GPU \xef\xbf\xbd ok");
    }

    void gpuBackendLine()
    {
        QFETCH(QByteArray, output);
        QTEST(ServerContract::gpuBackendLine(output), "line");
    }

    // The processor command line is spelled out once in full; the other cases are cut and joined
    // from it, so a changed option needs editing in one place. The slices rely on its shape: the
    // model's two arguments come first, and "--device none" comes last.
    void servingArguments()
    {
        const QStringList cpu = ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false);
        QCOMPARE(cpu.join(QLatin1Char(' ')),
                 QStringLiteral("-m /m/x.gguf --host 127.0.0.1 --port 4242 -c 8192 -np 1 -t 6 -tb 6 --prio 2 "
                                "--flash-attn on --reasoning off -ctk q8_0 -ctv q8_0 --load-mode mlock -lv 4 --device none"));
        // Allowing the graphics card changes the tail alone: the last two arguments, "--device
        // none", give way to "--fit on".
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, true),
                 cpu.mid(0, cpu.size() - 2) + QStringList({"--fit", "on"}));
        // mid(0, 2) is "-m" and the model's path, so the projector goes right after them and the
        // rest keeps its order.
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false, QStringLiteral("/m/mmproj.gguf")),
                 cpu.mid(0, 2) + QStringList({"--mmproj", "/m/mmproj.gguf"}) + cpu.mid(2));
        // Replies name the model by its library id, not by the path of its file.
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false, QStringLiteral("/m/mmproj.gguf"),
                                                  {}, {}, 0, 1, QStringLiteral("org/x")),
                 cpu.mid(0, 2) + QStringList({"-a", "org/x", "--mmproj", "/m/mmproj.gguf"}) + cpu.mid(2));
        // Other computers: their workers after the model, and the processor attempt on their devices.
        const QStringList rpc{QStringLiteral("127.0.0.1:5001"), QStringLiteral("127.0.0.1:5002")};
        // The slice of size - 3 arguments starting at 2 ends with "--device" and drops "none",
        // whose place the worker devices take. Four arguments are inserted before it, so the
        // device value moves from index size - 1 to size + 3, which is where the two checks
        // further down start reading. There, three shares name three devices although two
        // addresses are given, and -ngl is their sum: 10 + 4 + 2 = 16.
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false, {}, rpc),
                 cpu.mid(0, 2) + QStringList({"--rpc", "127.0.0.1:5001,127.0.0.1:5002", "--poll", "0"}) + cpu.mid(2, cpu.size() - 3)
                     + QStringList{"RPC0,RPC1"});
        // The graphics card attempt gets the workers in the same place. This compares just the two
        // arguments after the model.
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, true, {}, rpc).mid(2, 2),
                 (QStringList{"--rpc", "127.0.0.1:5001,127.0.0.1:5002"}));
        // Each worker device's share of the layers; the second machine has two devices.
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false, {}, rpc, {10, 4, 2}).mid(cpu.size() + 3),
                 (QStringList{"RPC0,RPC1,RPC2", "-ngl", "16", "--tensor-split", "10,4,2"}));
        // Shares unknown (a model whose layers could not be read): every device still, by count.
        QCOMPARE(ServerContract::servingArguments(QStringLiteral("/m/x.gguf"), 4242, 6, false, {}, rpc, {}, 3).mid(cpu.size() + 3),
                 (QStringList{"RPC0,RPC1,RPC2"}));
    }

    // A result has one more entry than there are devices: this computer's layers first, then each
    // device's in order.
    void splitLayers_data()
    {
        QTest::addColumn<int>("layers");
        QTest::addColumn<qint64>("local");
        QTest::addColumn<QList<qint64>>("devices");
        QTest::addColumn<QList<int>>("shares");
        constexpr qint64 gib = qint64(1) << 30;
        // 29 layers over 28 GiB give 12.43, 10.36 and 6.21. Rounded down that is 12 + 10 + 6 = 28,
        // and the layer left over goes to the largest remainder, 0.43, making this computer's
        // share 13.
        QTest::newRow("by free memory") << 29 << 12 * gib << QList<qint64>{10 * gib, 6 * gib} << QList<int>{13, 10, 6};
        QTest::newRow("largest remainders, never more than the layers")
            << 3 << gib << QList<qint64>{gib, gib} << QList<int>{1, 1, 1};
        // 25 layers over two equal memories give 12.5 each. The remainders tie, and the odd layer
        // goes to the first of the two, this computer. The worker with nothing free keeps its
        // place in the list with a 0, so positions still match the devices.
        QTest::newRow("a worker with nothing free takes nothing") << 25 << 8 * gib << QList<qint64>{0, 8 * gib}
                                                                    << QList<int>{13, 0, 12};
        // With no memory known, 7 layers over three places give 2 each, and the one left over goes
        // to the first.
        QTest::newRow("nothing known: equal shares") << 7 << qint64(0) << QList<qint64>{0, 0} << QList<int>{3, 2, 2};
        // One known memory is enough to leave the equal split: the unknown one then counts as zero
        // and gets no layer.
        QTest::newRow("this computer's memory unknown") << 10 << qint64(0) << QList<qint64>{gib} << QList<int>{0, 10};
    }

    void splitLayers()
    {
        QFETCH(int, layers);
        QFETCH(qint64, local);
        QFETCH(QList<qint64>, devices);
        QFETCH(QList<int>, shares);
        const QList<int> split = ServerContract::splitLayers(layers, local, devices);
        QCOMPARE(split, shares);
        // The split already equals the row's shares, so this also holds the expected numbers
        // themselves to the rule that no layer is lost or given twice.
        QCOMPARE(std::accumulate(split.begin(), split.end(), 0), layers);
    }

    // The text counts the model's own 28 layers, so the output, the 29th, is taken off the device
    // that holds it. Layers not offloaded belong to this computer.
    void spread_data()
    {
        QTest::addColumn<QString>("log");
        QTest::addColumn<QList<int>>("tensorSplit");
        QTest::addColumn<QString>("text");
        // A load as the server logs it: its devices with their free memory, then how many of the
        // 29 layers (28 and the output) it offloaded.
        const auto load = [](const QList<std::pair<QString, int>> &devices, int offloaded) {
            // This first line marks the start of a load. A log can hold several loads, and the
            // devices of an earlier one must not be mixed with those of the last.
            QString log = QStringLiteral("llama_model_loader: loaded meta data with 23 key-value pairs\n");
            for (const auto &[name, free] : devices)
                log += QStringLiteral("llama_prepare_model_devices: using device %1 (x (y)) (unknown id) - %2 MiB free\n").arg(name).arg(free);
            return log + QStringLiteral("load_tensors: offloaded %1/29 layers to GPU\n").arg(offloaded);
        };
        // 29 - 17 leaves 12 layers here. With the split 10, 4, 3, atelier has 10 and salon 4 + 3 =
        // 7, less the output: 6. The total is 12 + 10 + 6 = 28.
        const QString workers = load({{"RPC0", 24000}, {"RPC1", 8000}, {"RPC2", 8000}}, 17);
        // Atelier's device is RPC0, salon's two are RPC1 and RPC2; the output goes with the last.
        QTest::newRow("processor attempt, split given")
            << workers << QList<int>{10, 4, 3} << "Sur 3 machines : cet ordinateur 12 couches, atelier 10, salon 6";
        // The first load put the whole model on Vulkan0. Its lines stay in the log, yet the
        // expected text is that of the second load alone.
        QTest::newRow("the last attempt holds")
            << load({{"Vulkan0", 8000}}, 29) + "Nimbrel : repli CPU\n" + workers << QList<int>{10, 4, 3}
            << "Sur 3 machines : cet ordinateur 12 couches, atelier 10, salon 6";
        // Vulkan0 has a quarter of the free memory. Giving it layer i while i/29 is below 0.25
        // covers layers 0 to 7, so eight; RPC0 has the other 21, of which one is the output.
        // Rounding 7.25 would give 7, which is not what is expected here.
        QTest::newRow("graphics card here, by free memory")
            << load({{"Vulkan0", 8000}, {"RPC0", 24000}}, 29) << QList<int>{} << "Sur 2 machines : cet ordinateur 8 couches, atelier 20";
        // The halves meet at 14.5, so RPC0 has layers 0 to 14, which is 15, and RPC1 the other 14
        // with the output, which leaves 13. RPC2 has no free memory and adds nothing to salon.
        // This computer has no layer and is left out of both the list and the count of machines.
        QTest::newRow("nothing here") << load({{"RPC0", 1000}, {"RPC1", 1000}, {"RPC2", 0}}, 29) << QList<int>{}
                                      << "Sur 2 machines : atelier 15 couches, salon 13";
        // One layer of 29 stays here and takes the singular "couche". RPC0 holds 28 with the
        // output, so 27 are shown.
        QTest::newRow("one layer here") << load({{"RPC0", 1000}}, 28) << QList<int>{}
                                        << "Sur 2 machines : cet ordinateur 1 couche, atelier 27";
        // No other machine takes part in this load, so there is nothing to tell and the text is
        // empty.
        QTest::newRow("all on this computer's card") << load({{"Vulkan0", 8000}}, 29) << QList<int>{} << "";
        // A worker was found but got no layer, which also counts as not being spread.
        QTest::newRow("nothing offloaded") << load({{"RPC0", 8000}}, 0) << QList<int>{} << "";
        QTest::newRow("no device in the log") << "load_tensors: offloaded 3/3 layers to GPU\n" << QList<int>{} << "";
    }

    void spread()
    {
        QFETCH(QString, log);
        QFETCH(QList<int>, tensorSplit);
        // The number is how many devices a machine brings. The RPC devices are dealt out in this
        // order, so swapping the two machines would change which names go with which layers.
        const QList<EnginePlacement::Machine> machines{{QStringLiteral("atelier"), 1}, {QStringLiteral("salon"), 2}};
        QTEST(EnginePlacement::spread(log, machines, tensorSplit), "text");
    }

    // The figure in kB is multiplied by 1024 to give bytes.
    void availableMemory()
    {
        QCOMPARE(SystemInfo::availableMemoryFromMemInfo("MemTotal:       24578012 kB\nMemFree:         1000 kB\n"
                                                        "MemAvailable:   20000000 kB\nBuffers: 1 kB\n"),
                 qint64(20000000) * 1024);
        // MemTotal does not stand in for a missing MemAvailable. A missing line and one without a
        // number both give 0, the value for "unknown".
        QCOMPARE(SystemInfo::availableMemoryFromMemInfo("MemTotal: 1 kB\n"), 0);
        QCOMPARE(SystemInfo::availableMemoryFromMemInfo("MemAvailable: lots\n"), 0);
        // Reads the machine the test runs on, so its real memory information has to be readable
        // there.
        QVERIFY(SystemInfo::availableMemoryBytes() > 0);
    }

    // A physical count of 0 means unknown, and half the active processors is used instead. The
    // result is kept between 1 and 8: one processor halves to 0 and becomes 1, while 64 halve to
    // 32 and become 8.
    void threadCount_data()
    {
        QTest::addColumn<int>("physical");
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("threads");
        QTest::newRow("physical cores") << 4 << 8 << 4;
        QTest::newRow("capped at 8") << 16 << 32 << 8;
        QTest::newRow("unknown: half the processors") << 0 << 6 << 3;
        QTest::newRow("unknown, one processor") << 0 << 1 << 1;
        QTest::newRow("unknown, many processors") << 0 << 64 << 8;
    }

    void threadCount()
    {
        QFETCH(int, physical);
        QFETCH(int, active);
        QTEST(SystemInfo::serverThreadCount(physical, active), "threads");
    }

    // Two CPUs on the same core have the same siblings list, so the number of distinct lists among
    // the online CPUs is the number of cores. Without topology the count comes from cpuinfo's core
    // ids, and without those from the number of online processors passed in.
    void physicalCores_data()
    {
        QTest::addColumn<QStringList>("siblings");
        QTest::addColumn<QList<int>>("offline");
        QTest::addColumn<QByteArray>("cpuinfo");
        QTest::addColumn<int>("cores");
        QTest::addColumn<int>("threads"); // with 6 processors online
        // Gives each CPU a list holding just itself, the picture of a machine with one thread per
        // core.
        const auto each = [](int count) {
            QStringList lists;
            for (int i = 0; i < count; ++i)
                lists << QString::number(i);
            return lists;
        };
        // Four CPUs share two distinct lists, "0,2" and "1,3": two cores.
        QTest::newRow("x86-64, two hyper-threaded cores")
            << QStringList{"0,2", "1,3", "0,2", "1,3"} << QList<int>{} << x86CpuInfo(4, 2) << 2 << 2;
        // The lists are written as ranges here, and eight CPUs give four distinct ones. There is
        // no cpuinfo, so the topology has to be enough by itself.
        QTest::newRow("x86-64, ranges on two sockets")
            << QStringList{"0-1", "0-1", "2-3", "2-3", "4-5", "4-5", "6-7", "6-7"} << QList<int>{} << QByteArray() << 4 << 4;
        QTest::newRow("arm64, eight cores, no core id in cpuinfo")
            << each(8) << QList<int>{} << arm64CpuInfo(8) << 8 << 8;
        QTest::newRow("arm64, sixteen cores: capped at 8") << each(16) << QList<int>{} << arm64CpuInfo(16) << 16 << 8;
        // Eight folders exist, but 6 and 7 say 0 in their "online" file, which leaves six cores.
        QTest::newRow("offline cores do not count") << each(8) << QList<int>{6, 7} << arm64CpuInfo(6) << 6 << 6;
        // The row's name is not free text: the test looks at its beginning to choose which
        // topology file to write. The lists "0-1", "2-3", "4" and "5" make four cores.
        QTest::newRow("core_cpus_list only") << QStringList{"0-1", "0-1", "2-3", "2-3", "4", "5"} << QList<int>{}
                                             << QByteArray() << 4 << 4;
        // The four cpuinfo entries carry the core ids 0, 1, 0, 1 on one socket, so two cores are
        // counted, not four.
        QTest::newRow("no topology, x86 cpuinfo") << QStringList{} << QList<int>{} << x86CpuInfo(4, 2) << 2 << 2;
        // Without core ids the six online processors are taken as six cores. That count is not 0,
        // so the rule of half the processors does not apply and six threads are used.
        QTest::newRow("no topology, arm64 cpuinfo: the online processors")
            << QStringList{} << QList<int>{} << arm64CpuInfo(6) << 6 << 6;
        QTest::newRow("nothing readable: the online processors") << QStringList{} << QList<int>{} << QByteArray() << 6 << 6;
    }

    void physicalCores()
    {
        QFETCH(QStringList, siblings);
        QFETCH(QList<int>, offline);
        QFETCH(QByteArray, cpuinfo);
        QTemporaryDir root;
        // Writes one of the two topology files, not both, so the row shows that this name alone is
        // read.
        const bool newer = QByteArray(QTest::currentDataTag()).startsWith("core_cpus_list");
        writeTree(root.path(), siblings, newer ? QStringLiteral("core_cpus_list") : QStringLiteral("thread_siblings_list"),
                  offline, cpuinfo);
        // The 6 is the number of online processors, the result when neither the topology nor
        // cpuinfo tells the cores apart.
        const int cores = SystemInfo::physicalCores(root.path(), 6);
        QTEST(cores, "cores");
        QTEST(SystemInfo::serverThreadCount(cores, 6), "threads");
    }

    // The system's words alone do not settle the sentence. "Permission denied" covers both a
    // folder and a file without execute permission, and "No such file or directory" both an absent
    // file and a present one whose interpreter is missing, so the path itself has to be looked at
    // too.
    void startFailures_data()
    {
        QTest::addColumn<QString>("file"); // "missing", "directory", "plain" or "program"
        QTest::addColumn<QString>("systemError");
        QTest::addColumn<QString>("sentence"); // %1: the program's path
        QTest::newRow("missing") << "missing" << "execve: No such file or directory" << "le fichier %1 est introuvable.";
        QTest::newRow("directory") << "directory" << "execve: Permission denied" << "%1 est un dossier, pas un programme.";
        QTest::newRow("not executable") << "plain" << "execve: Permission denied" << "le fichier %1 n'est pas exécutable.";
        QTest::newRow("wrong format") << "program" << "execve: Exec format error"
                                      << "le fichier %1 n'est pas un programme pour cette machine.";
        QTest::newRow("no interpreter") << "program" << "execve: No such file or directory"
                                        << "le programme %1 ne trouve pas son interpréteur ou sa bibliothèque de chargement.";
        QTest::newRow("out of memory") << "program" << "fork: Cannot allocate memory" << "la mémoire manque pour démarrer %1.";
        // Words that are not recognised still give a sentence naming the program, without
        // repeating the system's English text.
        QTest::newRow("anything else") << "program" << "Process failed to start: Unknown error 512"
                                       << "le système a refusé de démarrer %1.";
    }

    void startFailures()
    {
        QFETCH(QString, file);
        QFETCH(QString, systemError);
        QFETCH(QString, sentence);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("llama-server"));
        // "missing" matches no branch, so nothing exists at the path. For "plain", opening for
        // writing creates an empty file, and that gives it no execute permission.
        if (file == QLatin1String("directory"))
            QDir().mkpath(path);
        else if (file == QLatin1String("plain"))
            QFile(path).open(QIODevice::WriteOnly);
        else if (file == QLatin1String("program"))
            writeExecutable(path, "#!/bin/sh\n");
        QCOMPARE(StartFailure::describe(path, systemError), sentence.arg(path));
    }

    // In the first row 80 quick pauses of 25 ms fill two seconds, and the whole lasts 120 s, the
    // same as 150 × 800 ms. In the second, 422 s is what 151 polls of 2 s and 150 pauses of 800 ms
    // add up to (302 + 120), so the time spent inside slow polls does not use up the patience.
    void healthSchedule_data()
    {
        QTest::addColumn<int>("pollMs"); // how long each poll takes
        QTest::addColumn<int>("fastPolls");
        QTest::addColumn<int>("totalSeconds");
        QTest::newRow("port never opens: refused at once") << 0 << 80 << 120;
        QTest::newRow("accepts, never answers: every poll times out") << 2000 << 0 << 422;
    }

    void healthSchedule()
    {
        // The product's pace: quick polls for two seconds, then the patient pace, with the
        // same overall patience as 150 polls 800 ms apart.
        QFETCH(int, pollMs);
        HealthSchedule schedule(EngineConfig::defaults());
        // This clock is a plain number moved forward by hand, so minutes of waiting are played
        // through without sleeping.
        std::chrono::milliseconds now{0};
        int fastPolls = 0;
        for (;;) {
            now += std::chrono::milliseconds(pollMs);
            // The schedule is told the time elapsed when a poll ends and answers with the pause
            // before the next one, or with nothing once it gives up. That empty answer is the
            // loop's one way out.
            const std::optional<std::chrono::milliseconds> pause = schedule.pauseAfterPoll(now);
            if (!pause)
                break;
            // Quick polls are recognised by their 25 ms pause, so changing that default pace means
            // changing this number too.
            if (*pause == std::chrono::milliseconds(25))
                ++fastPolls;
            now += *pause;
        }
        QTEST(fastPolls, "fastPolls");
        // The cast drops the fraction of a second, so the row's total is in whole seconds.
        QTEST(int(std::chrono::duration_cast<std::chrono::seconds>(now).count()), "totalSeconds");
    }

    // A folder's files are judged by name: they are all created empty here. Both a .mmproj
    // extension, whatever its case, and a .gguf name starting with "mmproj" mark a projector.
    void visionCheck()
    {
        QTemporaryDir dir;
        QCOMPARE(EngineManager::isVisionCapable(dir.path()), false);
        QFile(dir.filePath(QStringLiteral("model-Q4_K_M.gguf"))).open(QIODevice::WriteOnly);
        QCOMPARE(EngineManager::isVisionCapable(dir.path()), false);
        QFile(dir.filePath(QStringLiteral("clip.MMPROJ"))).open(QIODevice::WriteOnly);
        QCOMPARE(EngineManager::isVisionCapable(dir.path()), true);
        // The first projector has to go, so that the file found next can be no other than the one
        // named in the Hub's way.
        QFile::remove(dir.filePath(QStringLiteral("clip.MMPROJ")));
        // As the Hub's repositories name their projectors; the engine is started with it.
        QFile(dir.filePath(QStringLiteral("mmproj-model-f16.gguf"))).open(QIODevice::WriteOnly);
        QCOMPARE(EngineManager::projectorFile(dir.path()), dir.filePath(QStringLiteral("mmproj-model-f16.gguf")));
        // A folder that does not exist counts as one without a projector; it is not an error.
        QCOMPARE(EngineManager::isVisionCapable(dir.filePath(QStringLiteral("missing"))), false);
    }

    // Follows the address through a whole life: absent before the first load, present while the
    // server runs and absent again after stop.
    void chatURLOnlyWhileRunning()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        QVERIFY(!engine.chatURL());
        QVERIFY(!engine.activeModelID());
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        QCOMPARE(engine.chatURL(), ServerContract::baseURL(engine.port()));
        engine.stop();
        QVERIFY(!engine.chatURL());
        QVERIFY(engine.port() > 0); // stop keeps the port
    }

    // One successful load without a graphics card, checked from outside through the arguments the
    // fake recorded and from inside through the manager's own answers.
    void loadStartsTheServerWithTheServingCommandLine()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        const LocalModel model = FakeEngine::makeModel();
        // The projector has to be in the model's folder before load is called, because the command
        // line is made during the load. An empty file is enough, as the name is what counts.
        QFile(model.directory() + QStringLiteral("/projector.mmproj")).open(QIODevice::WriteOnly);
        QSignalSpy states(&engine, &EngineManager::stateChanged);

        QVERIFY(QCoro::waitFor(engine.load(model)));

        QCOMPARE(engine.state(), EngineState::running(model.id));
        QCOMPARE(engine.activeModelID(), model.id);
        QVERIFY(engine.hasVision());
        QVERIFY(engine.gpuBackend().isEmpty());
        // --list-devices once, then one CPU launch with the exact command line.
        const QList<QStringList> launches = fake.launches();
        QCOMPARE(launches.size(), 2);
        QCOMPARE(launches.at(0), QStringList{QStringLiteral("--list-devices")});
        // The thread count comes from the machine running the test, computed as for the real
        // server, so the exact comparison holds whatever the number of cores.
        const int threads = SystemInfo::serverThreadCount(SystemInfo::physicalCores(), SystemInfo::activeProcessors());
        // The projector beside the model goes with it: the model sees images.
        QCOMPARE(launches.at(1), ServerContract::servingArguments(model.fileURL(), engine.port(), threads, false,
                                                                  model.directory() + QStringLiteral("/projector.mmproj"),
                                                                  {}, {}, 0, 1, model.id));
        // Checks the order against literal arguments as well. The comparison above builds its
        // expectation with servingArguments and would follow a change made there.
        QCOMPARE(launches.at(1).mid(2, 4), (QStringList{QStringLiteral("-a"), model.id, QStringLiteral("--mmproj"),
                                                        model.directory() + QStringLiteral("/projector.mmproj")}));
        QVERIFY(readLog().contains(QStringLiteral("fake-llama-server: CPU attempt on port")));
        // This prefix marks the notes the application itself adds to the server's log. A load that
        // succeeds at its first attempt adds none.
        QVERIFY(!readLog().contains(QStringLiteral("Nimbrel :")));

        // Loading the running model again touches nothing, even when the server is gone.
        const qint64 pid = fake.pids().value(0);
        // The pid is taken before stop, and the process must be gone as soon as stop returns, with
        // no waiting.
        engine.stop();
        QVERIFY(!FakeEngine::isAlive(pid));
        QVERIFY(QCoro::waitFor(engine.load(model)));
        QVERIFY(QCoro::waitFor(engine.load(model)));
        // Three launches are the device listing and two servers. The load after stop starts a
        // server without listing the devices again, and the one after that finds its model running
        // and launches nothing.
        QCOMPARE(fake.launches().size(), 3);
        engine.stop();
        QCOMPARE(engine.state(), EngineState::ready());
        QVERIFY(!engine.hasVision());
    }

    // Changing model replaces the server. By the time the second load has answered, the first
    // process must already be gone.
    void loadingAnotherModelEndsThePreviousServer()
    {
        FakeEngine fake;
        EngineManager engine(fake.config());
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel(QStringLiteral("a/one")))));
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel(QStringLiteral("b/two")))));
        QCOMPARE(engine.activeModelID(), QStringLiteral("b/two"));
        const QList<qint64> pids = fake.pids();
        // Two loads leave two pids: the --list-devices run is not among them.
        QCOMPARE(pids.size(), 2);
        QVERIFY(!FakeEngine::isAlive(pids.at(0)));
        engine.stop();
        QVERIFY(!FakeEngine::isAlive(pids.at(1)));
    }

    // The pieces of logInOrder must follow one another in the log, while those of logAbsent may
    // appear nowhere in it. "failure" is compared when the load fails and stays empty in the row
    // that succeeds.
    void failedAttempts_data()
    {
        QTest::addColumn<QByteArray>("devices");
        QTest::addColumn<QByteArray>("gpuHealth");
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QStringList>("logInOrder");
        QTest::addColumn<QStringList>("logAbsent");
        QTest::addColumn<QString>("failure");

        const QString silent = QStringLiteral("Le modèle n'a pas répondu au chargement.");
        const QString fallback = QStringLiteral("\nNimbrel : repli CPU après échec du chargement GPU.\n");
        // Rebuilds the note written after an attempt that failed. The label tells a processor
        // attempt made first, "CPU", from one made after the graphics card, "CPU (repli)".
        const auto note = [](const char *label) {
            return QStringLiteral("\nNimbrel : chargement %1 non abouti — nouvel essai.\n").arg(QLatin1String(label));
        };
        // Both attempts time out with their servers still alive, so the note about a server
        // stopping by itself must not appear, and the failure speaks of a model that did not
        // answer.
        QTest::newRow("gpu then cpu both silent")
            << QByteArray("Vulkan0: Fake GPU\n") << QByteArray("never") << QByteArray("never") << false
            << QStringList{QStringLiteral("GPU attempt"), note("GPU"), fallback, QStringLiteral("CPU attempt"), note("CPU (repli)")}
            << QStringList{QStringLiteral("de lui-même")} << silent;
        // The graphics card attempt has its own health setting, so it can fail while the processor
        // attempt answers. The load as a whole then succeeds, and the fallback shows in the log
        // alone.
        QTest::newRow("gpu fails, cpu answers")
            << QByteArray("Vulkan0: Fake GPU\n") << QByteArray("never") << QByteArray("after:2") << true
            << QStringList{QStringLiteral("GPU attempt"), note("GPU"), fallback, QStringLiteral("CPU attempt")}
            << QStringList{note("CPU (repli)")} << QString();
        // No device is listed, so there is a single attempt: neither the fallback note nor a
        // graphics card attempt may be in the log.
        QTest::newRow("cpu only, never healthy")
            << QByteArray("Available devices:\n") << QByteArray() << QByteArray("never") << false
            << QStringList{QStringLiteral("CPU attempt"), note("CPU")} << QStringList{fallback, QStringLiteral("GPU attempt")}
            << silent;
        // A server that exits is reported with its exit code, not with the sentence about a model
        // that gave no answer.
        QTest::newRow("server exits during the wait")
            << QByteArray() << QByteArray() << QByteArray("exit") << false
            << QStringList{QStringLiteral("CPU attempt"),
                           QStringLiteral("Nimbrel : le moteur s'est arrêté de lui-même — code de sortie 1."), note("CPU")}
            << QStringList{fallback}
            << QStringLiteral("Le moteur s'est arrêté pendant le chargement : code de sortie 1.");
    }

    void failedAttempts()
    {
        QFETCH(QByteArray, devices);
        QFETCH(QByteArray, gpuHealth);
        QFETCH(QByteArray, health);
        QFETCH(bool, loaded);
        QFETCH(QStringList, logInOrder);
        QFETCH(QStringList, logAbsent);
        QFETCH(QString, failure);

        FakeEngine fake;
        fake.set("FAKE_LLAMA_LIST_DEVICES", devices);
        fake.set("FAKE_LLAMA_HEALTH", health);
        // An empty column leaves the variable unset rather than set to nothing.
        if (!gpuHealth.isEmpty())
            fake.set("FAKE_LLAMA_GPU_HEALTH", gpuHealth);
        EngineManager engine(fake.config());

        QCOMPARE(QCoro::waitFor(engine.load(FakeEngine::makeModel())), loaded);

        if (!loaded)
            QCOMPARE(engine.state(), EngineState::failed(failure));
        const QString log = readLog();
        // The search for a piece starts where the one before it ended. This is what checks the
        // order, and it keeps one stretch of text from satisfying two pieces.
        qsizetype from = 0;
        for (const QString &piece : logInOrder) {
            const qsizetype at = log.indexOf(piece, from);
            QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing in order: %1\nlog: %2").arg(piece, log)));
            from = at + piece.size();
        }
        for (const QString &piece : logAbsent)
            QVERIFY2(!log.contains(piece), qPrintable(piece));
        engine.stop();
        // Covers the servers of failed attempts as well as the last one, so an attempt given up
        // must not leave its process behind.
        for (qint64 pid : fake.pids())
            QTRY_VERIFY_WITH_TIMEOUT(!FakeEngine::isAlive(pid), 5000);
    }

    // The text says where the model really runs, taken from the server's log. The card is named
    // when it holds layers; otherwise the processor is named, with its cores and the best
    // instruction set the log reports.
    void placement_data()
    {
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("cores");
        QTest::addColumn<QString>("text");
        // The card's name is in the first parentheses and its bus address in the second. "Vulkan"
        // comes from the device name with its number removed.
        const QString radeon = QStringLiteral(
            "llama_prepare_model_devices: using device Vulkan0 (AMD Radeon RX 6600) (0000:03:00.0) - 7800 MiB free\n");
        const QString avx512 = QStringLiteral("system_info: n_threads = 8 (n_threads_batch = 8) / 16 | CPU : SSE3 = 1 | "
                                              "SSSE3 = 1 | AVX = 1 | AVX2 = 1 | F16C = 1 | FMA = 1 | AVX512 = 1 | "
                                              "AVX512_VBMI = 1 | LLAMAFILE = 1 |\n");
        QTest::newRow("whole model on the card") << avx512 + radeon + "load_tensors: offloaded 25/25 layers to GPU\n" << 8
                                                 << "Carte graphique : AMD Radeon RX 6600 (Vulkan)";
        QTest::newRow("split") << radeon + "load_tensors: offloaded 20/25 layers to GPU\n" << 8
                               << "Carte graphique : AMD Radeon RX 6600 (Vulkan) · 20/25 couches sur la carte, le reste "
                                  "sur le processeur";
        // The name contains parentheses of its own, so cutting at the first closing one would lose
        // its end. The cores are given but unused, since the model is on the card.
        QTest::newRow("software device, named with its parentheses")
            << "using device Vulkan0 (llvmpipe (LLVM 15.0.6, 256 bits)) (unknown id) - 2048 MiB free\n"
               "offloaded 3/3 layers to GPU" << 2
            << "Carte graphique : llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan)";
        // Finding a card is not enough: with 0 layers on it the processor is named. This log has
        // no system_info line, so no instruction set follows the cores.
        QTest::newRow("nothing offloaded") << radeon + "load_tensors: offloaded 0/25 layers to GPU\n" << 8
                                           << "Processeur : 8 cœurs";
        // With no device, llama.cpp still counts the layers as "offloaded".
        QTest::newRow("no device") << avx512 + "load_tensors: offloaded 3/3 layers to GPU\n" << 8
                                   << "Processeur : 8 cœurs, AVX-512";
        // AVX is listed with the value 0, so the value must be read and not just the name. One
        // core also takes the singular "cœur".
        QTest::newRow("no AVX") << "system_info: n_threads = 1 | CPU : SSE3 = 1 | SSSE3 = 1 | AVX = 0 | AVX2 = 0 |" << 1
                                << "Processeur : 1 cœur, SSSE3";
        QTest::newRow("arm64") << "system_info: n_threads = 4 | CPU : NEON = 1 | ARM_FMA = 1 | SVE = 0 |" << 4
                               << "Processeur : 4 cœurs, NEON";
        // The refusal to lock memory is added as a remark after the placement and does not replace
        // it.
        QTest::newRow("memory lock refused")
            << avx512 + "warning: failed to mlock 1589248-byte buffer (after previously locking 0 bytes): Cannot "
                        "allocate memory\nTry increasing RLIMIT_MEMLOCK ('ulimit -l' as root).\n"
            << 8 << "Processeur : 8 cœurs, AVX-512 · Modèle non verrouillé en mémoire";
        // RPC0 belongs to another computer, so its layers do not make this one's graphics card
        // appear in the text.
        QTest::newRow("with another computer's device only")
            << avx512 + "llama_prepare_model_devices: using device RPC0 (127.0.0.1:40211) (unknown id) - 24151 MiB free\n"
                        "load_tensors: offloaded 2/3 layers to GPU\n"
            << 8 << "Processeur : 8 cœurs, AVX-512";
        QTest::newRow("memory lock unsupported, on the card")
            << radeon + "offloaded 25/25 layers to GPU\nwarning: mlock not supported on this system\n" << 8
            << "Carte graphique : AMD Radeon RX 6600 (Vulkan) · Modèle non verrouillé en mémoire";
    }

    void placement()
    {
        QFETCH(QString, log);
        QFETCH(int, cores);
        QTEST(EnginePlacement::describe(log, cores), "text");
    }

    // "crashed" decides how the number is read: as a signal when true, as an exit code when false.
    // A cause found in the log is added as a second sentence.
    void serverExitDescriptions_data()
    {
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<int>("codeOrSignal");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("text");
        QTest::newRow("exit code") << false << 1 << "main: exiting" << "code de sortie 1.";
        QTest::newRow("killed") << true << 9 << "" << "arrêt forcé (signal 9).";
        // The log is empty here: signal 4, an illegal instruction, is enough by itself to explain
        // that the processor is too old for the engine.
        QTest::newRow("old processor, silent") << true << 4 << ""
                                               << "instruction non prise en charge (signal 4). Ce processeur ne prend pas "
                                                  "en charge les instructions de ce moteur.";
        // Signal 6 says no more than that the program gave up. The reason comes from "failed to
        // allocate" in the log.
        QTest::newRow("out of memory")
            << true << 6 << "llama_model_load: error\nggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate 4.2 GiB\n"
            << "abandon (signal 6). La mémoire manque pour ce modèle : essayez une quantification plus légère.";
        // A lost graphics card is recognised from the log even when the process ended with an
        // ordinary exit code.
        QTest::newRow("graphics card lost") << false << 1 << "ggml_vulkan: vk::Queue::submit: ErrorDeviceLost"
                                            << "code de sortie 1. Le processeur graphique a cessé de répondre.";
    }

    void serverExitDescriptions()
    {
        QFETCH(bool, crashed);
        QFETCH(int, codeOrSignal);
        QFETCH(QString, log);
        QTEST(ServerExit::describe(crashed, codeOrSignal, log), "text");
    }

    // A server killed while it serves: the state fails at once with the reason and the
    // server's last words, and loading the model again starts a new server.
    void serverStoppingOnItsOwnIsNoticed_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("lastWords");
        QTest::addColumn<QString>("message");
        QTest::newRow("killed") << int(SIGKILL) << QByteArray()
                                << "Le moteur s'est arrêté de façon inattendue : arrêt forcé (signal 9).";
        // Same signal as the row above, different message: Linux also sends SIGKILL when memory
        // runs out, so the signal cannot tell the two apart and the log has to.
        QTest::newRow("out of memory, as the log says")
            << int(SIGKILL) << QByteArray("ggml_aligned_malloc: insufficient memory, failed to allocate 512 MiB\n")
            << "Le moteur s'est arrêté de façon inattendue : arrêt forcé (signal 9). La mémoire manque pour ce modèle : "
               "essayez une quantification plus légère.";
    }

    void serverStoppingOnItsOwnIsNoticed()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, lastWords);
        QFETCH(QString, message);
        FakeEngine fake;
        EngineManager engine(fake.config());
        const LocalModel model = FakeEngine::makeModel();
        // The load has to be finished before the server is killed. A server that stops earlier is
        // reported as a failed load, with another sentence.
        QVERIFY(QCoro::waitFor(engine.load(model)));
        QFile log(AppPaths::serverLogURL());
        // Appending keeps what the server has written. The words must be in the file before the
        // signal is sent, since the message is made from the log when the process ends.
        QVERIFY(log.open(QIODevice::Append));
        log.write(lastWords);
        log.close();

        ::kill(pid_t(fake.pids().value(0)), signal);
        // One second is the limit for noticing, and no call is made to the engine to help it: the
        // end of the process has to change the state by itself.
        QTRY_COMPARE_WITH_TIMEOUT(engine.state(), EngineState::failed(message), 1000);
        QVERIFY(!engine.chatURL());
        QVERIFY(readLog().contains(QStringLiteral("Nimbrel : le moteur s'est arrêté de lui-même")));

        QVERIFY(QCoro::waitFor(engine.load(model)));
        QCOMPARE(engine.state(), EngineState::running(model.id));
        // A failed state does not count as a running model, so loading the same one again starts a
        // second process.
        QCOMPARE(fake.pids().size(), 2);
        // Stopping is not a failure.
        engine.stop();
        QCOMPARE(engine.state(), EngineState::ready());
    }

    void gpuDetectionRunsLikeTheServer()
    {
        // A release archive's GPU backends are libraries beside the executable: the device
        // listing finds them only with the launch's working directory and library path.
        FakeEngine fake;
        QTemporaryDir app;
        const QString engineDir = app.filePath(QStringLiteral("Engine"));
        // The script answers the listing with a device when the library is in the working
        // directory and that directory comes first in LD_LIBRARY_PATH. For other arguments, exec
        // puts the fake server in the shell's place under the same pid, so a signal meant for the
        // server reaches it and not a shell around it.
        writeExecutable(engineDir + QStringLiteral("/llama-server"),
                        "#!/bin/sh\n"
                        "if [ \"$1\" = --list-devices ]; then\n"
                        "  if [ -f ./libggml-vulkan.so ] && [ \"${LD_LIBRARY_PATH%%:*}\" = \"$(pwd)\" ]; then\n"
                        "    echo 'Vulkan0: Fake GPU (8192 MiB)'\n"
                        "  fi\n"
                        "  exit 0\n"
                        "fi\n"
                        "exec " NIMBREL_FAKE_LLAMA_SERVER " \"$@\"\n");
        // The script tests just that the file exists, so an empty one will do.
        QFile(engineDir + QStringLiteral("/libggml-vulkan.so")).open(QIODevice::WriteOnly);
        EngineConfig config = fake.config();
        // The engine is looked for in the Engine folder under this directory, which puts the
        // script ahead of the fake's own program.
        config.applicationDir = app.path();
        EngineManager engine(config);

        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));

        QCOMPARE(engine.gpuBackend(), QStringLiteral("Vulkan0: Fake GPU (8192 MiB)"));
        // The script answers the listing without calling the fake, so the first launch recorded is
        // already the server's. Its last two arguments show which attempt it was: "--fit on" for
        // the graphics card.
        QCOMPARE(fake.launches().value(0).mid(fake.launches().value(0).size() - 2), (QStringList{"--fit", "on"}));
        QCOMPARE(engine.placement(), QStringLiteral("Carte graphique : Fake GPU (Vulkan)"));
        QVERIFY(engine.resourceSummary().startsWith(engine.placement() + QLatin1Char('\n')));
        engine.stop();
        QCOMPARE(engine.placement(), QString());

        // "Processeur graphique" set to Désactivé: the next load stays on the processor, and the
        // choice is kept in settings.ini.
        QSignalSpy changed(&engine, &EngineManager::gpuAllowedChanged);
        engine.setGpuAllowed(false);
        QCOMPARE(changed.size(), 1);
        // A separate QSettings reads the value, which shows it was stored in the file and not just
        // kept by the manager.
        QCOMPARE(QSettings(AppPaths::settingsFile(), QSettings::IniFormat).value("engine/gpu").toString(), QStringLiteral("off"));
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        // The card is still there and would be listed, yet the command line ends as on a machine
        // without one.
        QCOMPARE(fake.launches().last().mid(fake.launches().last().size() - 2), (QStringList{"--device", "none"}));
        QVERIFY2(engine.placement().startsWith(QStringLiteral("Processeur : ")), qPrintable(engine.placement()));
        engine.stop();
        engine.setGpuAllowed(true);
        // The file said "off" until the line above, so a new manager answering true shows that
        // turning the card back on is stored too.
        QVERIFY(EngineManager(config).gpuAllowed());
    }

    // Each row starts a first load, waits for it to reach "trigger", then interrupts it with the
    // loads in "later", or with stop when that list is empty.
    void overlappingLoads_data()
    {
        QTest::addColumn<QByteArray>("devices");
        QTest::addColumn<QByteArray>("gpuHealth");
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<bool>("ignoreSigterm");
        QTest::addColumn<QString>("trigger"); // what the first load must have reached
        QTest::addColumn<QStringList>("later"); // loads started then, in order; empty: stop()

        const QByteArray gpu("Vulkan0: Fake GPU\n");
        QTest::newRow("second load during the health wait")
            << QByteArray() << QByteArray() << QByteArray("after:8") << false << "health" << QStringList{"b/two"};
        QTest::newRow("second load during a GPU attempt that never answers")
            << gpu << QByteArray("never") << QByteArray("after:3") << false << "health" << QStringList{"b/two"};
        // A server that ignores SIGTERM takes longer to end. The note in the log says the attempt
        // was given up, so the second load arrives while that process is still being ended.
        QTest::newRow("second load while a stubborn server is being ended")
            << gpu << QByteArray("never") << QByteArray("after:3") << true << "note" << QStringList{"b/two"};
        QTest::newRow("three loads: the newest wins")
            << gpu << QByteArray("never") << QByteArray("after:3") << false << "health" << QStringList{"b/two", "c/three"};
        QTest::newRow("stop during a load")
            << gpu << QByteArray("never") << QByteArray("never") << false << "health" << QStringList{};
    }

    void overlappingLoads()
    {
        QFETCH(QByteArray, devices);
        QFETCH(QByteArray, gpuHealth);
        QFETCH(QByteArray, health);
        QFETCH(bool, ignoreSigterm);
        QFETCH(QString, trigger);
        QFETCH(QStringList, later);

        FakeEngine fake;
        fake.set("FAKE_LLAMA_LIST_DEVICES", devices);
        fake.set("FAKE_LLAMA_HEALTH", health);
        if (!gpuHealth.isEmpty())
            fake.set("FAKE_LLAMA_GPU_HEALTH", gpuHealth);
        if (ignoreSigterm)
            fake.set("FAKE_LLAMA_IGNORE_SIGTERM", "1");
        EngineManager engine(fake.config());
        ServerCensus census;

        // A QCoro task starts running at the call and goes on whenever the event loop turns. The
        // waits below are what move it forward to the trigger.
        QCoro::Task<bool> first = engine.load(FakeEngine::makeModel(QStringLiteral("a/one")));
        if (trigger == QLatin1String("health"))
            QTRY_VERIFY(fake.events().contains("health"));
        else
            QTRY_VERIFY(readLog().contains(QStringLiteral("non abouti")));
        // The tasks are kept so that their results can be read once all the loads have been
        // started.
        std::vector<QCoro::Task<bool>> others;
        QList<LocalModel> models;
        for (const QString &id : later) {
            models << FakeEngine::makeModel(id);
            // The load is not waited for, so with two entries the third load begins while the
            // second is still under way.
            others.push_back(engine.load(models.last()));
        }
        if (later.isEmpty())
            engine.stop();

        // A load that is overtaken or stopped answers false; it does not stay pending.
        QVERIFY(!QCoro::waitFor(first));
        // i + 1 == size is true for the last one alone. With b/two and c/three, the first must
        // answer false and the second true.
        for (size_t i = 0; i < others.size(); ++i)
            QCOMPARE(QCoro::waitFor(others[i]), i + 1 == others.size());

        // Looks at the processes really alive, since the manager's state alone could not show a
        // forgotten server.
        const QMap<qint64, QByteArray> servers = ServerCensus::liveServers();
        if (later.isEmpty()) {
            QCOMPARE(engine.state(), EngineState::ready());
            QVERIFY(servers.isEmpty());
        } else {
            // The published address is the server of the newest model.
            QCOMPARE(engine.state(), EngineState::running(later.last()));
            QCOMPARE(servers.size(), 1);
            const QByteArray cmdline = servers.first();
            // The system separates a process's arguments with zero bytes. Including the one that
            // follows makes the match exact: without it, port 4242 would also be found in 42420.
            QVERIFY(cmdline.contains(models.last().fileURL().toUtf8() + '\0'));
            QVERIFY(cmdline.contains("--port" + QByteArray(1, '\0') + QByteArray::number(engine.port()) + '\0'));
        }
        engine.stop();
        QCOMPARE(census.finish(), 1);
        QVERIFY(ServerCensus::liveServers().isEmpty());
    }

    // An engine that goes away while its server has not answered the health request ends the
    // load there, instead of leaving it waiting for an answer that can no longer come.
    void destroyedMidLoadEndsTheLoad()
    {
        FakeEngine fake;
        // The request is received but gets no answer, so when the engine goes the load is
        // suspended on the reply itself, not on a pause between two polls.
        fake.set("FAKE_LLAMA_HEALTH", "silent");
        // Held by pointer so that the engine can be destroyed while the task, declared after it,
        // lives on.
        auto engine = std::make_unique<EngineManager>(fake.config());
        QCoro::Task<bool> load = engine->load(FakeEngine::makeModel());
        QTRY_VERIFY(fake.events().contains("health"));
        engine.reset();
        // No event loop runs between the reset and this check, so the load has to finish while the
        // engine is being destroyed.
        QVERIFY(load.isReady());
        QVERIFY(!QCoro::waitFor(load));
        QTRY_VERIFY(ServerCensus::liveServers().isEmpty());
    }

    void launchErrorsAreFrenchWithoutFallback_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason"); // %1: the executable
        // The literal is split because a hexadecimal escape takes as many digits as follow it:
        // written in one piece, \x7fE would be read as a single value. The bytes start like a
        // Linux program but the header is not valid, so the system refuses the format.
        QTest::newRow("not a program") << QByteArray("\x7f" "ELF not really\n")
                                       << "le fichier %1 n'est pas un programme pour cette machine.";
        // The script exists and may be executed. What is missing is the interpreter on its first
        // line, which the system reports with the same error as a missing file.
        QTest::newRow("missing interpreter") << QByteArray("#!/nonexistent/interpreter\n")
                                             << "le programme %1 ne trouve pas son interpréteur ou sa bibliothèque de chargement.";
    }

    void launchErrorsAreFrenchWithoutFallback()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        FakeEngine fake;
        fake.set("FAKE_LLAMA_LIST_DEVICES", "CUDA0: Fake\n");
        QTemporaryDir app;
        const QString exe = app.filePath(QStringLiteral("Engine/llama-server"));
        writeExecutable(exe, content);
        EngineConfig config = fake.config();
        config.applicationDir = app.path();

        EngineManager engine(config);
        // Makes sure the file just written is the one the engine will launch, and not the fake's
        // own program.
        QCOMPARE(engine.engineExe(), exe);
        QVERIFY(!QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        QCOMPARE(engine.state(), EngineState::failed(QStringLiteral("Impossible de lancer le moteur : ") + reason.arg(exe)));
        // The processor attempt would use the same program, which the system cannot start, so no
        // fallback may be tried or noted in the log.
        QVERIFY(!readLog().contains(QStringLiteral("repli CPU")));
        QVERIFY(!engine.hasVision());
    }

    void stopEndsAServerThatIgnoresSigterm()
    {
        FakeEngine fake;
        fake.set("FAKE_LLAMA_IGNORE_SIGTERM", "1");
        EngineManager engine(fake.config());
        QVERIFY(QCoro::waitFor(engine.load(FakeEngine::makeModel())));
        const qint64 pid = fake.pids().value(0);
        QVERIFY(FakeEngine::isAlive(pid));
        engine.stop();
        // Checked right after stop with no waiting: stop has to outlast the ignored SIGTERM and
        // return once the process is really gone.
        QVERIFY(!FakeEngine::isAlive(pid));
        QCOMPARE(engine.state(), EngineState::ready());
    }

    // With no process to end, stop still brings the state to ready and announces that with exactly
    // one signal.
    void stopWithoutProcessIsHarmless()
    {
        EngineManager engine(FakeEngine().config());
        QSignalSpy states(&engine, &EngineManager::stateChanged);
        engine.stop();
        QCOMPARE(engine.state(), EngineState::ready());
        QCOMPARE(states.size(), 1);
        QVERIFY(!engine.hasVision());
    }

    void processHandleTerminatesOnceFromAnyThread()
    {
        QProcess sleeper;
        // The empty trap makes the shell ignore SIGTERM, and the sleep it starts inherits this. A
        // polite request therefore has no effect, and the process ends in time only if it is
        // killed.
        sleeper.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("trap '' TERM; sleep 30")});
        QVERIFY(sleeper.waitForStarted());
        EngineProcessHandle handle;
        handle.setPid(sleeper.processId());
        // Both threads use the same handle with 200 ms of grace, so their calls overlap. The
        // handle is held by reference and has to outlive them, which waiting for both threads
        // below ensures.
        std::unique_ptr<QThread> a(QThread::create([&] { handle.terminate(std::chrono::milliseconds(200)); }));
        std::unique_ptr<QThread> b(QThread::create([&] { handle.terminate(std::chrono::milliseconds(200)); }));
        a->start();
        b->start();
        QVERIFY(a->wait(5000) && b->wait(5000));
        // The pid is forgotten once the process has ended, so a later call cannot signal another
        // process that was given the same number.
        QVERIFY(!handle.pid());
        QVERIFY(sleeper.waitForFinished(5000));
        // CrashExit means that a signal ended the process. A normal exit would mean that the sleep
        // had run to its end.
        QCOMPARE(sleeper.exitStatus(), QProcess::CrashExit);
    }

    // begin and end work as a counter: activity starts when it leaves 0 and stops when it returns
    // there, and the signal goes out at those two moments only. Here it runs 1, 2, 1, 0, which
    // makes two signals in all.
    void governorCountsOverlappingInferences()
    {
        ResourceGovernor governor;
        QSignalSpy changes(&governor, &ResourceGovernor::activeChanged);
        governor.end(); // unmatched: ignored
        QVERIFY(!governor.isActive());
        QCOMPARE(changes.size(), 0);

        governor.begin();
        const QDateTime started = governor.startedAt();
        QVERIFY(governor.isActive() && started.isValid() && governor.holdsActivity());
        governor.begin();
        governor.end();
        QVERIFY(governor.isActive());
        // The second begin must not restart the clock: the start time is that of the first one
        // still counted.
        QCOMPARE(governor.startedAt(), started);
        QCOMPARE(changes.size(), 1);
        governor.end();
        QVERIFY(!governor.isActive() && !governor.startedAt().isValid() && !governor.holdsActivity());
        QCOMPARE(changes.size(), 2);
        governor.end();
        QCOMPARE(changes.size(), 2);
        // After the unmatched end above, this shows that the counter did not drop below 0. At -1,
        // this begin would bring it back to 0 and the governor would stay inactive.
        governor.begin();
        QVERIFY(governor.isActive());
        governor.end();
    }
};

// The .moc file has to come after the class because Q_OBJECT is used in a source file here: the
// generated code needs the full definition, which no header provides.
NIMBREL_TEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
