/*
 * Builds the help centre: a sidebar of chapters beside a scrolling page that explains the one
 * selected. The static chapter table drives both halves, as the sidebar makes a row from each
 * entry and the page takes its icon, tint, title and subtitle from the same entry. A click on a
 * row goes to setChapter, which moves the highlight, builds a new page through buildPage and
 * chapterContent, and swaps it into the scroll area. Pages are not cached, so whatever a page
 * shows is read again at each change of chapter. The free functions and small painted widgets
 * ahead of HelpView are the building blocks of those pages; they return widgets without a parent,
 * which the layouts then adopt.
 */
#include "ui/shell/HelpView.h"

#include "core/AppPaths.h"
#include "core/NotificationCenter.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/NimbrelInfo.h"
#include "ui/kit/Symbols.h"

#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace {

// ---------------------------------------------------------------------------------------
// Content records

struct StepStyle
{
    // Gap between the number badge and the text column; textSpacing and titleSpacing apply inside
    // that column.
    int spacing = 13;
    qreal badgeSize = 30;
    TextStyle number{Type::control, Type::bold};
    // Alphas from 0 to 1 laid over the step's own tint, so one style serves steps of different
    // colours: the disc stays faint at 0.13 and its edge slightly stronger at 0.18, while the
    // number is drawn in the full tint.
    qreal badgeFill = 0.13;
    qreal badgeBorder = 0.18;
    qreal borderWidth = 0.8;
    int textSpacing = Space::xs;
    int titleSpacing = Space::sm;
    qreal symbolSize = Type::label;
    TextStyle title{Type::body, Type::semibold};
    TextStyle text{Type::callout, Type::regular};
};

// Measures of a helpFeature row. The tile alone sets the left column's width, so features sharing
// this style have their titles start at the same x.
struct FeatureStyle
{
    int spacing = Space::l;
    qreal tileSize = 38;
    int textSpacing = Space::xs;
    TextStyle title{Type::bodyLarge, Type::semibold};
    TextStyle text{Type::callout, Type::regular};
};

// Measures of a Callout. Unlike steps and features it paints its own background, hence the
// padding, the radius and the two opacities, which are alphas over the note's tint.
struct CalloutStyle
{
    int spacing = 11;
    qreal tileSize = 32;
    int textSpacing = Space::xs;
    TextStyle title{Type::control, Type::semibold};
    TextStyle text{Type::callout, Type::regular};
    int padding = Space::lx;
    qreal radius = 13;
    qreal fillOpacity = 0.07;
    qreal borderOpacity = 0.14;
    qreal borderWidth = 0.8;
};

// Measures of a shortcutRow and its KeyCap. The cap has no fixed size: it grows from its text by
// capPaddingH on the left and right and capPaddingV above and below.
struct ShortcutStyle
{
    TextStyle label{Type::control, Type::regular};
    TextStyle keys{Type::label, Type::semibold};
    int capPaddingH = Space::m;
    int capPaddingV = Space::xs;
    qreal capRadius = 6;
    qreal capFill = 0.055;
    // Like capFill, an alpha given to the primary tint rather than to a chapter colour, so caps
    // stay neutral on each page.
    qreal capBorder = 0.08;
    qreal borderWidth = 0.8;
};

struct BulletStyle
{
    qreal dot = 4;
    // Pushes the dot down from the top of the row towards the middle of the first text line. It
    // has to be adjusted together with the text style, since nothing computes it from the font.
    int dotTop = Space::sm;
    int spacing = Space::m;
    TextStyle text{Type::control, Type::regular};
};

// Measures of the author chapter. chapterContent creates one default instance, so changing a value
// here is enough to change that page.
struct AuthorStyle
{
    int cardPadding = Space::xxl;
    qreal cardRadius = 16;
    int cardSpacing = Space::xl;
    AvatarStyle avatar{72, {Type::displayLarge, Type::bold}, true, 1.0, 0.28, true, 0.3};
    TextStyle name{Type::display, Type::bold};
    TextStyle role{Type::control, Type::medium};
    TextStyle profession{Type::small, Type::regular};
    qreal professionOpacity = 0.7;
    int textSpacing = Space::xs;
    TextStyle paragraph{Type::body, Type::regular};
    int chipSpacing = Space::m;
    // Top margin of the last row of the author page; it adds to the detailSpacing the page column
    // already puts between its items.
    int actionTopPadding = Space::s;
    TextStyle rights{Type::caption, Type::regular};
    qreal rightsOpacity = 0.7;
};

