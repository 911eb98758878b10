/*
 * Lays out the writing area of a conversation: a column of notice rows, shown or hidden as needed,
 * above a bar with the text field and its buttons. The session holds the state. Widgets call into
 * it, and its signals lead back to refresh methods that read it again and set text, colours and
 * visibility. The constructor builds the widgets first, then connects the signals, then runs the
 * refreshes once to set the opening state. Menus are built anew at each opening, so they show the
 * state of that moment.
 */
#include "ui/chat/ChatComposer.h"

#include "chat/SpeechInputController.h"
#include "engine/EngineManager.h"
#include "ui/chat/AttachmentPanel.h"
#include "ui/chat/AttachmentViews.h"
#include "ui/chat/ChatControls.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatSurface.h"
#include "ui/chat/DocumentFolderButton.h"
#include "core/NotificationCenter.h"
#include "tools/McpConfigStore.h"
#include "tools/ToolServers.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"

#include <QActionGroup>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

// The order matters: the refresh methods use the rows and the bar's widgets without checking them,
// except for the tools button, so everything must exist before the first signal or refresh reaches
// them.
ChatComposer::ChatComposer(ChatSession *session, const AppContext &context, const ChatViewStyle &style, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_style(style)
{
    // Never squeezed below what it needs: the conversation above gives way, not a notice.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(m_style.composerPadding);
    column->setSpacing(m_style.composerSpacing);

    // Vision warning
    m_visionRow = ChatSurface::tinted(NimbrelTheme::amber(), 0.08, 0.14, m_style.noticeRadius);
    auto *vision = new QHBoxLayout(m_visionRow);
    vision->setContentsMargins(m_style.noticePadding);
    vision->setSpacing(Space::m);
    vision->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), Type::callout, NimbrelTheme::amber()),
                      0, Qt::AlignTop);
    auto *warning = new TextLabel(ChatSession::visionWarningText(), m_style.notice);
    warning->setWrapping();
    // The stretch of 1 hands the label all the width the symbol leaves, which is the width its
    // text wraps to.
    vision->addWidget(warning, 1);
    column->addWidget(m_visionRow);

    // A model whose template takes no tools, while the conversation has some chosen
    m_noToolsRow = ChatSurface::tinted(NimbrelTheme::amber(), 0.08, 0.14, m_style.noticeRadius);
    // Same build as the vision notice, but refreshTools decides when it shows.
    auto *noTools = new QHBoxLayout(m_noToolsRow);
    noTools->setContentsMargins(m_style.noticePadding);
    noTools->setSpacing(Space::m);
    noTools->addWidget(new SymbolView(QStringLiteral("hammer"), Type::callout, NimbrelTheme::amber()), 0, Qt::AlignTop);
    auto *noToolsText = new TextLabel(ChatSession::noToolsText(), m_style.notice);
    noToolsText->setWrapping();
    noTools->addWidget(noToolsText, 1);
    column->addWidget(m_noToolsRow);

    // The last message taken back to be edited: sent again, or put back with Escape
    m_editRow = ChatSurface::tinted(NimbrelTheme::indigo(), 0.07, 0.12, m_style.noticeRadius);
    auto *edit = new QHBoxLayout(m_editRow);
    edit->setContentsMargins(m_style.noticePadding);
    edit->setSpacing(Space::m);
    edit->addWidget(new SymbolView(QStringLiteral("pencil"), Type::callout, NimbrelTheme::indigo()), 0, Qt::AlignVCenter);
    // One line: a wrapping one here was laid out at half its height (a stale height for width).
    auto *editText = new ElidedLabel(QStringLiteral("Modification du dernier message · Échap pour annuler"), m_style.notice);
    // The label above is cut when the bar is narrow, so the full explanation is kept in the
    // tooltip.
    editText->setToolTip(QStringLiteral("Envoyé, il remplace le dernier échange ; Échap remet la conversation comme "
                                        "elle était."));
    edit->addWidget(editText, 1);
    m_cancelEdit = NimbrelButton::iconButton(QStringLiteral("xmark"), 24, QStringLiteral("Annuler la modification"));
    // Goes straight to the session; the row is hidden by the editingChanged handler below, not
    // here.
    connect(m_cancelEdit, &QAbstractButton::clicked, m_session, &ChatSession::cancelEdit);
    edit->addWidget(m_cancelEdit);
    column->addWidget(m_editRow);

    // Pending files, in a row that scrolls sideways without a bar
    QScrollArea *pendingScroll = makeScrollArea();
    // No vertical bar is needed, since refreshPending fixes the row's height to that of its chips.
    pendingScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pendingChips = new QWidget;
    auto *chips = new QHBoxLayout(m_pendingChips);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(Space::sm);
    // This stretch stays the last item of the layout for good and pushes the chips to the left.
    // refreshPending counts on it: it inserts chips before it and clears the row down to one item.
    chips->addStretch(1);
    setScrollContent(pendingScroll, m_pendingChips);
    // Two widgets with two roles: the scroll area is what gets shown, hidden and sized, while the
    // inner widget holds the chips and tells the height they need.
    m_pendingRow = pendingScroll;
    column->addWidget(m_pendingRow);

    // Live dictation
    m_dictationRow = ChatSurface::tinted(NimbrelTheme::coral(), 0.07, 0.12, m_style.noticeRadius);
    auto *dictation = new QHBoxLayout(m_dictationRow);
    dictation->setContentsMargins(m_style.noticePadding);
    dictation->setSpacing(Space::m);
    dictation->addWidget(new StatusDot(NimbrelTheme::coral(), true), 0, Qt::AlignVCenter);
    m_dictationText = new TextLabel({}, m_style.notice, Tint::secondary());
    m_dictationText->setWrapping();
    dictation->addWidget(m_dictationText, 1);
    auto *cancelDictation = NimbrelButton::iconButton(QStringLiteral("xmark"), 24, QStringLiteral("Annuler la dictée"));
    // The two buttons of this row end dictation differently: the cross calls stop, the square
    // calls finish, which is the one that promises to keep the text. Swapping them would break
    // what their tooltips say.
    connect(cancelDictation, &QAbstractButton::clicked, m_session->speech(), &SpeechInputController::stop);
    dictation->addWidget(cancelDictation);
    m_stopDictation = NimbrelButton::iconButton(QStringLiteral("stop.fill"), 24,
                                                QStringLiteral("Arrêter la dictée (le texte est gardé)"));
    connect(m_stopDictation, &QAbstractButton::clicked, m_session->speech(), &SpeechInputController::finish);
    dictation->addWidget(m_stopDictation);
    column->addWidget(m_dictationRow);

    // Why dictation could not start, until the next try
    m_dictationError = ChatSurface::tinted(NimbrelTheme::amber(), 0.08, 0.14, m_style.noticeRadius);
    auto *dictationError = new QHBoxLayout(m_dictationError);
    dictationError->setContentsMargins(m_style.noticePadding);
    dictationError->setSpacing(Space::m);
    dictationError->addWidget(new SymbolView(QStringLiteral("mic"), Type::callout, NimbrelTheme::amber()), 0,
                              Qt::AlignTop);
    m_dictationErrorText = new TextLabel({}, m_style.notice);
    m_dictationErrorText->setWrapping();
    dictationError->addWidget(m_dictationErrorText, 1);
    auto *dismiss = NimbrelButton::iconButton(QStringLiteral("xmark"), 22, QStringLiteral("Masquer"));
    // Dismissing leaves the controller's message in place and clears just the flag, so the row
    // stays hidden through later refreshes until an errorMessageChanged with a non-empty text sets
    // the flag again.
    connect(dismiss, &QAbstractButton::clicked, this, [this] {
        m_dictationErrorShown = false;
        refreshDictation();
    });
    dictationError->addWidget(dismiss, 0, Qt::AlignTop);
    column->addWidget(m_dictationError);

    // Creates the field, the send button and the mic, which the handlers and refreshes below use,
    // so it has to come before them.
    column->addWidget(makeInputBar());

    connect(m_session, &ChatSession::phaseChanged, this, &ChatComposer::refreshSend);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatComposer::refreshSend);
    // The way back from the session to the field. A keystroke already went out through setInput,
    // so the texts match here and the field is left alone. Without the comparison, setPlainText
    // would run while typing, moving the cursor to the start, clearing the undo history and firing
    // textChanged again.
    connect(m_session, &ChatSession::inputChanged, this, [this] {
        if (m_field->toPlainText() != m_session->input())
            m_field->setPlainText(m_session->input());
        refreshSend();
    });
    connect(m_session, &ChatSession::pendingFilesChanged, this, &ChatComposer::refreshPending);
    connect(m_session, &ChatSession::editingChanged, this, [this] {
        // One line high, measured each time it shows (the text size may have changed since).
        if (m_session->isEditing())
            m_editRow->setFixedHeight(m_editRow->layout()->sizeHint().height());
        m_editRow->setVisible(m_session->isEditing());
    });
    // The closing refreshes do not touch this row, so it is hidden by hand until editingChanged
    // shows it.
    m_editRow->setVisible(false);
    // A model that does not see images is said so once the conversation holds one.
    const auto messagesChanged = [this] {
        refreshVision();
        refreshSend();
    };
    connect(m_session, &ChatSession::messagesReset, this, messagesChanged);
    connect(m_session, &ChatSession::messageAppended, this, messagesChanged);
    SpeechInputController *speech = m_session->speech();
    connect(speech, &SpeechInputController::isListeningChanged, this, &ChatComposer::refreshDictation);
    connect(speech, &SpeechInputController::liveTextChanged, this, &ChatComposer::refreshDictation);
    connect(speech, &SpeechInputController::preparingProgressChanged, this, &ChatComposer::refreshDictation);
    // A new message turns the notice on, an emptied one turns it off. The flag must be set before
    // the refresh, which reads it.
    connect(speech, &SpeechInputController::errorMessageChanged, this, [this] {
        m_dictationErrorShown = !m_session->speech()->errorMessage().isEmpty();
        refreshDictation();
    });
    // The engine is optional. Without one, the vision notice still follows the messages and the
    // pending files.
    if (context.engine)
        connect(context.engine, &EngineManager::hasVisionChanged, this, &ChatComposer::refreshVision);
    // Three calls are enough for the opening state, because refreshPending ends with refreshVision
    // and refreshSend.
    refreshPending();
    refreshDictation();
    refreshTools();
}

