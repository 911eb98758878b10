#include "ui/chat/MarkdownView.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QTextTableCell>

#include <cmath>

MarkdownView::MarkdownView(Format format, QWidget *parent, const MarkdownViewStyle &style)
    : QTextBrowser(parent)
    , m_format(format)
    , m_style(style)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setOpenLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        if (opensInBrowser(url))
            QDesktopServices::openUrl(url);
    });
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    setFont(m_style.text.font());
    document()->setDocumentMargin(0);
    document()->setUndoRedoEnabled(false);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setLineWrapColumnOrWidth(m_available);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &MarkdownView::fitToContent);
    // The widget is exactly as big as its text: it never scrolls, even when the cursor or a
    // selection moves past an edge (the layout width can exceed the hugging widget's).
    for (QScrollBar *bar : {horizontalScrollBar(), verticalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, bar, [bar](int value) {
            if (value != 0)
                bar->setValue(0);
        });
}

void MarkdownView::setTextColor(const QColor &color)
{
    m_color = color;
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, color);
    setPalette(palette);
}

QVariant MarkdownView::loadResource(int, const QUrl &)
{
    // Empty, not invalid: for an invalid answer the document would read a local file itself.
    return QVariant(QByteArray());
}

bool MarkdownView::opensInBrowser(const QUrl &url)
{
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
           && !url.host().isEmpty();
}

void MarkdownView::changeEvent(QEvent *event)
{
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_color.isValid() && palette().color(QPalette::Text) != m_color)
        setTextColor(m_color); // the application palette changed under us
}

qsizetype MarkdownView::stableLength(QStringView text)
{
    qsizetype stable = 0;
    bool inFence = false;
    qsizetype lineStart = 0;
    while (lineStart < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), lineStart);
        if (end < 0)
            break; // the last line is still being written
        const QStringView line = text.mid(lineStart, end - lineStart).trimmed();
        if (line.startsWith(QLatin1String("```")) || line.startsWith(QLatin1String("~~~")))
            inFence = !inFence;
        else if (!inFence && line.isEmpty())
            stable = end + 1;
        lineStart = end + 1;
    }
    return stable;
}

void MarkdownView::setSource(const QString &text)
{
    if (text == m_source)
        return;
    const QString previous = std::exchange(m_source, text);
    render(previous);
    // The layout announces a change of its height only: a line that grows, or a first text
    // as tall as the empty document, changes the width alone.
    fitToContent();
}

void MarkdownView::render(const QString &previous)
{
    if (m_format == Format::Plain) {
        setPlainText(m_source);
        return;
    }
    if (previous.isEmpty() || !m_source.startsWith(previous)) {
        renderAll();
        return;
    }
    // Only the new text is scanned for a new stable point; earlier paragraphs stay as they are.
    const qsizetype from = m_stable;
    const qsizetype stable = from + stableLength(QStringView(m_source).mid(from));
    if (stable > m_stable) {
        QTextCursor cursor(document());
        cursor.setPosition(m_tailPosition);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        appendMarkdown(QStringView(m_source).mid(m_stable, stable - m_stable));
        m_stable = stable;
        m_tailPosition = document()->characterCount() - 1;
    }
    replaceTail();
}

void MarkdownView::renderAll()
{
    document()->clear();
    m_stable = stableLength(m_source);
    m_tailPosition = 0;
    appendMarkdown(QStringView(m_source).left(m_stable));
    m_tailPosition = document()->characterCount() - 1;
    replaceTail();
}

void MarkdownView::appendMarkdown(QStringView text)
{
    if (text.isEmpty())
        return;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const int start = cursor.position();
    if (start > 0)
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat()); // outside any list or quote
    cursor.insertMarkdown(text.toString());
    // A fragment that opens with a list or a table starts a block of its own, leaving the
    // one made above empty: fold it into the previous paragraph.
    const QTextBlock opened = document()->findBlock(start + 1);
    if (start > 0 && opened.isValid() && opened.text().isEmpty() && opened.next().isValid()
        && !opened.textList() && !opened.next().blockFormat().hasProperty(QTextFormat::BlockCodeFence)) {
        cursor.setPosition(start);
        cursor.deleteChar();
    }
    replaceImages(start);
    styleTables(start);
    spaceBlocks(start);
}

