#pragma once

#include "catalogue/LocalModel.h"
#include "core/AppContext.h"
#include "ui/chat/ChatViewStyle.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class CapsuleMenuButton;
class ChatComposer;
class ChatConversation;
class ChatHeader;
class ChatSession;
class ComposerField;
class MessageBubble;
class NimbrelButton;
class QAction;
class QMessageBox;
class QScrollArea;
class QStackedWidget;
class SendButton;
class StatusPill;
class TextLabel;

// The conversation with one installed model, composed of its header (ChatHeader), the
// conversation (ChatConversation) or the loading, failure and missing-file states in its place,
// and the composer (ChatComposer); ChatSession holds what they show. Built anew for each
// selected model; nothing is kept when it goes.
class ChatView : public QWidget
{
    Q_OBJECT
public:
    ChatView(const LocalModel &model, const AppContext &context, QWidget *parent = nullptr,
             const ChatViewStyle &style = {});
    ~ChatView() override;

    ChatSession *session() const { return m_session; }
    ChatHeader *header() const { return m_header; }
    ChatConversation *conversationView() const { return m_conversation; }
    ChatComposer *composerView() const { return m_composer; }

    // The pieces' controls, as the tests and the snapshot renderer reach them.
    ComposerField *field() const;
    SendButton *sendButton() const;
    NimbrelButton *trashButton() const;
    StatusPill *statusPill() const;
    NimbrelButton *retryButton() const { return m_retry; }
    CapsuleMenuButton *skillButton() const;
    QList<MessageBubble *> bubbles() const;
    QWidget *composer() const;
    QWidget *visionWarning() const;
    QWidget *pendingRow() const;
    QWidget *editRow() const;
    // "Effacer la conversation ?" while it is asked.
    QMessageBox *clearQuestion() const;
    QWidget *dictationError() const;
    // "Afficher les messages précédents", above a long conversation's first shown message.
    NimbrelButton *earlierButton() const;
    // The divider above the messages the model still reads; hidden when it reads them all.
    QWidget *contextDivider() const;
    TextLabel *contextLabel() const;
    // With other computers: where the layers are, and the machines the load left out.
    TextLabel *machinesLabel() const;
    TextLabel *skippedLabel() const;
    NimbrelButton *stopDictationButton() const;
    NimbrelButton *dictationSettingsButton() const;
    QScrollArea *conversation() const;
    // Which of the content states is shown: "missing", "loading", "failed" or "conversation".
    QString shownState() const;
    // The actions of the skill menu as it would open now.
    QList<QAction *> skillMenuActions(QWidget *menuParent);
    // The "…" menu of the header: export, and the length of answers.
    QList<QAction *> conversationMenuActions(QWidget *menuParent);
    // The kept conversations' menu: a new one, then each kept one (open, rename, delete).
    QList<QAction *> historyMenuActions(QWidget *menuParent);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeLoading();
    QWidget *makeFailed();
    void refreshPhase();
    void focusComposer();
    // Clears the conversation, once the user agrees when it is not kept.
    void askToClear();

    ChatViewStyle m_style;
    ChatSession *m_session;
    bool m_appeared = false;

    ChatHeader *m_header = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_missing = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_failed = nullptr;
    TextLabel *m_failureTitle = nullptr;
    TextLabel *m_failureText = nullptr;
    NimbrelButton *m_retry = nullptr;
    ChatConversation *m_conversation = nullptr;
    ChatComposer *m_composer = nullptr;
    QPointer<QMessageBox> m_clearQuestion;
};
