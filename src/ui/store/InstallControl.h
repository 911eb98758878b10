#pragma once

#include "ui/kit/Elements.h"

#include <QSet>

class ElidedLabel;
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

// Where a repository's installation shows, first case that applies: installed, with
// "Discuter" and a remove button; a progress bar with "Téléchargement · n %", the speed and
// a cancel button; or the install button. An installation that ends here reads "Installé"
// (not the text for a model found installed). The focus stays in the control as its buttons
// change.
class InstallControl : public QWidget
{
    Q_OBJECT
public:
    InstallControl(const QString &installedText, const QString &installTitle, const InstallControlStyle &style = {},
                   QWidget *parent = nullptr);

    // Follows the store's state for repository `id`; `canInstall` enables the button. With
    // `fileName`, "installed" means that file of the repository, not any.
    void follow(const ModelStore *store, const QString &id, bool canInstall, const QString &fileName = {});

    NimbrelButton *installButton() const { return m_install; }
    NimbrelButton *chatButton() const { return m_chat; }
    NimbrelButton *removeButton() const { return m_remove; }
    NimbrelButton *cancelButton() const { return m_cancel; }
    QString statusText() const;

    static QString progressText(double fraction);

Q_SIGNALS:
    void installRequested();
    void cancelRequested();
    void chatRequested();
    // The remove button was pressed; `anchor` is where a menu of choices belongs.
    void removeRequested(QWidget *anchor);

private:
    QString m_installedText;
    QSet<QString> m_downloaded; // what was installed while this control followed it ("id/file")
    TextLabel *m_installedLabel;
    QWidget *m_installed;
    QWidget *m_progress;
    ProgressBar *m_bar;
    TextLabel *m_percent;
    ElidedLabel *m_speed; // the speed, or the reconnection's next try, cut to the room there is
    NimbrelButton *m_cancel;
    NimbrelButton *m_install;
    NimbrelButton *m_chat;
    NimbrelButton *m_remove;
};
