/*
 * Shows one repository in full and lets the user pick which of its GGUF files to install.
 * StoreDetailState holds the record and the selected file; a click on a row only calls its select,
 * and the sheet redraws when `changed` comes back. The store's signals and StoreFit lead to the
 * same refresh, which rebuilds the rows if needed and then fills in every value that can change.
 * The constructor builds all the widgets and makes the connections before it calls appear, since
 * refresh uses them without checking. Installing hands the displayed record and the selected file
 * to the store, whose download doesn't depend on the sheet.
 */
#include "ui/store/StoreDetailSheet.h"

#include "catalogue/ModelStore.h"
#include "catalogue/QuantisationNote.h"
#include "core/FileFormat.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/Symbols.h"
#include "ui/store/FitLine.h"
#include "ui/store/InstallControl.h"
#include "ui/store/StoreActions.h"
#include "ui/store/StoreDetailState.h"
#include "ui/store/StoreFit.h"

#include <QFontDatabase>
#include <QPainter>
#include <QScrollArea>

namespace {

// One GGUF choice: radio symbol; its file name over its label (quantisation, parts, size)
// and what the quantisation trades; "Installé" at the right once it is.
//   ( ) name-of-the-file.Q4_K_M.gguf ……………… ✓ Installé
//       Q4_K_M · 491 Mo
//       bon compromis taille/qualité
class FileRow : public QAbstractButton
{
public:
    // The label and the note come ready-made from rebuildFiles. The row keeps its own copies of
    // everything, the style included, so it depends on nothing that the caller holds.
    FileRow(const RemoteModel::Sibling &file, const QString &label, const QString &note, const StoreDetailStyle &style,
            QWidget *parent = nullptr)
        : QAbstractButton(parent)
        , m_file(file)
        , m_label(label)
        , m_note(note)
        , m_style(style)
    {
        setCursor(Qt::PointingHandCursor);
        // paintEvent draws the name from m_file; the button's text is what assistive tools read as
        // its name.
        setText(file.rfilename);
        // The fixed vertical policy makes the height from sizeHint binding, so that height must
        // hold every line paintEvent draws.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    const RemoteModel::Sibling &file() const { return m_file; }
    void setSelected(bool selected)
    {
        m_selected = selected;
        update();
    }
    bool isSelected() const { return m_selected; }
    void setInstalled(bool installed)
    {
        m_installed = installed;
        update();
    }
    QString label() const { return m_label; }
    QString note() const { return m_note; }

    // Must agree with paintEvent: the same fonts, the same xxs gap between lines and the same ml
    // margin above and below. With line heights of 16, 14 and 13, a row with a note needs 43 plus
    // two gaps, and a row without one needs 30 plus one gap. Rounding up keeps the last line from
    // being cut.
    QSize sizeHint() const override
    {
        const QFontMetricsF name(m_style.fileName.font()), quant(m_style.quant.font()), note(m_style.note.font());
        const qreal lines = name.height() + Space::xxs + quant.height() + (m_note.isEmpty() ? 0 : Space::xxs + note.height());
        return {200, qCeil(lines + 2 * Space::ml)};
    }

protected:
    // Paints from the outside in: the fill, the radio symbol at the left, the mark at the right,
    // then the text in the width left between them.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const Palette &colours = Theme::palette();
        if (m_selected)
            Shapes::fill(painter, rect(), Shapes::Shape::rounded(m_style.rowRadius),
                         withAlpha(NimbrelTheme::indigo(), m_style.selectedFill));
        const QRectF inner = QRectF(rect()).adjusted(Space::l, Space::ml, -Space::l, -Space::ml);
        const qreal radio = Symbols::extent(m_style.radioSize);
        Symbols::draw(painter, QRectF(inner.left(), inner.center().y() - radio / 2, radio, radio),
                      m_selected ? u"largecircle.fill.circle" : u"circle",
                      m_selected ? NimbrelTheme::indigo() : colours.secondary, m_style.radioSize);

        // Stays 0 when the file is not installed, which tells the text below that it may run to
        // the right edge.
        qreal markWidth = 0;
        if (m_installed) {
            const QString mark = QStringLiteral("Installé");
            const QFont markFont = m_style.installedMark.font();
            const qreal symbol = Symbols::extent(m_style.installedMark.size);
            const qreal textWidth = QFontMetricsF(markFont).horizontalAdvance(mark);
            // The mark is measured before it is drawn, as it is set against the right edge: the
            // symbol starts a full mark's width in from it, and the text takes the last textWidth.
            markWidth = symbol + Space::s + textWidth;
            const qreal x = inner.right() - markWidth;
            Symbols::draw(painter, QRectF(x, inner.center().y() - symbol / 2, symbol, symbol), u"checkmark.seal.fill",
                          NimbrelTheme::mint(), m_style.installedMark.size);
            painter.setFont(markFont);
            painter.setPen(NimbrelTheme::mint());
            painter.drawText(QRectF(inner.right() - textWidth, inner.top(), textWidth, inner.height()),
                             Qt::AlignRight | Qt::AlignVCenter, mark);
        }

        const qreal textLeft = inner.left() + radio + Space::ml;
        // What remains once the radio symbol and the mark have their room. As an example, with the
        // inner area from 12 to 388, a symbol of 18 and a gap of 10, the text starts at 40 and has
        // 348; a mark of 70 with a gap of 14 before it leaves 264.
        const qreal textWidth = inner.right() - (markWidth > 0 ? markWidth + Space::l : 0) - textLeft;
        qreal y = inner.top();
        // Draws one line at `y` and moves `y` down past it, so the order of the calls is the order
        // on screen. The text is cut to textWidth and never runs under the mark.
        auto line = [&](const QString &text, const TextStyle &style, const QColor &colour, Qt::TextElideMode elide) {
            const QFont font = style.font();
            const QFontMetricsF metrics(font);
            painter.setFont(font);
            painter.setPen(colour);
            painter.drawText(QRectF(textLeft, y, textWidth, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(text, elide, textWidth));
            y += metrics.height() + Space::xxs;
        };
        // Cut in the middle, because the end of a file name is where the quantisation and the
        // extension usually stand, and they tell the rows apart.
        line(m_file.rfilename, m_style.fileName, colours.primary, Qt::ElideMiddle);
        line(m_label, m_style.quant, colours.secondary, Qt::ElideRight);
        if (!m_note.isEmpty())
            line(m_note, m_style.note, colours.secondary, Qt::ElideRight);
        if (FocusRing::visible(this))
            FocusRing::paint(painter, rect(), Shapes::Shape::rounded(m_style.rowRadius));
    }

private:
    RemoteModel::Sibling m_file;
    QString m_label;
    QString m_note;
    StoreDetailStyle m_style;
    bool m_selected = false;
    bool m_installed = false;
};

// A rounded, bordered container for the file rows.
class FileList : public QWidget
{
public:
    FileList(const StoreDetailStyle &style)
        : m_style(style)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        const Shapes::Shape shape = Shapes::Shape::rounded(m_style.listRadius);
        Shapes::fill(painter, rect(), shape, withAlpha(Theme::palette().primary, m_style.listFill));
        Shapes::strokeInside(painter, rect(), shape, 0.8, withAlpha(Theme::palette().primary, m_style.listBorder));
    }

private:
    StoreDetailStyle m_style;
};

// The error area: a coral warning on a soft rounded background.
class MessageArea : public QWidget
{
public:
    MessageArea(const StoreDetailStyle &style)
        : m_style(style)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PainterHighQualityEnabler hq(painter);
        Shapes::fill(painter, rect(), Shapes::Shape::rounded(m_style.errorRadius),
                     withAlpha(NimbrelTheme::coral(), m_style.errorFill));
    }

private:
    StoreDetailStyle m_style;
};

} // namespace