// Makes a label that may break over several lines, for text whose length is not known to fit. It
// needs a width from its layout, which is why callers place it in a stretched column or let it
// fill one. The label has no parent until a layout adopts it.
TextLabel *wrapped(const QString &text, const TextStyle &style, Tint tint = Tint::secondary(), qreal opacity = 1.0)
{
    auto *label = new TextLabel(text, style, tint, opacity);
    label->setWrapping();
    return label;
}

// A number in a tinted circle.
class StepNumber : public QWidget
{
public:
    // Keeps its own copy of the style: callers usually pass a defaulted temporary that is gone by
    // the time paintEvent runs.
    StepNumber(int number, QColor tint, const StepStyle &style)
        : m_number(number)
        , m_tint(tint)
        , m_style(style)
    {
        // Rounds up so that a fractional badge is not cut at the edge: 30.5 would give a 31 pixel
        // widget, with the circle still drawn 30.5 wide. The default of 30 stays 30.
        const int side = int(std::ceil(style.badgeSize));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const QRectF box(0, 0, m_style.badgeSize, m_style.badgeSize);
        Shapes::fill(painter, box, Shapes::Shape::circleShape(), withAlpha(m_tint, m_style.badgeFill));
        // The border is kept inside the box because a widget cannot paint beyond its own
        // rectangle; a line centred on the edge would lose its outer half.
        Shapes::strokeInside(painter, box, Shapes::Shape::circleShape(), m_style.borderWidth,
                             withAlpha(m_tint, m_style.badgeBorder));
        painter.setFont(m_style.number.font());
        painter.setPen(m_tint);
        painter.drawText(box, Qt::AlignCenter, QString::number(m_number));
    }

private:
    int m_number;
    QColor m_tint;
    StepStyle m_style;
};

// Builds a numbered row: badge on the left, then a column with the symbol and title above the
// explanation. The number is given by the caller, so inserting a step means renumbering the ones
// after it.
QWidget *helpStep(int number, const QString &icon, QColor tint, const QString &title, const QString &text,
                  const StepStyle &style = {})
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(style.spacing);
    // Aligned to the top so that the badge stays beside the title. A widget of fixed size without
    // alignment would be centred on the row's height and sink as the text wraps.
    layout->addWidget(new StepNumber(number, tint, style), 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(style.textSpacing);
    auto *heading = new QHBoxLayout;
    heading->setSpacing(style.titleSpacing);
    heading->addWidget(new SymbolView(icon, style.symbolSize, tint), 0, Qt::AlignVCenter);
    heading->addWidget(new TextLabel(title, style.title), 1);
    column->addLayout(heading);
    column->addWidget(wrapped(text, style.text));
    // The stretch of 1 hands the column all the width the badge leaves, which is the width the
    // wrapped text breaks at.
    layout->addLayout(column, 1);
    return row;
}

// Same arrangement as helpStep with an icon tile in place of the number, for entries that have no
// order. The tile is aligned to the top and the text column stretched for the same reasons.
QWidget *helpFeature(const QString &icon, QColor tint, const QString &title, const QString &text,
                     const FeatureStyle &style = {})
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(style.spacing);
    layout->addWidget(new IconTile(icon, tint, style.tileSize), 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(style.textSpacing);
    column->addWidget(new TextLabel(title, style.title));
    column->addWidget(wrapped(text, style.text));
    layout->addLayout(column, 1);
    return row;
}