// Builds the bar and fills the button and field members as it goes; the caller places the returned
// widget. Most items are aligned to the bottom, so the buttons keep to the lower edge when the
// field is taller than they are.
QWidget *ChatComposer::makeInputBar()
{
    // Input bar
    auto *bar = new ChatSurface({m_style.barRadius,
                             [this] { return withAlpha(Theme::palette().controlBackground, m_style.barFill); },
                             [this] { return Tint::primary().color(m_style.barBorderOpacity); }, 1.0});
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(m_style.barPadding);
    barRow->setSpacing(m_style.barSpacing);
    m_attach = NimbrelButton::iconButton(QStringLiteral("paperclip"), m_style.roundButton,
                                         QStringLiteral("Joindre des fichiers : image, vidéo, audio ou tout autre fichier."));
    connect(m_attach, &QAbstractButton::clicked, this, &ChatComposer::openAttachMenu);
    barRow->addWidget(m_attach, 0, Qt::AlignBottom);
    if (m_session->context().documents)
        barRow->addWidget(new DocumentFolderButton(m_session, m_style.roundButton), 0, Qt::AlignBottom);
    // The button exists just when the context offers tool servers, which is why refreshTools tests
    // m_tools before styling it.
    if (m_session->context().tools) {
        m_tools = NimbrelButton::iconButton(QStringLiteral("hammer"), m_style.roundButton,
                                            QStringLiteral("Outils que cette conversation peut appeler"));
        connect(m_tools, &QAbstractButton::clicked, this, [this] {
            QMenu menu(this);
            // The menu lives on the stack and is the parent of the actions, which addActions does
            // not take over by itself. They are deleted with it once exec returns.
            menu.addActions(toolsMenuActions(&menu));
            // Opens upwards from the button's top left corner: a menu 200 high starts 200 plus the
            // small gap above it. The size hint is used because the menu has no final size before
            // it is shown.
            menu.exec(m_tools->mapToGlobal(QPoint(0, -menu.sizeHint().height() - Space::xs)));
        });
        connect(m_session, &ChatSession::toolServersChanged, this, &ChatComposer::refreshTools);
        connect(m_session, &ChatSession::toolSupportChanged, this, &ChatComposer::refreshTools);
        barRow->addWidget(m_tools, 0, Qt::AlignBottom);
    }
    m_mic = NimbrelButton::iconButton(QStringLiteral("mic"), m_style.roundButton,
                                      QStringLiteral("Dicter votre message (reconnaissance vocale locale)."));
    // The old error is cleared before the toggle, so that an error raised during the toggle can
    // set the flag again instead of being wiped. The refresh is explicit because clearing the flag
    // sends no signal.
    connect(m_mic, &QAbstractButton::clicked, this, [this] {
        m_dictationErrorShown = false;
        m_session->toggleSpeech();
        refreshDictation();
    });
    // The mic and, when the recogniser offers a choice of model, the dictation settings beside it
    auto *micGroup = new QHBoxLayout;
    // A nested layout gives the pair its own spacing of 1 in place of the bar's, so the arrow
    // reads as part of the mic.
    micGroup->setSpacing(1);
    micGroup->addWidget(m_mic, 0, Qt::AlignBottom);
    m_dictationSettings = NimbrelButton::iconButton(QStringLiteral("chevron.down"), m_style.settingsButton,
                                                    QStringLiteral("Réglages de la dictée"));
    // Decided once, while the bar is built: with no models to choose from, the menu would have
    // nothing to offer.
    m_dictationSettings->setVisible(!m_session->speech()->modelOptions().isEmpty());
    connect(m_dictationSettings, &QAbstractButton::clicked, this, &ChatComposer::openDictationMenu);
    micGroup->addWidget(m_dictationSettings, 0, Qt::AlignVCenter);
    barRow->addLayout(micGroup);
    // The frame is created before the field it surrounds, hence the test of m_field in the
    // border's colour. The border is stronger while the field has focus: 0.18 against 0.06.
    auto *fieldFrame = new ChatSurface({10, [] { return Tint::primary().color(0.04); },
                                    [this] { return Tint::primary().color(m_field && m_field->hasFocus() ? 0.18 : 0.06); }});
    auto *fieldLayout = new QVBoxLayout(fieldFrame);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    m_field = new ComposerField;
    fieldLayout->addWidget(m_field);
    // The way out from the field to the session; the inputChanged handler in the constructor is
    // the way back.
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] { m_session->setInput(m_field->toPlainText()); });
    // The field has two requests, wired to two different session calls: sendRequested goes to
    // send, submitRequested to submit, the same call as the send button's.
    connect(m_field, &ComposerField::sendRequested, m_session, &ChatSession::send);
    connect(m_field, &ComposerField::submitRequested, m_session, &ChatSession::submit);
    barRow->addWidget(fieldFrame, 1, Qt::AlignBottom);
    m_send = new SendButton;
    connect(m_send, &QAbstractButton::clicked, m_session, &ChatSession::submit);
    barRow->addWidget(m_send, 0, Qt::AlignBottom);
    // The shadow is asked of the button each time the caster needs it, so it follows the button's
    // state. The caster is a separate widget, so the connection below has to repaint it when that
    // state changes; qOverload picks the update that takes no arguments.
    auto *sendShadow = new ShadowCaster(m_send, Shapes::Shape::circleShape(), [send = m_send] { return send->shadow(); });
    connect(m_send, &SendButton::stateChanged, sendShadow, qOverload<>(&QWidget::update));
    // By value: the caster may ask while this view is being destroyed (its children are hidden then).
    const Shadows::Params barShadow{QColor(0, 0, 0, int(255 * m_style.barShadowOpacity)), m_style.barShadowRadius,
                                    m_style.barShadowOffset};
    new ShadowCaster(bar, Shapes::Shape::rounded(m_style.barRadius), [barShadow] { return barShadow; });
    return bar;
}

