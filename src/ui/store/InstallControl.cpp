/*
 * Shows a model as installed, downloading or installable by keeping three sibling widgets and
 * making one visible at a time. The constructor builds all three, and follow() picks the one to
 * show from the store's current state. It takes a single reading and does not subscribe to the
 * store, so the caller has to call it before the first showing and again after each change. The
 * buttons change nothing themselves; they only emit signals.
 */
#include "ui/store/InstallControl.h"

#include "catalogue/ModelStore.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/ListElements.h"
#include "ui/kit/ProgressBar.h"

#include <QApplication>

InstallControl::InstallControl(const QString &installedText, const QString &installTitle,
                               const InstallControlStyle &style, QWidget *parent)
    : QWidget(parent)
    , m_installedText(installedText)
{
    // A positive barWidth fixes the bar's width and puts the percentage and cancel beside it; zero
    // or less lets the bar stretch, with the texts on a line below.
    const bool stacked = style.barWidth <= 0;
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_installed = new QWidget;
    auto *installed = new QHBoxLayout(m_installed);
    installed->setContentsMargins(0, 0, 0, 0);
    installed->setSpacing(Space::sm);
    installed->addWidget(new SymbolView(QStringLiteral("checkmark.seal.fill"), style.status.size, NimbrelTheme::mint()));
    m_installedLabel = new TextLabel(installedText, style.status, NimbrelTheme::mint());
    installed->addWidget(m_installedLabel);
    installed->addStretch(1);
    m_chat = new NimbrelButton(QStringLiteral("Discuter"), QStringLiteral("bubble.left.and.bubble.right"),
                               ButtonStyle::secondary(NimbrelTheme::indigo()));
    m_chat->setCursor(Qt::ArrowCursor);
    installed->addWidget(m_chat);
    m_remove = NimbrelButton::iconButton(QStringLiteral("trash"), style.cancelSize + Space::s, QStringLiteral("Supprimer…"));
    m_remove->setCursor(Qt::ArrowCursor);
    installed->addWidget(m_remove);
    outer->addWidget(m_installed, 1);

    m_bar = new ProgressBar(NimbrelTheme::indigo());
    m_percent = new TextLabel(QString(), style.status, Tint::secondary());
    m_speed = new ElidedLabel(QString(), style.speed, Tint::secondary());
    m_cancel = NimbrelButton::iconButton(QStringLiteral("xmark"), style.cancelSize, QStringLiteral("Annuler le téléchargement"));
    m_cancel->setCursor(Qt::ArrowCursor);
    m_progress = new QWidget;
    if (stacked) {
        //  ━━━━━━━━━━━━━━━━━━━━━━━━ (x)
        //  Téléchargement · n %      speed
        auto *column = new QVBoxLayout(m_progress);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(Space::sm);
        auto *bar = new QHBoxLayout;
        bar->setSpacing(Space::m);
        bar->addWidget(m_bar, 1);
        bar->addWidget(m_cancel);
        column->addLayout(bar);
        auto *texts = new QHBoxLayout;
        texts->setSpacing(Space::m);
        texts->addWidget(m_percent);
        texts->addStretch(1);
        // Stretch 100 against the spacer's 1 offers the speed nearly all the spare width; when the
        // speed is hidden, the spacer keeps the percentage at the left.
        texts->addWidget(m_speed, 100);
        column->addLayout(texts);
    } else {
        //  ━━━━━━━━━  Téléchargement · n %  (x)
        //  speed
        auto *row = new QHBoxLayout(m_progress);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Space::m);
        auto *column = new QVBoxLayout;
        column->setSpacing(Space::xs);
        m_bar->setFixedWidth(style.barWidth);
        column->addWidget(m_bar);
        column->addWidget(m_speed);
        row->addLayout(column);
        row->addWidget(m_percent);
        row->addWidget(m_cancel);
    }
    outer->addWidget(m_progress, 1);

    m_install = new NimbrelButton(installTitle, QStringLiteral("arrow.down.circle"), ButtonStyle::primary());
    m_install->setCursor(Qt::ArrowCursor);
    if (stacked)
        m_install->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    outer->addWidget(m_install, stacked ? 1 : 0);

    connect(m_install, &QAbstractButton::clicked, this, &InstallControl::installRequested);
    connect(m_cancel, &QAbstractButton::clicked, this, &InstallControl::cancelRequested);
    connect(m_chat, &QAbstractButton::clicked, this, &InstallControl::chatRequested);
    connect(m_remove, &QAbstractButton::clicked, this, [this] { Q_EMIT removeRequested(m_remove); });
}

void InstallControl::follow(const ModelStore *store, const QString &id, bool canInstall, const QString &fileName)
{
    const bool installed = store && (fileName.isEmpty() ? store->isInstalled(id) : store->isInstalled(id, fileName));
    // Installed wins over running, and a null store gives neither, which leaves the install
    // button.
    const bool running = !installed && store && store->activeInstalls().contains(id);
    // m_downloaded remembers the keys seen running. For id "a" and file "b" the key is "a/b": once
    // that download ends as installed the label reads "Installé", while a model that was installed
    // all along keeps m_installedText.
    const QString key = id + QLatin1Char('/') + fileName;
    if (running)
        m_downloaded.insert(key);
    m_installedLabel->setText(m_downloaded.contains(key) ? QStringLiteral("Installé") : m_installedText);
    // The button that has the focus may go (cancel once the download ends or fails): the
    // focus goes to the one that takes its place, not to the next control of the window.
    QWidget *focused = QApplication::focusWidget();
    // Read before the visibility changes, because hiding the focused widget makes Qt move the
    // focus elsewhere.
    const bool hadFocus = focused && isAncestorOf(focused);
    m_installed->setVisible(installed);
    m_progress->setVisible(running);
    m_install->setVisible(!installed && !running);
    m_install->setEnabled(canInstall);
    // isVisibleTo() leaves out whether the control itself is on screen, so a hidden page does not
    // count as a vanished button.
    if (hadFocus && !focused->isVisibleTo(this)) {
        NimbrelButton *next = installed ? m_chat : running ? m_cancel : m_install;
        // A disabled button cannot take the focus; the install button is one when canInstall is
        // false.
        if (next->isEnabled())
            next->setFocus(Qt::OtherFocusReason);
    }
    if (!running)
        return;
    // The store is not null here, since running implies it. A download without a figure yet counts
    // as 0.
    const double fraction = store->downloading().value(id, 0.0);
    m_bar->setFraction(fraction);
    m_percent->setText(progressText(fraction));
    const QString speed = store->downloadSpeed().value(id);
    m_speed->setText(speed);
    m_speed->setToolTip(speed);
    m_speed->setVisible(!speed.isEmpty());
}

QString InstallControl::statusText() const
{
    // Tested in the order of precedence that follow() uses; isVisibleTo() gives the right answer
    // even before the control is shown.
    if (m_installed->isVisibleTo(this))
        return m_installedLabel->text();
    if (m_progress->isVisibleTo(this))
        return m_percent->text();
    return m_install->text();
}

QString InstallControl::progressText(double fraction)
{
    // The cast drops the decimals, so 0.999 gives 99 and 100 appears only at a full 1.0.
    return QStringLiteral("Téléchargement · %1 %").arg(int(fraction * 100.0));
}
