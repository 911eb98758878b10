/*
 * Shows the state of the local API service and lets the user change its settings. The constructor
 * builds three sections (server, settings, request log), then calls refresh(), which copies the
 * service's state into the widgets. In the other direction, the form controls lead to applyForm(),
 * which gathers the whole form into one LocalApiSettings, hands it to LocalApi::apply() and
 * refreshes. The service's changed signal also leads to refresh(), so the view follows changes
 * made elsewhere. The key is displayed shortened; the copy buttons fetch it in full from the
 * service.
 */
#include "ui/api/LocalApiView.h"

#include "api/ApiRequestLog.h"
#include "api/LocalApi.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/Painting.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHostAddress>
#include <QLineEdit>
#include <QListView>
#include <QNetworkInterface>
#include <QPainter>
#include <QScrollArea>
#include <QSignalBlocker>

// `api` is used without a test throughout, so it must not be null and must outlive the view's use
// of it. The sections are built before the first refresh() because that method touches widgets
// from both the server and the settings section.
LocalApiView::LocalApiView(LocalApi *api, QWidget *parent, const LocalApiViewStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_api(api)
{
    setFixedWidth(style.size.width());
    setMinimumHeight(style.minimumHeight);
    resize(style.size);
    auto *header = new SheetHeader(QStringLiteral("server.rack"), NimbrelTheme::indigo(), QStringLiteral("Serveur local"),
                                   QStringLiteral("Vos modèles pour les autres applications de cet ordinateur, par les API "
                                                  "d'OpenAI et d'Anthropic."));
    connect(header, &SheetHeader::closeRequested, this, &LocalApiView::closeRequested);
    QVBoxLayout *column = sheetColumn(this, header, style.bodyPadding, style.sectionSpacing);
    buildServer(column);
    buildSettings(column);
    buildLog(column);
    column->addStretch(1);

    connect(api, &LocalApi::changed, this, &LocalApiView::refresh);
    refresh();
}

// Keeps the first six characters, enough to recognise a key, and adds twelve bullets. The count of
// bullets is fixed, so the text does not give away how long the key is: keys of 20 and of 50
// characters both show as 18.
QString LocalApiView::hiddenKey(const QString &key)
{
    return key.left(6) + QString(12, QChar(0x2022));
}

// Builds the switch, the box with the address, key and client settings, and the error line. The
// labels start empty: refresh() fills them and decides which parts are visible.
void LocalApiView::buildServer(QVBoxLayout *column)
{
    NimbrelPanel *panel = sectionPanel(QStringLiteral("Serveur local"), CardStyle::with(m_style.panelPadding, m_style.panelRadius), m_style.fieldSpacing);
    QVBoxLayout *content = panel->contentLayout();

    // Permettre… / what it means ┬ switch
    auto *switchRow = plainRow(m_style.fieldSpacing);
    auto *text = new QVBoxLayout;
    text->setSpacing(m_style.titleSpacing);
    auto *title = new TextLabel(QStringLiteral("Permettre aux applications de cet ordinateur d'utiliser vos modèles"), m_style.rowTitle);
    title->setWrapping();
    text->addWidget(title);
    auto *meaning = new TextLabel(QStringLiteral("Éditeurs, assistants de code, scripts : ils s'adressent à Nimbrel comme à "
                                                 "OpenAI ou Anthropic, avec la clé ci-dessous. Rien ne quitte l'ordinateur."),
                                  m_style.line, Tint::secondary());
    meaning->setWrapping();
    text->addWidget(meaning);
    switchRow->addLayout(text, 1);
    m_switch = new NimbrelSwitch;
    m_switch->setAccessibleName(QStringLiteral("Permettre aux applications de cet ordinateur d'utiliser vos modèles"));
    switchRow->addWidget(m_switch, 0, Qt::AlignVCenter);
    content->addLayout(switchRow);

    // While on: the address, the key and the lines a client's settings take.
    auto *details = new QWidget;
    auto *detailColumn = new QVBoxLayout(details);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    detailColumn->setSpacing(m_style.formSpacing);
    // Sets the fixed-width font and makes the text selectable, then returns the label so that it
    // can be assigned in the same statement. The key and the settings lines take the selection
    // away again below.
    const auto mono = [this](TextLabel *label) {
        label->setFont(monospaceFont(m_style.code));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    detailColumn->addWidget(new TextLabel(QStringLiteral("Adresse"), m_style.caption, Tint::secondary()));
    m_address = mono(new TextLabel(QString(), m_style.code));
    detailColumn->addWidget(m_address);
    detailColumn->addWidget(new TextLabel(QStringLiteral("Clé"), m_style.caption, Tint::secondary()));
    auto *keyRow = plainRow(m_style.formSpacing);
    m_key = mono(new TextLabel(QString(), m_style.code));
    m_key->setTextInteractionFlags(Qt::NoTextInteraction); // hidden: copied with the button only
    keyRow->addWidget(m_key, 1);
    m_copyKey = new NimbrelButton(QStringLiteral("Copier"), QStringLiteral("doc.on.doc"), ButtonStyle::secondary());
    m_copyKey->setToolTip(QStringLiteral("Copier la clé"));
    m_newKey = new NimbrelButton(QStringLiteral("Nouvelle clé"), QStringLiteral("arrow.clockwise"), ButtonStyle::secondary());
    m_newKey->setToolTip(QStringLiteral("L'ancienne clé n'ouvre plus rien : donnez la nouvelle à vos applications."));
    keyRow->addWidget(m_copyKey);
    keyRow->addWidget(m_newKey);
    detailColumn->addLayout(keyRow);
    detailColumn->addWidget(new TextLabel(QStringLiteral("Réglages des applications"), m_style.caption, Tint::secondary()));
    m_lines = mono(new TextLabel(QString(), m_style.code));
    // These lines contain the shortened key, so copying them by hand would give settings that do
    // not work. The button under them copies the lines with the full key.
    m_lines->setTextInteractionFlags(Qt::NoTextInteraction);
    detailColumn->addWidget(m_lines);
    auto *linesRow = plainRow(m_style.formSpacing);
    m_copyLines = new NimbrelButton(QStringLiteral("Copier les réglages"), QStringLiteral("doc.on.doc"), ButtonStyle::secondary());
    m_copyLines->setToolTip(QStringLiteral("OPENAI_BASE_URL, OPENAI_API_KEY, ANTHROPIC_BASE_URL et ANTHROPIC_API_KEY, clé comprise"));
    linesRow->addWidget(m_copyLines);
    linesRow->addStretch(1);
    detailColumn->addLayout(linesRow);
    // The whole group sits in this one box, so refresh() shows or hides it with a single call.
    m_details = new TintedBox(details, NimbrelTheme::indigo());
    content->addWidget(m_details);

    m_errorLine = new NoteLine(QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::coral(), nullptr, m_style.note);
    // Kept apart from its line: refresh() writes the message into the label and hides the whole
    // line, icon included, when there is no error.
    m_error = m_errorLine->label();
    content->addWidget(m_errorLine);
    column->addWidget(panel);

    // toggled also fires when code changes the switch, not just on a click, which is why refresh()
    // blocks the signals while it sets the state.
    connect(m_switch, &QAbstractButton::toggled, this, [this](bool on) { applyForm(on); });
    // The key is read at the moment of the click, so after a renewal the button copies the new
    // one. The same holds for the settings lines below.
    connect(m_copyKey, &QAbstractButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(m_api->key()); });
    // Nothing is redrawn here; the labels take the new key when the service emits changed.
    connect(m_newKey, &QAbstractButton::clicked, this, [this] { m_api->renewKey(); });
    // Joins the lines with newlines and ends the last one too: two lines A and B are copied as
    // "A\nB\n", ready to be pasted into a file.
    connect(m_copyLines, &QAbstractButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_api->clientLines(m_api->key()).join(u'\n') + u'\n'); });
}

