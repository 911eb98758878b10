/*
 * Builds the chat screen around one ChatSession and keeps what is shown in step with it. The
 * header, the stacked pages and the composer act on the session; its signals come back here, where
 * refreshPhase() picks the page and focusComposer() decides whether typing goes to the message.
 * The session is started by the first show, not by the constructor, and is told when the view
 * goes. Clearing passes through askToClear(), which may put a question first.
 */
#include "ui/chat/ChatView.h"

#include "core/NotificationCenter.h"
#include "ui/chat/ChatComposer.h"
#include "ui/chat/ChatControls.h"
#include "ui/chat/ChatConversation.h"
#include "ui/chat/ChatHeader.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatSurface.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"

#include "chat/ChatSettings.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

// The session is created in the initialiser list because the header, the failure page, the
// conversation and the composer made below all receive it or connect to it.
ChatView::ChatView(const LocalModel &model, const AppContext &context, QWidget *parent, const ChatViewStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_session(new ChatSession(model, context, this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new ChatHeader(m_session, context, style);
    column->addWidget(m_header);

    m_content = new QStackedWidget;
    // The button's lambda lives as long as the page, so it holds a guarded pointer and does
    // nothing if the notification centre has been destroyed.
    QPointer<NotificationCenter> notifications = context.notifications;
    m_missing = new EmptyStateView(
        QStringLiteral("tray.and.arrow.down"), QStringLiteral("Modèle introuvable sur le disque"),
        QStringLiteral("Re-téléchargez ") + model.friendlyName()
            + QStringLiteral(" depuis la Boutique pour reprendre la conversation."),
        NimbrelTheme::amber(), QStringLiteral("Ouvrir la Boutique"), [notifications] {
            if (notifications)
                notifications->post(NotificationCenter::selectTab, 1);
        });
    m_loading = makeLoading();
    m_failed = makeFailed();
    m_conversation = new ChatConversation(m_session, context, style);
    for (QWidget *page : {m_missing, m_loading, m_failed, static_cast<QWidget *>(m_conversation)})
        m_content->addWidget(page);
    // The stretch of 1 gives the pages the height that the header and composer leave.
    column->addWidget(m_content, 1);
    m_composer = new ChatComposer(m_session, context, style);
    column->addWidget(m_composer);

    connect(m_session, &ChatSession::phaseChanged, this, &ChatView::refreshPhase);
    // The next message can be typed at once, whatever sent this one.
    connect(m_conversation, &ChatConversation::userMessageAdded, this, &ChatView::focusComposer);
    // A chosen suggestion leaves the cursor after the last character, ready for the user to go on
    // typing.
    connect(m_conversation, &ChatConversation::suggestionChosen, this, [this] {
        field()->setFocus();
        field()->moveCursor(QTextCursor::End);
    });

    // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut. The
    // context limits them to when the focus is in this view or one of its children.
    auto *send = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    send->setContext(Qt::WidgetWithChildrenShortcut);
    connect(send, &QShortcut::activated, m_session, &ChatSession::submit);
    auto *sendEnter = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    sendEnter->setContext(Qt::WidgetWithChildrenShortcut);
    connect(sendEnter, &QShortcut::activated, m_session, &ChatSession::submit);
    // Escape stops the answer; while a tool call waits for the user, it is that call's
    // "Ignorer" (never its "Exécuter"), and the answer goes on without it.
    auto *stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    stop->setContext(Qt::WidgetWithChildrenShortcut);
    // With nothing under way, it cancels an edit: the conversation comes back as it was.
    connect(stop, &QShortcut::activated, m_session, [this] {
        // The waiting decision is tested first: if the session also counts as generating at that
        // moment, Escape skips the one call instead of stopping the whole answer.
        if (const std::optional<QUuid> waiting = m_session->awaitedDecision())
            m_session->decideTool(*waiting, ChatSession::ToolDecision::Skip);
        else if (m_session->isGenerating())
            m_session->stopAnswer();
        else
            m_session->cancelEdit();
    });
    connect(m_header, &ChatHeader::clearRequested, this, &ChatView::askToClear);
    connect(m_conversation, &ChatConversation::newConversationRequested, this, &ChatView::askToClear);
    // A new conversation (or another one opened) is typed at once: the button or the menu that
    // led there is gone.
    connect(m_session, &ChatSession::messagesReset, this, [this] {
        // Starting or cancelling an edit also emits messagesReset, so both bring the focus here.
        // In the other phases the focus is left alone; refreshPhase() gives it once the model is
        // loaded.
        if (m_session->phase() == ChatSession::Phase::Loaded && !m_session->modelMissing())
            focusComposer();
    });
    // Once the user has said, the composer has the focus again (the card's buttons are gone).
    connect(m_session, &ChatSession::toolDecisionChanged, this, [this] {
        // The signal also comes while a decision may still be awaited, hence the test. Focus is
        // taken only when no widget has it or when it is inside this view, so a field elsewhere in
        // the application keeps it.
        const QWidget *focused = QApplication::focusWidget();
        if (!m_session->awaitedDecision() && (!focused || isAncestorOf(focused)))
            focusComposer();
    });

    // This comes last because refreshPhase() uses the pages, the failure texts, the retry button
    // and the composer, which must all exist by then.
    refreshPhase();
}

ChatView::~ChatView()
{
    // The session is a child of this view and is deleted by the base destructor after this body,
    // so it is still alive here. The call is made even if the view was never shown.
    m_session->disappear();
}

void ChatView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Show events come back each time the view is hidden and shown again; the flag lets only the
    // first one reach appear().
    if (m_appeared)
        return;
    m_appeared = true;
    m_session->appear();
}

QWidget *ChatView::makeLoading()
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(new BrandMark(58), 0, Qt::AlignHCenter);
    column->addWidget(new ProgressSpinner(Tint::secondary()), 0, Qt::AlignHCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(new TextLabel(QStringLiteral("Chargement du modèle en mémoire…"), {Type::body, Type::medium}), 0,
                     Qt::AlignHCenter);
    texts->addWidget(new TextLabel(QStringLiteral("Le premier chargement peut être plus long."),
                                   {Type::small, Type::regular}, Tint::secondary(), 0.7),
                     0, Qt::AlignHCenter);
    column->addLayout(texts);
    column->addStretch(1);
    return page;
}

// Builds the failure page once, with a default title and button; refreshPhase() rewrites its
// title, text and button label at each phase change, so one page serves a failed load, a stopped
// engine and a replaced model.
QWidget *ChatView::makeFailed()
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(14);
    column->addStretch(1);
    // A radius of 44 on an 88 by 88 square makes a full circle; a border opacity of 0 leaves its
    // outline invisible.
    auto *halo = ChatSurface::tinted(NimbrelTheme::amber(), 0.1, 0, 44);
    halo->setFixedSize(88, 88);
    auto *haloLayout = new QVBoxLayout(halo);
    haloLayout->setContentsMargins(0, 0, 0, 0);
    haloLayout->addWidget(new IconTile(QStringLiteral("exclamationmark.triangle"), NimbrelTheme::amber(), 52), 0,
                          Qt::AlignCenter);
    column->addWidget(halo, 0, Qt::AlignHCenter);
    m_failureTitle = new TextLabel(QStringLiteral("Impossible de charger le modèle"), {Type::title2Large, Type::semibold});
    column->addWidget(m_failureTitle, 0, Qt::AlignHCenter);
    m_failureText = new TextLabel({}, {Type::control, Type::regular}, Tint::secondary());
    m_failureText->setAlignment(Qt::AlignHCenter);
    m_failureText->setWrapping(380);
    // The message can be selected with the mouse, so the user can copy it.
    m_failureText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addLayout(centredRow(m_failureText));
    m_retry = new NimbrelButton(QStringLiteral("Réessayer"), {}, ButtonStyle::primary());
    connect(m_retry, &QAbstractButton::clicked, m_session, [this] { m_session->start(); });
    column->addWidget(m_retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

// Derives the whole screen from the session's current state rather than from the change that led
// to it, so it can be called at any time after construction.
void ChatView::refreshPhase()
{
    // A missing model wins over the phase: even with the phase at Loading, the missing page is
    // shown, the composer is hidden and the busy property is false.
    if (m_session->modelMissing())
        m_content->setCurrentWidget(m_missing);
    else if (m_session->phase() == ChatSession::Phase::Loading)
        m_content->setCurrentWidget(m_loading);
    else if (m_session->phase() == ChatSession::Phase::Failed)
        m_content->setCurrentWidget(m_failed);
    else
        m_content->setCurrentWidget(m_conversation);
    m_failureText->setText(m_session->failureMessage());
    // A server that stopped on its own is started again; a load that failed is tried again.
    // A model that another took the engine from is loaded again.
    const bool stopped = m_session->engineStopped();
    const bool replaced = m_session->modelReplaced();
    // Replacement is tested before a stop, here and for the button: with both true, the page says
    // "Modèle remplacé" and offers "Recharger".
    m_failureTitle->setText(replaced  ? QStringLiteral("Modèle remplacé")
                            : stopped ? QStringLiteral("Conversation interrompue")
                                      : QStringLiteral("Impossible de charger le modèle"));
    m_retry->setText(replaced ? QStringLiteral("Recharger") : stopped ? QStringLiteral("Relancer") : QStringLiteral("Réessayer"));
    // The snapshot renderer waits while a screen says it is busy.
    setProperty("nimbrelBusy", !m_session->modelMissing() && m_session->phase() == ChatSession::Phase::Loading);
    // The composer stays visible in the Failed phase, so a draft can still be read and changed
    // there.
    m_composer->setVisible(!m_session->modelMissing() && m_session->phase() != ChatSession::Phase::Loading);
    if (m_session->phase() == ChatSession::Phase::Loaded && !m_session->modelMissing())
        focusComposer();
}

void ChatView::askToClear()
{
    // A kept conversation stays in the archive; one that is not would be lost for good.
    if (ChatSettings::keepsConversations() || m_session->messages().isEmpty()) {
        m_session->clear();
        return;
    }
    // A second request while the question is on screen changes nothing, so two dialogs never stack
    // up.
    if (m_clearQuestion && m_clearQuestion->isVisible())
        return;
    m_clearQuestion = new QMessageBox(QMessageBox::Question, QStringLiteral("Effacer la conversation ?"),
                                      QStringLiteral("Effacer la conversation ?"), QMessageBox::NoButton, this);
    m_clearQuestion->setInformativeText(QStringLiteral("Elle n'est pas conservée sur cet ordinateur : une fois "
                                                       "effacée, elle ne pourra pas être retrouvée."));
    // Deleting the dialog once it finishes also empties the guarded m_clearQuestion, so
    // clearQuestion() returns null again and the next request builds a new one.
    connect(m_clearQuestion, &QDialog::finished, m_clearQuestion, &QObject::deleteLater);
    QPushButton *erase = m_clearQuestion->addButton(QStringLiteral("Effacer"), QMessageBox::DestructiveRole);
    // Cancel is the default button, so pressing Return does not erase the conversation.
    m_clearQuestion->setDefaultButton(m_clearQuestion->addButton(QStringLiteral("Annuler"), QMessageBox::RejectRole));
    // Only the erase button leads to clear(); closing the question any other way keeps the
    // messages.
    connect(erase, &QAbstractButton::clicked, m_session, &ChatSession::clear);
    // open() returns at once, so the answer arrives through the connections above and no code may
    // follow that relies on it.
    m_clearQuestion->open();
}

void ChatView::focusComposer()
{
    // What is typed goes to the message, unless the user is typing in another field (the
    // library's filter, say) while the model loads.
    const QWidget *focused = QApplication::focusWidget();
    // Only a focused widget outside this view that accepts text input keeps the focus. A plain
    // button elsewhere, or no focused widget at all, lets the composer take it.
    if (focused && focused != field() && !isAncestorOf(focused) && focused->testAttribute(Qt::WA_InputMethodEnabled))
        return;
    field()->setFocus(Qt::OtherFocusReason);
}

// Reads the page really on display, so it reflects the last refreshPhase() and not a session state
// that has yet to be announced.
QString ChatView::shownState() const
{
    QWidget *current = m_content->currentWidget();
    if (current == m_missing)
        return QStringLiteral("missing");
    if (current == m_loading)
        return QStringLiteral("loading");
    if (current == m_failed)
        return QStringLiteral("failed");
    return QStringLiteral("conversation");
}

// The accessors from here on reach into the header, conversation and composer, so they need a
// fully built view. clearQuestion() is null when no question exists.
ComposerField *ChatView::field() const { return m_composer->field(); }
SendButton *ChatView::sendButton() const { return m_composer->sendButton(); }
NimbrelButton *ChatView::trashButton() const { return m_header->trashButton(); }
StatusPill *ChatView::statusPill() const { return m_header->statusPill(); }
CapsuleMenuButton *ChatView::skillButton() const { return m_header->skillButton(); }
QList<MessageBubble *> ChatView::bubbles() const { return m_conversation->bubbles(); }
QWidget *ChatView::composer() const { return m_composer; }
QWidget *ChatView::visionWarning() const { return m_composer->visionWarning(); }
QWidget *ChatView::pendingRow() const { return m_composer->pendingRow(); }
QWidget *ChatView::editRow() const { return m_composer->editRow(); }
QMessageBox *ChatView::clearQuestion() const { return m_clearQuestion; }
QWidget *ChatView::dictationError() const { return m_composer->dictationError(); }
NimbrelButton *ChatView::earlierButton() const { return m_conversation->earlierButton(); }
QWidget *ChatView::contextDivider() const { return m_conversation->contextDivider(); }
TextLabel *ChatView::contextLabel() const { return m_header->contextLabel(); }
TextLabel *ChatView::machinesLabel() const { return m_header->machinesLabel(); }
TextLabel *ChatView::skippedLabel() const { return m_header->skippedLabel(); }
NimbrelButton *ChatView::stopDictationButton() const { return m_composer->stopDictationButton(); }
NimbrelButton *ChatView::dictationSettingsButton() const { return m_composer->dictationSettingsButton(); }
QScrollArea *ChatView::conversation() const { return m_conversation->scrollArea(); }

QList<QAction *> ChatView::skillMenuActions(QWidget *menuParent) { return m_header->skillMenuActions(menuParent); }
QList<QAction *> ChatView::conversationMenuActions(QWidget *menuParent) { return m_header->conversationMenuActions(menuParent); }
QList<QAction *> ChatView::historyMenuActions(QWidget *menuParent) { return m_header->historyMenuActions(menuParent); }
