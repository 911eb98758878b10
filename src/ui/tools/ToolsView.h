#pragma once

#include "tools/McpConfig.h"
#include "ui/kit/Elements.h"
#include "ui/kit/Theme.h"

#include <QWidget>

class FieldFrame;
class NimbrelButton;
class QVBoxLayout;
class TextLabel;
class ToolServers;

struct ToolsViewStyle
{
    QSize size{700, 720};
    int minimumHeight = 420;
    QMargins bodyPadding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    int sectionSpacing = Space::xl;
    int fieldSpacing = Space::l;
    int rowSpacing = Space::m;
    int panelPadding = 16;
    qreal panelRadius = 15;
    TextStyle serverName{Type::body, Type::semibold};
    TextStyle line{Type::small, Type::regular};
    TextStyle toolName{Type::callout, Type::semibold};
    int jsonHeight = 64;
};

// The "Outils" sheet: the MCP servers that conversations and agents may call. Each server with
// its state ("Connecté · 14 outils", "Erreur : …" and its log's last lines, "Désactivé"), a
// switch, "Retirer", and its tools with their permission. A server is added by a form (its
// name, and the command or the address) or by pasting the JSON its README gives; what will run
// is shown, exactly, before it is added. Every change goes to the store behind ToolServers.
//
//   ┌ tile  Outils / subtitle ─────────────────────────────────────────── × ┐
//   │ ⚠ mcp.json could not be read                                          │
//   │ ┌ AJOUTER UN SERVEUR ───────────────────────────────────────────────┐ │
//   │ │ Nom [      ]  Commande ou adresse [                          ]    │ │
//   │ │ ou JSON [                                                      ]  │ │
//   │ │ Sera lancé : npx -y … / problems                        [Ajouter] │ │
//   │ └───────────────────────────────────────────────────────────────────┘ │
//   │ ┌ NAME ─────────────────────────────── state · [switch] · Retirer ┐ │
//   │ │ command line / last log lines · Ouvrir le journal               │ │
//   │ │ tool — description                          [Demander ▾]        │ │
//   │ └─────────────────────────────────────────────────────────────────┘ │
//   └───────────────────────────────────────────────────────────────────────┘
class ToolsView : public QWidget
{
    Q_OBJECT
public:
    explicit ToolsView(ToolServers *servers, QWidget *parent = nullptr, const ToolsViewStyle &style = {});

    FieldFrame *nameField() const { return m_name; }
    FieldFrame *commandField() const { return m_command; }
    FieldFrame *jsonField() const { return m_json; }
    TextLabel *previewLabel() const { return m_preview; }
    NimbrelButton *addButton() const { return m_add; }
    QWidget *serverList() const { return m_list; }

    // What the form or the pasted JSON describes, and what is wrong with it.
    McpConfig::Parsed entered() const;

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildForm(QVBoxLayout *column);
    QWidget *serverPanel(const McpServerConfig &config);
    void refreshPreview();
    void refreshServers();
    void add();

    ToolsViewStyle m_style;
    ToolServers *m_servers;
    NoteLine *m_notice = nullptr;
    FieldFrame *m_name = nullptr;
    FieldFrame *m_command = nullptr;
    FieldFrame *m_json = nullptr;
    TextLabel *m_preview = nullptr;
    NimbrelButton *m_add = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
};
