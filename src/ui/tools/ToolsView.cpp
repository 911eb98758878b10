/*
 * Shows the sheet where MCP servers are added, switched on or off, removed, and given a permission
 * for each of their tools. The form's text goes through entered(), which both the live preview and
 * add() use, so what is previewed is what is stored. Changes to the servers or to the store's
 * notice run refreshServers(), which throws the list away and builds one panel per server.
 * Controls in those panels write to the store or to ToolPermissions and keep no state in the view.
 * Without a ToolServers the form still previews, but nothing can be added or listed.
 */
#include "ui/tools/ToolsView.h"

#include "agents/CommandCharacters.h"
#include "tools/McpConfigStore.h"
#include "tools/ToolPermissions.h"
#include "tools/ToolServers.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/Painting.h"

#include <QApplication>
#include <QComboBox>
#include <QScopeGuard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollArea>
#include <QUrl>

ToolsView::ToolsView(ToolServers *servers, QWidget *parent, const ToolsViewStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_servers(servers)
{
    setFixedWidth(style.size.width());
    setMinimumHeight(style.minimumHeight);
    resize(style.size);
    auto *header = new SheetHeader(QStringLiteral("hammer"), NimbrelTheme::indigo(), QStringLiteral("Outils"),
                                   QStringLiteral("Les serveurs MCP que vos conversations et vos agents peuvent appeler. "
                                                  "Chaque appel vous est montré avant de partir."));
    connect(header, &SheetHeader::closeRequested, this, &ToolsView::closeRequested);
    QVBoxLayout *column = sheetColumn(this, header, style.bodyPadding, style.sectionSpacing);
    m_notice = new NoteLine(QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::amber());
    column->addWidget(m_notice);
    buildForm(column);
    m_list = new QWidget;
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(style.sectionSpacing);
    column->addWidget(m_list);
    column->addStretch(1);

    // These connections and the two refreshes below come last because they use the notice, the
    // form and the list built above. Both refreshes accept null servers.
    if (servers) {
        connect(servers, &ToolServers::changed, this, &ToolsView::refreshServers);
        connect(servers->store(), &McpConfigStore::noticeChanged, this, &ToolsView::refreshServers);
    }
    refreshPreview();
    refreshServers();
}

void ToolsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The screen lists each server's tools: they are started to be asked.
    if (m_servers)
        m_servers->connectAll();
}

void ToolsView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The clip has to be set before the background is painted, since it applies only to what is
    // drawn after it.
    clipToSheet(painter, this);
    NimbrelBackground::paint(painter, rect());
}

// Builds the two ways to describe a server, a name with a command or address, and pasted JSON,
// above a shared preview and button. Every edit in them refreshes the preview.
void ToolsView::buildForm(QVBoxLayout *column)
{
    NimbrelPanel *panel = sectionPanel(QStringLiteral("Ajouter un serveur"), CardStyle::with(m_style.panelPadding, m_style.panelRadius),
                                       m_style.fieldSpacing);
    QVBoxLayout *content = panel->contentLayout();
    auto *row = plainRow(m_style.rowSpacing);
    m_name = FieldFrame::lineField(QStringLiteral("fichiers"));
    m_command = FieldFrame::lineField(QStringLiteral("npx -y @modelcontextprotocol/server-filesystem ~/Documents"));
    row->addWidget(titledField(QStringLiteral("Nom"), m_name), 1);
    row->addWidget(titledField(QStringLiteral("Commande ou adresse"), m_command), 3);
    content->addLayout(row);
    m_json = FieldFrame::textArea(m_style.jsonHeight, m_style.jsonHeight * 2);
    m_json->setMaximumHeight(m_style.jsonHeight * 2);
    m_json->textEdit()->setPlaceholderText(QStringLiteral("{\"mcpServers\": {\"fichiers\": {\"command\": \"npx\", \"args\": [\"…\"]}}}"));
    content->addWidget(titledField(QStringLiteral("Ou collez le JSON du serveur"), m_json,
                                   QStringLiteral("La notation « mcpServers » des autres applications, telle que la donne le "
                                                  "README du serveur.")));
    auto *bottom = plainRow(m_style.rowSpacing);
    m_preview = new TextLabel({}, m_style.line, Tint::secondary());
    m_preview->setWrapping();
    m_preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bottom->addWidget(m_preview, 1);
    m_add = new NimbrelButton(QStringLiteral("Ajouter"), QStringLiteral("plus"), ButtonStyle::primary());
    connect(m_add, &QAbstractButton::clicked, this, &ToolsView::add);
    bottom->addWidget(m_add, 0, Qt::AlignTop);
    content->addLayout(bottom);
    // Return in either line field calls add() directly, even while the button is disabled, which
    // is why add() repeats the button's condition. The JSON area has no such shortcut, as Return
    // starts a new line there.
    for (QLineEdit *edit : {m_name->lineEdit(), m_command->lineEdit()}) {
        connect(edit, &QLineEdit::textChanged, this, &ToolsView::refreshPreview);
        connect(edit, &QLineEdit::returnPressed, this, &ToolsView::add);
    }
    connect(m_json->textEdit(), &QPlainTextEdit::textChanged, this, &ToolsView::refreshPreview);
    column->addWidget(panel);
}