// Returns the actions in display order: heading, one tick per configured server or a line saying
// there are none, separator, then the way to the tools page. They belong to menuParent, so pass
// something that dies with the menu, or they pile up at each opening. The list is empty when the
// context has no tool servers.
QList<QAction *> ChatComposer::toolsMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    ToolServers *servers = m_session->context().tools;
    if (!servers)
        return actions;
    // A plain line, not a section: a section's title is cut to the width of the items below it.
    auto *heading = new QAction(QStringLiteral("Serveurs d'outils de cette conversation"), menuParent);
    heading->setEnabled(false);
    actions << heading;
    const QList<McpServerConfig> configs = servers->store()->servers();
    for (const McpServerConfig &config : configs) {
        auto *action = new QAction(config.name, menuParent);
        action->setCheckable(true);
        // The server's name is the key throughout: in the session's list, for the status and in
        // the handler below. The tick is set before toggled is connected, otherwise building the
        // menu would itself write to the session.
        action->setChecked(m_session->toolServers().contains(config.name));
        // A server disabled in the configuration stays listed, with its tick if it was chosen, but
        // cannot be switched from here.
        action->setEnabled(!config.disabled);
        if (const std::optional<ToolServers::Status> status = servers->status(config.name))
            action->setToolTip(status->text());
        // The name is captured by copy, since config is gone once the loop moves on.
        connect(action, &QAction::toggled, m_session, [session = m_session, name = config.name](bool on) {
            QStringList chosen = session->toolServers();
            // Removing first keeps the name from appearing twice. It also means a server ticked
            // again goes to the end: from a, b, unticking a gives b, and ticking it again gives b,
            // a.
            chosen.removeAll(name);
            if (on)
                chosen << name;
            session->setToolServers(chosen);
        });
        actions << action;
    }
    if (configs.isEmpty()) {
        auto *none = new QAction(QStringLiteral("Aucun serveur d'outils pour l'instant."), menuParent);
        none->setEnabled(false);
        actions << none;
    }
    auto *separator = new QAction(menuParent);
    separator->setSeparator(true);
    actions << separator;
    auto *manage = new QAction(chatMenuIcon(QStringLiteral("hammer"), Tint::primary().color()), QStringLiteral("Gérer les outils…"),
                               menuParent);
    // A guarded pointer, captured by copy: it turns null if the centre is destroyed while the menu
    // is open, and the click then does nothing.
    QPointer<NotificationCenter> notifications = m_session->context().notifications;
    connect(manage, &QAction::triggered, menuParent, [notifications] {
        if (notifications)
            notifications->post(NotificationCenter::showTools);
    });
    actions << manage;
    return actions;
}