// ┌ tile  name                 [licence]  (x) ┐  header
// │       par author                           │
// ├────────────────────────────────────────────┤
// │ ┌ ⬇ downloads │ ≡ context │ ▣ total size ┐ │  scrolling body, `bodySpacing` apart
// │ VERSION À TÉLÉCHARGER                       │
// │ ┌ file rows ──────────────────────────────┐ │
// │ ▣ chosen size · free space on the disk      │
// │ ✓ fits this computer (tinted, once known)   │
// │ ⚠ error                                      │
// │ 🛡 Téléchargement depuis Hugging Face, …     │
// ├────────────────────────────────────────────┤
// │ [Fermer]                  install control  │  bottom bar
// └────────────────────────────────────────────┘
StoreDetailSheet::StoreDetailSheet(const RemoteModel &model, const AppContext &context, StoreFit *fit, QWidget *parent,
                                   const StoreDetailStyle &style)
    : QWidget(parent)
    , m_context(context)
    , m_style(style)
    , m_state(new StoreDetailState(model, this))
    , m_fit(fit)
{
    // The size never follows the contents, so a long list of files scrolls in the body while the
    // header and the bottom bar stay in place.
    setFixedSize(style.size);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *header = plainRow(Space::lx);
    header->setContentsMargins(style.headerPadding);
    header->addWidget(new IconTile(QStringLiteral("cpu"), NimbrelTheme::indigo(), style.tileSize));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Space::xxs);
    auto *title = new TextLabel(model.displayName(), style.title);
    title->setWrapping();
    titles->addWidget(title);
    titles->addWidget(new TextLabel(QStringLiteral("par ") + model.author(), style.author, Tint::secondary()));
    header->addLayout(titles, 1);
    if (!model.licenseLabel().isEmpty())
        header->addWidget(new NimbrelPill(model.licenseLabel(), QStringLiteral("doc.text"), NimbrelTheme::violet()), 0,
                          Qt::AlignTop);
    m_close = NimbrelButton::iconButton(QStringLiteral("xmark"), style.closeSize, QStringLiteral("Fermer"));
    header->addWidget(m_close, 0, Qt::AlignTop);
    outer->addLayout(header);
    outer->addWidget(new Hairline(Qt::Horizontal));

    QScrollArea *scroll = makeScrollArea();
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(style.bodyPadding);
    column->setSpacing(style.bodySpacing);
    column->addWidget(statsPanel());

    auto *versions = new QVBoxLayout;
    versions->setSpacing(Space::m);
    versions->addWidget(new SectionLabel(QStringLiteral("Version à télécharger")));
    m_fileList = new FileList(style);
    // No spacing between rows: each row carries its own margins, and the whole height of the list
    // answers to clicks.
    m_files = new QVBoxLayout(m_fileList);
    m_files->setContentsMargins(Space::xs, Space::xs, Space::xs, Space::xs);
    m_files->setSpacing(0);
    versions->addWidget(m_fileList);
    // Takes the place of the list as long as there are no rows; refresh shows one or the other.
    m_loadingFiles = new QWidget;
    auto *loading = plainRow(Space::m);
    m_loadingFiles->setLayout(loading);
    loading->addWidget(new ProgressSpinner(Tint::secondary()));
    loading->addWidget(new TextLabel(QStringLiteral("Chargement des versions disponibles…"), style.message, Tint::secondary()));
    loading->addStretch(1);
    versions->addWidget(m_loadingFiles);
    m_choice = new QWidget;
    auto *choice = plainRow(Space::sm);
    m_choice->setLayout(choice);
    choice->addWidget(new SymbolView(QStringLiteral("internaldrive"), style.message.size, Tint::secondary()), 0, Qt::AlignTop);
    m_choiceText = new TextLabel(QString(), style.message, Tint::secondary());
    m_choiceText->setWrapping();
    choice->addWidget(m_choiceText, 1);
    versions->addWidget(m_choice);
    m_fitLine = new FitLine;
    versions->addWidget(m_fitLine);
    column->addLayout(versions);

    m_message = new MessageArea(style);
    auto *message = plainRow(Space::m);
    message->setContentsMargins(Space::l, Space::ml, Space::l, Space::ml);
    m_message->setLayout(message);
    message->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), style.message.size, NimbrelTheme::coral()),
                       0, Qt::AlignTop);
    m_messageText = new TextLabel(QString(), style.message, NimbrelTheme::coral());
    m_messageText->setWrapping();
    // Lets the user select the error's text to copy it.
    m_messageText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message->addWidget(m_messageText, 1);
    column->addWidget(m_message);

    auto *privacy = plainRow(Space::sm);
    privacy->addWidget(new SymbolView(QStringLiteral("lock.shield"), style.message.size, Tint::secondary()));
    privacy->addWidget(new TextLabel(QStringLiteral("Téléchargement depuis Hugging Face, exécution 100 % locale ensuite."),
                                     style.message, Tint::secondary()));
    privacy->addStretch(1);
    column->addLayout(privacy);
    column->addStretch(1);
    setScrollContent(scroll, body);
    outer->addWidget(scroll, 1);

    outer->addWidget(new Hairline(Qt::Horizontal));
    auto *bar = plainRow(Space::m);
    bar->setContentsMargins(style.barPadding);
    auto *dismiss = new NimbrelButton(QStringLiteral("Fermer"), QString(), ButtonStyle::secondary());
    bar->addWidget(dismiss);
    bar->addStretch(1);

    // The style's fields are given by position: status, speed, cancel size, bar width. A width
    // other than 0 puts the bar beside the percentage, which suits this low bar.
    m_status = new InstallControl(QStringLiteral("Déjà installé"), QStringLiteral("Installer cette version"),
                                  InstallControlStyle{style.status, style.message, style.cancelSize, style.progressWidth});
    bar->addWidget(m_status);
    outer->addLayout(bar);

    // Both buttons only pass the request on; whoever shows the sheet has to close it.
    connect(m_close, &QAbstractButton::clicked, this, &StoreDetailSheet::closeRequested);
    connect(dismiss, &QAbstractButton::clicked, this, &StoreDetailSheet::closeRequested);
    connect(m_status, &InstallControl::installRequested, this, &StoreDetailSheet::install);
    connect(m_status, &InstallControl::cancelRequested, this, [this] {
        if (m_context.store)
            m_context.store->cancelDownload(m_state->model().id);
    });
    connect(m_status, &InstallControl::chatRequested, this, [this] { StoreActions::openChat(m_context, m_state->model().id); });
    connect(m_status, &InstallControl::removeRequested, this,
            [this](QWidget *anchor) { StoreActions::ask(anchor, m_context, m_state->model().id); });
    connect(m_state, &StoreDetailState::changed, this, &StoreDetailSheet::refresh);
    if (m_fit)
        connect(m_fit, &StoreFit::changed, this, &StoreDetailSheet::refresh);
    if (ModelStore *store = m_context.store) {
        for (auto signal : {&ModelStore::installedChanged, &ModelStore::activeInstallsChanged, &ModelStore::downloadingChanged,
                            &ModelStore::downloadErrorChanged, &ModelStore::downloadSpeedChanged})
            connect(store, signal, this, &StoreDetailSheet::refresh);
    }
    // Comes last, with `changed` already connected. The constructor doesn't call refresh itself,
    // so the first values arrive through a signal.
    m_state->appear();
}