// Turns the form into servers and problems without changing anything. Pasted JSON wins over the
// command field as soon as it holds more than white space, with the name field passed along to the
// parser. An untouched form gives neither servers nor problems, which refreshPreview() takes as
// its cue for the help text.
McpConfig::Parsed ToolsView::entered() const
{
    const QString json = m_json->textEdit()->toPlainText().trimmed();
    const QString name = m_name->lineEdit()->text().trimmed();
    if (!json.isEmpty())
        return McpConfig::parse(json.toUtf8(), name);
    McpConfig::Parsed parsed;
    const QString command = m_command->lineEdit()->text().trimmed();
    // The command is checked before the name, so typing only a name raises no complaint, and a
    // missing name is reported once there is a command to go with it.
    if (command.isEmpty())
        return parsed;
    if (!McpConfig::validName(name)) {
        parsed.problems << QStringLiteral("Donnez un nom au serveur : lettres, chiffres, « - », « _ » et « . ».");
        return parsed;
    }
    QJsonObject server;
    if (command.startsWith(QLatin1String("http://")) || command.startsWith(QLatin1String("https://"))) {
        server.insert(QStringLiteral("url"), command);
    } else {
        // Splits at spaces and keeps double-quoted text together: npx -y "my folder" gives npx, -y
        // and my folder. The first word becomes the command and the rest its arguments, an empty
        // array when there is one word. A lone pair of quotes gives no words at all, and first()
        // must not be called on an empty list.
        const QStringList words = QProcess::splitCommand(command);
        if (words.isEmpty()) {
            parsed.problems << QStringLiteral("La commande est vide.");
            return parsed;
        }
        server.insert(QStringLiteral("command"), words.first());
        server.insert(QStringLiteral("args"), QJsonArray::fromStringList(words.mid(1)));
    }
    // The fields are written as JSON and read back by the parser that pasted text goes through, so
    // both routes obey the same rules. The name fichiers with npx -y x becomes {"fichiers":
    // {"command": "npx", "args": ["-y", "x"]}}.
    return McpConfig::parse(QJsonDocument(QJsonObject{{name, server}}).toJson(), name);
}

void ToolsView::refreshPreview()
{
    const McpConfig::Parsed parsed = entered();
    QStringList lines;
    // Each server gives one line, plus one for its variables and one if it replaces another.
    // Passing both texts to a single arg() fills the two marks in one pass, so a percent mark
    // inside the first text is not filled by the second.
    for (const McpServerConfig &server : parsed.servers) {
        // Exactly what will run, nothing hidden: an invisible character is written out.
        lines << (server.isHttp() ? QStringLiteral("« %1 » : adresse %2") : QStringLiteral("« %1 » lancera : %2"))
                     .arg(server.name, CommandCharacters::writtenOut(server.commandLine()));
        // Only the names of the variables are listed; their values stay out of the preview.
        if (!server.env.isEmpty())
            lines << QStringLiteral("   avec les variables %1").arg(QStringList(server.env.keys()).join(QStringLiteral(", ")));
        if (m_servers && m_servers->store()->server(server.name))
            lines << QStringLiteral("   remplace le serveur « %1 » déjà là").arg(server.name);
    }
    lines << parsed.problems;
    if (lines.isEmpty())
        lines << QStringLiteral("Ce qui sera lancé s'affiche ici avant l'ajout. Un serveur démarre quand une conversation ou "
                                "un agent en a besoin.");
    m_preview->setText(lines.join(QLatin1Char('\n')));
    // All or nothing: JSON that yields two servers and one problem shows all of it, but cannot be
    // added until the problem is gone.
    m_add->setEnabled(!parsed.servers.isEmpty() && parsed.problems.isEmpty());
}

