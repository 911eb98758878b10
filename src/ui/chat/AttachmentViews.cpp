/*
 * Draws a chat's attachments, either as a small chip with a remove button or as a thumbnail. A
 * thumbnail reads just the picture's header at first, to fix its size, then takes the pixels from
 * a cache or has them decoded on a pool thread. The decoded image returns to the main thread,
 * which fills the cache and updates the widget if it still exists. Whatever cannot be shown as a
 * picture becomes a tile with symbol, name and reading state.
 */
#include "ui/chat/AttachmentViews.h"

#include "ui/chat/AttachmentPanel.h"
#include "ui/kit/Elements.h"
#include "ui/kit/Symbols.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QCache>
#include <QCoreApplication>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>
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
    // Entering and leaving must ask for a repaint, because paintEvent picks the opacity from
    // underMouse().
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QString m_symbol;
    qreal m_size;
    qreal m_opacity;
};

// The size a picture is shown at, read from its header only; invalid when it is no picture
// that can be shown.
QSize pictureSize(const ChatAttachment &file, const QSize &box)
{
    const QFileInfo info(file.fileURL);
    if (file.kind != ChatAttachment::Kind::Image || !info.isFile() || info.size() > pictureLimit)
        return {};
    QImageReader reader(file.fileURL);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid())
        return {};
    // The header gives the size as stored, before rotation. A photo stored as 4000x3000 and turned
    // by 90 degrees is shown as 3000x4000, so the sides are swapped before fitting.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        size.transpose();
    // Fits the picture in the box but never enlarges it. In a 200x200 box, 3000x4000 becomes
    // 150x200, while 16x16 is first scaled to 200x200 and then cut back to 16x16.
    return size.scaled(box, Qt::KeepAspectRatio).boundedTo(size);
}

// Pictures already decoded at the size shown, so a conversation drawn again decodes nothing.
// Main thread only.
QCache<QString, QImage> &decodedPictures()
{
    // The limit is in bytes, since each image is inserted with its byte size as cost. A 200x200
    // image at 4 bytes per pixel costs 160,000, so about 209 of them fit before the least recently
    // used are dropped.
    static QCache<QString, QImage> cache(32 * 1024 * 1024);
    return cache;
}

// Modification time and file size are part of the key, so a file changed on disk is decoded again
// instead of showing its old picture. The shown size is in it because the cached pixels are
// already scaled.
QString pictureKey(const ChatAttachment &file, const QSize &size)
{
    const QFileInfo info(file.fileURL);
    return QStringLiteral("%1|%2|%3|%4x%5")
        .arg(file.fileURL)
        .arg(info.lastModified().toMSecsSinceEpoch())
        .arg(info.size())
        .arg(size.width())
        .arg(size.height());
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
    // The label is made with the full name first, so that its own font can measure the shortened
    // one. Cutting in the middle keeps the extension visible; the tooltip gives the full path.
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
    m_remove->setAccessibleName(QStringLiteral("Retirer « %1 »").arg(file.fileName));
    // An empty callback is allowed: the button is still shown, but a click does nothing.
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

// There are three ways through: no usable picture gives the tile at once, a cached picture is
// ready at once, and otherwise the widget keeps its final size and paints a plain background until
// showDecoded is called. The layout around it therefore does not move when the picture arrives.
AttachmentThumb::AttachmentThumb(const ChatAttachment &file, QWidget *parent, const AttachmentViewStyle &style)
    : QWidget(parent)
    , m_file(file)
    , m_style(style)
    , m_pictureSize(pictureSize(file, style.imageBox))
{
    setToolTip(file.fileName);
    if (!m_pictureSize.isValid()) {
        showTile();
        return;
    }
    setFixedSize(m_pictureSize);
    const QString key = pictureKey(file, m_pictureSize);
    // The cache owns this image and may drop it at a later insertion, so it is converted right
    // away and the pointer is not kept.
    if (const QImage *known = decodedPictures().object(key)) {
        m_picture = QPixmap::fromImage(*known);
        return;
    }
    // Decoding a large picture takes a good part of a second: never on the main thread.
    QPointer<AttachmentThumb> self(this);
    const QString path = file.fileURL;
    const QSize size = m_pictureSize;
    QThreadPool::globalInstance()->start([self, path, size, key] {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        reader.setScaledSize(size);
        const QImage image = reader.read();
        // The cache and QPixmap belong to the main thread, so the result is queued there through
        // the application object. The thumbnail may be deleted meanwhile: self is tested there,
        // and the picture is cached in either case.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, image, key] {
            // The cache takes ownership and deletes the new image at once if it exceeds the limit,
            // so showDecoded gets the local image instead of the cached one.
            if (!image.isNull())
                decodedPictures().insert(key, new QImage(image), int(image.sizeInBytes()));
            if (self)
                self->showDecoded(image);
        });
    });
}