void ChatComposer::refreshTools()
{
    const bool some = !m_session->toolServers().isEmpty();
    // Both conditions are needed: a model that refuses tools matters only once the conversation
    // has some chosen. This comes before the early return, so the notice is set even when there is
    // no tools button.
    m_noToolsRow->setVisible(some && m_session->modelRefusesTools());
    if (!m_tools)
        return;
    // The style is built afresh on each call, so the fill set for the chosen state disappears by
    // itself when the last server is unticked.
    ButtonStyle style = ButtonStyle::icon(m_style.roundButton, some ? Tint(NimbrelTheme::indigo()) : Tint::secondary());
    if (some)
        style.fillRest = 0.12;
    m_tools->setButtonStyle(style);
    // The chosen servers are otherwise told by colour alone, so the accessible name lists them.
    m_tools->setAccessibleName(some ? QStringLiteral("Outils : ") + m_session->toolServers().join(QStringLiteral(", "))
                                    : QStringLiteral("Outils que cette conversation peut appeler"));
}

void ChatComposer::refreshSend()
{
    // The session works out both values and nothing is kept here, so whatever may change them has
    // to lead to this call.
    m_send->setState(m_session->canSend(), m_session->isGenerating());
}

// Rebuilds the whole row from the session's list instead of tracking which file came or went.
void ChatComposer::refreshPending()
{
    auto *chips = static_cast<QHBoxLayout *>(m_pendingChips->layout());
    // Stops at one item, the trailing stretch: with three chips the count goes from 4 to 1. takeAt
    // only detaches the item, so both the chip and its layout item have to be deleted here.
    while (chips->count() > 1) {
        QLayoutItem *item = chips->takeAt(0);
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const ChatAttachment &file : m_session->pendingFiles()) {
        // Each chip remembers the file's id, not its position, which would shift when an earlier
        // file is removed.
        const QUuid id = file.id;
        auto *chip = new AttachmentChip(file, [this, id] { m_session->removeFile(id); });
        // Positions 0, 1, 2 and so on keep the session's order and leave the stretch last.
        chips->insertWidget(index++, chip);
        // Shown now, not once control is back: the row's height below counts only shown chips
        // (in a row already shown, new ones would otherwise leave it 0 high).
        chip->show();
    }
    // Visibility is set before the height, because the test below depends on it.
    m_pendingRow->setVisible(!m_session->pendingFiles().isEmpty());
    // isVisibleTo asks whether the row would show if the composer did. A plain isVisible is false
    // until the window is up, and files already pending at construction would then get no height.
    if (m_pendingRow->isVisibleTo(this))
        m_pendingRow->setFixedHeight(m_pendingChips->sizeHint().height());
    refreshVision();
    refreshSend();
}

