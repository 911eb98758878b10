// The keep-awake requests, seen by a fake portal, a fake screen saver and a fake logind on a
// private bus of the test's own dbus-daemon.
#include "TestMain.h"

#include "PrivateBus.h"
#include "engine/ResourceGovernor.h"
#include "engine/SleepInhibitor.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>

#include <memory>

#include <poll.h>
#include <unistd.h>

namespace {

// What the fakes were asked, in order: "portal 12 <reason>", "close <path>",
// "screensaver <reason>", "uninhibit <cookie>", "logind <what> <mode>".
QStringList calls;

class FakeRequest : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    explicit FakeRequest(const QString &path, QObject *parent) : QObject(parent), m_path(path) {}
public Q_SLOTS:
    void Close() { calls << QStringLiteral("close ") + m_path; }

private:
    QString m_path;
};

class FakePortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    explicit FakePortal(QDBusConnection bus) : m_bus(bus) {}
public Q_SLOTS:
    QDBusObjectPath Inhibit(const QString &, uint flags, const QVariantMap &options)
    {
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/test/%1").arg(++m_requests);
        m_bus.registerObject(path, new FakeRequest(path, this), QDBusConnection::ExportAllSlots);
        calls << QStringLiteral("portal %1 %2").arg(flags).arg(options.value(QStringLiteral("reason")).toString());
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection m_bus;
    int m_requests = 0;
};

class FakeScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public Q_SLOTS:
    uint Inhibit(const QString &, const QString &reason)
    {
        calls << QStringLiteral("screensaver ") + reason;
        return 41;
    }
    void UnInhibit(uint cookie) { calls << QStringLiteral("uninhibit %1").arg(cookie); }
};

// Hands out the write end of a pipe per lock; the lock is held while any copy of it is open.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        for (int fd : m_readEnds)
            ::close(fd);
    }
    // True while every lock handed out is still held.
    bool locksHeld() const
    {
        for (int fd : m_readEnds) {
            pollfd probe{fd, POLLIN, 0};
            if (::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP))
                return false;
        }
        return true;
    }
    bool anyLockHeld() const
    {
        for (int fd : m_readEnds) {
            pollfd probe{fd, POLLIN, 0};
            if (!(::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP)))
                return true;
        }
        return false;
    }
public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &, const QString &, const QString &mode)
    {
        calls << QStringLiteral("logind %1 %2").arg(what, mode);
        int ends[2];
        if (::pipe(ends) != 0)
            return {};
        m_readEnds << ends[0];
        QDBusUnixFileDescriptor lock(ends[1]); // holds its own copy
        ::close(ends[1]);
        return lock;
    }

private:
    QList<int> m_readEnds;
};

} // namespace

class TestInhibitor : public QObject
{
    Q_OBJECT

    PrivateBus m_bus;
    std::unique_ptr<FakePortal> m_portal;
    std::unique_ptr<FakeScreenSaver> m_screenSaver;
    std::unique_ptr<FakeLogind> m_logind;

    // A fresh connection owning the fakes' names, so each case starts from a clean bus.
    void startFakes(bool withPortal)
    {
        QDBusConnection fakes = m_bus.connect(QStringLiteral("fakes"));
        QVERIFY(fakes.isConnected());
        calls.clear();
        m_portal = std::make_unique<FakePortal>(fakes);
        m_screenSaver = std::make_unique<FakeScreenSaver>();
        m_logind = std::make_unique<FakeLogind>();
        if (withPortal) {
            QVERIFY(m_bus.own(fakes, QStringLiteral("org.freedesktop.portal.Desktop")));
            QVERIFY(fakes.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_portal.get(),
                                         QDBusConnection::ExportAllSlots));
        }
        QVERIFY(m_bus.own(fakes, QStringLiteral("org.freedesktop.ScreenSaver")));
        QVERIFY(fakes.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), m_screenSaver.get(),
                                     QDBusConnection::ExportAllSlots));
        QVERIFY(m_bus.own(fakes, QStringLiteral("org.freedesktop.login1")));
        QVERIFY(fakes.registerObject(QStringLiteral("/org/freedesktop/login1"), m_logind.get(),
                                     QDBusConnection::ExportAllSlots));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        if (!m_bus.start(&why))
            QSKIP(qPrintable(why + QStringLiteral(": the keep-awake requests cannot be checked")));
    }

    // Leaves the bus, and waits until the fakes' names are free for the next case. The portal
    // holds its connection: it goes first, or the connection would stay open until the next
    // case replaced it, just before asking for the same names.
    void cleanup()
    {
        m_portal.reset();
        m_screenSaver.reset();
        m_logind.reset();
        QVERIFY(m_bus.disconnectAll());
    }

    void requests_data()
    {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("goneBeforeTheAnswer");
        QTest::addColumn<QStringList>("whileHeld");
        QTest::addColumn<QStringList>("afterwards");
        const QString reason = QString::fromUtf8(ResourceGovernor::reason);
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/test/1");
        const QStringList fallback{QStringLiteral("screensaver ") + reason, QStringLiteral("logind idle block")};
        QTest::newRow("portal: suspend and idle") << true << false << QStringList{"portal 12 " + reason}
                                                  << QStringList{"portal 12 " + reason, "close " + request};
        QTest::newRow("no portal: screen saver and logind idle")
            << false << false << fallback << fallback + QStringList{"uninhibit 41"};
        QTest::newRow("portal answer after the end is released")
            << true << true << QStringList{} << QStringList{"portal 12 " + reason, "close " + request};
        QTest::newRow("gone before the portal is known to be absent: nothing asked")
            << false << true << QStringList{} << QStringList{};
    }

    void requests()
    {
        QFETCH(bool, portal);
        QFETCH(bool, goneBeforeTheAnswer);
        QFETCH(QStringList, whileHeld);
        QFETCH(QStringList, afterwards);
        startFakes(portal);
        QDBusConnection session = m_bus.connect(QStringLiteral("session"));
        QDBusConnection system = m_bus.connect(QStringLiteral("system"));

        auto inhibitor = std::make_unique<SleepInhibitor>(QString::fromUtf8(ResourceGovernor::reason), session, system);
        if (!goneBeforeTheAnswer) {
            QTRY_COMPARE(calls, whileHeld);
            QVERIFY(m_logind->locksHeld());
        }
        inhibitor.reset();
        if (afterwards.isEmpty())
            QTest::qWait(200); // long enough for a late request to reach the fakes

        QTRY_COMPARE(calls, afterwards);
        QTRY_VERIFY(!m_logind->anyLockHeld());
        for (const QString &call : std::as_const(calls))
            QVERIFY2(!call.contains(QLatin1String("sleep")), qPrintable(call)); // a user's suspend is never refused
    }

    void oneRequestWhileInferencesOverlap()
    {
        startFakes(true);
        ResourceGovernor governor(m_bus.connect(QStringLiteral("session")), m_bus.connect(QStringLiteral("system")));
        governor.begin();
        governor.begin();
        governor.end();
        QTRY_COMPARE(calls.size(), 1);
        QTest::qWait(100); // nothing else is asked for while a request is held
        QCOMPARE(calls.size(), 1);
        governor.end();
        QTRY_COMPARE(calls.size(), 2);
        QVERIFY(calls.last().startsWith(QLatin1String("close ")));
    }
};

NIMBREL_TEST_GUILESS_MAIN(TestInhibitor)
#include "tst_inhibitor.moc"
