// The desktop's colour scheme and window controls, read from a fake xdg-desktop-portal on a
// private bus of the test's own dbus-daemon, and followed live by the theme.
#include "TestMain.h"

#include "PrivateBus.h"

#include "app/AppStartup.h"
#include "app/DesktopSettings.h"
#include "core/PortalSettings.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QThread>

#include <memory>

namespace {

const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString windowGroup = QStringLiteral("org.gnome.desktop.wm.preferences");

// The portal's Settings interface over a table of values. It lives on its own thread because
// the settings reader waits for its answers on the test's main thread.
class FakeSettings : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    QHash<QString, QVariant> values; // "group key" → value
    bool wrapTwice = false;          // the answer of portals older than version 2

public Q_SLOTS:
    // A trailing QDBusMessage parameter makes QtDBus pass in the call itself, which the NotFound
    // branch needs to answer with an error rather than a value.
    QDBusVariant Read(const QString &group, const QString &key, const QDBusMessage &message)
    {
        // The lookup key is the group and the key joined by one space, as in
        // "org.freedesktop.appearance color-scheme". The tests fill `values` with the same
        // spelling, so both sides must change together.
        const auto found = values.constFind(group + QLatin1Char(' ') + key);
        if (found == values.constEnd()) {
            // Marking the reply as delayed stops QtDBus from sending the return value, so the
            // error is the only answer the caller gets and the empty value returned below goes
            // nowhere.
            message.setDelayedReply(true);
            QDBusConnection(m_bus).send(message.createErrorReply(
                QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found")));
            return {};
        }
        // With `wrapTwice`, a stored 2u travels as a variant holding a variant holding 2, so the
        // reader has to unwrap one level more than usual.
        return wrapTwice ? QDBusVariant(QVariant::fromValue(QDBusVariant(*found))) : QDBusVariant(*found);
    }

    // Announces a change as the portal does: SettingChanged(group, key, value).
    void change(const QString &group, const QString &key, const QVariant &value)
    {
        // The table is updated before the signal goes out, so a Read made in answer to the signal
        // already finds the new value.
        values.insert(group + QLatin1Char(' ') + key, value);
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The value is wrapped in a QDBusVariant so that the third argument has the D-Bus type
        // variant. A bare 2u would be sent as a plain unsigned integer and change the signal's
        // signature.
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        QDBusConnection(m_bus).send(signal);
    }

public:
    // The name of the Qt connection, not of a D-Bus service. QDBusConnection(m_bus) finds the open
    // connection again by this name, so it must be set before the first Read or change.
    QString m_bus;
};

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT

    PrivateBus m_bus;
    // Started once for the whole run and shared by the successive portals, whose slots run in its
    // event loop.
    QThread m_portalThread;
    // Owned here but living on m_portalThread once started, so it is not simply reset: cleanup()
    // releases it and deletes it over there.
    std::unique_ptr<FakeSettings> m_portal;

    // A fresh fake portal answering with `values`.
    void startPortal(const QHash<QString, QVariant> &values, bool wrapTwice = false)
    {
        QDBusConnection bus = m_bus.connect(QStringLiteral("portal"));
        QVERIFY(bus.isConnected());
        m_portal = std::make_unique<FakeSettings>();
        // The fields are filled while the object still belongs to this thread and nobody can call
        // it. After moveToThread() they are touched only from the portal's thread.
        m_portal->values = values;
        m_portal->wrapTwice = wrapTwice;
        m_portal->m_bus = bus.name();
        // Moved before it is registered, since QtDBus delivers calls on the thread the object
        // lives in. On the main thread, a reader blocked waiting for its answer would keep the
        // slot from running.
        m_portal->moveToThread(&m_portalThread);
        QVERIFY(m_bus.own(bus, QStringLiteral("org.freedesktop.portal.Desktop")));
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_portal.get(),
                                   QDBusConnection::ExportAllSlots));
    }

    // Blocks until the portal's thread has updated its table and sent the signal, so the table is
    // never used from two threads at once. Calling this from the portal's own thread would
    // deadlock. The signal may still be on its way to the reader on return, hence the QTRY_ checks
    // in the callers.
    void change(const QString &group, const QString &key, const QVariant &value)
    {
        QMetaObject::invokeMethod(m_portal.get(), [=, this] { m_portal->change(group, key, value); },
                                  Qt::BlockingQueuedConnection);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString why;
        // A skip here skips every case. The portal thread is then not started, and
        // cleanupTestCase() still works because waiting for a thread that never ran returns at
        // once.
        if (!m_bus.start(&why))
            QSKIP(qPrintable(why + QStringLiteral(": the portal settings cannot be checked")));
        m_portalThread.start();
    }

    void cleanup()
    {
        // The portal's name is free again before the next case, which may expect no portal.
        const bool portalGone = m_bus.disconnectAll();
        if (m_portal) {
            FakeSettings *portal = m_portal.release();
            // A QObject has to be deleted on its own thread, where events for it may be pending.
            // The blocking call also makes sure it is gone before the next case starts.
            QMetaObject::invokeMethod(portal, [portal] { delete portal; }, Qt::BlockingQueuedConnection);
        }
        qunsetenv("NIMBREL_SNAPSHOT_APPEARANCE");
        Theme::setAppearance(Appearance::Light);
        Theme::setWindowButtons(WindowButtonLayout::standard());
        // Checked last because a failing QVERIFY returns from the function, which would leave the
        // portal object and the theme changes to the next case.
        QVERIFY(portalGone);
    }

    void cleanupTestCase()
    {
        m_portalThread.quit();
        m_portalThread.wait();
    }

    void settingsReadAtStart_data()
    {
        QTest::addColumn<QVariant>("scheme");
        QTest::addColumn<bool>("wrapTwice");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<Appearance>("appearance");
        QTest::addColumn<WindowButtonLayout>("buttons");
        const WindowButtonLayout left{{WindowButton::Close, WindowButton::Maximize}, {}};
        // Schemes are unsigned, as the portal sends them: 1 is dark, 2 is light and 0 is no
        // preference. In a layout, the colon separates the left side from the right, so
        // "close,maximize:" puts two buttons left and none right.
        QTest::newRow("prefers dark, buttons left") << QVariant(1u) << false << "close,maximize:" << Appearance::Dark << left;
        QTest::newRow("prefers light, older portal") << QVariant(2u) << true << "close,maximize:" << Appearance::Light << left;
        QTest::newRow("no preference keeps the fallback") << QVariant(0u) << false << "appmenu:minimize,maximize,close"
                                                          << Appearance::Dark << WindowButtonLayout::standard();
        QTest::newRow("settings the portal does not know") << QVariant() << false << "" << Appearance::Dark
                                                           << WindowButtonLayout::standard();
    }

    void settingsReadAtStart()
    {
        QFETCH(QVariant, scheme);
        QFETCH(bool, wrapTwice);
        QFETCH(QString, layout);
        QHash<QString, QVariant> values;
        // Invalid and empty columns leave the key out of the table, so the portal answers NotFound
        // instead of sending an empty value.
        if (scheme.isValid())
            values.insert(appearanceGroup + QStringLiteral(" color-scheme"), scheme);
        if (!layout.isEmpty())
            values.insert(windowGroup + QStringLiteral(" button-layout"), layout);
        startPortal(values, wrapTwice);

        // The fallback is dark here, so a light answer can only come from the portal.
        Theme::setAppearance(Appearance::Dark);
        // A second connection, so that the reads really cross the bus to the "portal" connection.
        DesktopSettings settings(m_bus.connect(QStringLiteral("app")));
        settings.start();
        // Compared straight after start(), without running the event loop: the first values must
        // have been read by the time it returns.
        QCOMPARE(settings.buttonLayout(), layout);
        Theme::setAppearance(DesktopSettings::chooseAppearance({}, settings.appearance(), Appearance::Dark));
        QTEST(Theme::appearance(), "appearance");
        Theme::setWindowButtons(WindowButtonLayout::parse(settings.buttonLayout()));
        QTEST(Theme::windowButtons(), "buttons");
    }

    // SettingChanged is applied at once; other groups and keys are ignored; a snapshot's
    // forced appearance wins over the desktop's.
    void changesAreFollowedLive()
    {
        startPortal({{appearanceGroup + QStringLiteral(" color-scheme"), 2u}});
        DesktopSettings settings(m_bus.connect(QStringLiteral("app")));
        settings.start();
        AppStartup::followDesktop(settings);
        QCOMPARE(Theme::appearance(), Appearance::Light);

        // Begins light and turns dark, so the theme visibly has to move.
        change(appearanceGroup, QStringLiteral("color-scheme"), 1u);
        QTRY_COMPARE(Theme::appearance(), Appearance::Dark);
        change(windowGroup, QStringLiteral("button-layout"), QStringLiteral("close:"));
        QTRY_COMPARE(Theme::windowButtons(), (WindowButtonLayout{{WindowButton::Close}, {}}));
        // Both changes carry 2, which would turn the theme light if only the group or only the key
        // were compared: the first has the right group, the second the right key.
        change(appearanceGroup, QStringLiteral("accent-color"), 2u);
        change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2u);
        // Nothing observable tells that a signal was ignored, so the signals get time to arrive
        // before the theme is checked to be still dark.
        QTest::qWait(100);
        QCOMPARE(Theme::appearance(), Appearance::Dark);

        // Set after followDesktop(), so it must be looked up when a change arrives. The settings
        // go to light and then to dark, while the theme turns light and stays there.
        qputenv("NIMBREL_SNAPSHOT_APPEARANCE", "light");
        change(appearanceGroup, QStringLiteral("color-scheme"), 2u);
        QTRY_COMPARE(settings.appearance(), std::optional<Appearance>(Appearance::Light));
        change(appearanceGroup, QStringLiteral("color-scheme"), 1u);
        QTRY_COMPARE(settings.appearance(), std::optional<Appearance>(Appearance::Dark));
        QCOMPARE(Theme::appearance(), Appearance::Light);
    }

    // Read without waiting, as dictation asks whether the desktop turned microphones off.
    void settingReadLater_data()
    {
        // The column is a small language: "key=true" or "key=false" fills the table, an empty text
        // starts a portal that knows nothing, and "none" and "no bus" start no portal.
        QTest::addColumn<QString>("portal");
        QTest::addColumn<QVariant>("expected"); // invalid: no value
        const QString key = QStringLiteral("org.gnome.desktop.privacy disable-microphone");
        QTest::newRow("microphones turned off") << key + "=true" << QVariant(true);
        QTest::newRow("microphones allowed") << key + "=false" << QVariant(false);
        QTest::newRow("a portal without that setting") << "" << QVariant();
        QTest::newRow("no portal") << "none" << QVariant();
        QTest::newRow("no bus") << "no bus" << QVariant();
    }

    void settingReadLater()
    {
        QFETCH(QString, portal);
        QFETCH(QVariant, expected);
        if (portal.contains('='))
            startPortal({{portal.section('=', 0, 0), QVariant(portal.section('=', 1) == "true")}});
        else if (portal.isEmpty())
            startPortal({});
        // No connection was ever opened under the name "nowhere", so this one is not connected.
        const QDBusConnection bus = portal == "no bus" ? QDBusConnection(QStringLiteral("nowhere")) : m_bus.connect(QStringLiteral("app"));
        // The outer optional tells whether the callback has run, the inner one whether it brought
        // a value. One level could not tell "not answered yet" from "no such setting".
        std::optional<std::optional<QVariant>> answer;
        QObject context;
        PortalSettings::read(bus, QStringLiteral("org.gnome.desktop.privacy"), QStringLiteral("disable-microphone"), 1000,
                             &context, [&](std::optional<QVariant> value) { answer = value; });
        QVERIFY(!answer.has_value()); // never from inside the call
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(answer->value_or(QVariant()), expected);
    }

    // Qt's own dialogs and context menus speak French, as the rest of the interface does.
    void qtTextsAreFrench()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // a system that is not French
        QVERIFY(AppStartup::installQtTranslations(*QCoreApplication::instance()));
        // Sizes and dates in Qt's dialogs follow the default locale.
        QCOMPARE(QLocale().language(), QLocale::French);
        QCOMPARE(QLocale().formattedDataSize(1536), QStringLiteral("1,50 Kio"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Voir dans :"));
        QCOMPARE(QCoreApplication::translate("QWidgetTextControl", "Select All"), QStringLiteral("Tout sélectionner"));
    }

    void withoutPortalOrBus()
    {
        qputenv("NIMBREL_SNAPSHOT_APPEARANCE", "dark");
        // First a working bus on which nobody owns the portal's name, then no bus at all. Both
        // must end with no appearance, an empty layout and the standard buttons, while the forced
        // dark appearance still reaches the theme.
        for (const QDBusConnection &bus : {m_bus.connect(QStringLiteral("app")), QDBusConnection(QStringLiteral("nowhere"))}) {
            DesktopSettings settings(bus);
            settings.start();
            QVERIFY(!settings.appearance().has_value());
            QCOMPARE(settings.buttonLayout(), QString());
            AppStartup::followDesktop(settings);
            QCOMPARE(Theme::appearance(), Appearance::Dark);
            QCOMPARE(Theme::windowButtons(), WindowButtonLayout::standard());
        }
    }
};

NIMBREL_TEST_GUI_MAIN(TestDesktop)
#include "tst_desktop.moc"