void ChatComposer::refreshVision()
{
    // Only the presence of a warning counts here; the label's text was set once in the
    // constructor.
    m_visionRow->setVisible(m_session->visionWarning().has_value());
}

// Draws the dictation row, the error notice and the mic from the controller's state. A negative
// progress means nothing is being prepared, so 0 already shows the row, at 0 %.
void ChatComposer::refreshDictation()
{
    SpeechInputController *speech = m_session->speech();
    const bool listening = speech->isListening();
    const double preparing = speech->preparingProgress();
    m_dictationRow->setVisible(listening || preparing >= 0);
    // Listening wins over preparing when both hold. The fraction is cut, not rounded: 0.5 gives 50
    // and 0.999 gives 99, so 100 appears only at the very end.
    if (preparing >= 0 && !listening)
        m_dictationText->setText(QStringLiteral("Préparation de la dictée : téléchargement du modèle vocal… %1 %")
                                     .arg(int(preparing * 100)));
    else
        m_dictationText->setText(speech->liveText().isEmpty()
                                     ? QStringLiteral("À l'écoute… parlez pour dicter votre message.")
                                     : speech->liveText());
    m_dictationErrorText->setText(speech->errorMessage());
    // Three conditions: the notice was not dismissed, dictation is not running, and there is a
    // message to show.
    m_dictationError->setVisible(m_dictationErrorShown && !listening && !speech->errorMessage().isEmpty());
    m_mic->setSymbol(listening ? QStringLiteral("mic.fill") : QStringLiteral("mic"));
    m_mic->setAccessibleName(listening ? QStringLiteral("Arrêter la dictée (le texte est gardé)")
                                       : QStringLiteral("Dicter votre message"));
    // As with the tools button, a fresh style each time lets the listening look vanish without
    // being undone.
    ButtonStyle style = ButtonStyle::icon(m_style.roundButton, listening ? Tint(NimbrelTheme::coral()) : Tint::secondary());
    if (listening)
        style.fillRest = 0.12;
    m_mic->setButtonStyle(style);
}

