#include "ui/chat/AttachmentViews.h"

#include "ui/chat/AttachmentPanel.h"
#include "ui/kit/Elements.h"
#include "ui/kit/Symbols.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMenu>
#include <QPainter>

namespace {

// Pictures bigger than this are not decoded for a thumbnail (nor sent to the model).
constexpr qint64 pictureLimit = ChatAttachment::maxImageBytes;

// A borderless symbol button.
class SymbolButton : public QAbstractButton
{
public:
    SymbolButton(const QString &symbol, qreal size, qreal opacity)
        : m_symbol(symbol)
        , m_size(size)
        , m_opacity(opacity)
    {
        setCursor(Qt::PointingHandCursor);
        const int side = int(Symbols::extent(size));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        Symbols::draw(painter, rect(), m_symbol, Tint::secondary().color(underMouse() ? 1.0 : m_opacity), m_size);
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QString m_symbol;
    qreal m_size;
    qreal m_opacity;
};

QPixmap loadPicture(const ChatAttachment &file, const QSize &box)
{
    const QFileInfo info(file.fileURL);
    if (file.kind != ChatAttachment::Kind::Image || !info.isFile() || info.size() > pictureLimit)
        return {};
    QImageReader reader(file.fileURL);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid())
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio).boundedTo(size));
    const QImage image = reader.read();
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

} // namespace

QString attachmentSymbol(ChatAttachment::Kind kind)
{
    switch (kind) {
    case ChatAttachment::Kind::Image:
        return QStringLiteral("photo");
    case ChatAttachment::Kind::Video:
        return QStringLiteral("film");
    case ChatAttachment::Kind::Audio:
        return QStringLiteral("waveform");
    case ChatAttachment::Kind::File:
        break;
    }
    return QStringLiteral("doc");
}

AttachmentChip::AttachmentChip(const ChatAttachment &file, std::function<void()> onRemove, QWidget *parent,
                               const AttachmentViewStyle &style)
    : QWidget(parent)
    , m_style(style)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(style.chipPadding);
    row->setSpacing(style.chipSpacing);
    row->addWidget(new SymbolView(attachmentSymbol(file.kind), style.chipSymbol, NimbrelTheme::indigo()));
    auto *name = new TextLabel(file.fileName, style.chipName);
    name->setText(name->fontMetrics().elidedText(file.fileName, Qt::ElideMiddle, style.chipNameWidth));
    name->setToolTip(file.fileURL);
    row->addWidget(name);
    const std::optional<QString> problem = file.imageProblem();
    if (problem) {
        auto *reason = new TextLabel(QStringLiteral("non envoyé"), style.chipReason, NimbrelTheme::amber());
        reason->setToolTip(*problem);
        setToolTip(*problem);
        row->addWidget(reason);
    }
    m_remove = new SymbolButton(QStringLiteral("xmark.circle.fill"), style.removeSize, style.removeOpacity);
    m_remove->setToolTip(QStringLiteral("Retirer"));
    connect(m_remove, &QAbstractButton::clicked, this, [onRemove = std::move(onRemove)] {
        if (onRemove)
            onRemove();
    });
    row->addWidget(m_remove);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AttachmentChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const auto capsule = Shapes::Shape::capsuleShape();
    Shapes::fill(painter, rect(), capsule, Tint::primary().color(m_style.chipFillOpacity));
    Shapes::strokeInside(painter, rect(), capsule, m_style.borderWidth, Tint::primary().color(m_style.borderOpacity));
}

AttachmentThumb::AttachmentThumb(const ChatAttachment &file, QWidget *parent, const AttachmentViewStyle &style)
    : QWidget(parent)
    , m_file(file)
    , m_style(style)
    , m_picture(loadPicture(file, style.imageBox))
{
    setToolTip(file.fileName);
    if (!showsPicture()) {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(style.tilePadding, style.tilePadding, style.tilePadding, style.tilePadding);
        column->setSpacing(style.tileSpacing);
        column->addWidget(new SymbolView(attachmentSymbol(file.kind), style.tileSymbol, NimbrelTheme::indigo()), 0,
                          Qt::AlignHCenter);
        auto *name = new TextLabel(file.fileName, style.tileName);
        name->setAlignment(Qt::AlignHCenter);
        name->setWrapping(style.tileWidth - 2 * style.tilePadding);
        name->setMaximumHeight(name->fontMetrics().lineSpacing() * 3);
        column->addWidget(name);
        setFixedWidth(style.tileWidth);
    } else {
        setFixedSize(sizeHint());
    }
}

QSize AttachmentThumb::sizeHint() const
{
    if (showsPicture())
        return m_picture.deviceIndependentSize().toSize();
    return QWidget::sizeHint();
}

void AttachmentThumb::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const auto shape = Shapes::Shape::rounded(m_style.thumbRadius);
    if (showsPicture()) {
        painter.setClipPath(shape.path(rect()));
        painter.drawPixmap(rect(), m_picture);
        return;
    }
    Shapes::fill(painter, rect(), shape, Theme::palette().controlBackground);
    Shapes::strokeInside(painter, rect(), shape, m_style.borderWidth, Tint::primary().color(m_style.tileBorderOpacity));
}

void AttachmentThumb::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    const QString path = m_file.fileURL;
    menu.addAction(QStringLiteral("Afficher dans le dossier"), this, [path] { AttachmentPanel::revealInFolder(path); });
    menu.exec(event->globalPos());
}
