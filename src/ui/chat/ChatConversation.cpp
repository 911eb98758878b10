/*
 * Keeps a scrolling column of message bubbles and tool cards in step with a ChatSession, whose
 * signals drive it. A reset rebuilds the column from the latest messages, an append adds one item,
 * and content changes collect in m_changed until the one-shot timer m_frame flushes them together.
 * m_bubbles and m_cards find a widget by message id, while m_shownFrom is the index of the first
 * message that has been given one, so messages before it are skipped until showEarlier moves it
 * back. Scrolling rests on two flags: m_followEnd says whether growth pulls the view down, and
 * m_movingToEnd marks moves made by the code rather than by the user.
 */
#include "ui/chat/ChatConversation.h"

#include "skills/SkillStore.h"
#include "ui/chat/AttachmentPanel.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/ChatSurface.h"
#include "ui/chat/MessageBubble.h"
#include "ui/chat/ToolCallCard.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/Painting.h"
#include "ui/kit/Symbols.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

struct Suggestion
{
    QString text;
    QString icon;
};

// The list is built on the first call and lives as long as the program, so the returned reference
// stays valid.
const QList<Suggestion> &conversationSuggestions()
{
    static const QList<Suggestion> rows{
        {QStringLiteral("Explique-moi un concept simplement"), QStringLiteral("lightbulb")},
        {QStringLiteral("Résume ce texte en 5 points"), QStringLiteral("list.bullet")},
        {QStringLiteral("Écris une fonction Swift propre"), QStringLiteral("curlybraces")},
        {QStringLiteral("Traduis ce message en anglais"), QStringLiteral("globe")},
    };
    return rows;
}

// A suggestion of the empty conversation: a plain button that fills the input. Its text
// wraps rather than being cut when the column is narrow.
class SuggestionCard : public QAbstractButton
{
public:
    // The text goes into the button's own text property, which both the height computation and the
    // painting read back.
    explicit SuggestionCard(const Suggestion &suggestion)
        : m_suggestion(suggestion)
    {
        setText(suggestion.text);
        setToolTip(suggestion.text);
        setCursor(Qt::PointingHandCursor);
        // Hover makes Qt repaint the card as the pointer enters and leaves; paintEvent needs that,
        // since it picks its fill and border from underMouse().
        setAttribute(Qt::WA_Hover);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    // Measures the wrapped text in the same width that paintEvent draws it in, then adds the
    // padding above and below: text 32 high gives 32 + 2 * 9 = 50. The two must keep sharing
    // textWidth() and the font, or lines would be cut.
    int heightForWidth(int width) const override
    {
        const QFontMetrics metrics(m_textStyle.font());
        const QRect text = metrics.boundingRect(QRect(0, 0, textWidth(width), 1000), Qt::TextWordWrap, this->text());
        return text.height() + 2 * m_paddingV;
    }
    QSize sizeHint() const override { return {210, heightForWidth(210)}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const auto shape = Shapes::Shape::rounded(10);
        const qreal fill = underMouse() ? 0.95 : 0.72;
        Shapes::fill(painter, rect(), shape, withAlpha(Theme::palette().controlBackground, fill));
        Shapes::strokeInside(painter, rect(), shape, 0.8, Tint::primary().color(underMouse() ? 0.14 : 0.07));
        const qreal symbol = Symbols::extent(Type::label);
        Symbols::draw(painter, QRectF(m_paddingH, (height() - symbol) / 2, symbol, symbol), m_suggestion.icon,
                      NimbrelTheme::indigo(), Type::label);
        painter.setFont(m_textStyle.font());
        painter.setPen(Tint::primary().color());
        // Placed from the right edge, so the text starts just after the symbol and gap: at a width
        // of 210 with a symbol 14 wide, textWidth is 210 - 22 - 14 - 8 = 166 and the text starts
        // at 210 - 11 - 166 = 33.
        const QRect textRect(width() - m_paddingH - textWidth(width()), 0, textWidth(width()), height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text());
    }

private:
    // What remains after both side paddings, the symbol and the gap. It is held at 1 or more, so a
    // very narrow card never asks for an empty or negative rectangle.
    int textWidth(int width) const { return std::max(1, width - 2 * m_paddingH - int(Symbols::extent(Type::label)) - m_gap); }

    Suggestion m_suggestion;
    TextStyle m_textStyle{Type::callout, Type::medium};
    int m_paddingH = 11;
    int m_paddingV = 9;
    int m_gap = 8;
};

} // namespace