void ChatComposer::openDictationMenu()
{
    SpeechInputController *speech = m_session->speech();
    QMenu menu(this);
    menu.setToolTipsVisible(true);
    menu.addSection(QStringLiteral("Modèle de reconnaissance vocale"));
    // An action group is exclusive by default, so choosing one model unticks the other. If no
    // option has the chosen id, none is ticked.
    auto *choices = new QActionGroup(&menu);
    const QString chosen = speech->modelChoice();
    for (const SpeechRecognizer::ModelOption &option : speech->modelOptions()) {
        QAction *action = menu.addAction(option.title);
        action->setToolTip(option.detail);
        action->setCheckable(true);
        action->setChecked(option.id == chosen);
        action->setActionGroup(choices);
        // triggered, unlike toggled, comes from the user's pick alone: neither the setChecked
        // above nor the unticking of the previous model calls setModelChoice. The id is copied
        // because option does not outlive the loop step.
        connect(action, &QAction::triggered, speech, [speech, id = option.id] { speech->setModelChoice(id); });
    }
    // A disabled entry serves as a line of text that cannot be picked.
    QAction *note = menu.addAction(QStringLiteral("Téléchargé une fois à la première dictée, puis tout reste sur cet ordinateur."));
    note->setEnabled(false);
    menu.exec(m_dictationSettings->mapToGlobal(QPoint(0, -menu.sizeHint().height() - Space::xs)));
}

// Offers one entry per kind of attachment; all four share one handler and differ only by the kind
// they pass to the chooser.
void ChatComposer::openAttachMenu()
{
    QMenu menu(this);
    const QColor tint = Tint::primary().color();
    const struct
    {
        QString title;
        QString symbol;
        ChatAttachment::Kind kind;
    } items[] = {
        {QStringLiteral("Image…"), QStringLiteral("photo"), ChatAttachment::Kind::Image},
        {QStringLiteral("Vidéo…"), QStringLiteral("film"), ChatAttachment::Kind::Video},
        {QStringLiteral("Audio…"), QStringLiteral("waveform"), ChatAttachment::Kind::Audio},
        {QStringLiteral("Fichier…"), QStringLiteral("doc"), ChatAttachment::Kind::File},
    };
    for (const auto &item : items) {
        // Copied so that the action holds its own value and does not refer to the local table.
        const ChatAttachment::Kind kind = item.kind;
        // The chooser is modal, so the files are added once it closes. A cancelled choice gives an
        // empty list, which is passed on as it is.
        menu.addAction(chatMenuIcon(item.symbol, tint), item.title, this,
                       [this, kind] { m_session->addFiles(AttachmentPanel::pick(kind, this)); });
    }
    menu.exec(m_attach->mapToGlobal(QPoint(0, -menu.sizeHint().height() - Space::xs)));
}
