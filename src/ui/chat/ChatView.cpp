/*
 * Builds the chat screen around a ChatSession and keeps its widgets in step with it. User actions
 * go down as calls on the session, and its signals come back to refresh functions that read the
 * current state again and repaint one area each. Streamed text takes a slower path: changed
 * message indexes are collected and written into their bubbles when a short timer fires. Scrolling
 * depends on two shared flags, one saying that the view follows the end of the conversation and
 * one marking moves made by the view itself. The session must exist before the widgets are built,
 * and the widgets before the first refresh; the model is loaded on the first show, not in the
 * constructor.
 */
#include "ui/chat/ChatView.h"

#include "chat/ChatSettings.h"
#include "chat/SpeechInputController.h"
#include "core/NotificationCenter.h"
#include "engine/EngineManager.h"
#include "engine/ResourceGovernor.h"
#include "skills/SkillStore.h"
#include "ui/chat/AttachmentPanel.h"
#include "ui/chat/DocumentFolderButton.h"
#include "ui/chat/AttachmentViews.h"
#include "ui/chat/ChatControls.h"
#include "ui/chat/ChatSession.h"
#include "ui/chat/MessageBubble.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/Symbols.h"

#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardPaths>

namespace {

// A starter prompt of the empty conversation. The text serves both as the card's label and, word
// for word, as what a click puts in the input.
struct Suggestion
{
    QString text;
    QString icon;
};

// The list is built on the first call and lives until the program ends, so callers can hold
// references into it.
const QList<Suggestion> &suggestions()
{
    static const QList<Suggestion> rows{
        {QStringLiteral("Explique-moi un concept simplement"), QStringLiteral("lightbulb")},
        {QStringLiteral("Résume ce texte en 5 points"), QStringLiteral("list.bullet")},
        {QStringLiteral("Écris une fonction Swift propre"), QStringLiteral("curlybraces")},
        {QStringLiteral("Traduis ce message en anglais"), QStringLiteral("globe")},
    };
    return rows;
}

// The colour is baked into the pixmap, so an icon does not follow a later theme change. The menus
// here are rebuilt each time they open, which gives them the current colour.
QIcon symbolIcon(const QString &name, const QColor &color)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    Symbols::draw(painter, QRectF(0, 0, 32, 32), name, color, 22);
    return QIcon(pixmap);
}

// A rounded, tinted surface behind a row: notices, the dictation row, the input bar and
// the field. Paint reads every number from its parameters.
class Surface : public QWidget
{
public:
    // Colours are functions rather than values: they are called at each paint, so a surface picks
    // up the current theme when it is repainted. An empty function means that the layer is not
    // drawn.
    struct Look
    {
        qreal radius = 10;
        std::function<QColor()> fill;
        std::function<QColor()> border;
        qreal borderWidth = 0.8;
    };

    explicit Surface(Look look)
        : m_look(std::move(look))
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const auto shape = Shapes::Shape::rounded(m_look.radius);
        // Calling an empty std::function throws, so each layer is tested first. The header, for
        // example, passes no border.
        if (m_look.fill)
            Shapes::fill(painter, rect(), shape, m_look.fill());
        if (m_look.border)
            Shapes::strokeInside(painter, rect(), shape, m_look.borderWidth, m_look.border());
    }

private:
    Look m_look;
};

// `fill` and `border` are opacities applied to the same tint. The surface comes back without a
// parent; the caller must add it to a layout, which then gives it an owner.
Surface *tintedSurface(const QColor &tint, qreal fill, qreal border, qreal radius)
{
    return new Surface({radius, [tint, fill] { return withAlpha(tint, fill); },
                        [tint, border] { return withAlpha(tint, border); }});
}

// A suggestion of the empty conversation: a plain button that fills the input. Its text
// wraps rather than being cut when the column is narrow.
class SuggestionCard : public QAbstractButton
{
public:
    explicit SuggestionCard(const Suggestion &suggestion)
        : m_suggestion(suggestion)
    {
        setText(suggestion.text);
        setToolTip(suggestion.text);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint the card when the pointer enters or leaves it; paintEvent reads
        // underMouse and would otherwise show an outdated hover state.
        setAttribute(Qt::WA_Hover);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Tells the layout that the height depends on the width, so it asks heightForWidth and
        // gives the card more height when its text wraps.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    // Measures the wrapped text at the width paintEvent will draw it in, then adds the vertical
    // padding twice, 18 pixels in all. Both must go through textWidth, or the text could wrap onto
    // a line that was not counted in the height.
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
        // Placed from the right edge: with the usual widths the left side falls at padding, symbol
        // and gap, that is 11 + symbol + 8, just after the icon.
        const QRect textRect(width() - m_paddingH - textWidth(width()), 0, textWidth(width()), height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text());
    }

private:
    // What is left for the text beside the icon. A card 210 wide gives 210 - 22 - 8 = 180, less
    // the symbol's extent. The floor of 1 keeps the rectangle valid when the card is narrower than
    // its own margins.
    int textWidth(int width) const { return std::max(1, width - 2 * m_paddingH - int(Symbols::extent(Type::label)) - m_gap); }

    Suggestion m_suggestion;
    TextStyle m_textStyle{Type::callout, Type::medium};
    int m_paddingH = 11;
    int m_paddingV = 9;
    int m_gap = 8;
};

} // namespace

