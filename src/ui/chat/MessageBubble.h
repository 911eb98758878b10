#pragma once

#include "chat/ChatMessage.h"
#include "ui/kit/Theme.h"

#include <QWidget>

class MarkdownView;
class NimbrelButton;
class QHBoxLayout;
class QTimer;
class TextLabel;
class TypingDots;

struct MessageBubbleStyle
{
    int spacing = Space::ml;
    int columnSpacing = Space::sm;
    int maxWidth = 680;
    int userInset = 70;          // least free space before a user bubble
    qreal avatarSize = 26;
    int avatarTopPadding = Space::xxs;
    QMargins userPadding{13, 9, 13, 9};
    QMargins assistantPadding{14, 10, 14, 10};
    qreal radius = 16;
    qreal assistantFill = 0.86;  // controlBackground
    qreal borderOpacity = 0.07;
    qreal borderWidth = 0.8;
    qreal userShadowOpacity = 0.18;
    qreal userShadowRadius = 8;
    QPointF userShadowOffset{0, 4};
    int thumbSpacing = Space::sm;
    int typingPadding = Space::xs;
    TextStyle statistics{Type::footnote, Type::regular};
    qreal statisticsOpacity = 0.7;
    int footerSpacing = Space::sm;
    qreal copySize = 22;
    QString copySymbol = QStringLiteral("doc.on.doc");
    QString copiedSymbol = QStringLiteral("checkmark");
    int copyConfirmation = 1000; // ms the check mark stays after a copy
    // "Continuer" under a cut answer: a compact secondary button.
    TextStyle continueLabel{Type::footnote, Type::semibold};
    int continuePaddingH = Space::ml;
    int continuePaddingV = Space::xs;
};

// One message of the conversation: the user's on the right on the brand colour, the
// assistant's on the left beside the logo, rendered as Markdown, with its attachments above.
// An assistant answer also has a copy button and, once finished, its speed.
class MessageBubble : public QWidget
{
    Q_OBJECT
public:
    MessageBubble(const ChatMessage &message, QWidget *parent = nullptr, const MessageBubbleStyle &style = {});

    const QUuid &messageId() const { return m_id; }
    bool isUser() const { return m_user; }
    // Shows `content` (only the new tail is laid out again while an answer grows).
    void setContent(const QString &content);
    QString content() const { return m_content; }
    // An answer being produced shows typing dots until its first word; one that ended empty
    // (stopped before it began) says so instead.
    void setAnswering(bool answering);
    // An answer cut at the token limit ("Réponse coupée") or stopped by the user ("Réponse
    // arrêtée") says so; the last one also offers "Continuer" while it can go on.
    void setEnding(AnswerEnding ending, bool canContinue);
    NimbrelButton *continueButton() const { return m_continue; }
    TextLabel *endingLabel() const { return m_endingMark; }
    // Why the answer failed, under it; with "Nouvelle conversation" when only that helps.
    void setProblem(const QString &problem, bool offerNewConversation);
    QWidget *problemRow() const { return m_problemRow; }
    TextLabel *problemLabel() const { return m_problem; }
    NimbrelButton *newConversationButton() const { return m_newConversation; }
    // The last answer offers "Régénérer", the last user message "Modifier".
    void setReworkable(bool reworkable);
    NimbrelButton *reworkButton() const { return m_rework; }
    void setStatistics(const QString &line);
    // How each attached file was read, under its tile.
    void setAttachments(const QList<ChatAttachment> &files);
    // "Sources : rapport.pdf p. 4, p. 12" under an answer, each place a link that opens it.
    void setSources(const QList<ChatSource> &sources);
    TextLabel *sourcesLabel() const { return m_sources; }
    // The width of the conversation column; the bubble keeps within it.
    void setAvailableWidth(int width);
    bool showsTypingDots() const;
    NimbrelButton *copyButton() const { return m_copy; }
    // Puts the content on the clipboard; the copy button shows a check mark for a moment.
    void copyContent();

Q_SIGNALS:
    void continueRequested();
    void newConversationRequested();
    void regenerateRequested();
    void editRequested();
    void sourceActivated(const ChatSource &source);

private:
    class Surface;

    void refreshText();

    QUuid m_id;
    bool m_user;
    QString m_content;
    bool m_answering = true;
    MessageBubbleStyle m_style;
    Surface *m_surface;
    MarkdownView *m_text;
    TypingDots *m_typing = nullptr;
    QWidget *m_footer = nullptr;
    TextLabel *m_statistics = nullptr;
    NimbrelButton *m_copy = nullptr;
    AnswerEnding m_ending = AnswerEnding::Whole;
    TextLabel *m_endingMark = nullptr;
    QWidget *m_problemRow = nullptr;
    TextLabel *m_problem = nullptr;
    NimbrelButton *m_newConversation = nullptr;
    NimbrelButton *m_continue = nullptr;
    NimbrelButton *m_rework = nullptr;
    QTimer *m_copyConfirmation = nullptr;
    QHBoxLayout *m_thumbs = nullptr;
    TextLabel *m_sources = nullptr;
    QList<ChatSource> m_sourceList;
};