// Builds the fixed parts of the column, then connects the scroll bar and the session. The layout
// order matters to the other methods: the row for earlier messages comes first, and the stretch
// comes last.
ChatConversation::ChatConversation(ChatSession *session, const AppContext &context, const ChatViewStyle &style, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_context(context)
    , m_style(style)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_scroll = makeScrollArea();
    column->addWidget(m_scroll);
    m_messagesHost = new QWidget;
    m_messages = new QVBoxLayout(m_messagesHost);
    m_messages->setContentsMargins(style.conversationPadding);
    m_messages->setSpacing(style.messageSpacing);
    // A long conversation opens on its last messages; the earlier ones come on demand.
    m_earlierRow = new QWidget;
    m_earlier = new NimbrelButton(QStringLiteral("Afficher les messages précédents"), QStringLiteral("chevron.down"),
                                  ButtonStyle::secondary());
    connect(m_earlier, &QAbstractButton::clicked, this, &ChatConversation::showEarlier);
    m_earlierRow->setLayout(centredRow(m_earlier));
    m_earlierRow->hide();
    m_messages->addWidget(m_earlierRow);
    m_empty = makeEmptyConversation();
    m_messages->addWidget(m_empty);
    // The stretch must stay the last item: appendBubble and rebuildMessages insert at count() - 1,
    // which means just before it. It also keeps a short conversation at the top.
    m_messages->addStretch(1);
    // Above it, the turns left out to fit the model's context.
    m_divider = new QWidget(m_messagesHost);
    auto *divider = new QHBoxLayout(m_divider);
    divider->setContentsMargins(0, 0, 0, 0);
    divider->setSpacing(Space::m);
    divider->addWidget(new Hairline(Qt::Horizontal), 1, Qt::AlignVCenter);
    divider->addWidget(new TextLabel(QStringLiteral("Les messages au-dessus ne sont plus lus par le modèle"),
                                     m_style.localRun, Tint::secondary()));
    divider->addWidget(new Hairline(Qt::Horizontal), 1, Qt::AlignVCenter);
    m_divider->hide();
    setScrollContent(m_scroll, m_messagesHost);

    // Single shot: markChanged starts it, and it stays idle when nothing changes.
    m_frame.setSingleShot(true);
    m_frame.setInterval(style.frameInterval);
    connect(&m_frame, &QTimer::timeout, this, &ChatConversation::flushChanges);
    // The conversation follows its end while the user is there. Scrolled up to read, it stays
    // put as an answer grows, until the user comes back down or sends a message.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // Runs when the content or the viewport changes the scroll range. This is where following
    // really happens, because a newly inserted item changes the range only once the layout has
    // been computed.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar] {
        if (!m_followEnd)
            return;
        // A running animation was aimed at the old maximum, so it is started again towards the new
        // one. Outside generation, growth is animated too.
        if (m_scrollValue.animating() || !m_session->isGenerating()) {
            scrollToEnd();
            return;
        }
        // A streamed answer grows a line at a time: it stays pinned to the end, without an
        // animation repainting the conversation on every frame.
        const QScopedValueRollback moving(m_movingToEnd, true);
        bar->setValue(bar->maximum());
    });
    // Decides from the position whether the user is at the end. With a maximum of 1000 and a slack
    // of 20, for example, 980 still follows and 979 does not. Moves made by the code are ignored:
    // the halfway values of an animation would otherwise look like scrolling up and stop it.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (m_movingToEnd)
            return;
        m_followEnd = value >= bar->maximum() - m_style.followSlack;
        if (!m_followEnd)
            m_scrollValue.stop();
    });

    // This signal also reaches refreshCards below. Qt calls the slots in the order they were
    // connected, so pending content is flushed before the cards are refreshed.
    connect(m_session, &ChatSession::generatingChanged, this, &ChatConversation::refreshAnswers);
    connect(m_session, &ChatSession::phaseChanged, this, &ChatConversation::refreshAnswers);
    connect(m_session, &ChatSession::contextChanged, this, &ChatConversation::refreshDivider);
    connect(m_session, &ChatSession::messagesReset, this, &ChatConversation::rebuildMessages);
    connect(m_session, &ChatSession::messageAppended, this, &ChatConversation::appendBubble);
    connect(m_session, &ChatSession::messageChanged, this, &ChatConversation::markChanged);
    connect(m_session, &ChatSession::toolDecisionChanged, this, &ChatConversation::refreshCards);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatConversation::refreshCards);
    if (context.skills) {
        connect(context.skills, &SkillStore::activeSkillIDChanged, this, &ChatConversation::refreshSkillCapsule);
        connect(context.skills, &SkillStore::skillsChanged, this, &ChatConversation::refreshSkillCapsule);
    }
    // Needs the capsule created by makeEmptyConversation, so it has to come after that call.
    refreshSkillCapsule();
}

