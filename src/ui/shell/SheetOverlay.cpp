/*
 * Shows one card at a time over a dimmed parent widget and animates it in and out. open() wraps
 * the content in a card with a hairline above it and runs m_progress from 0 to 1; close() runs it
 * back to 0. onProgress() turns that value into opacity and position, while paintEvent() reads it
 * for the dimming and the shadow. m_open flips at once, whereas m_card lives on until the closing
 * animation has ended. Escape and backdrop presses just emit dismissRequested(), so the receiver
 * has to call close().
 */
#include "ui/shell/SheetOverlay.h"

#include "ui/kit/Painting.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The card: a rounded frame that its surfaces clip themselves to (clipToSheet).
class SheetCard : public QWidget
{
public:
    SheetCard(qreal radius, QWidget *parent)
        : QWidget(parent)
        , m_radius(radius)
    {
        setProperty("nimbrelSheetRadius", radius);
        setAttribute(Qt::WA_TranslucentBackground);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The window colour behind the content, so that no gap in it shows the window through.
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        Shapes::fill(painter, QRectF(rect()), Shapes::Shape::rounded(m_radius), Theme::palette().window);
    }

private:
    qreal m_radius;
};

// A hairline around the card, drawn above the sheet's content.
class SheetOutline : public QWidget
{
public:
    SheetOutline(qreal radius, qreal width, qreal lightOpacity, qreal darkOpacity, QWidget *card)
        : QWidget(card)
        , m_radius(radius)
        , m_width(width)
        , m_light(lightOpacity)
        , m_dark(darkOpacity)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        card->installEventFilter(this);
    }

protected:
    // The outline is in no layout, so it copies the card's size here. The base result lets the
    // card still handle its own resize.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        Shapes::strokeInside(painter, QRectF(rect()), Shapes::Shape::rounded(m_radius), m_width,
                             Tint::primary().color(Theme::palette().pick(m_light, m_dark)));
    }

private:
    qreal m_radius;
    qreal m_width;
    qreal m_light;
    qreal m_dark;
};

} // namespace

SheetOverlay::SheetOverlay(QWidget *parent, const SheetStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    hide();
    setFocusPolicy(Qt::StrongFocus);
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
}

// The overlay is a child of the window, not of owner, so the connection is what ties its life to
// owner. The window is looked up once: owner must already sit in it, since a later move is not
// followed.
SheetOverlay *SheetOverlay::overWindowOf(QWidget *owner)
{
    auto *overlay = new SheetOverlay(owner->window());
    connect(owner, &QObject::destroyed, overlay, &QObject::deleteLater);
    return overlay;
}

bool SheetOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

QRect SheetOverlay::cardRect() const
{
    if (!m_content)
        return {};
    const QSize size = m_content->size().expandedTo(m_content->minimumSize());
    const int x = (width() - size.width()) / 2;
    const int centred = (height() - size.height()) / 2;
    // The lower bound drops to centred when a card is too tall for the inset, so it stays centred.
    // With the defaults, a 600 high card in an 800 high window has centred 100 and y 72; in a 620
    // high window centred is 10 and so is y. Keep topInset no greater than maxTopInset, as
    // std::clamp requires ordered bounds.
    const int y = std::clamp(centred, std::min(m_style.topInset, centred), m_style.maxTopInset);
    return QRect(QPoint(x, y), size);
}

void SheetOverlay::layoutCard()
{
    if (!m_card)
        return;
    const QRect target = cardRect();
    const qreal progress = m_progress.value();
    // With a slide of 14, progress 0 puts the card 14 pixels above its target, 0.5 puts it 7
    // above, and 1 exactly on it.
    m_card->setGeometry(target.translated(0, int(-m_style.slide * (1.0 - progress))));
}

void SheetOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutCard();
}

