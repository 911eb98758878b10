/*
 * Builds one chat message as a row of widgets and keeps what it shows in step with its state. The
 * constructor lays out either a user row or an assistant row; the widgets of the other kind stay
 * null, and the setters that touch them return early. Content, answering, ending and problem are
 * stored by their own setters, which then call refreshText to choose between typing dots, text,
 * surface and footer. Clicks leave as signals, except copying, which is handled here. The list
 * given to setSources is kept because its links carry indexes into it.
 */
#include "ui/chat/MessageBubble.h"

#include "ui/chat/AttachmentViews.h"
#include "ui/chat/MarkdownView.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QTimer>

// The rounded surface behind the text.
class MessageBubble::Surface : public QWidget
{
public:
    // The Maximum policy makes the size hint the upper limit, so the surface hugs short text
    // instead of filling the column, and may still shrink.
    Surface(bool user, const MessageBubbleStyle &style)
        : m_user(user)
        , m_style(style)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(user ? style.userPadding : style.assistantPadding);
        layout->setSpacing(0);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }

protected:
    // Colours are looked up at each paint rather than stored, and the brand fill is built from the
    // current rect, so it follows the bubble as it grows.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const auto shape = Shapes::Shape::rounded(m_style.radius);
        if (m_user) {
            Shapes::fill(painter, rect(), shape, NimbrelTheme::brand(rect()));
            return;
        }
        Shapes::fill(painter, rect(), shape, withAlpha(Theme::palette().controlBackground, m_style.assistantFill));
        Shapes::strokeInside(painter, rect(), shape, m_style.borderWidth,
                             Tint::primary().color(m_style.borderOpacity));
    }

private:
    bool m_user;
    MessageBubbleStyle m_style;
};