// The order matters. The session is created before the body runs because the make functions read
// its model and connect to it. The signals are connected once the widgets their slots touch exist,
// and the refresh calls at the end show a state for which no signal has been sent yet. Loading
// waits for showEvent.
ChatView::ChatView(const LocalModel &model, const AppContext &context, QWidget *parent, const ChatViewStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_context(context)
    , m_session(new ChatSession(model, context, this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());

    m_content = new QStackedWidget;
    // The button's callback holds a guarded pointer, which becomes null if the notification centre
    // is destroyed before this view.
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
    m_scroll = makeScrollArea();
    m_messagesHost = new QWidget;
    m_messages = new QVBoxLayout(m_messagesHost);
    m_messages->setContentsMargins(style.conversationPadding);
    m_messages->setSpacing(style.messageSpacing);
    // A long conversation opens on its last messages; the earlier ones come on demand.
    m_earlierRow = new QWidget;
    m_earlier = new NimbrelButton(QStringLiteral("Afficher les messages précédents"), QStringLiteral("chevron.down"),
                                  ButtonStyle::secondary());
    connect(m_earlier, &QAbstractButton::clicked, this, &ChatView::showEarlier);
    m_earlierRow->setLayout(centredRow(m_earlier));
    m_earlierRow->hide();
    m_messages->addWidget(m_earlierRow);
    m_empty = makeEmptyConversation();
    m_messages->addWidget(m_empty);
    // The stretch must remain the last item: bubbles are inserted at count() - 1, just before it.
    // It also keeps a short conversation at the top of the page.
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
    // The divider has a parent but no place in the layout yet. refreshContext inserts it above the
    // first message still read, or hides it.
    m_divider->hide();
    setScrollContent(m_scroll, m_messagesHost);
    for (QWidget *page : {m_missing, m_loading, m_failed, static_cast<QWidget *>(m_scroll)})
        m_content->addWidget(page);
    column->addWidget(m_content, 1);
    m_composer = makeComposer();
    column->addWidget(m_composer);

    // One shot per batch: markChanged starts the timer, and the changes that arrive before it
    // fires are written together by flushChanges.
    m_frame.setSingleShot(true);
    m_frame.setInterval(style.frameInterval);
    connect(&m_frame, &QTimer::timeout, this, &ChatView::flushChanges);
    // The conversation follows its end while the user is there. Scrolled up to read, it stays
    // put as an answer grows, until the user comes back down or sends a message.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar] {
        // The user is reading further up, so growth of the content must leave the position alone.
        if (!m_followEnd)
            return;
        // A running animation is sent on towards the new maximum instead of being mixed with
        // direct jumps. Outside an answer, growth such as a newly added bubble is also followed
        // with an animation.
        if (m_scrollValue.animating() || !m_session->isGenerating()) {
            scrollToEnd();
            return;
        }
        // A streamed answer grows a line at a time: it stays pinned to the end, without an
        // animation repainting the conversation on every frame.
        const QScopedValueRollback moving(m_movingToEnd, true);
        bar->setValue(bar->maximum());
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // This move was made by the view itself. Judging it as the user's would turn following off
        // at the first step of an animation, whose value is still far from the end.
        if (m_movingToEnd)
            return;
        // Near the end counts as at the end. With a maximum of 1000 and a slack of 40, a value of
        // 960 keeps following and 959 stops it. Scrolling back down therefore turns following on
        // again with no other action.
        m_followEnd = value >= bar->maximum() - m_style.followSlack;
        // Without this, an animation under way would pull the reader back down at its next step.
        if (!m_followEnd)
            m_scrollValue.stop();
    });

    connect(m_session, &ChatSession::phaseChanged, this, &ChatView::refreshPhase);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatView::refreshComposer);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatView::refreshStatus);
    connect(m_session, &ChatSession::generatingChanged, this, &ChatView::refreshAnswers);
    connect(m_session, &ChatSession::phaseChanged, this, &ChatView::refreshAnswers);
    connect(m_session, &ChatSession::contextChanged, this, &ChatView::refreshContext);
    connect(m_session, &ChatSession::inputChanged, this, [this] {
        // Text typed in the field comes back here through the session and is then already equal.
        // Setting it again would send the cursor to the start and clear the undo history at each
        // keystroke.
        if (m_field->toPlainText() != m_session->input())
            m_field->setPlainText(m_session->input());
        refreshComposer();
    });
    connect(m_session, &ChatSession::pendingFilesChanged, this, &ChatView::refreshPending);
    connect(m_session, &ChatSession::messagesReset, this, &ChatView::rebuildMessages);
    connect(m_session, &ChatSession::messageAppended, this, &ChatView::appendBubble);
    connect(m_session, &ChatSession::messageChanged, this, &ChatView::markChanged);
    SpeechInputController *speech = m_session->speech();
    connect(speech, &SpeechInputController::isListeningChanged, this, &ChatView::refreshDictation);
    connect(speech, &SpeechInputController::liveTextChanged, this, &ChatView::refreshDictation);
    connect(speech, &SpeechInputController::preparingProgressChanged, this, &ChatView::refreshDictation);
    connect(speech, &SpeechInputController::errorMessageChanged, this, [this] {
        // A new error is shown even if the previous one was dismissed, and an empty message
        // withdraws it. Dismissing changes this flag alone; the message stays in the controller.
        m_dictationErrorShown = !m_session->speech()->errorMessage().isEmpty();
        refreshDictation();
    });
    // Services of the context may be null. They are tested here before connecting and again in the
    // refresh functions that read them.
    if (context.resources)
        connect(context.resources, &ResourceGovernor::activeChanged, this, &ChatView::refreshStatus);
    if (context.engine) {
        connect(context.engine, &EngineManager::hasVisionChanged, this, &ChatView::refreshVision);
        connect(context.engine, &EngineManager::placementChanged, this, &ChatView::refreshMachines);
    }
    if (context.skills) {
        connect(context.skills, &SkillStore::activeSkillIDChanged, this, &ChatView::refreshSkill);
        connect(context.skills, &SkillStore::skillsChanged, this, &ChatView::refreshSkill);
    }

    // Return and the keypad's Enter are different keys for Qt, hence two shortcuts for one action.
    // The context limits them to when the focus is in this view or one of its children, so other
    // screens in the window keep these keys.
    auto *send = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    send->setContext(Qt::WidgetWithChildrenShortcut);
    connect(send, &QShortcut::activated, m_session, &ChatSession::submit);
    auto *sendEnter = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), this);
    sendEnter->setContext(Qt::WidgetWithChildrenShortcut);
    connect(sendEnter, &QShortcut::activated, m_session, &ChatSession::submit);
    // Escape goes to cancelGeneration and not to submit, which would send the typed message when
    // no answer is running.
    auto *stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    stop->setContext(Qt::WidgetWithChildrenShortcut);
    connect(stop, &QShortcut::activated, m_session, &ChatSession::cancelGeneration);

    // These four calls cover the other areas too: refreshPhase goes on to the status, the machines
    // and the composer, and refreshPending to the vision warning.
    refreshPhase();
    refreshSkill();
    refreshPending();
    refreshDictation();
}

// The session is a child and would be deleted later, by the base class. Ending it here means that
// a signal it emits while stopping still finds this view's members and widgets alive.
ChatView::~ChatView()
{
    m_session->disappear();
}

// Runs appear once, on the first show. Hiding the view and showing it again, as a tab change may
// do, does not load the model a second time. The flag is set before the call so that a show event
// arriving during it is ignored.
void ChatView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    m_session->appear();
}

// Bubbles are given their width explicitly, so each resize has to pass the new one on.
void ChatView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyWidths();
}