void ChatConversation::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyWidths();
}

// Shows the capsule only for an active skill that has a system prompt. Without a skill store,
// without an active skill or with an empty prompt, it is hidden and its old text is left alone.
void ChatConversation::refreshSkillCapsule()
{
    const std::optional<Skill> skill = m_context.skills ? m_context.skills->activeSkill() : std::nullopt;
    const bool capsule = skill && !skill->systemPrompt().isEmpty();
    m_skillCapsule->setVisible(capsule);
    if (capsule) {
        // The cast relies on makeEmptyConversation adding the SymbolView as the first item of the
        // capsule's layout; putting anything before it would make this cast invalid.
        static_cast<SymbolView *>(m_skillCapsule->layout()->itemAt(0)->widget())->setSymbol(skill->iconSymbol());
        m_skillCapsuleText->setText(QStringLiteral("Compétence active : ") + skill->name);
    }
}

// Builds the welcome shown while there are no messages, and sets m_skillCapsule and
// m_skillCapsuleText on the way for refreshSkillCapsule. The caller places the returned widget in
// a layout, which gives it a parent.
QWidget *ChatConversation::makeEmptyConversation()
{
    const LocalModel &model = m_session->model();
    auto *empty = new QWidget;
    auto *column = new QVBoxLayout(empty);
    column->setContentsMargins(0, 42, 0, 20);
    column->setSpacing(18);

    auto *halo = new ChatSurface({62, [] { return withAlpha(NimbrelTheme::indigo(), 0.1); }, {}});
    halo->setFixedSize(124, 124);
    auto *haloLayout = new QVBoxLayout(halo);
    haloLayout->setContentsMargins(0, 0, 0, 0);
    haloLayout->addWidget(new BrandMark(70), 0, Qt::AlignCenter);
    column->addWidget(halo, 0, Qt::AlignHCenter);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(6);
    auto *hello = new TextLabel(QStringLiteral("Bonjour, je suis ") + model.friendlyName(), {Type::displayLarge - 1, Type::bold});
    hello->setAlignment(Qt::AlignHCenter);
    hello->setWrapping();
    titles->addWidget(hello);
    auto *subtitle = new TextLabel(QStringLiteral("Une conversation privée, exécutée entièrement sur votre ordinateur."),
                                   {Type::body, Type::regular}, Tint::secondary());
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setWrapping();
    titles->addWidget(subtitle);
    column->addLayout(titles);

    m_skillCapsule = ChatSurface::tinted(NimbrelTheme::violet(), 0.09, 0.14, 12);
    auto *capsuleRow = new QHBoxLayout(m_skillCapsule);
    capsuleRow->setContentsMargins(10, 5, 10, 5);
    capsuleRow->setSpacing(5);
    capsuleRow->addWidget(new SymbolView(QStringLiteral("wand.and.stars"), Type::footnote, NimbrelTheme::violet()));
    m_skillCapsuleText = new TextLabel({}, {Type::label, Type::semibold}, NimbrelTheme::violet());
    capsuleRow->addWidget(m_skillCapsuleText);
    column->addWidget(m_skillCapsule, 0, Qt::AlignHCenter);

    auto *start = new QWidget;
    start->setMaximumWidth(470);
    auto *startColumn = new QVBoxLayout(start);
    startColumn->setContentsMargins(0, 0, 0, 0);
    startColumn->setSpacing(8);
    startColumn->addWidget(new SectionLabel(QStringLiteral("Pour commencer")));
    auto *grid = new QGridLayout;
    grid->setSpacing(8);
    for (int i = 0; i < conversationSuggestions().size(); ++i) {
        auto *card = new SuggestionCard(conversationSuggestions()[i]);
        const QString text = conversationSuggestions()[i].text;
        // A click only fills the input and announces the choice; nothing is sent from here.
        connect(card, &QAbstractButton::clicked, this, [this, text] {
            m_session->setInput(text);
            Q_EMIT suggestionChosen();
        });
        // Two columns, filled row by row: the third suggestion, i = 2, lands in row 1, column 0.
        grid->addWidget(card, i / 2, i % 2);
    }
    startColumn->addLayout(grid);
    column->addLayout(centredRow(start));

    auto *privacy = new TextLabel(QStringLiteral("Aucune donnée ne quitte votre ordinateur."), {Type::caption, Type::regular},
                                  Tint::secondary(), 0.7);
    column->addWidget(privacy, 0, Qt::AlignHCenter);
    return empty;
}