void ToolsView::add()
{
    const McpConfig::Parsed parsed = entered();
    if (!m_servers || parsed.servers.isEmpty() || !parsed.problems.isEmpty())
        return;
    // The parsed result is a local copy, so neither the store's signals nor the clearing below can
    // alter it while it is being stored.
    for (const McpServerConfig &server : parsed.servers)
        m_servers->store()->put(server);
    // Each clear() that removes text refreshes the preview, which may briefly complain of a
    // missing name; after the last one the form is empty and the help text is back.
    m_name->lineEdit()->clear();
    m_command->lineEdit()->clear();
    m_json->textEdit()->clear();
    // Comes after the servers are stored, so that the new ones are started too and can list their
    // tools while the sheet stays open.
    m_servers->connectAll();
}

// Builds the panel of one server: name and switch, state and buttons, command line, last output
// after a failure, then a row per tool. It needs m_servers, which refreshServers() checks first. A
// server without a status yet gets an empty state line and no tools.
QWidget *ToolsView::serverPanel(const McpServerConfig &config)
{
    const std::optional<ToolServers::Status> status = m_servers->status(config.name);
    auto *toggle = new NimbrelSwitch;
    // Set before the signal is connected, so that showing the stored value does not write it back
    // to the store.
    toggle->setChecked(!config.disabled);
    // The accessible name includes the server's, here and on the buttons below, which sets one
    // panel's controls apart from another's. refreshServers() relies on it to give the focus back.
    toggle->setAccessibleName(QStringLiteral("Activer « %1 »").arg(config.name));
    McpConfigStore *store = m_servers->store();
    // The name is copied into the handler because config refers to a list that is gone when the
    // user clicks. With the store as context object, the connection ends if the store is
    // destroyed.
    connect(toggle, &QAbstractButton::toggled, store, [store, name = config.name](bool on) { store->setDisabled(name, !on); });
    auto *panel = new NimbrelPanel(nullptr, true, CardStyle::with(m_style.panelPadding, m_style.panelRadius));
    QVBoxLayout *content = panel->contentLayout();
    content->setSpacing(m_style.rowSpacing);
    // Its name as the tools are known by ("name/tool"), not upper-cased as a section's title.
    auto *titleRow = plainRow(m_style.rowSpacing);
    auto *title = new TextLabel(config.name, m_style.serverName);
    title->setWrapping();
    titleRow->addWidget(title, 1);
    titleRow->addWidget(toggle, 0, Qt::AlignVCenter);
    content->addLayout(titleRow);

    auto *stateRow = plainRow(m_style.rowSpacing);
    const bool failed = status && status->phase == ToolServers::Phase::Failed;
    auto *state = new TextLabel(status ? status->text() : QString(), m_style.line,
                                failed ? Tint(NimbrelTheme::amber()) : Tint::secondary());
    state->setWrapping();
    stateRow->addWidget(state, 1);
    // The button is offered only if the log file exists when the panel is built; the path is
    // copied for the click, as the status is local.
    if (status && !status->logPath.isEmpty() && QFileInfo::exists(status->logPath)) {
        auto *log = new NimbrelButton(QStringLiteral("Ouvrir le journal"), QStringLiteral("doc.text"), ButtonStyle::secondary());
        log->setAccessibleName(QStringLiteral("Ouvrir le journal de « %1 »").arg(config.name));
        connect(log, &QAbstractButton::clicked, this, [path = status->logPath] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
        stateRow->addWidget(log, 0, Qt::AlignTop);
    }
    auto *remove = new NimbrelButton(QStringLiteral("Retirer"), QStringLiteral("trash"), ButtonStyle::secondary());
    remove->setAccessibleName(QStringLiteral("Retirer « %1 »").arg(config.name));
    connect(remove, &QAbstractButton::clicked, store, [store, name = config.name] { store->remove(name); });
    stateRow->addWidget(remove, 0, Qt::AlignTop);
    content->addLayout(stateRow);

    auto *what = new TextLabel(CommandCharacters::writtenOut(config.commandLine()), m_style.line, Tint::secondary());
    what->setFont(monospaceFont(m_style.line));
    what->setWrapping();
    what->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addWidget(what);
    // failed is true only when there is a status, so it can be dereferenced here without another
    // check.
    if (failed && !status->lastLines.isEmpty()) {
        auto *last = new TextLabel(CommandCharacters::writtenOut(status->lastLines.join(QLatin1Char('\n'))), m_style.line,
                                   Tint::secondary());
        last->setFont(monospaceFont(m_style.line));
        last->setWrapping();
        content->addWidget(last);
    }
    // Without a status the loop runs over an empty list. The conditional makes a temporary list,
    // which the range-for keeps alive until the loop ends.
    for (const McpTool &tool : status ? status->tools : QList<McpTool>()) {
        auto *row = plainRow(m_style.rowSpacing);
        auto *text = new QVBoxLayout;
        text->setSpacing(Space::xxs);
        auto *name = new TextLabel(CommandCharacters::writtenOut(tool.title.isEmpty() ? tool.name : tool.title), m_style.toolName);
        name->setWrapping();
        text->addWidget(name);
        if (!tool.description.isEmpty()) {
            // The cut at 400 UTF-16 units is made before invisible characters are written out, so
            // the label can end up longer than that.
            auto *description = new TextLabel(CommandCharacters::writtenOut(tool.description.left(400)), m_style.line, Tint::secondary());
            description->setWrapping();
            text->addWidget(description);
        }
        row->addLayout(text, 1);
        auto *permission = new QComboBox;
        // The order of this list is the order of the entries in the box, and the handler uses the
        // same list to turn an index back into a permission. Adding or moving a choice here is
        // enough for both.
        const QList<ToolPermissions::Permission> choices{ToolPermissions::Permission::Always, ToolPermissions::Permission::Ask,
                                                         ToolPermissions::Permission::Never};
        for (ToolPermissions::Permission choice : choices)
            permission->addItem(ToolPermissions::label(choice));
        // Selected before the signal is connected, so building the row saves nothing. The
        // permission is looked up and stored under the qualified name, not under the title shown,
        // which may differ.
        permission->setCurrentIndex(int(choices.indexOf(ToolPermissions::of(tool.qualifiedName()))));
        permission->setAccessibleName(QStringLiteral("Permission de %1").arg(tool.qualifiedName()));
        connect(permission, &QComboBox::currentIndexChanged, this, [choices, qualified = tool.qualifiedName()](int index) {
            // The box reports -1 when it has no current entry, which is no position in choices.
            if (index >= 0)
                ToolPermissions::set(qualified, choices[index]);
        });
        row->addWidget(permission, 0, Qt::AlignTop);
        content->addLayout(row);
    }
    return panel;
}

void ToolsView::refreshServers()
{
    // The list is made again at each change of a server (one that connects meanwhile, say):
    // the control the keyboard was on gets the focus back, found by its name.
    const QWidget *focused = QApplication::focusWidget();
    // Read before the old panels are hidden, since hiding a widget takes its focus away. The name
    // stays empty when the focus is outside the list or on a control without an accessible name,
    // and then the focus is left alone.
    const QString keep = focused && m_list->isAncestorOf(focused) ? focused->accessibleName() : QString();
    // The guard runs at each way out of the method, after the new panels are in place. With the
    // focus on "Retirer « fichiers »", the new button of that name receives it; if that server is
    // gone, nothing matches and the focus is not moved.
    const auto restoreFocus = qScopeGuard([this, keep] {
        if (keep.isEmpty())
            return;
        // Old panels remain children of the list until the event loop deletes them, and their
        // controls bear the same names as the new ones. The nimbrelGoing mark tells them apart;
        // without it the focus could go to a hidden control about to be deleted.
        for (QWidget *widget : m_list->findChildren<QWidget *>()) {
            if (widget->accessibleName() == keep && !widget->property("nimbrelGoing").toBool()) {
                widget->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
    });
    const QString notice = m_servers ? m_servers->store()->notice() : QString();
    m_notice->label()->setText(notice);
    m_notice->setVisible(!notice.isEmpty());
    // Empties the layout from the front until takeAt() returns null. The mark goes on every
    // descendant because the focus search looks at each widget by itself. Deletion is deferred
    // since the change may come from a switch or button in one of these panels whose signal is
    // still being handled.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->setProperty("nimbrelGoing", true);
            for (QWidget *child : widget->findChildren<QWidget *>())
                child->setProperty("nimbrelGoing", true);
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands the item over to the caller; deleting it frees the layout's entry and not
        // the widget, which has its own deleteLater().
        delete item;
    }
    if (!m_servers)
        return;
    const QList<McpServerConfig> servers = m_servers->store()->servers();
    if (servers.isEmpty()) {
        auto *empty = new TextLabel(QStringLiteral("Aucun serveur pour l'instant. Ajoutez-en un ci-dessus : ses outils seront "
                                                   "proposés aux conversations qui le choisissent (bouton marteau)."),
                                    m_style.line, Tint::secondary());
        empty->setWrapping();
        m_listLayout->addWidget(empty);
        return;
    }
    for (const McpServerConfig &server : servers)
        m_listLayout->addWidget(serverPanel(server));
}