// Besides building the panel, sets m_downloads, m_contextValue and m_total, which refresh fills
// in. It must therefore run before the first refresh, and uses m_style, which is set by then.
QWidget *StoreDetailSheet::statsPanel()
{
    auto *tiles = new QWidget;
    auto *layout = plainRow(Space::m);
    tiles->setLayout(layout);
    // Returns the value label, still empty, so that the caller can keep it. The equal stretch
    // gives the columns equal shares of the width.
    auto tile = [this, layout](const QString &symbol, const QString &label) {
        auto *column = new QVBoxLayout;
        column->setSpacing(Space::xs);
        column->addWidget(new SymbolView(symbol, m_style.statSymbol, NimbrelTheme::indigo()), 0, Qt::AlignHCenter);
        auto *value = new TextLabel(QString(), m_style.statValue);
        value->setAlignment(Qt::AlignHCenter);
        column->addWidget(value);
        auto *caption = new TextLabel(label, m_style.statLabel, Tint::secondary());
        caption->setAlignment(Qt::AlignHCenter);
        column->addWidget(caption);
        layout->addLayout(column, 1);
        return value;
    };
    m_downloads = tile(QStringLiteral("arrow.down.circle"), QStringLiteral("téléchargements"));
    m_contextValue = tile(QStringLiteral("text.alignleft"), QStringLiteral("contexte"));
    m_total = tile(QStringLiteral("internaldrive"), QStringLiteral("taille"));
    NimbrelPanel *panel = nimbrelCard(tiles);
    // Keeps the panel from growing taller than its contents when the body has height to spare.
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    return panel;
}