// Goes through the session's messages rather than m_bubbles, so the result is in conversation
// order. Tool messages and messages not shown yet have no bubble and are left out.
QList<MessageBubble *> ChatConversation::bubbles() const
{
    QList<MessageBubble *> shown;
    for (const ChatMessage &message : m_session->messages())
        if (MessageBubble *bubble = m_bubbles.value(message.id))
            shown << bubble;
    return shown;
}

// Drops every bubble and card and creates new ones for the last messagesAtOpen messages. With 50
// messages and a limit of 30, m_shownFrom becomes 20 and the button for the earlier ones appears.
void ChatConversation::rebuildMessages()
{
    // Pending changes are indices into the previous list, and could point at unrelated messages in
    // the new one.
    m_frame.stop();
    m_changed.clear();
    // The old bubbles go once control is back in the event loop: the click that led here may
    // be one of their buttons'.
    QList<QWidget *> items;
    for (MessageBubble *bubble : std::as_const(m_bubbles))
        items << bubble;
    for (ToolCallCard *card : std::as_const(m_cards))
        items << card;
    for (QWidget *item : items) {
        m_messages->removeWidget(item);
        item->hide();
        item->deleteLater();
    }
    // The maps are emptied now although deletion is deferred, so no later refresh can reach a
    // widget that is on its way out.
    m_bubbles.clear();
    m_cards.clear();
    const qsizetype count = m_session->messages().size();
    m_shownFrom = std::max<qsizetype>(0, count - m_style.messagesAtOpen);
    for (qsizetype i = m_shownFrom; i < count; ++i)
        m_messages->insertWidget(m_messages->count() - 1, makeItem(i));
    m_earlierRow->setVisible(m_shownFrom > 0);
    m_empty->setVisible(m_session->messages().isEmpty());
    if (count > 0)
        scrollToEnd();
    refreshDivider();
}

// Creates the card or bubble for one message, registers it under the message's id and fills in its
// state. The index must be valid. The widget comes back without a parent, and the caller must
// insert it into the layout.
QWidget *ChatConversation::makeItem(qsizetype index)
{
    const ChatMessage &message = m_session->messages().at(index);
    if (message.role == QLatin1String("tool")) {
        auto *card = new ToolCallCard(message.toolName, m_session->toolArguments(message.id));
        // The handlers keep the id, not the index or the reference, since the message list may
        // have changed by the time a button is clicked.
        const QUuid id = message.id;
        connect(card, &ToolCallCard::runRequested, m_session, [this, id] { m_session->decideTool(id, ChatSession::ToolDecision::Run); });
        connect(card, &ToolCallCard::skipRequested, m_session, [this, id] { m_session->decideTool(id, ChatSession::ToolDecision::Skip); });
        connect(card, &ToolCallCard::alwaysRequested, m_session,
                [this, id] { m_session->decideTool(id, ChatSession::ToolDecision::AlwaysAllow); });
        // Set here because applyWidths otherwise runs only on a resize, and a new item would have
        // to wait for one.
        card->setAvailableWidth(m_scroll->viewport()->width() - m_style.conversationPadding.left()
                                - m_style.conversationPadding.right());
        // Registration comes before the refresh, which looks the card up by id and would do
        // nothing if it were missing.
        m_cards.insert(message.id, card);
        refreshCard(index);
        return card;
    }
    auto *bubble = new MessageBubble(message);
    connect(bubble, &MessageBubble::continueRequested, m_session, &ChatSession::continueAnswer);
    connect(bubble, &MessageBubble::newConversationRequested, this, &ChatConversation::newConversationRequested);
    connect(bubble, &MessageBubble::regenerateRequested, m_session, &ChatSession::regenerate);
    connect(bubble, &MessageBubble::editRequested, m_session, &ChatSession::editLastMessage);
    connect(bubble, &MessageBubble::sourceActivated, this,
            [](const ChatSource &source) { AttachmentPanel::openAtPage(source.path, source.page); });
    bubble->setAttachments(message.attachments);
    bubble->setSources(message.sources);
    bubble->setAvailableWidth(m_scroll->viewport()->width() - m_style.conversationPadding.left()
                              - m_style.conversationPadding.right());
    m_bubbles.insert(message.id, bubble);
    refreshBubble(index);
    return bubble;
}

