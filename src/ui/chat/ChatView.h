#pragma once

#include "catalogue/LocalModel.h"
#include "core/AppContext.h"
#include "ui/kit/Animation.h"
#include "ui/kit/Theme.h"

#include <QHash>
#include <QTimer>
#include <QUuid>
#include <QWidget>

class CapsuleMenuButton;
class ChatSession;
class ComposerField;
class MessageBubble;
class NimbrelButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class SendButton;
class StatusPill;
class TextLabel;

struct ChatViewStyle
{
    // Header
    QMargins headerPadding{22, 13, 22, 13};
    int headerSpacing = Space::l;
    qreal headerTile = 38;
    TextStyle modelName{Type::lead + 1, Type::semibold};
    TextStyle localRun{Type::caption, Type::regular};
    qreal localRunOpacity = 0.7;
    qreal headerFill = 0.3;
    qreal trashSize = 29;
    // Conversation
    QMargins conversationPadding{30, 26, 30, 26};
    int messageSpacing = 18;
    int scrollDuration = 150;
    int followSlack = 24;         // this close to the end still counts as at the end
    int frameInterval = 16;       // streamed text is shown at most once per frame
    int messagesAtOpen = 60;      // a long conversation opens on its last messages…
    int earlierStep = 100;        // …and shows this many more at each "Afficher les messages précédents"
    // Composer
    QMargins composerPadding{22, 10, 22, 16};
    int composerSpacing = Space::m;
    QMargins barPadding{8, 7, 8, 7};
    int barSpacing = 9;
    qreal barRadius = 17;
    qreal barFill = 0.82;
    qreal barBorderOpacity = 0.08;
    qreal barShadowOpacity = 0.08;
    qreal barShadowRadius = 12;
    QPointF barShadowOffset{0, 6};
    qreal roundButton = 30;
    qreal settingsButton = 18; // the dictation settings beside the mic
    QMargins noticePadding{11, 8, 11, 8};
    qreal noticeRadius = 10;
    TextStyle notice{Type::callout, Type::regular};
};

// The conversation with one installed model: loading, failure and missing-file states, the
// messages with the answer growing in place, and the composer with attachments, dictation
// and the skill menu. Built anew for each selected model; nothing is kept when it goes.
class ChatView : public QWidget
{
    Q_OBJECT
public:
    ChatView(const LocalModel &model, const AppContext &context, QWidget *parent = nullptr,
             const ChatViewStyle &style = {});
    ~ChatView() override;

    ChatSession *session() const { return m_session; }
    ComposerField *field() const { return m_field; }
    SendButton *sendButton() const { return m_send; }
    NimbrelButton *trashButton() const { return m_trash; }
    StatusPill *statusPill() const { return m_status; }
    NimbrelButton *retryButton() const { return m_retry; }
    CapsuleMenuButton *skillButton() const { return m_skillButton; }
    QList<MessageBubble *> bubbles() const;
    QWidget *composer() const { return m_composer; }
    QWidget *visionWarning() const { return m_visionRow; }
    QWidget *pendingRow() const { return m_pendingRow; }
    QWidget *dictationError() const { return m_dictationError; }
    // "Afficher les messages précédents", above a long conversation's first shown message.
    NimbrelButton *earlierButton() const { return m_earlier; }
    // The divider above the messages the model still reads; hidden when it reads them all.
    QWidget *contextDivider() const { return m_divider; }
    TextLabel *contextLabel() const { return m_contextLabel; }
    // With other computers: where the layers are, and the machines the load left out.
    TextLabel *machinesLabel() const { return m_machinesLabel; }
    TextLabel *skippedLabel() const { return m_skippedLabel; }
    NimbrelButton *stopDictationButton() const { return m_stopDictation; }
    NimbrelButton *dictationSettingsButton() const { return m_dictationSettings; }
    QScrollArea *conversation() const { return m_scroll; }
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
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeLoading();
    QWidget *makeFailed();
    QWidget *makeEmptyConversation();
    QWidget *makeComposer();
    void refreshPhase();
    void refreshStatus();
    void refreshSkill();
    void refreshComposer();
    void refreshPending();
    void refreshVision();
    void refreshMachines();
    void refreshDictation();
    void rebuildMessages();
    // Typing dots, cut marks and statistics, when an answer starts or ends.
    void refreshAnswers();
    void refreshBubble(qsizetype index);
    MessageBubble *makeBubble(qsizetype index);
    void showEarlier();
    // The context use in the header and the divider above the first message still read.
    void refreshContext();
    void appendBubble(int index);
    void markChanged(int index);
    void flushChanges();
    void scrollToEnd();
    void focusComposer();
    // A menu of `actions` just below `anchor`.
    void popUpBelow(QWidget *anchor, QList<QAction *> (ChatView::*actions)(QWidget *));
    void openSkillMenu();
    void openConversationMenu();
    void openHistoryMenu();
    void setKeepConversations(bool keep);
    void exportConversation();
    void openAttachMenu();
    void openDictationMenu();
    void applyWidths();

    ChatViewStyle m_style;
    AppContext m_context;
    ChatSession *m_session;
    bool m_appeared = false;

    QWidget *m_headerTile = nullptr;
    NimbrelButton *m_trash = nullptr;
    CapsuleMenuButton *m_skillButton = nullptr;
    StatusPill *m_status = nullptr;

    QStackedWidget *m_content = nullptr;
    QWidget *m_missing = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_failed = nullptr;
    TextLabel *m_failureTitle = nullptr;
    TextLabel *m_failureText = nullptr;
    NimbrelButton *m_retry = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_messagesHost = nullptr;
    QVBoxLayout *m_messages = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_skillCapsule = nullptr;
    TextLabel *m_skillCapsuleText = nullptr;
    QHash<QUuid, MessageBubble *> m_bubbles;
    QList<int> m_changed;
    QTimer m_frame;
    AnimatedValue m_scrollValue;
    bool m_followEnd = true;
    bool m_movingToEnd = false; // the bar is being moved by scrollToEnd, not by the user

    QWidget *m_composer = nullptr;
    QWidget *m_visionRow = nullptr;
    QWidget *m_pendingRow = nullptr;
    QWidget *m_pendingChips = nullptr;
    QWidget *m_dictationRow = nullptr;
    NimbrelButton *m_stopDictation = nullptr;
    NimbrelButton *m_more = nullptr;
    NimbrelButton *m_history = nullptr;
    TextLabel *m_contextLabel = nullptr;
    TextLabel *m_machinesLabel = nullptr;
    TextLabel *m_skippedLabel = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_earlierRow = nullptr;
    NimbrelButton *m_earlier = nullptr;
    qsizetype m_shownFrom = 0; // the first message with a bubble
    TextLabel *m_dictationText = nullptr;
    QWidget *m_dictationError = nullptr;
    TextLabel *m_dictationErrorText = nullptr;
    bool m_dictationErrorShown = false;
    NimbrelButton *m_attach = nullptr;
    NimbrelButton *m_mic = nullptr;
    NimbrelButton *m_dictationSettings = nullptr;
    ComposerField *m_field = nullptr;
    SendButton *m_send = nullptr;
};