// Builds the settings controls and fills them once from the stored settings. Later refreshes do
// not write to them, so text being typed is not replaced when the service reports a change.
void LocalApiView::buildSettings(QVBoxLayout *column)
{
    NimbrelPanel *panel = sectionPanel(QStringLiteral("Réglages"), CardStyle::with(m_style.panelPadding, m_style.panelRadius), m_style.fieldSpacing);
    QVBoxLayout *content = panel->contentLayout();
    const LocalApiSettings settings = m_api->settings();

    m_allowSwitch = new QCheckBox(QStringLiteral("Les applications peuvent changer de modèle"));
    m_allowSwitch->setFont(m_style.check.font());
    m_allowSwitch->setToolTip(QStringLiteral("Sinon, une application qui demande un autre modèle que celui en cours reçoit un refus."));
    m_allowSwitch->setChecked(settings.allowModelSwitch);
    content->addWidget(m_allowSwitch);

    // Décharger après [stepper]   Port [field]
    auto *row = plainRow(m_style.fieldSpacing);
    // The function turns the value into the text shown: 15 becomes "15 minutes".
    m_unload = new NimbrelStepper(5, 120, 5, [](int minutes) { return QStringLiteral("%1 minutes").arg(minutes); });
    m_unload->setValue(settings.unloadAfterMinutes);
    row->addWidget(titledField(QStringLiteral("Décharger après"), m_unload,
                               QStringLiteral("sans requête d'application.")));
    m_port = FieldFrame::lineField(QString::number(LocalApiSettings::defaultPort));
    m_port->lineEdit()->setText(QString::number(settings.port));
    // With a validator, QLineEdit holds back editingFinished while the text is not acceptable.
    // Without one the signal comes for any text, and applyForm() checks the number itself.
    m_port->lineEdit()->setValidator(nullptr);
    m_port->setFixedWidth(m_style.portWidth);
    row->addWidget(titledField(QStringLiteral("Port"), m_port, QStringLiteral("8470 par défaut.")));
    row->addStretch(1);
    content->addLayout(row);

    m_network = new QCheckBox(QStringLiteral("Accessible depuis le réseau local"));
    m_network->setFont(m_style.check.font());
    m_network->setChecked(settings.network);
    content->addWidget(m_network);
    m_networkLine = new NoteLine(QStringLiteral("exclamationmark.triangle"), NimbrelTheme::amber(), nullptr, m_style.note);
    m_networkText = m_networkLine->label();
    content->addWidget(m_networkLine);

    m_origins = FieldFrame::lineField(QStringLiteral("http://localhost:5173, https://exemple.fr"));
    // Shown as one line separated by commas; applyForm() splits at the commas and trims the
    // pieces, so the list survives the round trip.
    m_origins->lineEdit()->setText(settings.origins.join(QStringLiteral(", ")));
    content->addWidget(titledField(QStringLiteral("Origines web autorisées"), m_origins,
                                   QStringLiteral("Les pages web d'autres origines sont refusées, même avec la clé.")));
    column->addWidget(panel);

    // Connected only after the initial values are set. Earlier, setChecked() or setValue() could
    // have run applyForm() while the main switch was still off, not yet having been refreshed, and
    // that would have stored the service as disabled. It would also have read fields not created
    // yet.
    connect(m_allowSwitch, &QCheckBox::toggled, this, [this] { applyForm(m_switch->isChecked()); });
    connect(m_network, &QCheckBox::toggled, this, [this] { applyForm(m_switch->isChecked()); });
    connect(m_unload, &NimbrelStepper::valueChanged, this, [this] { applyForm(m_switch->isChecked()); });
    // Applied on Enter or when the field loses focus, not at each key: typing 8470 would otherwise
    // pass through ports 8, 84 and 847.
    for (FieldFrame *field : {m_port, m_origins})
        connect(field->lineEdit(), &QLineEdit::editingFinished, this, [this] { applyForm(m_switch->isChecked()); });
}

