#pragma once

#include "core/AppContext.h"
#include "ui/chat/ChatViewStyle.h"
#include "ui/kit/Animation.h"

#include <QHash>
#include <QTimer>
#include <QUuid>
#include <QWidget>

class ChatSession;
class MessageBubble;
class NimbrelButton;
class QScrollArea;
class QVBoxLayout;
class TextLabel;
class ToolCallCard;

// The conversation itself: the messages with the answer growing in place (at most once a
// frame), the welcome and its suggestions while it is empty, the divider above the messages the
// model still reads, and the earlier messages of a long conversation on demand. It follows its
// end while the reader is there and stays put while they read higher up.
class ChatConversation : public QWidget
{
    Q_OBJECT
public:
    ChatConversation(ChatSession *session, const AppContext &context, const ChatViewStyle &style,
                     QWidget *parent = nullptr);

    QScrollArea *scrollArea() const { return m_scroll; }
    QList<MessageBubble *> bubbles() const;
    NimbrelButton *earlierButton() const { return m_earlier; }
    ToolCallCard *toolCard(const QUuid &toolMessageId) const { return m_cards.value(toolMessageId); }
    QWidget *contextDivider() const { return m_divider; }

Q_SIGNALS:
    // The user sent a message (their next one can be typed at once).
    void userMessageAdded();
    // A suggestion was put in the input.
    void suggestionChosen();
    // An answer's "Nouvelle conversation" (its conversation fills the context) was clicked.
    void newConversationRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *makeEmptyConversation();
    void rebuildMessages();
    // A message's bubble, or a tool result's card.
    QWidget *makeItem(qsizetype index);
    void refreshCard(qsizetype index);
    void refreshCards();
    void showEarlier();
    void appendBubble(int index);
    // The divider above the first message still read.
    void refreshDivider();
    // Typing dots, cut marks and statistics, when an answer starts or ends.
    void refreshAnswers();
    void refreshBubble(qsizetype index);
    void refreshSkillCapsule();
    void markChanged(int index);
    void flushChanges();
    void scrollToEnd();
    void applyWidths();

    ChatSession *m_session;
    AppContext m_context;
    ChatViewStyle m_style;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_messagesHost = nullptr;
    QVBoxLayout *m_messages = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_skillCapsule = nullptr;
    TextLabel *m_skillCapsuleText = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_earlierRow = nullptr;
    NimbrelButton *m_earlier = nullptr;
    qsizetype m_shownFrom = 0; // the first message with a bubble
    QHash<QUuid, MessageBubble *> m_bubbles;
    QHash<QUuid, ToolCallCard *> m_cards;
    QList<int> m_changed;
    QTimer m_frame;
    AnimatedValue m_scrollValue;
    bool m_followEnd = true;
    bool m_movingToEnd = false; // the bar is being moved by scrollToEnd, not by the user
};
