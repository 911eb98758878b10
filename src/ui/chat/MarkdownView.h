#pragma once

#include "ui/kit/Theme.h"

#include <QTextBrowser>

struct MarkdownViewStyle
{
    TextStyle text{Type::bodyLarge, Type::regular};
    qreal lineHeight = 1.18;  // proportional line height of paragraphs
    qreal blockGap = Space::m;      // between paragraphs, lists, code blocks and tables
    // Code fills and table rules: a grey that reads on light and dark bubbles alike, so
    // rendered answers need nothing redone when the appearance changes.
    QColor neutral{128, 128, 140};
    qreal codeFillOpacity = 0.18;
    qreal tableRuleOpacity = 0.4;
    qreal tableRuleWidth = 1;
    qreal tableHeaderFill = 0.12;
    qreal tableCellPadding = 5;
};

// Selectable text that hugs its content up to a width and grows in height with it. In
// Markdown mode a growing text is rendered incrementally: the paragraphs that can no longer
// change (everything before the last blank line outside a code block) are converted once,
// and each update re-renders only the tail.
class MarkdownView : public QTextBrowser
{
    Q_OBJECT
public:
    enum class Format { Plain, Markdown };

    explicit MarkdownView(Format format, QWidget *parent = nullptr, const MarkdownViewStyle &style = {});

    void setSource(const QString &text);
    QString source() const { return m_source; }
    // The widest the text may be laid out; the widget is as wide as its longest line.
    void setAvailableWidth(int width);
    void setTextColor(const QColor &color);

    // How much of `text` can no longer change as more is appended: the end of its last
    // blank line that is not inside a fenced code block (0 when there is none).
    static qsizetype stableLength(QStringView text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Answers come from the model: they never make the view read a file or fetch anything.
    Q_INVOKABLE QVariant loadResource(int type, const QUrl &name) override;
    // Only web links are followed, in the browser; any other does nothing.
    static bool opensInBrowser(const QUrl &url);

protected:
    void changeEvent(QEvent *event) override;

private:
    void render(const QString &previous);
    void renderAll();
    void appendMarkdown(QStringView text);
    void replaceTail();
    // Images become their alternative text.
    void replaceImages(int from);
    void styleTables(int from);
    void spaceBlocks(int from);
    void fitToContent();

    Format m_format;
    MarkdownViewStyle m_style;
    QString m_source;
    qsizetype m_stable = 0;      // characters of m_source rendered for good
    int m_tailPosition = 0;      // where the re-rendered tail starts in the document
    int m_available = 600;
    QColor m_color;
};