// A tinted note: tile, title and text on a soft rounded rectangle.
class Callout : public QWidget
{
public:
    // Tint and style are stored as well as used here: the children take what they need at
    // construction, but paintEvent needs the colour, radius and opacities each time the note is
    // drawn.
    Callout(const QString &icon, QColor tint, const QString &title, const QString &text,
            const CalloutStyle &style = {})
        : m_tint(tint)
        , m_style(style)
    {
        auto *layout = new QHBoxLayout(this);
        // The padding keeps the children clear of the rounded corners and border, which paintEvent
        // draws on the full widget rectangle beneath them.
        layout->setContentsMargins(style.padding, style.padding, style.padding, style.padding);
        layout->setSpacing(style.spacing);
        layout->addWidget(new IconTile(icon, tint, style.tileSize), 0, Qt::AlignTop);
        auto *column = new QVBoxLayout;
        column->setSpacing(style.textSpacing);
        column->addWidget(new TextLabel(title, style.title));
        column->addWidget(wrapped(text, style.text));
        layout->addLayout(column, 1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
        Shapes::fill(painter, QRectF(rect()), shape, withAlpha(m_tint, m_style.fillOpacity));
        Shapes::strokeInside(painter, QRectF(rect()), shape, m_style.borderWidth,
                             withAlpha(m_tint, m_style.borderOpacity));
    }

private:
    QColor m_tint;
    CalloutStyle m_style;
};

// Keys in a key cap.
class KeyCap : public QWidget
{
public:
    KeyCap(const QString &keys, const ShortcutStyle &style)
        : m_keys(keys)
        , m_style(style)
    {
        // Fixed in both directions, so the layout gives the cap exactly its sizeHint and the
        // background hugs the text instead of stretching along the row.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // Measures with the same font that paintEvent draws with; if the two differed, the text would
    // no longer fit its cap. Rounding up avoids losing a fraction of a pixel: an advance of 31.2
    // with a horizontal padding of 8 makes 47.2, hinted as 48. The text is set only in the
    // constructor, so the hint never has to be refreshed.
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(m_style.keys.font());
        return QSize(int(std::ceil(metrics.horizontalAdvance(m_keys) + 2 * m_style.capPaddingH)),
                     int(std::ceil(metrics.height() + 2 * m_style.capPaddingV)));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const Shapes::Shape shape = Shapes::Shape::rounded(m_style.capRadius);
        Shapes::fill(painter, QRectF(rect()), shape, Tint::primary().color(m_style.capFill));
        Shapes::strokeInside(painter, QRectF(rect()), shape, m_style.borderWidth,
                             Tint::primary().color(m_style.capBorder));
        painter.setFont(m_style.keys.font());
        painter.setPen(Tint::secondary().color());
        painter.drawText(QRectF(rect()), Qt::AlignCenter, m_keys);
    }

private:
    QString m_keys;
    ShortcutStyle m_style;
};

// Puts the label on the left and the cap on the right. The stretch between them absorbs the spare
// width, so the caps of successive rows line up on the right edge even though their widths differ.
QWidget *shortcutRow(const QString &label, const QString &keys, const ShortcutStyle &style = {})
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new TextLabel(label, style.label));
    layout->addStretch(1);
    layout->addWidget(new KeyCap(keys, style));
    return row;
}

// A small indigo dot.
class BulletDot : public QWidget
{
public:
    explicit BulletDot(qreal size)
        : m_size(size)
    {
        // Rounded up for the same reason as the step badge: the widget may be larger than the dot,
        // never smaller.
        const int side = int(std::ceil(size));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        Shapes::fill(painter, QRectF(0, 0, m_size, m_size), Shapes::Shape::circleShape(), NimbrelTheme::indigo());
    }

private:
    qreal m_size;
};

// Lays a dot beside a wrapped text. The dot sits in its own vertical box, whose top margin lowers
// it and whose stretch takes the remaining height, so it stays at the first line when the text
// runs over three.
QWidget *bullet(const QString &text, const BulletStyle &style = {})
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(style.spacing);
    auto *dotBox = new QVBoxLayout;
    dotBox->setContentsMargins(0, style.dotTop, 0, 0);
    dotBox->addWidget(new BulletDot(style.dot));
    dotBox->addStretch(1);
    layout->addLayout(dotBox);
    layout->addWidget(wrapped(text, style.text), 1);
    return row;
}

// Returns a panel whose first content is its section title. Callers append their rows to
// contentLayout(), below that title, and must add the panel to a layout, which then owns it.
NimbrelPanel *panel(const QString &title)
{
    auto *result = new NimbrelPanel(nullptr, true);
    result->contentLayout()->addWidget(new SectionLabel(title));
    return result;
}