// Shows the service's own request log, so new rows appear without any copying here. An explanatory
// text takes the place of the list while there are no requests.
void LocalApiView::buildLog(QVBoxLayout *column)
{
    NimbrelPanel *panel = sectionPanel(QStringLiteral("Requêtes"), CardStyle::with(m_style.panelPadding, m_style.panelRadius), m_style.fieldSpacing);
    QVBoxLayout *content = panel->contentLayout();
    m_log = new QListView;
    m_log->setModel(m_api->log());
    m_log->setFont(monospaceFont(m_style.code));
    m_log->setFixedHeight(m_style.logHeight);
    // A request on as many lines as it takes, a little apart from the next one.
    m_log->setWordWrap(true);
    m_log->setSpacing(m_style.logSpacing);
    useThinScrollBar(m_log);
    // Lays the rows out again when the view's width changes, so wrapped requests fit the new
    // width; there is no horizontal scroll bar to reach cut text.
    m_log->setResizeMode(QListView::Adjust);
    m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_log->setFrameShape(QFrame::NoFrame);
    m_log->setAccessibleName(QStringLiteral("Requêtes reçues"));
    content->addWidget(m_log);
    auto *empty = new TextLabel(QStringLiteral("Aucune requête pour l'instant. Seuls l'heure, l'application, l'adresse, le "
                                               "modèle, le résultat et les jetons sont notés, jamais ce qui est écrit."),
                                m_style.line, Tint::secondary());
    empty->setWrapping();
    m_emptyLog = empty;
    content->addWidget(m_emptyLog);
    column->addWidget(panel);
    const auto showEmpty = [this] {
        const bool none = m_api->log()->rowCount() == 0;
        m_emptyLog->setVisible(none);
        m_log->setVisible(!none);
    };
    // The first request replaces the explanation with the list, and a reset of the model brings
    // the explanation back if no rows remain.
    connect(m_api->log(), &QAbstractItemModel::rowsInserted, this, showEmpty);
    connect(m_api->log(), &QAbstractItemModel::modelReset, this, showEmpty);
    // The log belongs to the service and may hold requests from before this view existed, so the
    // right widget is chosen at once.
    showEmpty();
}

