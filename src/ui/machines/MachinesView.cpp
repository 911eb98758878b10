/*
 * Builds the sheet and keeps its widgets in step with the services behind MachinesScreen. The
 * constructor makes one panel for each service it is given, and each panel connects its controls
 * before its first refresh. Clicks reach the services through the screen or directly; the change
 * signals then lead to the refresh methods, which read the state back and set the widgets from it.
 * Adding a machine differs in that submit awaits the answer itself, to clear or select the fields.
 */
#include "ui/machines/MachinesView.h"

#include "machines/MachinePool.h"
#include "machines/MachineSettings.h"
#include "machines/MachineSharing.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/machines/MachineRow.h"
#include "ui/machines/MachinesScreen.h"

#include <QCheckBox>
#include <QPointer>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>

// The screen is created before the panels because both reach their service through it; as a child
// of this widget it is destroyed with it. A null service leaves the widgets of its panel
// uncreated, so code that uses them must first test the service or be connected only by that
// panel's builder.
MachinesView::MachinesView(MachinePool *pool, MachineSharing *sharing, QWidget *parent, const MachinesViewStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_screen(new MachinesScreen(pool, sharing, this))
{
    // With the width fixed, only the height can be changed, down to minimumHeight.
    setFixedWidth(style.size.width());
    setMinimumHeight(style.minimumHeight);
    resize(style.size);
    auto *header = new SheetHeader(QStringLiteral("network"), NimbrelTheme::blue(), QStringLiteral("Machines de calcul"),
                                   QStringLiteral("Répartissez un modèle sur plusieurs ordinateurs de votre réseau."));
    connect(header, &SheetHeader::closeRequested, this, &MachinesView::closeRequested);
    // Body: the sections in a scrolling column, for a window too short to show them whole.
    QVBoxLayout *column = sheetColumn(this, header, style.bodyPadding, style.sectionSpacing);
    if (sharing)
        buildSharing(column);
    if (pool)
        buildMachines(column);
    column->addStretch(1);
}

// Needs a non-null sharing service, because newCode and changed are connected on it directly. The
// labels are created empty; the closing refreshSharing fills them and hides the lines that have
// nothing to say.
void MachinesView::buildSharing(QVBoxLayout *column)
{
    m_sharePanel = sectionPanel(QStringLiteral("Partager cette machine"), CardStyle::with(m_style.panelPadding, m_style.panelRadius),
                                 m_style.fieldSpacing);
    QVBoxLayout *content = m_sharePanel->contentLayout();

    // Partager / what it means ┬ switch
    auto *switchRow = plainRow(m_style.fieldSpacing);
    auto *text = new QVBoxLayout;
    text->setSpacing(m_style.titleSpacing);
    text->addWidget(new TextLabel(QStringLiteral("Partager"), m_style.rowTitle));
    auto *meaning = new TextLabel(QStringLiteral("Les ordinateurs qui ont le code d'appariement calculent avec le "
                                                 "processeur et la carte graphique de celui-ci."),
                                  m_style.line, Tint::secondary());
    meaning->setWrapping();
    text->addWidget(meaning);
    switchRow->addLayout(text, 1);
    m_shareSwitch = new NimbrelSwitch;
    m_shareSwitch->setAccessibleName(QStringLiteral("Partager cette machine"));
    switchRow->addWidget(m_shareSwitch, 0, Qt::AlignVCenter);
    content->addLayout(switchRow);

    // While sharing: where the others reach this computer and the code they type.
    auto *details = new QWidget;
    auto *detailColumn = new QVBoxLayout(details);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    detailColumn->setSpacing(m_style.formSpacing);
    detailColumn->addWidget(new TextLabel(QStringLiteral("Adresse de cet ordinateur"), m_style.caption, Tint::secondary()));
    m_addresses = new TextLabel(QString(), m_style.addresses);
    m_addresses->setFont(monospaceFont(m_style.addresses));
    m_addresses->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailColumn->addWidget(m_addresses);
    detailColumn->addWidget(new TextLabel(QStringLiteral("Code d'appariement"), m_style.caption, Tint::secondary()));
    m_code = new TextLabel(QString(), m_style.code);
    m_code->setFont(monospaceFont(m_style.code));
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailColumn->addWidget(m_code);
    auto *buttons = plainRow(m_style.formSpacing);
    m_copy = new NimbrelButton(QStringLiteral("Copier"), QStringLiteral("doc.on.doc"), ButtonStyle::secondary());
    m_copy->setToolTip(QStringLiteral("Copier le code d'appariement"));
    m_newCode = new NimbrelButton(QStringLiteral("Nouveau code"), QStringLiteral("arrow.clockwise"), ButtonStyle::secondary());
    m_newCode->setToolTip(QStringLiteral("L'ancien code n'ouvre plus rien et ses sessions se terminent."));
    buttons->addWidget(m_copy);
    buttons->addWidget(m_newCode);
    buttons->addStretch(1);
    detailColumn->addLayout(buttons);
    // The box groups the addresses, the code and the buttons, so refreshSharing shows or hides
    // them all with one call.
    m_details = new TintedBox(details, NimbrelTheme::indigo());
    content->addWidget(m_details);

    // Line and label are kept separately: the text goes to the label, while visibility is set on
    // the whole line so that the icon disappears too.
    m_errorLine = new NoteLine(QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::coral(), nullptr, m_style.note);
    m_error = m_errorLine->label();
    content->addWidget(m_errorLine);
    m_refusalsLine = new NoteLine(QStringLiteral("hand.raised"), NimbrelTheme::coral(), nullptr, m_style.note);
    m_refusals = m_refusalsLine->label();
    m_refusalsLine->setToolTip(QStringLiteral("Ces ordinateurs n'ont pas pu se connecter : aucun octet n'a atteint le "
                                              "moteur de calcul."));
    content->addWidget(m_refusalsLine);

    // Partager au démarrage, then Adresse d'écoute [field] with its help line
    m_startup = new QCheckBox(QStringLiteral("Partager au démarrage"));
    m_startup->setFont(m_style.check.font());
    // Set before toggled is connected below, so showing the stored choice does not write it back.
    m_startup->setChecked(MachinesScreen::sharesAtStartup());
    content->addWidget(m_startup);
    m_listen = FieldFrame::lineField(QStringLiteral("0.0.0.0:50052"));
    m_listen->lineEdit()->setText(MachinesScreen::listenAddress());
    m_listen->setFixedWidth(m_style.listenWidth);
    auto *listenRow = plainRow(m_style.fieldSpacing);
    listenRow->addWidget(titledField(QStringLiteral("Adresse d'écoute"), m_listen,
                                     QStringLiteral("Prise en compte au prochain démarrage du partage.")));
    listenRow->addStretch(1);
    content->addLayout(listenRow);

    auto *warning = new NoteLine(QStringLiteral("exclamationmark.triangle"), NimbrelTheme::amber(), nullptr, m_style.note);
    warning->label()->setText(QStringLiteral("Ne partagez que sur un réseau de confiance."));
    content->addWidget(warning);

    column->addWidget(m_sharePanel);

    MachinesScreen *screen = m_screen;
    // For a start that fails: the click turns the switch on, setSharing(true) leaves isSharing()
    // false, and refreshSharing sets the switch off with its signals blocked, so this slot is not
    // entered a second time.
    connect(m_shareSwitch, &QAbstractButton::toggled, this, [this, screen](bool on) {
        screen->setSharing(on);
        refreshSharing(); // a start that failed puts the switch back
    });
    connect(m_copy, &QAbstractButton::clicked, this, &MachinesView::copyCode);
    connect(m_newCode, &QAbstractButton::clicked, screen->sharing(), &MachineSharing::newCode);
    connect(m_startup, &QCheckBox::toggled, this, &MachinesScreen::setSharesAtStartup);
    // editingFinished comes on Enter or when the field loses focus, so an address is not stored at
    // each keystroke. Storing it leaves a running share where it is; setSharing reads it at the
    // next start.
    connect(m_listen->lineEdit(), &QLineEdit::editingFinished, this,
            [this] { MachinesScreen::setListenAddress(m_listen->lineEdit()->text()); });
    connect(screen->sharing(), &MachineSharing::changed, this, &MachinesView::refreshSharing);
    refreshSharing();
}

// Needs a non-null pool, which is connected and read directly at the end. The list starts empty
// and refreshMachines creates the rows, both here and whenever the pool reports a change.
void MachinesView::buildMachines(QVBoxLayout *column)
{
    m_verify = new NimbrelButton(QStringLiteral("Vérifier"), QStringLiteral("arrow.clockwise"), ButtonStyle::secondary());
    m_verify->setToolTip(QStringLiteral("Demander à chaque machine si elle répond"));
    m_machinesPanel = sectionPanel(QStringLiteral("Utiliser d'autres ordinateurs"),
                                   CardStyle::with(m_style.panelPadding, m_style.panelRadius), m_style.fieldSpacing, m_verify);
    QVBoxLayout *content = m_machinesPanel->contentLayout();

    m_list = new QVBoxLayout;
    m_list->setSpacing(0);
    content->addLayout(m_list);
    m_empty = new TextLabel(QStringLiteral("Aucune machine pour l'instant : ajoutez-en une avec l'adresse et le code "
                                           "qu'elle affiche."),
                            m_style.line, Tint::secondary());
    static_cast<TextLabel *>(m_empty)->setWrapping();
    content->addWidget(m_empty);
    content->addWidget(new Hairline(Qt::Horizontal));

    // Ajouter une machine: [address] [code] Ajouter, the refusal below
    content->addWidget(new TextLabel(QStringLiteral("Ajouter une machine"), m_style.rowTitle));
    auto *form = plainRow(m_style.formSpacing);
    m_addressField = FieldFrame::lineField(QStringLiteral("adresse:port"));
    m_codeField = FieldFrame::lineField(QStringLiteral("Code d'appariement"));
    m_codeField->lineEdit()->setFont(monospaceFont(FieldStyle{}.text));
    m_add = new NimbrelButton(QStringLiteral("Ajouter"), QStringLiteral("plus"), ButtonStyle::primary());
    form->addWidget(m_addressField, m_style.addressStretch);
    form->addWidget(m_codeField, m_style.codeStretch);
    form->addWidget(m_add);
    content->addLayout(form);
    m_problemLine = new NoteLine(QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::coral(), nullptr, m_style.note);
    m_problem = m_problemLine->label();
    content->addWidget(m_problemLine);

    auto *note = new NoteLine(QStringLiteral("info.circle"), Tint::secondary(), nullptr, m_style.note);
    note->label()->setText(QStringLiteral("Les changements s'appliquent au prochain chargement d'un modèle."));
    content->addWidget(note);

    column->addWidget(m_machinesPanel);

    MachinesScreen *screen = m_screen;
    connect(m_add, &QAbstractButton::clicked, this, [this] { submit(); });
    for (FieldFrame *field : {m_addressField, m_codeField})
        connect(field->lineEdit(), &QLineEdit::returnPressed, this, [this] { submit(); });
    // The returned task is not awaited here: it carries on by itself, and the button follows its
    // progress through checkingChanged.
    connect(m_verify, &QAbstractButton::clicked, screen, [screen] { screen->verify(); });
    // A different refusal replaces the text shown, and a successful add empties it, which hides
    // the line.
    connect(screen, &MachinesScreen::addProblemChanged, this, [this] {
        m_problem->setText(m_screen->addProblem());
        m_problemLine->setVisible(!m_screen->addProblem().isEmpty());
    });
    connect(screen, &MachinesScreen::checkingChanged, this, &MachinesView::refreshChecking);
    // The fields are read-only during the wait, so submit still finds the address that was tried
    // when it looks for the one to correct.
    connect(screen, &MachinesScreen::addingChanged, this, [this] {
        const bool adding = m_screen->isAdding();
        m_add->setText(adding ? QStringLiteral("Vérification…") : QStringLiteral("Ajouter"));
        m_add->setEnabled(!adding);
        m_addressField->lineEdit()->setReadOnly(adding);
        m_codeField->lineEdit()->setReadOnly(adding);
    });
    connect(screen->pool(), &MachinePool::machinesChanged, this, &MachinesView::refreshMachines);
    // addProblemChanged fires only when the text changes, so the line has to be hidden once by
    // hand at the start.
    m_problemLine->hide();
    refreshMachines();
    // What each machine has now: its devices and free memory come with its answer.
    if (!screen->pool()->machines().isEmpty())
        screen->verify();
}

// Sets every changing widget of the sharing panel from the service. It runs after a click on the
// switch and on each changed signal, so it must not itself start or stop sharing.
void MachinesView::refreshSharing()
{
    MachineSharing *sharing = m_screen->sharing();
    if (!sharing)
        return;
    const bool on = sharing->isSharing();
    {
        // Without the blocker, setChecked would emit toggled and call setSharing from inside a
        // refresh.
        const QSignalBlocker quiet(m_shareSwitch); // what the service says, not a click
        m_shareSwitch->setChecked(on);
    }
    m_details->setVisible(on);
    const QStringList &addresses = sharing->addresses();
    // Several addresses go one per line; with none, a dash keeps the row from being blank.
    m_addresses->setText(addresses.isEmpty() ? QStringLiteral("—") : addresses.join(u'\n'));
    m_code->setText(sharing->code());
    m_error->setText(sharing->error());
    // Shown whether sharing is on or off, since a failed start leaves it off and its reason must
    // still be seen.
    m_errorLine->setVisible(!sharing->error().isEmpty());
    m_refusals->setText(QStringLiteral("Accès refusés :\n") + sharing->refusals().join(u'\n'));
    // Past refusals are hidden once sharing stops, even if the service still lists them.
    m_refusalsLine->setVisible(on && !sharing->refusals().isEmpty());
}

// Compares the number of machines with the number of rows to choose between updating and
// rebuilding. With 2 rows and 3 machines, both rows are dropped and 3 new ones made; with 3 and 3,
// each row is given the status at its own position.
void MachinesView::refreshMachines()
{
    MachinePool *pool = m_screen->pool();
    if (!pool)
        return;
    const MachineStatusList &machines = pool->machines();
    // The same machines: each row shows its new state in place, so a switch being clicked is
    // never deleted under the pointer. A machine added or removed rebuilds the few rows.
    if (machines.size() != m_rows.size()) {
        for (MachineRow *row : std::as_const(m_rows)) {
            // The removal may come from this row's own button, whose signal is still being
            // delivered, so the row cannot be deleted on the spot. It is hidden at once because
            // deleteLater waits for the event loop, and it would otherwise stand beside the new
            // rows.
            row->hide();
            row->deleteLater();
        }
        m_rows.clear();
        for (int i = 0; i < machines.size(); ++i) {
            auto *row = new MachineRow(machines[i]);
            // Rows address the pool by position. Removing machine 0 of 3 moves the others to 0 and
            // 1, and the rebuild that follows the change of count gives the new rows those
            // numbers. The pool is the connection's context, so the lambda is not called once the
            // pool is gone.
            connect(row, &MachineRow::useToggled, pool, [pool, i](bool on) { pool->setEnabled(i, on); });
            connect(row, &MachineRow::removeRequested, pool, [pool, i] { pool->remove(i); });
            m_list->addWidget(row);
            m_rows << row;
        }
    } else {
        for (int i = 0; i < machines.size(); ++i)
            m_rows[i]->display(machines[i]);
    }
    m_empty->setVisible(machines.isEmpty());
    // Has to come after the rows are settled, because the button's state depends on whether there
    // are any.
    refreshChecking();
}

void MachinesView::refreshChecking()
{
    const bool checking = m_screen->isChecking();
    m_verify->setText(checking ? QStringLiteral("Vérification…") : QStringLiteral("Vérifier"));
    // Disabled during a check, when a second request would be ignored, and when there is no
    // machine to ask.
    m_verify->setEnabled(!checking && !m_rows.isEmpty());
}

// Started by the button or by Enter in either field. It sends the typed text to the screen, then
// clears both fields on success or selects the one to correct.
QCoro::Task<> MachinesView::submit()
{
    // Without this test, addMachine would return false at once for the second call, and the code
    // below would take that for a refusal and select a field while the first request is still
    // running.
    if (m_screen->isAdding())
        co_return; // Entrée again while the machine is asked
    // The view can be destroyed while the machine is asked; the fields are then gone, so nothing
    // is touched before self is checked.
    QPointer<MachinesView> self(this);
    QCoro::Task<bool> adding = m_screen->addMachine(m_addressField->lineEdit()->text(), m_codeField->lineEdit()->text());
    const bool added = co_await std::move(adding);
    if (!self)
        co_return;
    if (added) {
        m_addressField->lineEdit()->clear();
        m_codeField->lineEdit()->clear();
        co_return;
    }
    // What was typed stays, to be corrected: the code, when it is the code that was refused.
    const bool badAddress = !MachineSettings::splitAddress(m_addressField->lineEdit()->text());
    // An address that splitAddress cannot read is put right first; any other failure leads to the
    // code field.
    QLineEdit *wrong = badAddress ? m_addressField->lineEdit() : m_codeField->lineEdit();
    // addMachine has signalled the end of the wait before returning, so the field is writable
    // again. With its text selected, typing replaces it.
    wrong->setFocus(Qt::OtherFocusReason);
    wrong->selectAll();
}

void MachinesView::copyCode()
{
    QGuiApplication::clipboard()->setText(m_screen->codeToCopy());
}

void MachinesView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The clip must be set before the background is painted, or the fill would cover the whole
    // rectangle of the widget.
    clipToSheet(painter, this);
    NimbrelBackground::paint(painter, rect());
}
