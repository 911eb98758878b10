#pragma once

#include "ui/kit/Elements.h"

class ModelStore;
class NimbrelButton;
class ProgressBar;

struct InstallControlStyle
{
    TextStyle status{Type::label, Type::semibold};
    TextStyle speed{Type::small, Type::regular};
    qreal cancelSize = 22;
    // 0: the bar spans the width, over the percentage and the speed (a card); otherwise the
    // bar has this width, beside the percentage (the bottom bar of a sheet).
    int barWidth = 0;
};

// Where a repository's installation shows, first case that applies: installed; a progress
// bar with "Téléchargement · n %", the speed and a cancel button; or the install button.
class InstallControl : public QWidget
{
    Q_OBJECT
public:
    InstallControl(const QString &installedText, const QString &installTitle, const InstallControlStyle &style = {},
                   QWidget *parent = nullptr);

    // Follows the store's state for repository `id`; `canInstall` enables the button.
    void follow(const ModelStore *store, const QString &id, bool canInstall);

    NimbrelButton *installButton() const { return m_install; }
    NimbrelButton *cancelButton() const { return m_cancel; }
    QString statusText() const;

    static QString progressText(double fraction);

Q_SIGNALS:
    void installRequested();
    void cancelRequested();

private:
    QString m_installedText;
    QWidget *m_installed;
    QWidget *m_progress;
    ProgressBar *m_bar;
    TextLabel *m_percent;
    TextLabel *m_speed;
    NimbrelButton *m_cancel;
    NimbrelButton *m_install;
};