// Applies the whole form whichever control changed. `enabled` comes from the caller: the main
// switch passes its new state, the other controls pass the state it already has. The settings
// start as a copy of the stored ones, so anything this form does not set keeps its value.
void LocalApiView::applyForm(bool enabled)
{
    LocalApiSettings settings = m_api->settings();
    settings.enabled = enabled;
    settings.allowModelSwitch = m_allowSwitch->isChecked();
    settings.network = m_network->isChecked();
    settings.unloadAfterMinutes = m_unload->value();
    bool ok = false;
    const int port = m_port->lineEdit()->text().trimmed().toInt(&ok);
    // "8471" is taken; "abc" fails the conversion and "70000" is outside 1 to 65535, and both
    // leave the stored port as it was while the rest of the form is still applied.
    if (ok && port > 0 && port < 65536)
        settings.port = port;
    settings.origins.clear();
    for (const QString &origin : m_origins->lineEdit()->text().split(u',', Qt::SkipEmptyParts)) {
        // SkipEmptyParts drops only pieces with no characters, so a piece made of spaces must be
        // caught here: "a, ,b" gives the two origins "a" and "b".
        if (!origin.trimmed().isEmpty())
            settings.origins << origin.trimmed();
    }
    m_api->apply(settings);
    // Needed even if the service reports no change: the network note depends on the check box,
    // which may just have been toggled.
    refresh();
}

// Copies the service's state into the server section and the network note. It must not cause an
// apply, since applyForm() ends by calling it.
void LocalApiView::refresh()
{
    const bool on = m_api->isListening();
    {
        // Without the blocker, setChecked() would emit toggled and run applyForm(), which writes
        // the settings and calls this method again.
        const QSignalBlocker quiet(m_switch); // what the service says, not a click
        // On while the service listens, and also when it is enabled but reports an error, so a
        // failed start leaves the user's choice visible beside the message. Enabled without
        // listening and without an error shows as off.
        m_switch->setChecked(on || (m_api->settings().enabled && !m_api->error().isEmpty()));
    }
    // Follows the listening state, not the switch: after a failed start the switch is on, but no
    // address or key is offered.
    m_details->setVisible(on);
    m_address->setText(m_api->address());
    m_key->setText(hiddenKey(m_api->key()));
    m_lines->setText(m_api->clientLines(hiddenKey(m_api->key())).join(u'\n'));
    m_error->setText(m_api->error());
    m_errorLine->setVisible(!m_api->error().isEmpty());
    const QString port = m_port->lineEdit()->text().trimmed();
    QStringList addresses;
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // Loopback addresses are left out because other computers cannot reach this one through
        // them. IPv6 addresses are left out too; in a URL they would need brackets, which this
        // pattern does not add.
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            addresses << QStringLiteral("http://%1:%2/v1").arg(address.toString(), port);
    }
    // A computer may have several network addresses, and all that passed the filter are listed.
    // With none, for instance when offline, a general phrase fills the sentence instead.
    m_networkText->setText(QStringLiteral("Tout ordinateur du réseau qui a la clé pourra utiliser vos modèles : ne l'ouvrez que "
                                          "sur un réseau de confiance. Adresse à utiliser : %1")
                               .arg(addresses.isEmpty() ? QStringLiteral("celle de cet ordinateur sur le réseau")
                                                        : addresses.join(QStringLiteral(", "))));
    // Depends on the check box alone, so the warning can be read as soon as the box is ticked,
    // even while the service is off.
    m_networkLine->setVisible(m_network->isChecked());
}

void LocalApiView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The clip is set before the background is painted, as it only limits what is drawn after it.
    clipToSheet(painter, this);
    NimbrelBackground::paint(painter, rect());
}