void AttachmentThumb::showDecoded(const QImage &image)
{
    if (!image.isNull()) {
        m_picture = QPixmap::fromImage(image);
        update();
        return;
    }
    // Decoding failed although the header was readable. An invalid size switches sizeHint and
    // paintEvent to the tile, and the fixed size set for the picture has to be lifted, since
    // showTile fixes only the width.
    m_pictureSize = {};
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    showTile();
    updateGeometry();
}

// Runs at most once per widget, from the constructor or after a failed decoding, because it
// installs the layout.
void AttachmentThumb::showTile()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(m_style.tilePadding, m_style.tilePadding, m_style.tilePadding, m_style.tilePadding);
    column->setSpacing(m_style.tileSpacing);
    column->addWidget(new SymbolView(attachmentSymbol(m_file.kind), m_style.tileSymbol, NimbrelTheme::indigo()), 0,
                      Qt::AlignHCenter);
    auto *name = new TextLabel(m_file.fileName, m_style.tileName);
    name->setAlignment(Qt::AlignHCenter);
    name->setWrapping(m_style.tileWidth - 2 * m_style.tilePadding);
    // Long names are cut off after three lines.
    name->setMaximumHeight(name->fontMetrics().lineSpacing() * 3);
    column->addWidget(name);
    m_summary = new TextLabel({}, m_style.tileSummary, Tint::secondary());
    m_summary->setAlignment(Qt::AlignHCenter);
    m_summary->setWrapping(m_style.tileWidth - 2 * m_style.tilePadding);
    m_summary->hide();
    column->addWidget(m_summary);
    setFixedWidth(m_style.tileWidth);
    // Applies the state kept in m_file, including one that arrived while the picture was still
    // being decoded.
    setReadState(m_file.reading, m_file.readSummary);
}

// The state is stored even when a picture is shown and there is no summary label, so that a later
// showTile can display it.
void AttachmentThumb::setReadState(ChatAttachment::Reading reading, const QString &summary)
{
    m_file.reading = reading;
    m_file.readSummary = summary;
    if (!m_summary)
        return;
    m_summary->setText(summary);
    m_summary->setTint(reading == ChatAttachment::Reading::Failed ? Tint(NimbrelTheme::amber()) : Tint::secondary());
    m_summary->setVisible(!summary.isEmpty());
    setToolTip(summary.isEmpty() ? m_file.fileName : m_file.fileName + QStringLiteral(" — ") + summary);
}

QString AttachmentThumb::readSummary() const
{
    return m_summary ? m_summary->text() : QString();
}

QSize AttachmentThumb::sizeHint() const
{
    return m_pictureSize.isValid() ? m_pictureSize : QWidget::sizeHint();
}

void AttachmentThumb::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PainterHighQualityEnabler hq(painter);
    const auto shape = Shapes::Shape::rounded(m_style.thumbRadius);
    if (m_pictureSize.isValid()) {
        // Clips the picture, or the background that stands in for it, to the rounded corners.
        painter.setClipPath(shape.path(rect()));
        if (m_picture.isNull()) // still being decoded
            painter.fillRect(rect(), Theme::palette().controlBackground);
        else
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
