#pragma once

#include "core/AppContext.h"
#include "ui/chat/ChatViewStyle.h"

#include <QList>
#include <QWidget>

class CapsuleMenuButton;
class ChatSession;
class IconTile;
class NimbrelButton;
class QAction;
class StatusPill;
class TextLabel;

// The chat's header: the model's name and size, how much of its context the conversation
// takes, where it runs, and the conversation's buttons with their menus (clear, kept
// conversations, export and answer length, skill) and the engine's state.
class ChatHeader : public QWidget
{
    Q_OBJECT
public:
    ChatHeader(ChatSession *session, const AppContext &context, const ChatViewStyle &style, QWidget *parent = nullptr);

    NimbrelButton *trashButton() const { return m_trash; }
    StatusPill *statusPill() const { return m_status; }
    CapsuleMenuButton *skillButton() const { return m_skillButton; }
    TextLabel *contextLabel() const { return m_contextLabel; }
    TextLabel *machinesLabel() const { return m_machinesLabel; }
    TextLabel *skippedLabel() const { return m_skippedLabel; }

    // The actions of each menu as it would open now.
    QList<QAction *> skillMenuActions(QWidget *menuParent);
    QList<QAction *> conversationMenuActions(QWidget *menuParent);
    QList<QAction *> historyMenuActions(QWidget *menuParent);

Q_SIGNALS:
    // The trash button: the view asks first when the conversation would be lost.
    void clearRequested();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void refreshPhase();
    void refreshStatus();
    void refreshMachines();
    void refreshSkill();
    void refreshContext();
    void refreshTrash();
    // A menu of `actions` just below `anchor`.
    void popUpBelow(QWidget *anchor, QList<QAction *> (ChatHeader::*actions)(QWidget *));
    void setKeepConversations(bool keep);
    void exportConversation();

    ChatSession *m_session;
    AppContext m_context;
    ChatViewStyle m_style;
    IconTile *m_tile = nullptr;
    TextLabel *m_contextLabel = nullptr;
    TextLabel *m_where = nullptr; // "exécution locale", or "exécution répartie" over several computers
    TextLabel *m_machinesLabel = nullptr;
    TextLabel *m_skippedLabel = nullptr;
    NimbrelButton *m_trash = nullptr;
    NimbrelButton *m_history = nullptr;
    NimbrelButton *m_more = nullptr;
    CapsuleMenuButton *m_skillButton = nullptr;
    StatusPill *m_status = nullptr;
};