//  user:       [ flexible ≥ 70 ][ thumbs / bubble ]
//  assistant:  [ logo ][ thumbs / bubble / speed · copy ][ flexible ]
MessageBubble::MessageBubble(const ChatMessage &message, QWidget *parent, const MessageBubbleStyle &style)
    : QWidget(parent)
    , m_id(message.id)
    , m_user(message.role == QLatin1String("user"))
    , m_style(style)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(style.spacing);
    auto *column = new QVBoxLayout;
    column->setSpacing(style.columnSpacing);
    const Qt::Alignment side = m_user ? Qt::AlignRight : Qt::AlignLeft;

    // m_thumbs exists when the message has attachments at construction. Otherwise it stays null
    // and setAttachments does nothing, so a later call can't add tiles.
    if (!message.attachments.isEmpty()) {
        m_thumbs = new QHBoxLayout;
        m_thumbs->setSpacing(style.thumbSpacing);
        for (const ChatAttachment &file : message.attachments)
            m_thumbs->addWidget(new AttachmentThumb(file), 0, Qt::AlignTop);
        column->addLayout(m_thumbs);
        // Must follow addLayout: the column can align a layout only once it holds it.
        column->setAlignment(m_thumbs, side);
    }

    m_surface = new Surface(m_user, style);
    // User text is Plain so that typed characters such as * or # appear as they were entered.
    m_text = new MarkdownView(m_user ? MarkdownView::Format::Plain : MarkdownView::Format::Markdown, m_surface);
    if (m_user)
        m_text->setTextColor(Qt::white);
    m_surface->layout()->addWidget(m_text);
    if (!m_user) {
        // The dots share the surface with the text, and refreshText shows exactly one of the two.
        // A null m_typing is also how refreshText recognises a user bubble.
        m_typing = new TypingDots(m_surface);
        m_typing->setContentsMargins(0, style.typingPadding, 0, style.typingPadding);
        m_surface->layout()->addWidget(m_typing);
    }
    column->addWidget(m_surface, 0, side);

    if (m_user) {
        auto *actions = new QHBoxLayout;
        actions->setSpacing(style.footerSpacing);
        actions->addStretch(1);
        m_rework = NimbrelButton::iconButton(QStringLiteral("pencil"), style.copySize,
                                             QStringLiteral("Modifier et renvoyer le message"));
        connect(m_rework, &QAbstractButton::clicked, this, &MessageBubble::editRequested);
        actions->addWidget(m_rework);
        m_copy = NimbrelButton::iconButton(style.copySymbol, style.copySize, QStringLiteral("Copier le message"));
        connect(m_copy, &QAbstractButton::clicked, this, &MessageBubble::copyContent);
        actions->addWidget(m_copy);
        column->addLayout(actions);
        row->addStretch(1);
        row->addSpacing(style.userInset);
        row->addLayout(column);
        // The lambda captures a copy of the style: the parameter may be the default temporary,
        // gone once the constructor call ends.
        new ShadowCaster(m_surface, Shapes::Shape::rounded(style.radius), [style] {
            return Shadows::Params{withAlpha(NimbrelTheme::indigo(), style.userShadowOpacity), style.userShadowRadius,
                                   style.userShadowOffset};
        });
    } else {
        auto *logo = new BrandMark(style.avatarSize);
        logo->setContentsMargins(0, style.avatarTopPadding, 0, 0);
        row->addWidget(logo, 0, Qt::AlignTop);
        m_footer = new QWidget;
        auto *footer = new QHBoxLayout(m_footer);
        footer->setContentsMargins(0, 0, 0, 0);
        footer->setSpacing(style.footerSpacing);
        m_copy = NimbrelButton::iconButton(style.copySymbol, style.copySize,
                                           QStringLiteral("Copier la réponse"));
        connect(m_copy, &QAbstractButton::clicked, this, &MessageBubble::copyContent);
        footer->addWidget(m_copy);
        m_rework = NimbrelButton::iconButton(QStringLiteral("arrow.clockwise"), style.copySize,
                                             QStringLiteral("Régénérer la réponse"));
        connect(m_rework, &QAbstractButton::clicked, this, &MessageBubble::regenerateRequested);
        footer->addWidget(m_rework);
        m_statistics = new TextLabel({}, style.statistics, Tint::secondary(), style.statisticsOpacity);
        footer->addWidget(m_statistics);
        m_endingMark = new TextLabel(QString(), style.statistics, NimbrelTheme::amber());
        m_endingMark->hide();
        footer->addWidget(m_endingMark);
        // One compact style serves both "Continuer" and "Nouvelle conversation", so a change here
        // alters both buttons.
        ButtonStyle compact = ButtonStyle::secondary();
        compact.label = style.continueLabel;
        compact.symbolSize = style.continueLabel.size;
        compact.paddingH = style.continuePaddingH;
        compact.paddingV = style.continuePaddingV;
        m_continue = new NimbrelButton(QStringLiteral("Continuer"), QStringLiteral("chevron.right"), compact);
        m_continue->setToolTip(QStringLiteral("Demander au modèle de poursuivre cette réponse"));
        m_continue->hide();
        connect(m_continue, &QAbstractButton::clicked, this, &MessageBubble::continueRequested);
        footer->addWidget(m_continue);
        footer->addStretch(1);
        column->addWidget(m_footer);
        m_problemRow = new QWidget;
        auto *problem = new QHBoxLayout(m_problemRow);
        problem->setContentsMargins(0, 0, 0, 0);
        problem->setSpacing(style.footerSpacing);
        auto *note = new NoteLine(QStringLiteral("exclamationmark.triangle.fill"), NimbrelTheme::coral());
        // The label inside the note is kept because its text doubles as the failure flag:
        // refreshText takes a non-empty text to mean the answer failed.
        m_problem = note->label();
        problem->addWidget(note, 1);
        m_newConversation = new NimbrelButton(QStringLiteral("Nouvelle conversation"), QStringLiteral("plus"), compact);
        connect(m_newConversation, &QAbstractButton::clicked, this, &MessageBubble::newConversationRequested);
        problem->addWidget(m_newConversation, 0, Qt::AlignTop);
        m_problemRow->hide();
        column->addWidget(m_problemRow);
        // Rich text is needed for the links built in setSources; anything put in this label must
        // therefore be escaped. The tab focus policy lets the keyboard reach those links.
        m_sources = new TextLabel({}, style.statistics, Tint::secondary());
        m_sources->setWordWrap(true);
        m_sources->setTextFormat(Qt::RichText);
        m_sources->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        m_sources->setFocusPolicy(Qt::TabFocus);
        m_sources->hide();
        connect(m_sources, &QLabel::linkActivated, this, [this](const QString &link) {
            // The link is the decimal index of a source, such as "2". toInt gives 0 on failure,
            // which is itself a valid index, so ok has to be tested too.
            bool ok = false;
            const int index = link.toInt(&ok);
            if (ok && index >= 0 && index < m_sourceList.size())
                Q_EMIT sourceActivated(m_sourceList[index]);
        });
        column->addWidget(m_sources);
        row->addLayout(column);
        row->addStretch(1);
    }
    // Both branches create this button, so setReworkable needs no null check. It stays hidden
    // until that method shows it.
    m_rework->hide();
    // Comes last because refreshText uses the footer, problem label and copy button. The layouts
    // must also have given the widgets a parent by now: showing one without a parent would open it
    // as a window.
    setContent(message.content);
}

