/*
 * Shows one indexed folder as a row with its name, path, status, progress and a fold-out list of
 * unreadable files. The row changes nothing in the index itself: its buttons emit signals, and the
 * new state comes back through display, which rewrites the widgets from a DocumentFolder. The
 * problem list is fetched on demand, so opening it takes a problemsRequested signal answered by a
 * call to showProblems.
 */
#include "ui/documents/DocumentFolderRow.h"

#include "ui/kit/Buttons.h"
#include "ui/kit/Elements.h"
#include "ui/kit/ListElements.h"
#include "ui/kit/ProgressBar.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

DocumentFolderRow::DocumentFolderRow(const DocumentFolder &folder, QWidget *parent, const DocumentFolderRowStyle &style)
    : QWidget(parent)
    , m_style(style)
    , m_name(new ElidedLabel({}, style.name))
    , m_path(new ElidedLabel({}, style.path, Tint::secondary()))
    , m_status(new TextLabel({}, style.status, Tint::secondary()))
    , m_progress(new ProgressBar(NimbrelTheme::indigo()))
    , m_pause(NimbrelButton::iconButton(QStringLiteral("pause.fill"), style.buttonSize))
    , m_remove(NimbrelButton::iconButton(QStringLiteral("trash"), style.buttonSize,
                                         QStringLiteral("Retirer ce dossier de l'index")))
    , m_problemsButton(new NimbrelButton({}, QStringLiteral("chevron.right"), ButtonStyle::secondary(NimbrelTheme::amber())))
    , m_problems(new TextLabel({}, style.problem, Tint::secondary()))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(style.textSpacing);
    auto *top = new QHBoxLayout;
    top->setSpacing(style.spacing);
    auto *names = new QVBoxLayout;
    names->setSpacing(style.textSpacing);
    names->addWidget(m_name);
    names->addWidget(m_path);
    names->addWidget(m_status);
    // The stretch gives the texts all the width the buttons leave.
    top->addLayout(names, 1);
    top->addWidget(m_pause, 0, Qt::AlignVCenter);
    top->addWidget(m_remove, 0, Qt::AlignVCenter);
    column->addLayout(top);
    column->addWidget(m_progress);
    column->addWidget(m_problemsButton, 0, Qt::AlignLeft);
    m_problems->setWordWrap(true);
    m_problems->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_problems->setContentsMargins(style.problemsIndent, 0, 0, 0);
    m_problems->hide();
    column->addWidget(m_problems);

    // Emits the state wanted, not the current one. m_paused itself changes only in display, so the
    // icon follows what the folder reports.
    connect(m_pause, &QAbstractButton::clicked, this, [this] { Q_EMIT pauseToggled(!m_paused); });
    connect(m_remove, &QAbstractButton::clicked, this, &DocumentFolderRow::removeRequested);
    connect(m_problemsButton, &QAbstractButton::clicked, this, [this] {
        // Closing is done on the spot. Opening only asks for the files; the arrow turns down in
        // showProblems, once there is something to show.
        if (m_problems->isVisible()) {
            m_problems->hide();
            m_problemsButton->setSymbol(QStringLiteral("chevron.right"));
        } else {
            Q_EMIT problemsRequested();
        }
    });
    // Comes after the layout and connections, as it fills the widgets created above.
    display(folder);
}

void DocumentFolderRow::display(const DocumentFolder &folder)
{
    m_id = folder.indexed.id;
    m_paused = folder.indexed.paused;
    m_name->setText(folder.name());
    m_path->setText(folder.indexed.path);
    // The label may elide a long path, so the tooltip gives it whole.
    m_path->setToolTip(folder.indexed.path);
    QString status = folder.statusLine();
    if (folder.indexing && !folder.current.isEmpty())
        status += QStringLiteral(" · ") + folder.current;
    m_status->setText(status);
    // False when the total is 0, so a folder not yet counted is not taken for unfinished.
    const bool midway = folder.total > 0 && folder.done < folder.total;
    // Reading files first; then the passages' vectors, when an embedding model is there.
    const bool embeddingMidway = !folder.indexing && !midway && folder.toEmbed > 0 && folder.embedded < folder.toEmbed;
    m_progress->setVisible(folder.indexing || midway || folder.embedding || embeddingMidway);
    // One bar serves both phases, and reading takes precedence over vectors. 3 files done of 12
    // give 0.25; later, 50 passages embedded of 200 also give 0.25. A zero total gives 0 instead
    // of a division by zero.
    if (folder.indexing || midway)
        m_progress->setFraction(folder.total > 0 ? double(folder.done) / folder.total : 0);
    else
        m_progress->setFraction(folder.toEmbed > 0 ? double(folder.embedded) / folder.toEmbed : 0);
    const QString pauseText = m_paused ? QStringLiteral("Reprendre l'indexation") : QStringLiteral("Mettre l'indexation en pause");
    m_pause->setSymbol(m_paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"));
    m_pause->setToolTip(pauseText);
    // The button has only an icon, so screen readers need the text, and it changes with the state.
    m_pause->setAccessibleName(pauseText);
    const int problems = folder.indexed.problems;
    const QLocale french(QLocale::French, QLocale::France);
    m_problemsButton->setText(problems == 1 ? QStringLiteral("1 fichier illisible")
                                            : french.toString(problems) + QStringLiteral(" fichiers illisibles"));
    m_problemsButton->setVisible(problems > 0);
    if (problems == 0)
        m_problems->hide();
}

void DocumentFolderRow::showProblems(const QList<IndexedFile> &files)
{
    QStringList lines;
    for (const IndexedFile &file : files) {
        // Tested before adding, so exactly 50 files are listed in full, while 53 give 50 lines and
        // "… et 3 autres".
        if (lines.size() == m_style.problemsShown) {
            lines << QStringLiteral("… et %1 autres").arg(files.size() - m_style.problemsShown);
            break;
        }
        lines << QFileInfo(file.path).fileName() + QStringLiteral(" — ") + file.problem;
    }
    m_problems->setText(lines.join(QLatin1Char('\n')));
    // An empty answer folds the list and turns the arrow back.
    m_problems->setVisible(!lines.isEmpty());
    m_problemsButton->setSymbol(lines.isEmpty() ? QStringLiteral("chevron.right") : QStringLiteral("chevron.down"));
}