// Adds up to earlierStep older messages above those shown: from 30 with a step of 20, it creates
// 10 to 29, and the next click 0 to 9. Inserting at a position that advances keeps them in order.
void ChatConversation::showEarlier()
{
    const qsizetype from = std::max<qsizetype>(0, m_shownFrom - m_style.earlierStep);
    int at = m_messages->indexOf(m_earlierRow) + 1;
    for (qsizetype i = from; i < m_shownFrom; ++i)
        m_messages->insertWidget(at++, makeItem(i));
    m_shownFrom = from;
    m_earlierRow->setVisible(m_shownFrom > 0);
    refreshDivider();
    // The message that was on top stays where the reader saw it.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // New items above change the position and the maximum alike, but not the distance to the end.
    // At value 0 of 1000 the distance is 1000; once the maximum is 1800, the value becomes 800.
    // Following is switched off first, or the growing range would pull the view to the end.
    const int fromEnd = bar->maximum() - bar->value();
    m_followEnd = false;
    // Deferred to the event loop so that the new maximum can be known. The bar is the context
    // object, so the call is dropped if the bar is destroyed first.
    QTimer::singleShot(0, bar, [bar, fromEnd] { bar->setValue(bar->maximum() - fromEnd); });
}

void ChatConversation::appendBubble(int index)
{
    const ChatMessage &message = m_session->messages().at(index);
    m_messages->insertWidget(m_messages->count() - 1, makeItem(index));
    m_empty->setVisible(false);
    if (message.role == QLatin1String("user")) {
        m_followEnd = true; // what the user sends, and its answer, are shown
        Q_EMIT userMessageAdded();
    }
    // The range may not include the new item yet; the rangeChanged handler then carries the view
    // on to the real end.
    if (m_followEnd)
        scrollToEnd();
}

// Puts the divider just above the first message the model still reads. It is hidden when that
// index is 0, when it is past the end, or when the message has no widget because it is among the
// earlier ones; showEarlier calls this again for that last case.
void ChatConversation::refreshDivider()
{
    // Taken out first so that it has one place in the layout at most, and indexOf below counts
    // positions without it.
    m_messages->removeWidget(m_divider);
    const qsizetype first = m_session->firstRead();
    const QList<ChatMessage> &messages = m_session->messages();
    QWidget *below = nullptr;
    if (first > 0 && first < messages.size()) {
        below = m_bubbles.value(messages[first].id);
        if (!below)
            below = m_cards.value(messages[first].id);
    }
    m_divider->setVisible(below != nullptr);
    if (below)
        m_messages->insertWidget(m_messages->indexOf(below), m_divider);
}

void ChatConversation::refreshAnswers()
{
    // The last words first, so an answer that has some never says it was empty.
    flushChanges();
    for (qsizetype i = m_shownFrom; i < m_session->messages().size(); ++i)
        refreshBubble(i);
}

