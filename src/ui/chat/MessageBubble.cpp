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

    if (!message.attachments.isEmpty()) {
        m_thumbs = new QHBoxLayout;
        m_thumbs->setSpacing(style.thumbSpacing);
        for (const ChatAttachment &file : message.attachments)
            m_thumbs->addWidget(new AttachmentThumb(file), 0, Qt::AlignTop);
        column->addLayout(m_thumbs);
        column->setAlignment(m_thumbs, side);
    }

    m_surface = new Surface(m_user, style);
    m_text = new MarkdownView(m_user ? MarkdownView::Format::Plain : MarkdownView::Format::Markdown, m_surface);
    if (m_user)
        m_text->setTextColor(Qt::white);
    m_surface->layout()->addWidget(m_text);
    if (!m_user) {
        m_typing = new TypingDots(m_surface);
        m_typing->setContentsMargins(0, style.typingPadding, 0, style.typingPadding);
        m_surface->layout()->addWidget(m_typing);
    }
    column->addWidget(m_surface, 0, side);

    if (m_user) {
        row->addStretch(1);
        row->addSpacing(style.userInset);
        row->addLayout(column);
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
        m_statistics = new TextLabel({}, style.statistics, Tint::secondary(), style.statisticsOpacity);
        footer->addWidget(m_statistics);
        footer->addStretch(1);
        column->addWidget(m_footer);
        row->addLayout(column);
        row->addStretch(1);
    }
    setContent(message.content);
}

void MessageBubble::setContent(const QString &content)
{
    m_text->setSource(content);
    if (m_typing) {
        const bool waiting = content.isEmpty();
        m_typing->setVisible(waiting);
        m_text->setVisible(!waiting);
        m_footer->setVisible(!waiting);
    }
}

void MessageBubble::copyContent()
{
    QGuiApplication::clipboard()->setText(content());
    // The symbol says it worked, for a moment; a second copy restarts the moment.
    m_copy->setSymbol(m_style.copiedSymbol);
    if (!m_copyConfirmation) {
        m_copyConfirmation = new QTimer(this);
        m_copyConfirmation->setSingleShot(true);
        m_copyConfirmation->setInterval(m_style.copyConfirmation);
        connect(m_copyConfirmation, &QTimer::timeout, m_copy, [this] { m_copy->setSymbol(m_style.copySymbol); });
    }
    m_copyConfirmation->start();
}

QString MessageBubble::content() const
{
    return m_text->source();
}

void MessageBubble::setStatistics(const QString &line)
{
    if (m_statistics)
        m_statistics->setText(line);
}

bool MessageBubble::showsTypingDots() const
{
    return m_typing && !m_typing->isHidden();
}

void MessageBubble::setAvailableWidth(int width)
{
    const QMargins padding = m_user ? m_style.userPadding : m_style.assistantPadding;
    const int side = m_user ? m_style.userInset : int(m_style.avatarSize) + m_style.spacing;
    const int bubble = std::min(m_style.maxWidth, width - side);
    m_text->setAvailableWidth(bubble - padding.left() - padding.right());
}
