#pragma once

#include "ui/kit/Animation.h"
#include "ui/kit/Theme.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

class NotificationCenter;
class QScrollArea;
class QVBoxLayout;

struct HelpStyle
{
    QSize size{900, 660};
    int sidebarWidth = 238;
    // Sidebar header
    qreal brandSize = 30;
    int headerSpacing = Space::ml;
    TextStyle headerTitle{Type::heading, Type::semibold};
    TextStyle headerVersion{Type::caption, Type::regular};
    QMargins headerPadding{Space::xxl, 22, Space::xxl, Space::xxl};
    // Chapter list
    int chapterSpacing = Space::xs;
    int chapterListPadding = Space::m;
    // Footer
    int footerPadding = Space::xl;
    int footerSpacing = Space::ml;
    TextStyle footerName{Type::small, Type::semibold};
    TextStyle footerRole{Type::tiny, Type::regular};
    // Detail
    int detailSpacing = Space::xxxl;
    int detailPadding = Space::sheet;
    qreal pageTileSize = 44;
    int pageTitleSpacing = Space::lx;
    TextStyle pageTitle{Type::largeTitle, Type::bold};
    TextStyle pageSubtitle{Type::control, Type::regular};
    TextStyle credit{Type::footnote, Type::regular};
};

struct ChapterRowStyle
{
    qreal symbolSize = Type::callout;
    int symbolFrame = Space::xl;
    int spacing = Space::m;
    TextStyle title{Type::control, Type::medium};
    qreal chevronSize = Type::micro;
    int paddingH = Space::ml;
    int paddingV = Space::m;
    qreal radius = 9;
    qreal currentFill = 0.07;
    qreal hoverFill = 0.035;
};

// One chapter of the Help sidebar: icon, title and, for the current chapter, a chevron.
class ChapterRow : public QAbstractButton
{
    Q_OBJECT
public:
    ChapterRow(const QString &symbol, const QString &title, QWidget *parent = nullptr,
               const ChapterRowStyle &style = {});

    void setCurrent(bool current);
    bool isCurrent() const { return m_current; }
    // Whether the row draws its chevron (the current chapter only).
    bool showsChevron() const { return m_current; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_symbol;
    ChapterRowStyle m_style;
    bool m_current = false;
    AnimatedValue m_hover;
};

// The help centre: five chapters chosen in a sidebar, each a page of steps, features,
// shortcuts and notes. Rebuilt each time it is shown, so it always opens on the first
// chapter. Its one outward action asks for the About sheet.
class HelpView : public QWidget
{
    Q_OBJECT
public:
    enum class Chapter { Demarrage, Onglets, Astuces, Confidentialite, Auteur };

    struct ChapterInfo
    {
        Chapter chapter;
        QString rawValue;
        QString icon;
        QColor (*tint)();
        QString title;
        QString subtitle;
    };
    // In sidebar order.
    static const QList<ChapterInfo> &chapters();

    explicit HelpView(NotificationCenter *notifications, QWidget *parent = nullptr, const HelpStyle &style = {});

    Chapter chapter() const { return m_chapter; }
    void setChapter(Chapter chapter);
    const QList<ChapterRow *> &chapterRows() const { return m_rows; }
    // The page currently shown (for tests and snapshots).
    QWidget *page() const { return m_page; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *buildSidebar();
    QWidget *buildPage(Chapter chapter);
    void chapterContent(Chapter chapter, QVBoxLayout *column);

    QPointer<NotificationCenter> m_notifications;
    HelpStyle m_style;
    Chapter m_chapter = Chapter::Demarrage;
    QList<ChapterRow *> m_rows;
    QScrollArea *m_scroll;
    QWidget *m_page = nullptr;
};
