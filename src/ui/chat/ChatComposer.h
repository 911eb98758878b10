#pragma once

#include "core/AppContext.h"
#include "ui/chat/ChatViewStyle.h"

#include <QList>
#include <QWidget>

class ChatSession;
class ComposerField;
class NimbrelButton;
class QAction;
class SendButton;
class TextLabel;

// Where the next message is written: the notices above the input (a model that does not see
// images, dictation under way or failed), the files waiting to go, and the input bar with its
// attach, documents, dictation and send buttons.
class ChatComposer : public QWidget
{
    Q_OBJECT
public:
    ChatComposer(ChatSession *session, const AppContext &context, const ChatViewStyle &style, QWidget *parent = nullptr);

    ComposerField *field() const { return m_field; }
    SendButton *sendButton() const { return m_send; }
    QWidget *visionWarning() const { return m_visionRow; }
    // "Ce modèle ne sait pas utiliser d'outils.", while tools are chosen for such a model.
    QWidget *noToolsWarning() const { return m_noToolsRow; }
    QWidget *pendingRow() const { return m_pendingRow; }
    // "Modification du dernier message…" while the last message is edited, with its cancel button.
    QWidget *editRow() const { return m_editRow; }
    NimbrelButton *cancelEditButton() const { return m_cancelEdit; }
    QWidget *dictationError() const { return m_dictationError; }
    NimbrelButton *stopDictationButton() const { return m_stopDictation; }
    NimbrelButton *dictationSettingsButton() const { return m_dictationSettings; }
    // "Outils": which servers the conversation may call; none without servers' support.
    NimbrelButton *toolsButton() const { return m_tools; }
    QList<QAction *> toolsMenuActions(QWidget *menuParent);

private:
    QWidget *makeInputBar();
    void refreshSend();
    void refreshPending();
    void refreshVision();
    void refreshDictation();
    void openAttachMenu();
    void openDictationMenu();
    void refreshTools();

    ChatSession *m_session;
    ChatViewStyle m_style;
    QWidget *m_visionRow = nullptr;
    QWidget *m_noToolsRow = nullptr;
    QWidget *m_pendingRow = nullptr;
    QWidget *m_editRow = nullptr;
    NimbrelButton *m_cancelEdit = nullptr;
    QWidget *m_pendingChips = nullptr;
    QWidget *m_dictationRow = nullptr;
    TextLabel *m_dictationText = nullptr;
    NimbrelButton *m_stopDictation = nullptr;
    QWidget *m_dictationError = nullptr;
    TextLabel *m_dictationErrorText = nullptr;
    bool m_dictationErrorShown = false;
    NimbrelButton *m_attach = nullptr;
    NimbrelButton *m_mic = nullptr;
    NimbrelButton *m_dictationSettings = nullptr;
    NimbrelButton *m_tools = nullptr;
    ComposerField *m_field = nullptr;
    SendButton *m_send = nullptr;
};