// Brings the state around a bubble's text up to date; the text itself is set by flushChanges. The
// index must be valid, and a message without a bubble is ignored.
void ChatConversation::refreshBubble(qsizetype index)
{
    const QList<ChatMessage> &messages = m_session->messages();
    MessageBubble *bubble = m_bubbles.value(messages[index].id);
    if (!bubble)
        return;
    const qsizetype lastUser = ChatMessage::lastUserIndex(messages);
    const bool last = index == messages.size() - 1;
    bubble->setAnswering(m_session->isGenerating() && last);
    const QUuid id = messages[index].id;
    bubble->setEnding(m_session->ending(id), last && m_session->canContinue());
    bubble->setProblem(m_session->problem(id), m_session->offersNewConversation(id));
    // Only the latest exchange can be reworked. In user, answer, user, answer, numbered 0 to 3,
    // the user bubble 2 and the answer 3 qualify, while 0 and 1 do not.
    bubble->setReworkable(m_session->canRework() && (bubble->isUser() ? index == lastUser : last));
    bubble->setStatistics(m_session->statistics(messages[index].id));
    // An answer that only asked for tools says nothing itself: its cards follow.
    // (A bubble not yet in the conversation is only ever hidden: shown, it would be a window.)
    const bool hidden = messages[index].content.isEmpty() && !messages[index].toolCalls.isEmpty();
    // isHidden() reads the bubble's own flag, whereas isVisible() would also be false while the
    // whole conversation is off screen. A bubble hidden for lack of text appears once content
    // arrives, as flushChanges passes through here.
    if (hidden != bubble->isHidden() && (hidden || bubble->parentWidget()))
        bubble->setVisible(!hidden);
}

// Passes on whether the call awaits the user's decision, and the message content as its result.
// Messages without a card are ignored, so callers need not check the role.
void ChatConversation::refreshCard(qsizetype index)
{
    const ChatMessage &message = m_session->messages().at(index);
    ToolCallCard *card = m_cards.value(message.id);
    if (!card)
        return;
    card->setAwaiting(m_session->awaitsDecision(message.id));
    card->setResult(message.content, m_session->isGenerating());
}

void ChatConversation::refreshCards()
{
    const QList<ChatMessage> &messages = m_session->messages();
    for (qsizetype i = m_shownFrom; i < messages.size(); ++i)
        refreshCard(i);
}

// Notes the message once, however often it changes before the flush. A running timer is not
// restarted: with changes arriving faster than the interval, restarting would put the flush off
// until they paused.
void ChatConversation::markChanged(int index)
{
    if (!m_changed.contains(index))
        m_changed.append(index);
    if (!m_frame.isActive())
        m_frame.start();
}

void ChatConversation::flushChanges()
{
    const QList<ChatMessage> &messages = m_session->messages();
    // The list is taken and left empty before the loop, so a change marked meanwhile goes to the
    // next flush instead of altering the list being walked.
    for (int index : std::exchange(m_changed, {})) {
        // The messages may have become fewer since the index was noted.
        if (index < 0 || index >= messages.size())
            continue;
        refreshCard(index);
        if (MessageBubble *bubble = m_bubbles.value(messages[index].id)) {
            refreshBubble(index);
            bubble->setContent(messages[index].content);
            bubble->setStatistics(m_session->statistics(messages[index].id));
            bubble->setAttachments(messages[index].attachments);
            bubble->setSources(messages[index].sources);
        }
    }
}

// Animates from the current position to the present maximum, and does nothing if already there.
// The target is fixed at the start; if the range grows on the way, the rangeChanged handler calls
// this again.
void ChatConversation::scrollToEnd()
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    if (bar->value() == bar->maximum())
        return;
    m_scrollValue.jumpTo(bar->value());
    m_scrollValue.animateTo(bar->maximum(), m_style.scrollDuration, QEasingCurve::OutCubic, [this, bar] {
        // Set around each step and then restored, so that the valueChanged handler ignores the
        // animation but still sees the user scroll between two steps.
        const QScopedValueRollback moving(m_movingToEnd, true);
        bar->setValue(int(m_scrollValue.value()));
    });
}

// Gives each item the viewport width less the side paddings: 800 with 24 on each side leaves 752.
// makeItem uses the same formula, and the two must agree or new items would differ from resized
// ones.
void ChatConversation::applyWidths()
{
    const int width = m_scroll->viewport()->width() - m_style.conversationPadding.left()
                      - m_style.conversationPadding.right();
    for (MessageBubble *bubble : bubbles())
        bubble->setAvailableWidth(width);
    for (ToolCallCard *card : std::as_const(m_cards))
        card->setAvailableWidth(width);
}