//  ┌ tile ┬ name ─────────────────────┬──────── trash ┬ skill ▾ ┬ status ┐
//  │      │ [quant] [size] exécution locale            │         │        │
//  └──────┴──────────────────────────────────────────────────────────────┘
QWidget *ChatView::makeHeader()
{
    const LocalModel &model = m_session->model();
    auto *header = new Surface({0, [this] { return withAlpha(Theme::palette().window, m_style.headerFill); }, {}});
    auto *outer = new QVBoxLayout(header);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(m_style.headerPadding);
    row->setSpacing(m_style.headerSpacing);
    auto *tile = new IconTile(QStringLiteral("sparkles"), Tint::secondary(), m_style.headerTile);
    // refreshPhase casts this widget back to IconTile to change its tint, so it has to remain an
    // IconTile.
    m_headerTile = tile;
    row->addWidget(tile);
    auto *text = new QVBoxLayout;
    text->setSpacing(Space::xs);
    auto *name = new TextLabel(model.friendlyName(), m_style.modelName);
    // With a minimum of 1 and an ignored size hint, a long model name no longer dictates how
    // narrow the header can get.
    name->setMinimumWidth(1);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->addWidget(name);
    auto *pills = new QHBoxLayout;
    pills->setSpacing(5);
    pills->addWidget(new NimbrelPill(model.quantLabel(), {}, NimbrelTheme::indigo()));
    pills->addWidget(new NimbrelPill(model.sizeLabel()));
    pills->addWidget(new TextLabel(QStringLiteral("exécution locale"), m_style.localRun, Tint::secondary(),
                                   m_style.localRunOpacity));
    // Starts empty; refreshContext fills it once the session knows the use, and hides it while the
    // line is empty.
    m_contextLabel = new TextLabel({}, m_style.localRun, Tint::secondary(), m_style.localRunOpacity);
    m_contextLabel->setToolTip(QStringLiteral("La part de la mémoire de travail du modèle qu'occupe la conversation. "
                                              "Au-delà, les plus anciens messages ne sont plus lus."));
    pills->addWidget(m_contextLabel);
    pills->addStretch(1);
    text->addLayout(pills);
    // Shown only while the model runs over several computers.
    m_machinesLabel = new TextLabel({}, m_style.localRun, Tint::secondary());
    m_skippedLabel = new TextLabel({}, m_style.localRun, NimbrelTheme::amber());
    for (TextLabel *line : {m_machinesLabel, m_skippedLabel}) {
        line->setMinimumWidth(1);
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->hide();
        text->addWidget(line);
    }
    row->addLayout(text, 1);

    m_trash = NimbrelButton::iconButton(QStringLiteral("trash"), m_style.trashSize,
                                        QStringLiteral("Effacer la conversation"));
    connect(m_trash, &QAbstractButton::clicked, m_session, &ChatSession::clear);
    row->addWidget(m_trash);
    m_history = NimbrelButton::iconButton(QStringLiteral("clock"), m_style.trashSize,
                                          QStringLiteral("Conversations conservées"));
    // The setting gives the state at creation; setKeepConversations then updates the button when
    // the user changes it from this view's menu.
    m_history->setVisible(ChatSettings::keepsConversations());
    connect(m_history, &QAbstractButton::clicked, this, &ChatView::openHistoryMenu);
    row->addWidget(m_history);
    m_more = NimbrelButton::iconButton(QStringLiteral("ellipsis"), m_style.trashSize,
                                       QStringLiteral("Conversation et réponses"));
    connect(m_more, &QAbstractButton::clicked, this, &ChatView::openConversationMenu);
    row->addWidget(m_more);
    m_skillButton = new CapsuleMenuButton(NimbrelTheme::indigo());
    m_skillButton->setToolTip(QStringLiteral("Choisir une compétence pour cette conversation"));
    connect(m_skillButton, &QAbstractButton::clicked, this, &ChatView::openSkillMenu);
    row->addWidget(m_skillButton);
    m_status = new StatusPill;
    row->addWidget(m_status);
    outer->addLayout(row);
    outer->addWidget(new Hairline(Qt::Horizontal));
    return header;
}

// A fixed page with nothing to update, so no member keeps its labels. refreshPhase brings it to
// the front while the model loads.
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