// The support directory as the user knows it: ~ for the home directory.
QString supportLocation()
{
    // The separator in the test keeps a neighbouring folder from matching: with /home/me as home,
    // /home/me2/data is left alone. For /home/me/data, mid(8) keeps "/data" and the result is
    // "~/data". An empty home is ruled out first, as otherwise any path starting with a slash
    // would match. A path that does not match is returned whole.
    const QString home = QDir::homePath();
    const QString path = QDir::toNativeSeparators(AppPaths::support());
    if (!home.isEmpty() && path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

} // namespace

// ---------------------------------------------------------------------------------------
// ChapterRow
//
//   ┌ pad.h ┬ icon (frame) ┬ spacing ┬ title ──────────── ┬ chevron ┬ pad.h ┐

ChapterRow::ChapterRow(const QString &symbol, const QString &title, QWidget *parent, const ChapterRowStyle &style)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_style(style)
{
    // The title lives in the button's own text, which sizeHint and paintEvent read back through
    // text(); no second copy has to be kept in step.
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // The row can be reached with the Tab key but does not take focus from a mouse click, so
    // clicking through chapters does not move the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Only stores the flag and asks for a repaint. It does not clear the other rows:
// HelpView::setChapter calls it on each row and so keeps a single one current.
void ChapterRow::setCurrent(bool current)
{
    m_current = current;
    update();
}

// The height is that of the taller of title and symbol plus the vertical padding, and the Fixed
// vertical policy makes it binding. The width is only a preference, as the row expands across the
// sidebar. It counts the icon frame, the gap, the title and the side padding; the chevron of the
// current row takes its room from the title's rectangle in paintEvent.
QSize ChapterRow::sizeHint() const
{
    const QFontMetricsF metrics(m_style.title.font());
    const qreal height = std::max(metrics.height(), Symbols::extent(m_style.symbolSize)) + 2 * m_style.paddingV;
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()) + m_style.symbolFrame + m_style.spacing
                               + 2 * m_style.paddingH)),
                 int(std::ceil(height)));
}

void ChapterRow::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    // Hover is a number between 0 and 1 instead of a flag. The animation gets a callback that
    // repaints the row, and paintEvent scales the hover fill by the value, so the background fades
    // in here and out again in leaveEvent.
    m_hover.animateTo(1.0, Motion::press, QEasingCurve::OutCubic, [this] { update(); });
}

void ChapterRow::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_hover.animateTo(0.0, Motion::press, QEasingCurve::OutCubic, [this] { update(); });
}

void ChapterRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const QRectF box(rect());
    const Shapes::Shape shape = Shapes::Shape::rounded(m_style.radius);
    // The current row has its own fill and ignores the hover value, so the two never add up. For
    // other rows the fill follows the animation: at 0.5 it has half the opacity of hoverFill, and
    // at 0 nothing is painted.
    if (m_current)
        Shapes::fill(painter, box, shape, Tint::primary().color(m_style.currentFill));
    else if (m_hover.value() > 0.0)
        Shapes::fill(painter, box, shape, Tint::primary().color(m_style.hoverFill * m_hover.value()));
    // Drawn after the fill so that the ring stays visible on the current or hovered row.
    if (FocusRing::visible(this))
        FocusRing::paint(painter, box, shape);

    const QColor colour = m_current ? Tint::primary().color() : Tint::secondary().color();
    qreal x = m_style.paddingH;
    const qreal extent = Symbols::extent(m_style.symbolSize);
    // Centres the symbol in a frame of fixed width: with a frame of 20 and an extent of 16 it
    // starts 2 pixels in. The title's position depends on the frame and not on the symbol, so
    // titles line up from row to row.
    Symbols::draw(painter, QRectF(x + (m_style.symbolFrame - extent) / 2.0, box.center().y() - extent / 2.0, extent,
                                  extent),
                  m_symbol, colour, m_style.symbolSize);
    x += m_style.symbolFrame + m_style.spacing;
    // The right limit of the title. The current row's chevron ends at this limit and then moves it
    // left: in a row 200 wide with padding 10, spacing 8 and a chevron of 12, it goes from 190 to
    // 170. The title is given only what remains between x and this limit.
    qreal right = box.width() - m_style.paddingH;
    if (m_current) {
        const qreal chevron = Symbols::extent(m_style.chevronSize);
        Symbols::draw(painter, QRectF(right - chevron, box.center().y() - chevron / 2.0, chevron, chevron),
                      u"chevron.right", colour, m_style.chevronSize);
        right -= chevron + m_style.spacing;
    }
    painter.setFont(m_style.title.font());
    painter.setPen(colour);
    // No mnemonic flag is passed, so an ampersand in a title, as in "Astuces & raccourcis", is
    // drawn as a plain character.
    painter.drawText(QRectF(x, 0, right - x, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------------------------------
// HelpView
//
//   ┌ sidebar (238) ─────┬ detail (scrolls) ───────────────────────────┐
//   │ header             │ pad ┬ page title                              │
//   │ chapters           │     │ detailSpacing                           │
//   │                    │     │ chapter content                         │
//   │ ── footer ──       │     │ credit                                  │
//   └────────────────────┴────────────────────────────────────────────────┘

const QList<HelpView::ChapterInfo> &HelpView::chapters()
{
    // The order matters: buildPage uses the chapter's enum value as an index into this list, so
    // entries must follow the enum from 0 upwards. setChapter also pairs entry i with sidebar row
    // i. The tint is stored as a function and called only when a page is built. The list is
    // created at the first call and shared from then on.
    static const QList<ChapterInfo> list{
        {Chapter::Demarrage, QStringLiteral("demarrage"), QStringLiteral("bolt.fill"), NimbrelTheme::blue,
         QStringLiteral("Démarrage rapide"), QStringLiteral("Quatre étapes pour votre première conversation locale.")},
        {Chapter::Onglets, QStringLiteral("onglets"), QStringLiteral("square.grid.2x2"), NimbrelTheme::indigo,
         QStringLiteral("Les quatre espaces"), QStringLiteral("Chaque espace de Nimbrel, en un coup d'œil.")},
        {Chapter::Astuces, QStringLiteral("astuces"), QStringLiteral("keyboard"), NimbrelTheme::amber,
         QStringLiteral("Astuces & raccourcis"), QStringLiteral("Gagnez du temps au clavier et dans le chat.")},
        {Chapter::Confidentialite, QStringLiteral("confidentialite"), QStringLiteral("lock.shield"),
         NimbrelTheme::mint, QStringLiteral("Confidentialité"),
         QStringLiteral("Tout reste sur votre ordinateur, sans compte ni cloud.")},
        {Chapter::Auteur, QStringLiteral("auteur"), QStringLiteral("person.crop.circle"), NimbrelTheme::violet,
         QStringLiteral("À propos de l'auteur"),
         QStringLiteral("Derrière Nimbrel, une exigence : une IA locale, utile et durable.")},
    };
    return list;
}

HelpView::HelpView(NotificationCenter *notifications, QWidget *parent, const HelpStyle &style)
    : QWidget(parent)
    , m_notifications(notifications)
    , m_style(style)
{
    // The view has one fixed size; longer chapters scroll within it instead of enlarging it.
    setFixedSize(style.size);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The sidebar and the scroll area must both exist before setChapter runs at the end: it marks
    // the rows created here and puts its page into m_scroll.
    row->addWidget(buildSidebar());

    m_scroll = makeScrollArea();
    row->addWidget(m_scroll, 1);

    setChapter(Chapter::Demarrage);
}

QWidget *HelpView::buildSidebar()
{
    // Starts from the default sidebar style and replaces only the width, which HelpStyle decides.
    SidebarStyle sidebarStyle;
    sidebarStyle.width = m_style.sidebarWidth;
    auto *sidebar = new NimbrelSidebar(nullptr, nullptr, sidebarStyle);
    QVBoxLayout *column = sidebar->contentLayout();

    auto *header = new QHBoxLayout;
    header->setContentsMargins(m_style.headerPadding);
    header->setSpacing(m_style.headerSpacing);
    header->addWidget(new BrandMark(m_style.brandSize), 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xxs);
    titles->addWidget(new TextLabel(QStringLiteral("Centre d'aide"), m_style.headerTitle));
    titles->addWidget(new TextLabel(QStringLiteral("Nimbrel · version ") + NimbrelInfo::version(),
                                    m_style.headerVersion, Tint::secondary()));
    header->addLayout(titles, 1);
    column->addLayout(header);

    auto *list = new QVBoxLayout;
    list->setContentsMargins(m_style.chapterListPadding, 0, m_style.chapterListPadding, 0);
    list->setSpacing(m_style.chapterSpacing);
    // Appends the rows in the order of chapters(), which setChapter counts on when it walks both
    // by the same index. The chapter is captured by value, so each button keeps its own target.
    // Keyboard activation goes through clicked as well and needs no separate handling.
    for (const ChapterInfo &info : chapters()) {
        auto *rowButton = new ChapterRow(info.icon, info.title);
        const Chapter chapter = info.chapter;
        connect(rowButton, &QAbstractButton::clicked, this, [this, chapter] { setChapter(chapter); });
        list->addWidget(rowButton);
        m_rows.append(rowButton);
    }
    column->addLayout(list);
    // Takes the free height, which holds the chapters at the top and the line and footer at the
    // bottom.
    column->addStretch(1);

    column->addWidget(new Hairline(Qt::Horizontal));
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(m_style.footerPadding, m_style.footerPadding, m_style.footerPadding,
                               m_style.footerPadding);
    footer->setSpacing(m_style.footerSpacing);
    footer->addWidget(new Avatar(NimbrelInfo::authorInitials()), 0, Qt::AlignVCenter);
    auto *who = new QVBoxLayout;
    who->setSpacing(Space::xxs);
    who->addWidget(new TextLabel(NimbrelInfo::author(), m_style.footerName));
    who->addWidget(new TextLabel(NimbrelInfo::authorShortRole(), m_style.footerRole, Tint::secondary()));
    footer->addLayout(who, 1);
    column->addLayout(footer);
    return sidebar;
}

// The single way to change chapter, used by the constructor and by the sidebar rows. It updates
// the highlight and the page together, so they cannot disagree.
void HelpView::setChapter(Chapter chapter)
{
    // Choosing the chapter already shown changes nothing, so the reader keeps the scroll position.
    // Testing m_page lets the first call through even if m_chapter already holds the requested
    // value; without it the view could open with no page.
    if (m_page && chapter == m_chapter)
        return;
    m_chapter = chapter;
    for (int i = 0; i < m_rows.size(); ++i)
        m_rows[i]->setCurrent(chapters()[i].chapter == chapter);
    QWidget *page = buildPage(chapter);
    // takeWidget returns null on the first call, when there is no page yet. Afterwards it hands
    // ownership of the old page to this function, which must dispose of it. deleteLater waits for
    // the event loop, so a widget of that page still handling an event is not destroyed under it.
    if (QWidget *old = m_scroll->takeWidget())
        old->deleteLater();
    setScrollContent(m_scroll, page);
    // The scroll bar belongs to the area and outlives the page, so it could otherwise open the new
    // chapter at the position reached in the old one.
    m_scroll->verticalScrollBar()->setValue(0);
    m_page = page;
}

// Frames each chapter alike: heading from the chapter table, then the content, then the credit
// line. The page has no parent when returned; setChapter hands it to the scroll area.
QWidget *HelpView::buildPage(Chapter chapter)
{
    // Indexes by enum value without a search or a bounds check, so a chapter missing from
    // chapters() or out of order would give the wrong entry or run past the end.
    const ChapterInfo &info = chapters()[int(chapter)];
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(m_style.detailPadding, m_style.detailPadding, m_style.detailPadding,
                               m_style.detailPadding);
    column->setSpacing(m_style.detailSpacing);

    auto *title = new QHBoxLayout;
    title->setSpacing(m_style.pageTitleSpacing);
    title->addWidget(new IconTile(info.icon, info.tint(), m_style.pageTileSize), 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xs);
    titles->addWidget(new TextLabel(info.title, m_style.pageTitle));
    titles->addWidget(wrapped(info.subtitle, m_style.pageSubtitle));
    title->addLayout(titles, 1);
    column->addLayout(title);

    chapterContent(chapter, column);

    column->addWidget(new TextLabel(QStringLiteral("Aide rédigée par ") + NimbrelInfo::authorInSentence() + QStringLiteral("."),
                                    m_style.credit, Tint::secondary()));
    // On a page shorter than the visible area, this takes the spare height instead of letting it
    // spread between the blocks.
    column->addStretch(1);
    return page;
}

// Appends the chapter's own blocks to the page column, between the heading and the credit. There
// is no default case: a chapter added to the enum without a case here would show only its heading
// and credit.
void HelpView::chapterContent(Chapter chapter, QVBoxLayout *column)
{
    using namespace NimbrelTheme;
    switch (chapter) {
    case Chapter::Demarrage:
        column->addWidget(helpStep(1, QStringLiteral("arrow.down.circle"), blue(), QStringLiteral("Installez un modèle"),
                                   QStringLiteral("Ouvrez la Boutique, choisissez un modèle GGUF adapté à votre ordinateur, "
                                                  "puis cliquez sur Installer. Le téléchargement se fait une seule fois.")));
        column->addWidget(helpStep(2, QStringLiteral("bubble.left.and.bubble.right"), indigo(),
                                   QStringLiteral("Discutez en local"),
                                   QStringLiteral("Dans Mes modèles, sélectionnez le modèle installé. Le moteur "
                                                  "llama.cpp le charge en mémoire et la conversation démarre, sans réseau.")));
        column->addWidget(helpStep(3, QStringLiteral("wand.and.stars"), violet(), QStringLiteral("Activez une compétence"),
                                   QStringLiteral("Une compétence ajoute un rôle, un contexte et des obligations de "
                                                  "résultats. Activez-la depuis l'onglet Compétences ou le menu du chat.")));
        column->addWidget(helpStep(4, QStringLiteral("person.3"), mint(), QStringLiteral("Lancez un agent"),
                                   QStringLiteral("Créez un agent, donnez-lui une mission et un déclencheur, puis "
                                                  "laissez-le travailler. Son journal d'exécution reste consultable.")));
        column->addWidget(new Callout(QStringLiteral("lightbulb"), amber(), QStringLiteral("Conseil"),
                                      QStringLiteral("Commencez par un petit modèle (0,5 à 3 milliards de paramètres) "
                                                     "pour valider votre configuration, puis montez en taille selon "
                                                     "votre mémoire vive.")));
        break;
    case Chapter::Onglets:
        column->addWidget(helpFeature(QStringLiteral("brain.head.profile"), indigo(), QStringLiteral("Mes modèles"),
                                      QStringLiteral("La bibliothèque locale et le chat. Le modèle actif est signalé "
                                                     "par une onde verte ; un clic droit permet de le supprimer.")));
        column->addWidget(helpFeature(QStringLiteral("bag"), blue(), QStringLiteral("Boutique"),
                                      QStringLiteral("Une sélection de modèles GGUF et une recherche Hugging Face. "
                                                     "Chaque fiche détaille le contexte, la taille et les "
                                                     "quantifications.")));
        column->addWidget(helpFeature(QStringLiteral("person.3"), mint(), QStringLiteral("Agents"),
                                      QStringLiteral("Des assistants autonomes avec mission, modèle, déclencheur, "
                                                     "boucle et conditions de fin. Vous gardez la main sur chaque "
                                                     "exécution.")));
        column->addWidget(helpFeature(QStringLiteral("wand.and.stars"), violet(), QStringLiteral("Compétences"),
                                      QStringLiteral("Des consignes réutilisables avec n'importe quel modèle : "
                                                     "traduction, revue de code, pédagogie, rédaction structurée.")));
        break;
    case Chapter::Astuces: {
        NimbrelPanel *keys = panel(QStringLiteral("Raccourcis clavier"));
        // These are texts to display and nothing here registers a shortcut, so a key binding that
        // changes elsewhere has to be changed in this list too. The rows appear in the order of
        // the list.
        const QList<std::pair<QString, QString>> shortcuts{
            {QStringLiteral("Mes modèles"), QStringLiteral("Ctrl 1")},
            {QStringLiteral("Boutique"), QStringLiteral("Ctrl 2")},
            {QStringLiteral("Agents"), QStringLiteral("Ctrl 3")},
            {QStringLiteral("Compétences"), QStringLiteral("Ctrl 4")},
            {QStringLiteral("Cette aide"), QStringLiteral("Ctrl ?")},
            {QStringLiteral("Envoyer le message"), QStringLiteral("↩")},
            {QStringLiteral("Nouvelle ligne"), QStringLiteral("Maj ↩")},
            {QStringLiteral("Arrêter la réponse"), QStringLiteral("Échap")},
        };
        for (const auto &[label, combination] : shortcuts)
            keys->contentLayout()->addWidget(shortcutRow(label, combination));
        column->addWidget(keys);

        NimbrelPanel *chat = panel(QStringLiteral("Dans le chat"));
        for (const QString &text :
             {QStringLiteral("Joignez une image, une vidéo, un audio ou un fichier avec le trombone."),
              QStringLiteral("Dictez votre message avec le micro : la reconnaissance vocale reste locale."),
              QStringLiteral("Activez un modèle vision (fichier .mmproj) pour analyser les images."),
              QStringLiteral("La compétence active s'applique à tous les messages envoyés.")})
            chat->contentLayout()->addWidget(bullet(text));
        column->addWidget(chat);

        column->addWidget(new Callout(
            QStringLiteral("speedometer"), blue(), QStringLiteral("Performance"),
            QStringLiteral("Pendant l'inférence et la restitution, Nimbrel élève la priorité du moteur, utilise tous "
                           "les cœurs CPU et verrouille le modèle en RAM (aucun échange disque). L'écran et la veille "
                           "système restent éveillés. Le moteur calcule sur la carte graphique par Vulkan lorsqu'un "
                           "pilote est présent, sinon sur le processeur, avec le jeu d'instructions le plus rapide "
                           "qu'il offre.")));
        break;
    }
    case Chapter::Confidentialite:
        column->addWidget(helpFeature(QStringLiteral("lock.shield"), mint(), QStringLiteral("Aucune donnée envoyée"),
                                      QStringLiteral("Les prompts, les réponses et les fichiers joints sont traités "
                                                     "sur votre ordinateur. Nimbrel ne contacte aucun service d'IA distant.")));
        column->addWidget(helpFeature(QStringLiteral("arrow.down.circle"), blue(),
                                      QStringLiteral("Réseau uniquement pour les modèles"),
                                      QStringLiteral("La connexion sert à télécharger un modèle GGUF depuis Hugging "
                                                     "Face, à votre demande. Ensuite, tout fonctionne hors ligne.")));
        // The folder is inserted into the sentence when the page is built, so it shows the
        // location the application uses at that moment, shortened with ~ where it lies under the
        // home directory.
        column->addWidget(helpFeature(QStringLiteral("internaldrive"), indigo(),
                                      QStringLiteral("Vos fichiers restent chez vous"),
                                      QStringLiteral("Les modèles, compétences et agents sont stockés dans ")
                                          + supportLocation()
                                          + QStringLiteral(". Supprimez un modèle depuis l'application pour libérer "
                                                           "l'espace.")));
        column->addWidget(new Callout(QStringLiteral("hand.raised"), violet(), QStringLiteral("Vie privée par conception"),
                                      QStringLiteral("Pas de compte, pas de télémétrie, pas de cloud. Nimbrel est une "
                                                     "application locale, point.")));
        break;
    case Chapter::Auteur: {
        const AuthorStyle style;
        auto *profile = new QWidget;
        auto *profileRow = new QHBoxLayout(profile);
        profileRow->setContentsMargins(0, 0, 0, 0);
        profileRow->setSpacing(style.cardSpacing);
        profileRow->addWidget(new Avatar(NimbrelInfo::authorInitials(), style.avatar), 0, Qt::AlignVCenter);
        auto *who = new QVBoxLayout;
        who->setSpacing(style.textSpacing);
        who->addWidget(new TextLabel(NimbrelInfo::author(), style.name));
        who->addWidget(wrapped(NimbrelInfo::authorRole(), style.role));
        who->addWidget(wrapped(NimbrelInfo::authorProfession(), style.profession, Tint::secondary(),
                               style.professionOpacity));
        profileRow->addLayout(who, 1);
        NimbrelPanel *card = nimbrelCard(profile, style.cardPadding, style.cardRadius);
        // The Maximum vertical policy makes the preferred height an upper limit, so the card fills
        // the width without growing taller than its content.
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
        column->addWidget(card);

        NimbrelPanel *project = panel(QStringLiteral("Le projet"));
        project->contentLayout()->addWidget(wrapped(NimbrelInfo::projectParagraph(), style.paragraph));
        column->addWidget(project);

        auto *links = new QHBoxLayout;
        links->setSpacing(style.chipSpacing);
        links->addWidget(new NimbrelLinkChip(NimbrelInfo::websiteTitle(), QStringLiteral("globe"), NimbrelInfo::website()));
        links->addWidget(new NimbrelLinkChip(QStringLiteral("GitHub"),
                                             QStringLiteral("chevron.left.forwardslash.chevron.right"),
                                             NimbrelInfo::github()));
        links->addWidget(new NimbrelLinkChip(QStringLiteral("Signaler un problème"),
                                             QStringLiteral("exclamationmark.bubble"), NimbrelInfo::issues()));
        links->addStretch(1);
        column->addLayout(links);

        auto *actions = new QHBoxLayout;
        actions->setContentsMargins(0, style.actionTopPadding, 0, 0);
        auto *about = new NimbrelButton(QStringLiteral("À propos de Nimbrel"), QString(), ButtonStyle::secondary());
        // The click handler holds a guarded pointer of its own, which turns null if the
        // notification centre is destroyed first; the button then does nothing. The view does not
        // open the about window itself: it posts showAbout and leaves the rest to whoever listens.
        QPointer<NotificationCenter> notifications = m_notifications;
        connect(about, &QAbstractButton::clicked, this, [notifications] {
            if (notifications)
                notifications->post(NotificationCenter::showAbout);
        });
        actions->addWidget(about);
        actions->addStretch(1);
        actions->addWidget(new TextLabel(NimbrelInfo::rights(), style.rights, Tint::secondary(), style.rightsOpacity));
        column->addLayout(actions);
        break;
    }
    }
}

void HelpView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The clip has to be set before the background is painted, since a painter's clip affects only
    // what is drawn after it. In the other order the background would fill the corners outside the
    // sheet's shape.
    clipToSheet(painter, this);
    NimbrelBackground::paint(painter, rect());
}
