#pragma once

#include "chat/ChatMessage.h"
#include "ui/kit/Theme.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class TextLabel;

struct AttachmentViewStyle
{
    // Chip in the composer
    qreal chipSymbol = Type::caption;
    TextStyle chipName{Type::small, Type::regular};
    TextStyle chipReason{Type::footnote, Type::medium};
    int chipSpacing = Space::sm;
    QMargins chipPadding{9, 5, 7, 5};
    int chipNameWidth = 180;
    qreal chipFillOpacity = 0.055;
    qreal borderOpacity = 0.08;
    qreal borderWidth = 0.8;
    qreal removeSize = Type::footnote;
    qreal removeOpacity = 0.7;
    // Thumbnail in a sent message
    QSize imageBox{240, 180};
    qreal thumbRadius = 11;
    int tileWidth = 116;
    int tilePadding = 9;
    int tileSpacing = 5;
    qreal tileSymbol = Type::title1;
    TextStyle tileName{Type::caption, Type::regular};
    TextStyle tileSummary{Type::caption, Type::medium};
    qreal tileBorderOpacity = 0.07;
};

// The symbol of an attachment kind.
QString attachmentSymbol(ChatAttachment::Kind kind);

// A pending attachment above the input bar: kind, name, why it will not be sent (when it
// will not) and a remove button.
class AttachmentChip : public QWidget
{
    Q_OBJECT
public:
    AttachmentChip(const ChatAttachment &file, std::function<void()> onRemove, QWidget *parent = nullptr,
                   const AttachmentViewStyle &style = {});
    QAbstractButton *removeButton() const { return m_remove; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AttachmentViewStyle m_style;
    QAbstractButton *m_remove;
};

// An attachment of a sent message: the picture for a readable image, else a tile with the
// kind's symbol and the file name. Its menu shows the file in its folder.
class AttachmentThumb : public QWidget
{
    Q_OBJECT
public:
    explicit AttachmentThumb(const ChatAttachment &file, QWidget *parent = nullptr,
                             const AttachmentViewStyle &style = {});
    // A picture is shown at its size at once, and drawn once decoded off the main thread.
    bool showsPicture() const { return m_pictureSize.isValid(); }
    bool isDecoded() const { return !m_picture.isNull(); }
    // How the model read this file: "12 pages · 8 400 jetons · lu en entier", "lu par
    // extraits", or why it could not; shown under the name of a tile.
    void setReadState(ChatAttachment::Reading reading, const QString &summary);
    QString readSummary() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void showDecoded(const QImage &image);
    void showTile();

    ChatAttachment m_file;
    AttachmentViewStyle m_style;
    QSize m_pictureSize;
    QPixmap m_picture;
    TextLabel *m_summary = nullptr;
};