// The same page serves a failed load, a stopped server and a replaced model. The title and the
// button caption given here are the failed load's; refreshPhase chooses the right ones and fills
// in the reason.
QWidget *ChatView::makeFailed()
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(14);
    column->addStretch(1);
    // A radius of 44 on a square of 88 draws a full circle. The border's opacity of 0 makes it
    // invisible.
    auto *halo = tintedSurface(NimbrelTheme::amber(), 0.1, 0, 44);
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
    // Lets the user select the reason and copy it.
    m_failureText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addLayout(centredRow(m_failureText));
    m_retry = new NimbrelButton(QStringLiteral("Réessayer"), {}, ButtonStyle::primary());
    // The returned task is not kept: a QCoro task starts running when called and goes on without
    // anyone awaiting it. Its outcome reaches the page through phaseChanged.
    connect(m_retry, &QAbstractButton::clicked, m_session, [this] { m_session->start(); });
    column->addWidget(m_retry, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

// This is an item of the message column and not a page of its own. It sits above the bubbles'
// place and is hidden as soon as there is a message.
QWidget *ChatView::makeEmptyConversation()
{
    const LocalModel &model = m_session->model();
    auto *empty = new QWidget;
    auto *column = new QVBoxLayout(empty);
    column->setContentsMargins(0, 42, 0, 20);
    column->setSpacing(18);

    auto *halo = new Surface({62, [] { return withAlpha(NimbrelTheme::indigo(), 0.1); }, {}});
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

    m_skillCapsule = tintedSurface(NimbrelTheme::violet(), 0.09, 0.14, 12);
    auto *capsuleRow = new QHBoxLayout(m_skillCapsule);
    capsuleRow->setContentsMargins(10, 5, 10, 5);
    capsuleRow->setSpacing(5);
    // The icon must remain the first item of this row: refreshSkill reaches it by position, as
    // item 0, to change its symbol.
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
    for (int i = 0; i < suggestions().size(); ++i) {
        auto *card = new SuggestionCard(suggestions()[i]);
        const QString text = suggestions()[i].text;
        // The field is looked up at the click. It does not exist yet when this runs, since the
        // constructor calls makeComposer later.
        connect(card, &QAbstractButton::clicked, m_session, [this, text] {
            // Setting the input fills the field through inputChanged before the next lines give it
            // the focus and put the cursor after the text. Nothing is sent: the user can complete
            // the prompt first.
            m_session->setInput(text);
            m_field->setFocus();
            m_field->moveCursor(QTextCursor::End);
        });
        // Two cards per row: index 0 goes to row 0, column 0 and index 3 to row 1, column 1.
        grid->addWidget(card, i / 2, i % 2);
    }
    startColumn->addLayout(grid);
    column->addLayout(centredRow(start));

    auto *privacy = new TextLabel(QStringLiteral("Aucune donnée ne quitte votre ordinateur."), {Type::caption, Type::regular},
                                  Tint::secondary(), 0.7);
    column->addWidget(privacy, 0, Qt::AlignHCenter);
    return empty;
}

// Stacks the notices above the input bar: vision warning, pending files, live dictation and
// dictation error. They are all created once and then shown or hidden by their refresh functions,
// so the constructor must run those before the first display.
QWidget *ChatView::makeComposer()
{
    auto *composer = new QWidget;
    auto *column = new QVBoxLayout(composer);
    column->setContentsMargins(m_style.composerPadding);
    column->setSpacing(m_style.composerSpacing);

    // Vision warning
    m_visionRow = tintedSurface(NimbrelTheme::amber(), 0.08, 0.14, m_style.noticeRadius);
    auto *vision = new QHBoxLayout(m_visionRow);
    vision->setContentsMargins(m_style.noticePadding);
    vision->setSpacing(Space::m);
    vision->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), Type::callout, NimbrelTheme::amber()),
                      0, Qt::AlignTop);
    auto *warning = new TextLabel(ChatSession::visionWarningText(), m_style.notice);
    warning->setWrapping();
    vision->addWidget(warning, 1);
    column->addWidget(m_visionRow);

    // Pending files, in a row that scrolls sideways without a bar
    QScrollArea *pendingScroll = makeScrollArea();
    pendingScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pendingChips = new QWidget;
    auto *chips = new QHBoxLayout(m_pendingChips);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(Space::sm);
    // Pushes the chips to the left. refreshPending counts on this stretch being there and last: it
    // empties the row down to one item.
    chips->addStretch(1);
    setScrollContent(pendingScroll, m_pendingChips);
    m_pendingRow = pendingScroll;
    column->addWidget(m_pendingRow);

    // Live dictation
    m_dictationRow = tintedSurface(NimbrelTheme::coral(), 0.07, 0.12, m_style.noticeRadius);
    auto *dictation = new QHBoxLayout(m_dictationRow);
    dictation->setContentsMargins(m_style.noticePadding);
    dictation->setSpacing(Space::m);
    dictation->addWidget(new StatusDot(NimbrelTheme::coral(), true), 0, Qt::AlignVCenter);
    m_dictationText = new TextLabel({}, m_style.notice, Tint::secondary());
    m_dictationText->setWrapping();
    dictation->addWidget(m_dictationText, 1);
    auto *cancelDictation = NimbrelButton::iconButton(QStringLiteral("xmark"), 24, QStringLiteral("Annuler la dictée"));
    connect(cancelDictation, &QAbstractButton::clicked, m_session->speech(), &SpeechInputController::stop);
    dictation->addWidget(cancelDictation);
    m_stopDictation = NimbrelButton::iconButton(QStringLiteral("stop.fill"), 24,
                                                QStringLiteral("Arrêter la dictée (le texte est gardé)"));
    connect(m_stopDictation, &QAbstractButton::clicked, m_session->speech(), &SpeechInputController::finish);
    dictation->addWidget(m_stopDictation);
    column->addWidget(m_dictationRow);

    // Why dictation could not start, until the next try
    m_dictationError = tintedSurface(NimbrelTheme::amber(), 0.08, 0.14, m_style.noticeRadius);
    auto *dictationError = new QHBoxLayout(m_dictationError);
    dictationError->setContentsMargins(m_style.noticePadding);
    dictationError->setSpacing(Space::m);
    dictationError->addWidget(new SymbolView(QStringLiteral("mic"), Type::callout, NimbrelTheme::amber()), 0,
                              Qt::AlignTop);
    m_dictationErrorText = new TextLabel({}, m_style.notice);
    m_dictationErrorText->setWrapping();
    dictationError->addWidget(m_dictationErrorText, 1);
    auto *dismiss = NimbrelButton::iconButton(QStringLiteral("xmark"), 22, QStringLiteral("Masquer"));
    connect(dismiss, &QAbstractButton::clicked, this, [this] {
        m_dictationErrorShown = false;
        refreshDictation();
    });
    dictationError->addWidget(dismiss, 0, Qt::AlignTop);
    column->addWidget(m_dictationError);

    // Input bar
    auto *bar = new Surface({m_style.barRadius,
                             [this] { return withAlpha(Theme::palette().controlBackground, m_style.barFill); },
                             [this] { return Tint::primary().color(m_style.barBorderOpacity); }, 1.0});
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(m_style.barPadding);
    barRow->setSpacing(m_style.barSpacing);
    m_attach = NimbrelButton::iconButton(QStringLiteral("paperclip"), m_style.roundButton,
                                         QStringLiteral("Joindre des fichiers : image, vidéo, audio ou tout autre fichier."));
    connect(m_attach, &QAbstractButton::clicked, this, &ChatView::openAttachMenu);
    barRow->addWidget(m_attach, 0, Qt::AlignBottom);
    // Without a document service in the context there is no folder to choose, and the button is
    // not created at all.
    if (m_session->context().documents)
        barRow->addWidget(new DocumentFolderButton(m_session, m_style.roundButton), 0, Qt::AlignBottom);
    m_mic = NimbrelButton::iconButton(QStringLiteral("mic"), m_style.roundButton,
                                      QStringLiteral("Dicter votre message (reconnaissance vocale locale)."));
    connect(m_mic, &QAbstractButton::clicked, this, [this] {
        // The flag is cleared before the call. If dictation fails at once, the errorMessageChanged
        // handler sets it again during toggleSpeech; clearing it afterwards would hide that new
        // error.
        m_dictationErrorShown = false;
        m_session->toggleSpeech();
        refreshDictation();
    });
    // The mic and, when the recogniser offers a choice of model, the dictation settings beside it
    auto *micGroup = new QHBoxLayout;
    micGroup->setSpacing(1);
    micGroup->addWidget(m_mic, 0, Qt::AlignBottom);
    m_dictationSettings = NimbrelButton::iconButton(QStringLiteral("chevron.down"), m_style.settingsButton,
                                                    QStringLiteral("Réglages de la dictée"));
    // The options are read once, when the view is built; a list that changed later would not show
    // or hide this button.
    m_dictationSettings->setVisible(!m_session->speech()->modelOptions().isEmpty());
    connect(m_dictationSettings, &QAbstractButton::clicked, this, &ChatView::openDictationMenu);
    micGroup->addWidget(m_dictationSettings, 0, Qt::AlignVCenter);
    barRow->addLayout(micGroup);
    // The border is computed at each paint and is stronger while the field has the focus. The null
    // test covers the time before the field, created a few lines below, exists.
    auto *fieldFrame = new Surface({10, [] { return Tint::primary().color(0.04); },
                                    [this] { return Tint::primary().color(m_field && m_field->hasFocus() ? 0.18 : 0.06); }});
    auto *fieldLayout = new QVBoxLayout(fieldFrame);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    m_field = new ComposerField;
    fieldLayout->addWidget(m_field);
    // The session owns the text. Each edit is copied to it, and the inputChanged handler writes
    // back to the field when the two differ.
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] { m_session->setInput(m_field->toPlainText()); });
    // The two signals go to different slots because send never stops an answer, while submit stops
    // the one being produced.
    connect(m_field, &ComposerField::sendRequested, m_session, &ChatSession::send);
    connect(m_field, &ComposerField::submitRequested, m_session, &ChatSession::submit);
    barRow->addWidget(fieldFrame, 1, Qt::AlignBottom);
    m_send = new SendButton;
    connect(m_send, &QAbstractButton::clicked, m_session, &ChatSession::submit);
    barRow->addWidget(m_send, 0, Qt::AlignBottom);
    column->addWidget(bar);
    // The shadow depends on the button's state, so the caster asks for it through the captured
    // pointer and is repainted at each state change. qOverload picks the update() that takes no
    // argument among its overloads.
    auto *sendShadow = new ShadowCaster(m_send, Shapes::Shape::circleShape(), [send = m_send] { return send->shadow(); });
    connect(m_send, &SendButton::stateChanged, sendShadow, qOverload<>(&QWidget::update));
    // By value: the caster may ask while this view is being destroyed (its children are hidden then).
    const Shadows::Params barShadow{QColor(0, 0, 0, int(255 * m_style.barShadowOpacity)), m_style.barShadowRadius,
                                    m_style.barShadowOffset};
    new ShadowCaster(bar, Shapes::Shape::rounded(m_style.barRadius), [barShadow] { return barShadow; });
    return composer;
}

// Chooses the page and everything that depends on the phase. A missing file is tested first
// because it takes precedence over whatever phase the session is in.
void ChatView::refreshPhase()
{
    if (m_session->modelMissing())
        m_content->setCurrentWidget(m_missing);
    else if (m_session->phase() == ChatSession::Phase::Loading)
        m_content->setCurrentWidget(m_loading);
    else if (m_session->phase() == ChatSession::Phase::Failed)
        m_content->setCurrentWidget(m_failed);
    else
        m_content->setCurrentWidget(m_scroll);
    // The failure page is updated even when another page is in front, so it never appears with the
    // text of an earlier failure.
    m_failureText->setText(m_session->failureMessage());
    // A server that stopped on its own is started again; a load that failed is tried again.
    // A model that another took the engine from is loaded again.
    const bool stopped = m_session->engineStopped();
    // If both flags are set, the replacement wins in the title and in the button's caption.
    const bool replaced = m_session->modelReplaced();
    m_failureTitle->setText(replaced  ? QStringLiteral("Modèle remplacé")
                            : stopped ? QStringLiteral("Conversation interrompue")
                                      : QStringLiteral("Impossible de charger le modèle"));
    m_retry->setText(replaced ? QStringLiteral("Recharger") : stopped ? QStringLiteral("Relancer") : QStringLiteral("Réessayer"));
    static_cast<IconTile *>(m_headerTile)
        ->setTint(m_session->phase() == ChatSession::Phase::Loaded ? Tint(NimbrelTheme::indigo()) : Tint::secondary());
    // The snapshot renderer waits while a screen says it is busy.
    setProperty("nimbrelBusy", !m_session->modelMissing() && m_session->phase() == ChatSession::Phase::Loading);
    refreshStatus();
    refreshMachines();
    refreshComposer();
    // Once the model is ready the user can type without clicking. Other phases leave the focus
    // where it is.
    if (m_session->phase() == ChatSession::Phase::Loaded && !m_session->modelMissing())
        focusComposer();
}