// refresh comes here on every signal, download speed included, so the rows are kept while the
// number of files stays the same. Replacing them each time would lose the keyboard focus and any
// press under way.
void StoreDetailSheet::rebuildFiles()
{
    const QList<RemoteModel::Sibling> files = m_state->displayed().ggufSiblings();
    if (files.size() == m_shownFiles)
        return;
    m_shownFiles = int(files.size());
    // Deleting a row also takes it out of the layout, but leaves its pointer in the list, hence
    // the clear straight after.
    qDeleteAll(m_rows);
    m_rows.clear();
    const RemoteModel &shown = m_state->displayed();
    for (const RemoteModel::Sibling &file : files) {
        // "GGUF" stands for a quantisation the name does not tell.
        QString label = shown.choiceLabel(file);
        // With a size of 491 Mo and no quantisation in the name, the label becomes "GGUF · 491
        // Mo"; with nothing known at all it is "GGUF" alone. A label such as "Q4_K_M · 491 Mo"
        // stays as it is.
        if (RemoteModel::quantisation(file).isEmpty())
            label = label.isEmpty() ? QStringLiteral("GGUF") : QStringLiteral("GGUF · ") + label;
        auto *fileRow = new FileRow(file, label, quantisationNote(RemoteModel::quantisation(file)), m_style);
        // `file` is captured by value: the list it comes from ends with this method, while the row
        // can be clicked long after.
        connect(fileRow, &QAbstractButton::clicked, this, [this, file] { m_state->select(file); });
        m_files->addWidget(fileRow);
        m_rows << fileRow;
    }
}