void MessageBubble::setContent(const QString &content)
{
    m_content = content;
    refreshText();
}

// m_answering starts out true, so an empty assistant bubble shows the dots from construction until
// this is called with false, even when its message is already finished.
void MessageBubble::setAnswering(bool answering)
{
    if (m_answering == answering)
        return;
    m_answering = answering;
    refreshText();
}

// Does nothing on a user bubble, which has no ending mark. Every ending but Stopped gets the
// "coupée" wording, including Whole, where the mark is hidden anyway.
void MessageBubble::setEnding(AnswerEnding ending, bool canContinue)
{
    if (!m_endingMark)
        return;
    m_ending = ending;
    m_endingMark->setText(ending == AnswerEnding::Stopped ? QStringLiteral("Réponse arrêtée") : QStringLiteral("Réponse coupée"));
    m_endingMark->setToolTip(ending == AnswerEnding::Stopped
                                 ? QStringLiteral("Vous avez arrêté la réponse avant sa fin.")
                                 : QStringLiteral("La réponse a atteint la longueur maximale réglée pour les réponses."));
    m_endingMark->setVisible(ending != AnswerEnding::Whole);
    m_continue->setVisible(ending != AnswerEnding::Whole && canContinue);
    refreshText();
}

// An empty problem hides the whole row, including the button inside it, and clears the failure
// that refreshText reads. The text must be set before that call.
void MessageBubble::setProblem(const QString &problem, bool offerNewConversation)
{
    if (!m_problemRow)
        return;
    m_problem->setText(problem);
    m_problemRow->setVisible(!problem.isEmpty());
    m_newConversation->setVisible(offerNewConversation);
    refreshText();
}

void MessageBubble::setReworkable(bool reworkable)
{
    m_rework->setVisible(reworkable);
}

// Applies the combined state to the widgets. Take an empty answer: while answering it shows dots
// and no footer; once ended with no mark or problem it shows the "interrompue" text, still without
// a footer; ended with a mark or a problem, it hides the surface and shows the footer without the
// copy button. An answer with content shows surface, footer and copy button whatever the other
// flags are.
void MessageBubble::refreshText()
{
    if (!m_typing) {
        m_text->setSource(m_content);
        return;
    }
    const bool empty = m_content.isEmpty();
    const bool failed = !m_problem->text().isEmpty();
    // The placeholder goes to the view alone and m_content stays empty, so it never reaches the
    // clipboard. The asterisks are Markdown emphasis.
    m_text->setSource(empty && !m_answering ? QStringLiteral("*Réponse interrompue*") : m_content);
    m_typing->setVisible(empty && m_answering);
    m_text->setVisible(!empty || !m_answering);
    // An answer that failed or was stopped before its first word is only its problem or its
    // mark, with "Régénérer" beside it.
    const bool marked = failed || m_ending != AnswerEnding::Whole;
    m_surface->setVisible(!empty || m_answering || !marked);
    m_footer->setVisible(!empty || (marked && !m_answering));
    m_copy->setVisible(!empty);
}