void ChatView::focusComposer()
{
    // What is typed goes to the message, unless the user is typing in another field (the
    // library's filter, say) while the model loads.
    const QWidget *focused = QApplication::focusWidget();
    // A widget outside this view that accepts text input keeps the focus. A button elsewhere does
    // not accept any and gives it up, as does a widget inside the view.
    if (focused && focused != m_field && !isAncestorOf(focused) && focused->testAttribute(Qt::WA_InputMethodEnabled))
        return;
    m_field->setFocus(Qt::OtherFocusReason);
}

// Full power takes precedence over the phase: while it is active the pill says so and the phase is
// not shown. When it ends, activeChanged brings control back here and the phase returns.
void ChatView::refreshStatus()
{
    const bool fullPower = m_context.resources && m_context.resources->isActive();
    if (fullPower) {
        m_status->set(NimbrelTheme::coral(), StatusPill::Indicator::Symbol, QStringLiteral("Pleine puissance"),
                      QStringLiteral("bolt.fill"));
        const QString summary = m_context.engine ? m_context.engine->resourceSummary() : QString();
        m_status->setToolTip(summary
                             + QStringLiteral("\nInférence et restitution à priorité maximale : ni mise en veille du "
                                              "système ni extinction de l'écran."));
        return;
    }
    // Removes the explanation that full power may have left behind; the phases have none.
    m_status->setToolTip({});
    switch (m_session->phase()) {
    case ChatSession::Phase::Loading:
        m_status->set(NimbrelTheme::blue(), StatusPill::Indicator::Spinner, QStringLiteral("Chargement"));
        break;
    case ChatSession::Phase::Loaded:
        m_status->set(NimbrelTheme::mint(), StatusPill::Indicator::Dot, QStringLiteral("Prêt"));
        break;
    case ChatSession::Phase::Failed:
        m_status->set(NimbrelTheme::amber(), StatusPill::Indicator::Symbol, QStringLiteral("Erreur"),
                      QStringLiteral("exclamationmark.triangle.fill"));
        break;
    }
}

// The engine is shared and may be serving another model. What it says about machines is shown only
// when this session is loaded and the active model is its own; otherwise both lines are emptied,
// and so hidden.
void ChatView::refreshMachines()
{
    const EngineManager *engine = m_context.engine;
    // Being true also implies that the engine is not null, which the lines below rely on when they
    // use the pointer.
    const bool ours = engine && m_session->phase() == ChatSession::Phase::Loaded
                      && engine->activeModelID() == m_session->model().id;
    const QStringList skipped = ours ? engine->skippedMachines() : QStringList();
    const auto show = [](TextLabel *line, const QString &text) {
        line->setText(text);
        line->setToolTip(text); // elided when the header is narrow
        line->setVisible(!text.isEmpty());
    };
    // With machines A and B skipped, the second line ends in the plural form with "A, B"; with A
    // alone it takes the singular.
    show(m_machinesLabel, ours ? engine->spread() : QString());
    show(m_skippedLabel, skipped.isEmpty() ? QString()
                         : skipped.size() == 1
                             ? QStringLiteral("Machine de calcul ignorée : ") + skipped.first()
                             : QStringLiteral("Machines de calcul ignorées : ") + skipped.join(QStringLiteral(", ")));
}

// The button names the active skill, or gives the general word when there is none. The capsule
// asks for more: a skill without a system prompt is named on the button but not announced in the
// empty conversation.
void ChatView::refreshSkill()
{
    const std::optional<Skill> skill = m_context.skills ? m_context.skills->activeSkill() : std::nullopt;
    m_skillButton->setContent(skill ? skill->iconSymbol() : QStringLiteral("wand.and.stars"),
                              skill ? skill->name : QStringLiteral("Compétence"));
    const bool capsule = skill && !skill->systemPrompt().isEmpty();
    m_skillCapsule->setVisible(capsule);
    if (capsule) {
        // Relies on makeEmptyConversation having put the SymbolView first in the capsule's row.
        static_cast<SymbolView *>(m_skillCapsule->layout()->itemAt(0)->widget())->setSymbol(skill->iconSymbol());
        m_skillCapsuleText->setText(QStringLiteral("Compétence active : ") + skill->name);
    }
}

// The composer stays visible after a failure, because sending can then start or load the model
// again. It is hidden while loading and when the file is missing.
void ChatView::refreshComposer()
{
    const bool generating = m_session->isGenerating();
    m_composer->setVisible(!m_session->modelMissing() && m_session->phase() != ChatSession::Phase::Loading);
    m_send->setState(m_session->canSend(), generating);
    m_trash->setVisible(!m_session->messages().isEmpty());
    // Clearing waits until the answer is finished or stopped.
    m_trash->setEnabled(!generating);
}

// Rebuilds the whole row from the session's list instead of tracking which file came or went.
void ChatView::refreshPending()
{
    auto *chips = static_cast<QHBoxLayout *>(m_pendingChips->layout());
    // Stops at one item, the stretch added by makeComposer.
    while (chips->count() > 1) {
        // takeAt hands over the layout item, which does not own its widget, so the chip and the
        // item are deleted separately.
        QLayoutItem *item = chips->takeAt(0);
        delete item->widget();
        delete item;
    }
    int index = 0;
    for (const ChatAttachment &file : m_session->pendingFiles()) {
        // The id is copied for the callback: `file` refers to an element of the session's list,
        // which may have changed by the time of the click.
        const QUuid id = file.id;
        chips->insertWidget(index++, new AttachmentChip(file, [this, id] { m_session->removeFile(id); }));
    }
    m_pendingRow->setVisible(!m_session->pendingFiles().isEmpty());
    // isVisibleTo ignores whether the view itself is on screen, which isVisible would not; the
    // first call comes from the constructor, before any show. The height is fixed to that of the
    // chips because a scroll area does not take it from its content.
    if (m_pendingRow->isVisibleTo(this))
        m_pendingRow->setFixedHeight(m_pendingChips->sizeHint().height());
    refreshVision();
    refreshComposer();
}

// The answer depends on the files, the messages and the engine, so this is called when any of the
// three changes.
void ChatView::refreshVision()
{
    m_visionRow->setVisible(m_session->visionWarning().has_value());
}