void SheetOverlay::open(QWidget *content)
{
    // This may be a sheet still closing: its card goes at once, and with m_open set again below,
    // the end of the animation settles the new card.
    if (m_card)
        delete m_card;
    m_content = content;
    // A sheet taller than the window leaves it shrinks to fit, never below its minimum height
    // (its body scrolls); a sheet of fixed size keeps it.
    const int room = parentWidget()->height() - 2 * m_style.topInset;
    if (content->height() > room)
        content->resize(content->width(), std::max(room, content->minimumHeight()));
    auto *card = new SheetCard(m_style.radius, this);
    m_card = card;
    content->setParent(card);
    card->layout()->addWidget(content);
    card->setFixedSize(content->size().expandedTo(content->minimumSize()));
    auto *outline = new SheetOutline(m_style.radius, m_style.borderWidth, m_style.lightBorder, m_style.darkBorder, card);
    outline->setGeometry(card->rect());
    outline->raise();
    m_open = true;

    // Focus inside the overlay, or none at all, leaves m_previousFocus as an earlier sheet set it.
    if (QWidget *focus = QApplication::focusWidget(); focus && !isAncestorOf(focus))
        m_previousFocus = focus;
    setGeometry(parentWidget()->rect());
    show();
    raise();
    card->show();
    // Keys the card does not handle travel up to this widget, so Escape works before any control
    // in the sheet takes the focus.
    card->setFocus(Qt::OtherFocusReason);

    auto *effect = new QGraphicsOpacityEffect(card);
    effect->setOpacity(0.0);
    card->setGraphicsEffect(effect);
    m_progress.jumpTo(0.0);
    layoutCard();
    m_progress.animateTo(1.0, m_style.duration, QEasingCurve::OutCubic, [this] { onProgress(); });
}

void SheetOverlay::close()
{
    if (!m_open)
        return;
    m_open = false;
    // onProgress() removes the effect once the card has settled, so fading out needs a new one; a
    // card closed while still opening keeps its own.
    if (m_card && !m_card->graphicsEffect())
        m_card->setGraphicsEffect(new QGraphicsOpacityEffect(m_card));
    m_progress.animateTo(0.0, m_style.duration, QEasingCurve::OutCubic, [this] { onProgress(); });
    // Back where the user was; with its ring again when they came by the keyboard.
    if (m_previousFocus)
        m_previousFocus->setFocus(m_previousFocus->property("nimbrelKeyboardFocus").toBool() ? Qt::TabFocusReason
                                                                                             : Qt::OtherFocusReason);
}

void SheetOverlay::onProgress()
{
    const qreal progress = m_progress.value();
    if (m_card) {
        if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_card->graphicsEffect()))
            effect->setOpacity(progress);
        layoutCard();
    }
    update();
    // Only the last step goes further, and m_open tells which way the animation ran.
    if (m_progress.animating())
        return;
    if (m_open) {
        // Settled: draw the card directly again, crisp and cheap.
        if (m_card)
            m_card->setGraphicsEffect(nullptr);
    } else {
        if (m_card)
            m_card->deleteLater();
        m_card = nullptr;
        m_content = nullptr;
        hide();
    }
}

void SheetOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const Palette &colours = Theme::palette();
    const qreal progress = m_progress.value();
    painter.fillRect(rect(), withAlpha(Qt::black, colours.pick(m_style.lightDim, m_style.darkDim) * progress));
    if (m_card) {
        Shadows::paint(painter, QRectF(m_card->geometry()), Shapes::Shape::rounded(m_style.radius),
                       {withAlpha(Qt::black, colours.pick(m_style.lightShadow, m_style.darkShadow) * progress),
                        m_style.shadowRadius, m_style.shadowOffset});
    }
}

void SheetOverlay::keyPressEvent(QKeyEvent *event)
{
    // Keys the sheet's own controls leave alone arrive here.
    if (event->key() == Qt::Key_Escape && m_open) {
        event->accept();
        Q_EMIT dismissRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SheetOverlay::mousePressEvent(QMouseEvent *event)
{
    // Accepted even while closing, so that the press does not go on to the parent. Presses the
    // sheet's content ignores arrive here too, hence the test of the card's area.
    event->accept();
    if (m_open && m_card && !m_card->geometry().contains(event->position().toPoint()))
        Q_EMIT dismissRequested();
}