void MessageBubble::copyContent()
{
    // Without the space a model's first token often brings, nor trailing new lines.
    QGuiApplication::clipboard()->setText(content().trimmed());
    // The symbol says it worked, for a moment; a second copy restarts the moment.
    m_copy->setSymbol(m_style.copiedSymbol);
    // The timer is created at the first copy and reused. Starting it while it runs begins the
    // interval again.
    if (!m_copyConfirmation) {
        m_copyConfirmation = new QTimer(this);
        m_copyConfirmation->setSingleShot(true);
        m_copyConfirmation->setInterval(m_style.copyConfirmation);
        connect(m_copyConfirmation, &QTimer::timeout, m_copy, [this] { m_copy->setSymbol(m_style.copySymbol); });
    }
    m_copyConfirmation->start();
}

void MessageBubble::setAttachments(const QList<ChatAttachment> &files)
{
    if (!m_thumbs)
        return;
    // Tiles and files are matched by position, so the list must keep the order the message had at
    // construction. Extra entries on either side are left alone.
    for (int i = 0; i < m_thumbs->count() && i < files.size(); ++i) {
        if (auto *thumb = qobject_cast<AttachmentThumb *>(m_thumbs->itemAt(i)->widget()))
            thumb->setReadState(files[i].reading, files[i].readSummary);
    }
}

void MessageBubble::setSources(const QList<ChatSource> &sources)
{
    // An unchanged list returns before the label is rebuilt. The first call with an empty list
    // returns here too, and the label stays hidden as constructed.
    if (!m_sources || sources == m_sourceList)
        return;
    // Stored together with the new links: the indexes in the label are valid for this list and no
    // other.
    m_sourceList = sources;
    // One link per file and page, as ChatSource::line words it: "rapport.pdf p. 4, p. 12 ; notes.md".
    // Non-breaking hyphens: "maint-guide.fr.pdf" is never cut at its hyphen.
    const auto link = [](qsizetype index, const QString &text) {
        // The text is inserted last, so a file name containing "%1" is not taken for a
        // placeholder. Escaping keeps characters such as < and & literal in the rich text label.
        return QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(index)
            .arg(QString(text).replace(QLatin1Char('-'), QChar(0x2011)).toHtmlEscaped());
    };
    QStringList files;
    for (const ChatSource::File &file : ChatSource::byFile(sources)) {
        const QString name = sources[file.first].fileName();
        if (file.pages.isEmpty()) {
            files << link(file.first, name);
            continue;
        }
        QStringList pages;
        // The first page link carries the file name and the later ones just their page: pages 4
        // and 12 of rapport.pdf give "rapport.pdf p. 4" and "p. 12", each with its own index.
        for (const qsizetype index : file.pages)
            pages << link(index, (pages.isEmpty() ? name + QLatin1Char(' ') : QString()) + QStringLiteral("p. ")
                                     + QString::number(sources[index].page));
        files << pages.join(QStringLiteral(", "));
    }
    m_sources->setText(files.isEmpty() ? QString() : QStringLiteral("Sources : ") + files.join(QStringLiteral(" ; ")));
    m_sources->setAccessibleName(ChatSource::line(sources));
    m_sources->setVisible(!files.isEmpty());
}

void MessageBubble::setStatistics(const QString &line)
{
    if (m_statistics)
        m_statistics->setText(line);
}

bool MessageBubble::showsTypingDots() const
{
    // isHidden tells whether the dots were explicitly hidden, so the answer also holds while the
    // bubble's window is not on screen.
    return m_typing && !m_typing->isHidden();
}

// Turns the column width into a text width by removing the side space, capping the bubble, then
// removing its padding. With the default style, a user bubble in a column of 600 gets 600 - 70 =
// 530, then 530 - 26 = 504 for the text; in a column of 800 the cap of 680 applies and leaves 654.
void MessageBubble::setAvailableWidth(int width)
{
    const QMargins padding = m_user ? m_style.userPadding : m_style.assistantPadding;
    const int side = m_user ? m_style.userInset : int(m_style.avatarSize) + m_style.spacing;
    const int bubble = std::min(m_style.maxWidth, width - side);
    m_text->setAvailableWidth(bubble - padding.left() - padding.right());
}