// A negative progress means that no speech model is being prepared. The row is shared by
// preparation and listening, and listening wins if both hold.
void ChatView::refreshDictation()
{
    SpeechInputController *speech = m_session->speech();
    const bool listening = speech->isListening();
    const double preparing = speech->preparingProgress();
    m_dictationRow->setVisible(listening || preparing >= 0);
    // The percentage is truncated: 0.5 gives 50 and 0.999 gives 99, so 100 does not appear before
    // the end.
    if (preparing >= 0 && !listening)
        m_dictationText->setText(QStringLiteral("Préparation de la dictée : téléchargement du modèle vocal… %1 %")
                                     .arg(int(preparing * 100)));
    else
        m_dictationText->setText(speech->liveText().isEmpty()
                                     ? QStringLiteral("À l'écoute… parlez pour dicter votre message.")
                                     : speech->liveText());
    m_dictationErrorText->setText(speech->errorMessage());
    // An error needs three things to show: it was not dismissed, nothing is being heard now, and
    // there is a text to display.
    m_dictationError->setVisible(m_dictationErrorShown && !listening && !speech->errorMessage().isEmpty());
    m_mic->setSymbol(listening ? QStringLiteral("mic.fill") : QStringLiteral("mic"));
    m_mic->setAccessibleName(listening ? QStringLiteral("Arrêter la dictée (le texte est gardé)")
                                       : QStringLiteral("Dicter votre message"));
    // The style is made afresh each time, so the fill added while listening does not remain once
    // dictation ends.
    ButtonStyle style = ButtonStyle::icon(m_style.roundButton, listening ? Tint(NimbrelTheme::coral()) : Tint::secondary());
    if (listening)
        style.fillRest = 0.12;
    m_mic->setButtonStyle(style);
}

// Goes through the messages and not the map, so the result follows the order of the conversation.
// Messages before m_shownFrom have no bubble and are skipped.
QList<MessageBubble *> ChatView::bubbles() const
{
    QList<MessageBubble *> shown;
    for (const ChatMessage &message : m_session->messages())
        if (MessageBubble *bubble = m_bubbles.value(message.id))
            shown << bubble;
    return shown;
}

// Names the page in front in a fixed word, independent of the French texts. An empty conversation
// counts as "conversation" too.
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

// Starts the column again from the session's messages. Pending changes are dropped first: they are
// indexes into the previous list and would point at the wrong messages.
void ChatView::rebuildMessages()
{
    m_frame.stop();
    m_changed.clear();
    // The old bubbles go once control is back in the event loop: the click that led here may
    // be one of their buttons'.
    for (MessageBubble *bubble : std::as_const(m_bubbles)) {
        // Taken out of the layout at once, although deletion comes later, so that the old bubbles
        // no longer count in the insert positions below.
        m_messages->removeWidget(bubble);
        bubble->hide();
        bubble->deleteLater();
    }
    // Emptied before makeBubble fills it again; an entry left behind would lead to a bubble
    // waiting to be deleted.
    m_bubbles.clear();
    const qsizetype count = m_session->messages().size();
    // Index of the first message that gets a bubble. With 100 messages and 30 at opening it is 70;
    // with 20 messages the result would be negative and is raised to 0, which shows them all.
    m_shownFrom = std::max<qsizetype>(0, count - m_style.messagesAtOpen);
    for (qsizetype i = m_shownFrom; i < count; ++i)
        m_messages->insertWidget(m_messages->count() - 1, makeBubble(i));
    m_earlierRow->setVisible(m_shownFrom > 0);
    m_empty->setVisible(m_session->messages().isEmpty());
    // The new bubbles have not been laid out yet, so the maximum may still grow; the rangeChanged
    // handler then carries on to the end if the view is following it.
    if (count > 0)
        scrollToEnd();
    refreshContext();
    refreshVision();
    refreshComposer();
}

// Creates, fills and registers the bubble of an existing message. The caller must insert it in the
// message column, which gives it its parent.
MessageBubble *ChatView::makeBubble(qsizetype index)
{
    const ChatMessage &message = m_session->messages().at(index);
    auto *bubble = new MessageBubble(message);
    connect(bubble, &MessageBubble::continueRequested, m_session, &ChatSession::continueAnswer);
    connect(bubble, &MessageBubble::regenerateRequested, m_session, &ChatSession::regenerate);
    connect(bubble, &MessageBubble::editRequested, m_session, &ChatSession::editLastMessage);
    connect(bubble, &MessageBubble::sourceActivated, this,
            [](const ChatSource &source) { AttachmentPanel::openAtPage(source.path, source.page); });
    bubble->setAttachments(message.attachments);
    bubble->setSources(message.sources);
    // applyWidths runs on resizes, so a bubble created between two of them needs its width now.
    // The calculation must stay the same as there.
    bubble->setAvailableWidth(m_scroll->viewport()->width() - m_style.conversationPadding.left()
                              - m_style.conversationPadding.right());
    // Registered before refreshBubble, which finds its bubble in this map and would do nothing
    // otherwise.
    m_bubbles.insert(message.id, bubble);
    refreshBubble(index);
    return bubble;
}

// Adds one more step of older messages. With the first shown at 70 and a step of 30, it creates 40
// to 69; the button disappears once message 0 is shown.
void ChatView::showEarlier()
{
    const qsizetype from = std::max<qsizetype>(0, m_shownFrom - m_style.earlierStep);
    // Starts right after the button's row and advances with each insertion, which keeps the older
    // messages in order above those already shown.
    int at = m_messages->indexOf(m_earlierRow) + 1;
    for (qsizetype i = from; i < m_shownFrom; ++i)
        m_messages->insertWidget(at++, makeBubble(i));
    m_shownFrom = from;
    m_earlierRow->setVisible(m_shownFrom > 0);
    // The first message still read may have just received its bubble, and the divider can then be
    // placed above it.
    refreshContext();
    // The message that was on top stays where the reader saw it.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // The content grows at the top, so the distance to the end is what stays constant. At value 0
    // of 1000 it is 1000; if the maximum becomes 3000, the value is set to 2000 and the same
    // message is in sight.
    const int fromEnd = bar->maximum() - bar->value();
    // Otherwise the rangeChanged handler would answer the growth by scrolling to the end.
    m_followEnd = false;
    // Waits for the event loop, where the layout gives the bar its new maximum. The bar is the
    // timer's context, so nothing runs if it is destroyed first.
    QTimer::singleShot(0, bar, [bar, fromEnd] { bar->setValue(bar->maximum() - fromEnd); });
}

void ChatView::appendBubble(int index)
{
    const ChatMessage &message = m_session->messages().at(index);
    m_messages->insertWidget(m_messages->count() - 1, makeBubble(index));
    m_empty->setVisible(false);
    refreshVision();
    refreshComposer();
    if (message.role == QLatin1String("user")) {
        m_followEnd = true; // what the user sends, and its answer, are shown
        focusComposer();    // the next message can be typed at once, whatever sent this one
    }
    // An answer's bubble alone does not move a reader who has scrolled up; a user message set the
    // flag just above.
    if (m_followEnd)
        scrollToEnd();
}

// Shows how much context is used and where the model starts reading. Called when either changes,
// and also when bubbles are created, since the divider needs one to sit above.
void ChatView::refreshContext()
{
    const QString line = m_session->contextLine();
    m_contextLabel->setText(line);
    m_contextLabel->setVisible(!line.isEmpty());
    // Taken out first, so that indexOf below gives the position without it and it is never in the
    // layout twice.
    m_messages->removeWidget(m_divider);
    const qsizetype first = m_session->firstRead();
    const QList<ChatMessage> &messages = m_session->messages();
    // Null, and so no divider, in three cases: nothing was left out, the index is past the last
    // message, or that message is among the earlier ones not shown yet.
    MessageBubble *below = first > 0 && first < messages.size() ? m_bubbles.value(messages[first].id) : nullptr;
    m_divider->setVisible(below != nullptr);
    if (below)
        m_messages->insertWidget(m_messages->indexOf(below), m_divider);
}

