#pragma once

#include <QPointer>
#include <QWidget>

class ChatSession;
class NimbrelButton;
class QMenu;

// The composer's folder button: which folder of the "Documents" sheet each question of the
// conversation searches. Its menu lists the folders with their state, "Aucun dossier", and
// "Gérer les dossiers…", which opens the sheet.
class DocumentFolderButton : public QWidget
{
    Q_OBJECT
public:
    DocumentFolderButton(ChatSession *session, qreal size, QWidget *parent = nullptr);

    NimbrelButton *button() const { return m_button; }
    // The menu as it would open now (for tests and the keyboard).
    void fillMenu(QMenu &menu);

private:
    void refresh();
    void openMenu();

    QPointer<ChatSession> m_session;
    NimbrelButton *m_button;
};