void MarkdownView::replaceImages(int from)
{
    struct Image
    {
        int position;
        int length;
        QString text;
    };
    QList<Image> images;
    for (QTextBlock block = document()->findBlock(from); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.isValid() && fragment.charFormat().isImageFormat())
                images.append({fragment.position(), fragment.length(),
                               fragment.charFormat().stringProperty(QTextFormat::ImageAltText)});
        }
    }
    // From the end, so the positions still to replace stay true.
    for (auto image = images.crbegin(); image != images.crend(); ++image) {
        QTextCursor cursor(document());
        cursor.setPosition(image->position);
        cursor.setPosition(image->position + image->length, QTextCursor::KeepAnchor);
        cursor.insertText(image->text, QTextCharFormat());
    }
}

void MarkdownView::styleTables(int from)
{
    QList<QTextTable *> tables;
    for (QTextBlock block = document()->findBlock(from); block.isValid(); block = block.next())
        if (QTextTable *table = QTextCursor(block).currentTable(); table && !tables.contains(table))
            tables.append(table);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    for (QTextTable *table : tables) {
        QTextTableFormat format = table->format();
        format.setBorderCollapse(true);
        format.setBorder(m_style.tableRuleWidth);
        format.setBorderBrush(withAlpha(m_style.neutral, m_style.tableRuleOpacity));
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setCellSpacing(0);
        format.setCellPadding(m_style.tableCellPadding);
        if (table->firstPosition() > 1)
            format.setTopMargin(m_style.blockGap);
        table->setFormat(format);
        // The first row is the header (Markdown tables always have one): shaded and bold.
        for (int column = 0; column < table->columns(); ++column) {
            QTextTableCell cell = table->cellAt(0, column);
            // Qt's reader leaves an empty line atop the first cell of a table that follows a
            // code block: the header would sit a line lower than its neighbours. The bold it
            // carried goes with it, hence the bold set below.
            QTextCursor first = cell.firstCursorPosition();
            if (first.block().text().isEmpty() && first.block().position() + first.block().length() <= cell.lastPosition())
                first.deleteChar();
            QTextTableCellFormat header = cell.format().toTableCellFormat();
            header.setBackground(withAlpha(m_style.neutral, m_style.tableHeaderFill));
            cell.setFormat(header);
            QTextCursor text = cell.firstCursorPosition();
            text.setPosition(cell.lastPosition(), QTextCursor::KeepAnchor);
            text.mergeCharFormat(bold);
        }
    }
}

void MarkdownView::spaceBlocks(int from)
{
    // Paragraphs, lists, code blocks and tables are set apart; lines inside one are not.
    const auto isCode = [](const QTextBlock &block) {
        return block.blockFormat().hasProperty(QTextFormat::BlockCodeFence)
               || block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage);
    };
    QTextCursor cursor(document());
    for (QTextBlock block = document()->findBlock(from); block.isValid(); block = block.next()) {
        const QTextBlock previous = block.previous();
        QTextBlockFormat format;
        if (isCode(block))
            format.setBackground(withAlpha(m_style.neutral, m_style.codeFillOpacity));
        const bool sameList = block.textList() && block.textList() == previous.textList();
        const bool sameCode = isCode(block) && isCode(previous);
        // A table is set apart by its own frame's margin, not by its cells' lines.
        const bool inTable = QTextCursor(block).currentTable() != nullptr;
        if (previous.isValid() && !sameList && !sameCode && !inTable)
            format.setTopMargin(m_style.blockGap);
        if (format.properties().isEmpty())
            continue;
        cursor.setPosition(block.position());
        cursor.mergeBlockFormat(format);
    }
}

void MarkdownView::replaceTail()
{
    QTextCursor cursor(document());
    cursor.setPosition(m_tailPosition);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    appendMarkdown(QStringView(m_source).mid(m_stable).trimmed());
}

void MarkdownView::setAvailableWidth(int width)
{
    width = std::max(width, 40);
    if (width == m_available)
        return;
    m_available = width;
    setLineWrapColumnOrWidth(width);
    fitToContent();
}

void MarkdownView::fitToContent()
{
    const QSize wanted = sizeHint();
    if (wanted != size()) {
        setFixedSize(wanted);
        updateGeometry();
    }
}

QSize MarkdownView::sizeHint() const
{
    QTextDocument *doc = document();
    const int width = std::min(m_available, int(std::ceil(doc->idealWidth())) + 1);
    const int height = int(std::ceil(doc->documentLayout()->documentSize().height()));
    return {std::max(width, 1), std::max(height, fontMetrics().height())};
}