void ChatView::refreshAnswers()
{
    // The last words first, so an answer that has some never says it was empty.
    flushChanges();
    for (qsizetype i = m_shownFrom; i < m_session->messages().size(); ++i)
        refreshBubble(i);
}

// Sets what depends on the message's place and on the session's state. These change for several
// bubbles at once when an answer starts or ends, which is why refreshAnswers goes through all
// those shown.
void ChatView::refreshBubble(qsizetype index)
{
    const QList<ChatMessage> &messages = m_session->messages();
    MessageBubble *bubble = m_bubbles.value(messages[index].id);
    // Messages before m_shownFrom have no bubble; makeBubble will call this again when they get
    // one.
    if (!bubble)
        return;
    const qsizetype lastUser = ChatMessage::lastUserIndex(messages);
    const bool last = index == messages.size() - 1;
    bubble->setAnswering(m_session->isGenerating() && last);
    bubble->setCut(m_session->isCut(messages[index].id), last && m_session->canContinue());
    // With user, answer, user, answer, lastUser is 2: message 2 can be edited and message 3
    // written again, while 0 and 1 offer nothing.
    bubble->setReworkable(m_session->canRework() && (bubble->isUser() ? index == lastUser : last));
    bubble->setStatistics(m_session->statistics(messages[index].id));
}

// Called for each piece of a streamed answer. An index is noted once however often it changes,
// because flushChanges reads the message as it is at that time.
void ChatView::markChanged(int index)
{
    if (!m_changed.contains(index))
        m_changed.append(index);
    // A running timer is not restarted. Restarting it would push the update back at each piece,
    // and a fast answer might not show until it ended.
    if (!m_frame.isActive())
        m_frame.start();
}

// Also called directly by refreshAnswers, without stopping the timer; when that fires later it
// finds an empty list and does nothing.
void ChatView::flushChanges()
{
    const QList<ChatMessage> &messages = m_session->messages();
    // The list is emptied before the loop, so a change marked while it runs is kept for the next
    // flush.
    for (int index : std::exchange(m_changed, {})) {
        // The conversation may have become shorter since the index was noted.
        if (index < 0 || index >= messages.size())
            continue;
        if (MessageBubble *bubble = m_bubbles.value(messages[index].id)) {
            bubble->setContent(messages[index].content);
            bubble->setStatistics(m_session->statistics(messages[index].id));
            bubble->setAttachments(messages[index].attachments);
            bubble->setSources(messages[index].sources);
        }
    }
}

// Animates from the present position to the maximum known now. If the content grows on the way,
// the rangeChanged handler calls this again with the new maximum.
void ChatView::scrollToEnd()
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    if (bar->value() == bar->maximum())
        return;
    // The animated value may still hold the end of an earlier scroll; starting from the bar's real
    // position avoids a jump.
    m_scrollValue.jumpTo(bar->value());
    m_scrollValue.animateTo(bar->maximum(), m_style.scrollDuration, QEasingCurve::OutCubic, [this, bar] {
        // Set for each step, so the valueChanged handler does not take the animation for the user
        // scrolling.
        const QScopedValueRollback moving(m_movingToEnd, true);
        bar->setValue(int(m_scrollValue.value()));
    });
}

void ChatView::applyWidths()
{
    const int width = m_scroll->viewport()->width() - m_style.conversationPadding.left()
                      - m_style.conversationPadding.right();
    for (MessageBubble *bubble : bubbles())
        bubble->setAvailableWidth(width);
}

// Builds the actions without showing them. Each one belongs to `menuParent` and disappears with
// it, so the returned pointers are good for as long as that menu lives.
QList<QAction *> ChatView::skillMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    SkillStore *store = m_context.skills;
    const std::optional<QUuid> activeID = store ? store->activeSkillID() : std::nullopt;
    const QColor check = Tint::primary().color();
    auto *none = new QAction(QStringLiteral("Aucune"), menuParent);
    if (!activeID)
        none->setIcon(symbolIcon(QStringLiteral("checkmark"), check));
    QPointer<SkillStore> guarded(store);
    connect(none, &QAction::triggered, menuParent, [guarded] {
        // Choosing none means switching off whichever skill is active at the click, which may
        // differ from the one at the menu's opening.
        if (guarded && guarded->activeSkill())
            guarded->setActive(guarded->activeSkill(), false);
    });
    actions << none;
    auto *separator = new QAction(menuParent);
    separator->setSeparator(true);
    actions << separator;
    const SkillList skills = store ? store->skills() : SkillList{};
    for (const Skill &skill : skills) {
        const bool active = activeID && skill.id == *activeID;
        auto *action = new QAction(skill.name, menuParent);
        action->setIcon(symbolIcon(active ? QStringLiteral("checkmark") : QStringLiteral("circle"), check));
        // The skill is captured by value because the loop's list is local. Choosing the skill
        // already active passes false and turns it off; any other is turned on.
        connect(action, &QAction::triggered, menuParent, [guarded, skill] {
            if (guarded)
                guarded->setActive(skill, skill.id != guarded->activeSkillID());
        });
        actions << action;
    }
    if (skills.isEmpty()) {
        auto *hint = new QAction(QStringLiteral("Crée une compétence dans l'onglet Compétences."), menuParent);
        hint->setEnabled(false);
        actions << hint;
    }
    return actions;
}

// Takes the builder as a member function pointer so that the menus share one way of opening. The
// menu lives on the stack: exec returns when it closes, and the actions built as its children go
// with it.
void ChatView::popUpBelow(QWidget *anchor, QList<QAction *> (ChatView::*actions)(QWidget *))
{
    QMenu menu(this);
    menu.addActions((this->*actions)(&menu));
    menu.exec(anchor->mapToGlobal(QPoint(0, anchor->height() + Space::xs)));
}

void ChatView::openSkillMenu()
{
    popUpBelow(m_skillButton, &ChatView::skillMenuActions);
}

// Combines what acts on this conversation, the export, with settings read and written through
// ChatSettings. The settings are read at each opening, so the check marks are current.
QList<QAction *> ChatView::conversationMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    auto *exportAction = new QAction(symbolIcon(QStringLiteral("square.and.arrow.up"), Tint::primary().color()),
                                     QStringLiteral("Exporter la conversation…"), menuParent);
    exportAction->setEnabled(!m_session->messages().isEmpty());
    connect(exportAction, &QAction::triggered, this, &ChatView::exportConversation);
    actions << exportAction;
    auto *keep = new QAction(QStringLiteral("Conserver les conversations sur cet ordinateur"), menuParent);
    keep->setCheckable(true);
    // The state is set before `toggled` is connected. The other way round, opening the menu with
    // the setting on would call setKeepConversations as if the user had clicked.
    keep->setChecked(ChatSettings::keepsConversations());
    keep->setToolTip(QStringLiteral("Chaque conversation est enregistrée après chaque réponse, sur cet ordinateur "
                                    "uniquement ; sinon elle disparaît quand vous la quittez."));
    connect(keep, &QAction::toggled, this, &ChatView::setKeepConversations);
    actions << keep;
    auto *heading = new QAction(QStringLiteral("Longueur des réponses"), menuParent);
    heading->setSeparator(true);
    actions << heading;
    auto *choices = new QActionGroup(menuParent);
    const ChatSettings::AnswerLength current = ChatSettings::answerLength();
    for (const ChatSettings::AnswerLength length : {ChatSettings::AnswerLength::Short, ChatSettings::AnswerLength::Long,
                                                    ChatSettings::AnswerLength::Unlimited}) {
        auto *action = new QAction(ChatSettings::label(length), menuParent);
        action->setCheckable(true);
        action->setChecked(length == current);
        // The group is exclusive by default, so checking one length unchecks the others.
        action->setActionGroup(choices);
        // `triggered` comes from a user's choice, unlike `toggled`, which would also fire for the
        // action that gets unchecked.
        connect(action, &QAction::triggered, menuParent, [length] { ChatSettings::setAnswerLength(length); });
        actions << action;
    }
    return actions;
}