// Copies the current state into the widgets and keeps nothing of its own, so extra calls do no
// harm. The rows come before the marks on them, as rebuildFiles may have just replaced them with
// new ones that are neither selected nor installed.
void StoreDetailSheet::refresh()
{
    const RemoteModel &shown = m_state->displayed();
    const QString dash = QStringLiteral("—");
    m_downloads->setText(shown.downloadCountText().isEmpty() ? dash : shown.downloadCountText());
    m_contextValue->setText(shown.prettyContext().isEmpty() ? dash : shown.prettyContext());

    rebuildFiles();
    m_fileList->setVisible(!m_rows.isEmpty());
    m_loadingFiles->setVisible(m_rows.isEmpty());
    const QString id = m_state->model().id;
    ModelStore *store = m_context.store;
    for (QAbstractButton *button : std::as_const(m_rows)) {
        // Holds because rebuildFiles is what fills m_rows, and it adds nothing but FileRow
        // objects.
        auto *fileRow = static_cast<FileRow *>(button);
        // Compared by file name, since the row and the state each hold their own copy of the file.
        // With nothing selected, every row is cleared.
        fileRow->setSelected(m_state->selectedFile() && m_state->selectedFile()->rfilename == fileRow->file().rfilename);
        fileRow->setInstalled(store && store->isInstalled(id, fileRow->file().rfilename));
    }

    const std::optional<RemoteModel::Sibling> &selected = m_state->selectedFile();
    QStringList facts;
    // The chosen version's size, not the whole repository's (every version of it added up).
    const std::optional<qint64> size = selected ? shown.choiceSize(*selected) : std::nullopt;
    m_total->setText(size ? FileFormat::bytes(*size) : dash);
    if (size)
        facts << FileFormat::bytes(*size);
    // Without a store the value is -1 and the fact is left out; a full disk, 0, is still shown.
    // With both facts known, the line reads like "491 Mo · 120 Go libres sur le disque".
    if (const qint64 free = store ? store->freeDiskSpace() : -1; free >= 0)
        facts << FileFormat::bytes(free) + QStringLiteral(" libres sur le disque");
    m_choiceText->setText(facts.join(QStringLiteral(" · ")));
    // The free space can be known before a version is chosen; it waits for the choice, as it only
    // means something next to it.
    m_choice->setVisible(selected && !facts.isEmpty());
    if (m_fit && selected) {
        // Shows what is known now, then asks for the rest; a later result comes back through
        // StoreFit::changed, which runs refresh again. probe must therefore stay quiet when it has
        // nothing new, or the two would call each other without end.
        m_fitLine->setVerdict(m_fit->verdict(shown, *selected), m_fit->text(shown, *selected));
        m_fit->probe(shown, *selected);
    } else {
        m_fitLine->setVerdict(std::nullopt, QString());
    }
    const QString installError = store ? store->downloadError().value(id) : QString();
    // A failed installation goes before an error of the sheet's own state, as there is room for
    // one message. With neither, the area is hidden.
    const QString message = !installError.isEmpty() ? installError : m_state->errorMessage().value_or(QString());
    m_messageText->setText(message);
    m_message->setVisible(!message.isEmpty());

    // The dash stands in when no file is selected. An empty name would make "installed" mean any
    // file of the repository, so the control could show the installed state for a version nobody
    // chose here.
    m_status->follow(store, id, selected.has_value(), selected ? selected->rfilename : QStringLiteral("—"));
}

// Tests again what the button's state already implies, because the selection is dereferenced below
// and the store may be absent.
void StoreDetailSheet::install()
{
    if (!m_state->selectedFile() || !m_context.store)
        return;
    m_context.store->download(m_state->displayed(), *m_state->selectedFile()); // runs on after the sheet closes
}

// isHidden looks at this row's own flag, the one refresh sets, so the answer doesn't depend on the
// sheet being on screen.
QString StoreDetailSheet::choiceText() const
{
    return m_choice->isHidden() ? QString() : m_choiceText->text();
}

QString StoreDetailSheet::sizeText() const
{
    return m_total->text();
}

QString StoreDetailSheet::fitText() const
{
    return m_fitLine->text();
}

// Empty when the message area is hidden within the sheet, whether or not the sheet itself is
// shown.
QString StoreDetailSheet::messageText() const
{
    return m_message->isVisibleTo(this) ? m_messageText->text() : QString();
}

// The clip has to be set before the background is painted, or the background would fill the whole
// rectangle.
void StoreDetailSheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    clipToSheet(painter, this);
    NimbrelBackground::paint(painter, rect());
}
