/*
 * Keeps a folder icon in step with the session's chosen document folder and lets a menu change
 * that choice. The session holds the choice: a menu entry writes it there, and the session's
 * change signal leads back to refresh(), which redraws the icon's tooltip and tint. Changes in the
 * library's folders take the same path. The menu is filled anew at each opening, so its check
 * marks and folder states are current.
 */
#include "ui/chat/DocumentFolderButton.h"

#include "core/NotificationCenter.h"
#include "documents/DocumentLibrary.h"
#include "ui/chat/ChatSession.h"
#include "ui/kit/Buttons.h"

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>

DocumentFolderButton::DocumentFolderButton(ChatSession *session, qreal size, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_button(NimbrelButton::iconButton(QStringLiteral("folder"), size))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The button was made without a parent; adding it to this layout makes the widget its owner.
    row->addWidget(m_button);
    connect(m_button, &QAbstractButton::clicked, this, &DocumentFolderButton::openMenu);
    connect(session, &ChatSession::documentFolderChanged, this, &DocumentFolderButton::refresh);
    if (DocumentLibrary *library = session->context().documents)
        connect(library, &DocumentLibrary::foldersChanged, this, &DocumentFolderButton::refresh);
    refresh();
}

void DocumentFolderButton::refresh()
{
    if (!m_session)
        return;
    DocumentLibrary *library = m_session->context().documents;
    const std::optional<DocumentFolder> folder = library ? library->folder(m_session->documentFolder()) : std::nullopt;
    // Ids above 0 name a folder, 0 means none. If folder 7 is chosen and then removed, the lookup
    // comes back empty and the choice falls to 0. Without a library the id is left alone, since
    // its absence proves nothing about the folder.
    if (library && m_session->documentFolder() > 0 && !folder)
        m_session->setDocumentFolder(0); // removed from Documents meanwhile
    const QString tip = folder ? QStringLiteral("Chaque question cherche dans le dossier « %1 »").arg(folder->name())
                               : QStringLiteral("Chercher les réponses dans un dossier de documents");
    m_button->setToolTip(tip);
    m_button->setAccessibleName(tip);
    // Tinted while a folder is chosen, as a reminder that questions bring passages along.
    ButtonStyle style = m_button->buttonStyle();
    style.tint = folder ? Tint(NimbrelTheme::indigo()) : Tint::primary();
    m_button->setButtonStyle(style);
}

void DocumentFolderButton::fillMenu(QMenu &menu)
{
    if (!m_session)
        return;
    DocumentLibrary *library = m_session->context().documents;
    // The group is exclusive by default, so one entry at a time is checked; the menu owns it.
    auto *group = new QActionGroup(&menu);
    QPointer<ChatSession> session = m_session;
    QAction *none = menu.addAction(QStringLiteral("Aucun dossier"), this, [session] {
        if (session)
            session->setDocumentFolder(0);
    });
    none->setCheckable(true);
    none->setChecked(m_session->documentFolder() == 0);
    group->addAction(none);
    if (library) {
        for (const DocumentFolder &folder : library->folders()) {
            // Copied by value because the lambda outlives this loop's folder reference.
            const qint64 id = folder.indexed.id;
            QAction *action = menu.addAction(folder.name() + QStringLiteral(" — ") + folder.statusLine(), this, [session, id] {
                if (session)
                    session->setDocumentFolder(id);
            });
            action->setCheckable(true);
            action->setChecked(m_session->documentFolder() == id);
            action->setToolTip(folder.indexed.path);
            group->addAction(action);
        }
    }
    menu.addSeparator();
    QPointer<NotificationCenter> notifications = m_session->context().notifications;
    menu.addAction(QStringLiteral("Gérer les dossiers…"), this, [notifications] {
        if (notifications)
            notifications->post(NotificationCenter::showDocuments);
    });
}

void DocumentFolderButton::openMenu()
{
    QMenu menu(this);
    fillMenu(menu);
    // The menu must be filled first: its height is the upward offset that puts its bottom edge at
    // the button's top.
    menu.exec(m_button->mapToGlobal(QPoint(0, -menu.sizeHint().height())));
}