// The setting is written first: keepConversation writes nothing while conversations are not kept.
// Turning it on therefore saves the present conversation at once, without waiting for the next
// answer.
void ChatView::setKeepConversations(bool keep)
{
    ChatSettings::setKeepsConversations(keep);
    m_history->setVisible(keep);
    if (keep) {
        m_session->keepConversation();
        return;
    }
    // Nothing is stored, so there is nothing to ask about.
    if (!ChatSession::hasKeptConversations())
        return;
    // No is the default button, so pressing Enter keeps the stored conversations.
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Conversations conservées"),
        QStringLiteral("Les nouvelles conversations ne seront plus conservées. Supprimer aussi celles qui sont déjà "
                       "enregistrées sur cet ordinateur ?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        ChatSession::forgetKeptConversations();
}

// Each kept conversation becomes a submenu with its own open, rename and delete actions; the
// caller receives the submenu's menuAction, which stands for it in the parent menu. The list is
// requested again at each opening.
QList<QAction *> ChatView::historyMenuActions(QWidget *menuParent)
{
    QList<QAction *> actions;
    auto *fresh = new QAction(symbolIcon(QStringLiteral("plus"), Tint::primary().color()),
                              QStringLiteral("Nouvelle conversation"), menuParent);
    // Starting or opening a conversation would replace the one being answered, so both wait for
    // the end of the answer.
    fresh->setEnabled(!m_session->isGenerating());
    connect(fresh, &QAction::triggered, m_session, &ChatSession::clear);
    actions << fresh;
    const QList<KeptConversation> kept = m_session->keptConversations();
    auto *heading = new QAction(kept.isEmpty() ? QStringLiteral("Aucune conversation conservée")
                                               : QStringLiteral("Conversations conservées"),
                                menuParent);
    heading->setSeparator(true);
    actions << heading;
    // Dates are written in French whatever the system's language, like the other texts: 4 March at
    // five past nine reads "4 mars, 09:05".
    const QLocale french(QLocale::French, QLocale::France);
    for (const KeptConversation &conversation : kept) {
        const QString when = french.toString(conversation.updatedAt.toLocalTime(), QStringLiteral("d MMM, HH:mm"));
        auto *entry = new QMenu(when + QStringLiteral(" — ") + conversation.displayTitle(), menuParent);
        if (conversation.id == m_session->conversationId())
            entry->setIcon(symbolIcon(QStringLiteral("checkmark"), Tint::primary().color()));
        // The id and the title below are copied into the callbacks, which run after the loop's
        // variables are gone.
        const QUuid id = conversation.id;
        QAction *open = entry->addAction(QStringLiteral("Ouvrir"));
        open->setEnabled(!m_session->isGenerating());
        connect(open, &QAction::triggered, m_session, [session = m_session, id] { session->openConversation(id); });
        connect(entry->addAction(QStringLiteral("Renommer…")), &QAction::triggered, this,
                [this, id, title = conversation.displayTitle()] {
                    bool ok = false;
                    const QString name = QInputDialog::getText(this, QStringLiteral("Renommer la conversation"),
                                                               QStringLiteral("Nom :"), QLineEdit::Normal, title, &ok);
                    // Cancelling leaves `ok` false, and a name made of spaces is refused as well;
                    // either way the title stays as it was. The trimming serves the test alone,
                    // and the name is passed on as typed.
                    if (ok && !name.trimmed().isEmpty())
                        m_session->renameConversation(id, name);
                });
        connect(entry->addAction(QStringLiteral("Supprimer")), &QAction::triggered, m_session,
                [session = m_session, id] { session->deleteConversation(id); });
        actions << entry->menuAction();
    }
    return actions;
}

void ChatView::openHistoryMenu()
{
    popUpBelow(m_history, &ChatView::historyMenuActions);
}

void ChatView::openConversationMenu()
{
    popUpBelow(m_more, &ChatView::conversationMenuActions);
}

void ChatView::exportConversation()
{
    const QString suggested = QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                  .filePath(QStringLiteral("Conversation avec %1.md").arg(m_session->model().friendlyName()));
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Exporter la conversation"), suggested,
                                                      QStringLiteral("Markdown (*.md)"));
    // An empty path means that the user cancelled the dialog.
    if (path.isEmpty())
        return;
    // A value here is the reason for a failure, shown as it is. Success returns nothing and shows
    // no message.
    if (const std::optional<QString> problem = m_session->exportConversation(path))
        QMessageBox::warning(this, QStringLiteral("Exportation impossible"), *problem);
}

void ChatView::openDictationMenu()
{
    SpeechInputController *speech = m_session->speech();
    QMenu menu(this);
    // A QMenu does not show its actions' tooltips by default, and the details of each model are
    // given there.
    menu.setToolTipsVisible(true);
    menu.addSection(QStringLiteral("Modèle de reconnaissance vocale"));
    auto *choices = new QActionGroup(&menu);
    const QString chosen = speech->modelChoice();
    for (const SpeechRecognizer::ModelOption &option : speech->modelOptions()) {
        QAction *action = menu.addAction(option.title);
        action->setToolTip(option.detail);
        action->setCheckable(true);
        action->setChecked(option.id == chosen);
        action->setActionGroup(choices);
        connect(action, &QAction::triggered, speech, [speech, id = option.id] { speech->setModelChoice(id); });
    }
    QAction *note = menu.addAction(QStringLiteral("Téléchargé une fois à la première dictée, puis tout reste sur cet ordinateur."));
    note->setEnabled(false);
    // Opens upwards, since the composer is at the bottom of the view: the menu's own height plus a
    // small gap is subtracted from the button's top edge.
    menu.exec(m_dictationSettings->mapToGlobal(QPoint(0, -menu.sizeHint().height() - Space::xs)));
}

// One entry per kind of file. The kind goes to the file picker, and what it returns is added to
// the session's pending files.
void ChatView::openAttachMenu()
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
        // Copied for the callback, because the loop variable does not outlive its turn.
        const ChatAttachment::Kind kind = item.kind;
        menu.addAction(symbolIcon(item.symbol, tint), item.title, this,
                       [this, kind] { m_session->addFiles(AttachmentPanel::pick(kind, this)); });
    }
    // Above the button, as for the dictation menu: a menu 120 high has its top edge 120 pixels and
    // the gap above the button.
    menu.exec(m_attach->mapToGlobal(QPoint(0, -menu.sizeHint().height() - Space::xs)));
}
