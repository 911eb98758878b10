#pragma once

#include "catalogue/RemoteModel.h"
#include "core/AppContext.h"
#include "ui/kit/Elements.h"

#include <QPointer>

class FitLine;
class InstallControl;
class StoreFit;
class NimbrelButton;
class QAbstractButton;
class StoreDetailState;
class QVBoxLayout;

struct StoreDetailStyle
{
    QSize size{560, 650};
    QMargins headerPadding{Space::page, Space::xxxl, Space::xxxl, Space::xl};
    qreal tileSize = 50;
    TextStyle title{Type::largeTitle, Type::bold};
    TextStyle author{Type::body, Type::regular};
    qreal closeSize = 26;
    QMargins bodyPadding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    int bodySpacing = Space::xxl;
    TextStyle statValue{Type::title2, Type::semibold};
    TextStyle statLabel{Type::small, Type::medium};
    qreal statSymbol = Type::title3;
    qreal rowRadius = 9;
    qreal selectedFill = 0.08;    // indigo
    qreal listRadius = 12;
    qreal listFill = 0.03;        // primary
    qreal listBorder = 0.07;      // primary
    TextStyle fileName{Type::body, Type::medium};
    TextStyle quant{Type::small, Type::semibold};
    TextStyle note{Type::small, Type::regular};
    TextStyle installedMark{Type::small, Type::semibold};
    qreal radioSize = Type::title3;
    TextStyle message{Type::label, Type::regular};
    qreal errorRadius = 10;
    qreal errorFill = 0.08;       // coral
    QMargins barPadding{Space::page, Space::lx, Space::page, Space::lx};
    int progressWidth = 160;
    TextStyle status{Type::body, Type::semibold};
    qreal cancelSize = 26;
};

// The sheet a store card opens: the repository's facts, every GGUF choice (a split model
// once) with what its quantisation trades, whether the chosen one fits this computer and
// the disk, and the installation of the chosen file beside those already installed.
// Closing it does not stop an installation.
class StoreDetailSheet : public QWidget
{
    Q_OBJECT
public:
    // `fit`, when given, says whether the chosen file fits this computer.
    StoreDetailSheet(const RemoteModel &model, const AppContext &context, StoreFit *fit = nullptr,
                     QWidget *parent = nullptr, const StoreDetailStyle &style = {});

    StoreDetailState *state() const { return m_state; }
    // The install button, the progress with its cancel button, or "installed".
    InstallControl *installControl() const { return m_status; }
    NimbrelButton *closeButton() const { return m_close; }
    QList<QAbstractButton *> fileRows() const { return m_rows; }
    QString messageText() const; // the error area, empty when hidden
    // The chosen file's size with the disk's free space, and whether it fits this computer.
    QString choiceText() const;
    // The "taille" tile: what the chosen version downloads (its parts and projector included).
    QString sizeText() const;
    QString fitText() const;

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *statsPanel();
    void rebuildFiles();
    void refresh();
    void install();

    AppContext m_context;
    StoreDetailStyle m_style;
    StoreDetailState *m_state;
    QVBoxLayout *m_files;
    QWidget *m_fileList;
    QWidget *m_loadingFiles;
    QList<QAbstractButton *> m_rows;
    TextLabel *m_downloads;
    TextLabel *m_contextValue;
    TextLabel *m_total;
    QWidget *m_message;
    TextLabel *m_messageText;
    InstallControl *m_status;
    NimbrelButton *m_close;
    StoreFit *m_fit;
    QWidget *m_choice;
    TextLabel *m_choiceText;
    FitLine *m_fitLine;
    int m_shownFiles = -1;
};
