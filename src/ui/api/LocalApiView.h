#pragma once

#include "ui/kit/Elements.h"
#include "ui/kit/Theme.h"

#include <QWidget>

class FieldFrame;
class LocalApi;
class NimbrelButton;
class NimbrelStepper;
class NimbrelSwitch;
class QCheckBox;
class QListView;
class QVBoxLayout;
class TextLabel;
class NimbrelPanel;

struct LocalApiViewStyle
{
    QSize size{660, 700};
    int minimumHeight = 420;
    QMargins bodyPadding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    int titleSpacing = Space::xxs;
    int sectionSpacing = Space::xl;
    int fieldSpacing = Space::l;
    int formSpacing = Space::m;
    int panelPadding = 16;
    qreal panelRadius = 15;
    TextStyle rowTitle{Type::body, Type::semibold};
    TextStyle line{Type::small, Type::regular};
    TextStyle caption{Type::small, Type::semibold};
    TextStyle code{Type::small, Type::medium}; // monospaced
    TextStyle check{Type::body, Type::regular};
    NoteLineStyle note;
    int portWidth = 120;
    int logHeight = 200;
    int logSpacing = 3;
};

// The "Serveur local" sheet: lending the models to the other applications of this computer.
// Built from the kit; every change goes to LocalApi, which saves it and listens as it says.
//
//   ┌ tile  Serveur local / subtitle ──────────────────────────────────── × ┐
//   ├───────────────────────────────────────────────────────────────────────┤
//   │ ┌ SERVEUR LOCAL ────────────────────────────────────────────────────┐ │
//   │ │ Permettre aux applications… / line                       [switch] │ │
//   │ │ ┌ Adresse · Clé (hidden) Copier · Nouvelle clé · client lines  ┐  │ │
//   │ │ ⚠ start error                                                     │ │
//   │ └───────────────────────────────────────────────────────────────────┘ │
//   │ ┌ RÉGLAGES ─────────────────────────────────────────────────────────┐ │
//   │ │ [✓] Les applications peuvent changer de modèle                    │ │
//   │ │ Décharger après [− 15 minutes +]   Port [8470]                    │ │
//   │ │ [ ] Accessible depuis le réseau local / ⚠ warning and address     │ │
//   │ │ Origines web autorisées [field] / help                            │ │
//   │ └───────────────────────────────────────────────────────────────────┘ │
//   │ ┌ REQUÊTES ─────────────────────────────────────────────────────────┐ │
//   │ │ newest first: time · application · endpoint · model · status …   │ │
//   │ └───────────────────────────────────────────────────────────────────┘ │
//   └───────────────────────────────────────────────────────────────────────┘
class LocalApiView : public QWidget
{
    Q_OBJECT
public:
    explicit LocalApiView(LocalApi *api, QWidget *parent = nullptr, const LocalApiViewStyle &style = {});

    NimbrelSwitch *enableSwitch() const { return m_switch; }
    QWidget *details() const { return m_details; }
    TextLabel *addressLabel() const { return m_address; }
    TextLabel *keyLabel() const { return m_key; }
    TextLabel *clientLinesLabel() const { return m_lines; }
    NimbrelButton *copyKeyButton() const { return m_copyKey; }
    NimbrelButton *newKeyButton() const { return m_newKey; }
    NimbrelButton *copyLinesButton() const { return m_copyLines; }
    TextLabel *errorLabel() const { return m_error; }
    QCheckBox *switchBox() const { return m_allowSwitch; }
    QCheckBox *networkBox() const { return m_network; }
    QWidget *networkWarning() const { return m_networkLine; }
    FieldFrame *portField() const { return m_port; }
    FieldFrame *originsField() const { return m_origins; }
    NimbrelStepper *unloadStepper() const { return m_unload; }
    QListView *logView() const { return m_log; }
    QWidget *emptyLogLine() const { return m_emptyLog; }

    // The key as the sheet shows it: its start, the rest hidden.
    static QString hiddenKey(const QString &key);

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void buildServer(QVBoxLayout *column);
    void buildSettings(QVBoxLayout *column);
    void buildLog(QVBoxLayout *column);
    void refresh();
    void applyForm(bool enabled);

    LocalApiViewStyle m_style;
    LocalApi *m_api;
    NimbrelSwitch *m_switch = nullptr;
    QWidget *m_details = nullptr;
    TextLabel *m_address = nullptr;
    TextLabel *m_key = nullptr;
    TextLabel *m_lines = nullptr;
    NimbrelButton *m_copyKey = nullptr;
    NimbrelButton *m_newKey = nullptr;
    NimbrelButton *m_copyLines = nullptr;
    NoteLine *m_errorLine = nullptr;
    TextLabel *m_error = nullptr;
    QCheckBox *m_allowSwitch = nullptr;
    QCheckBox *m_network = nullptr;
    NoteLine *m_networkLine = nullptr;
    TextLabel *m_networkText = nullptr;
    FieldFrame *m_port = nullptr;
    FieldFrame *m_origins = nullptr;
    NimbrelStepper *m_unload = nullptr;
    QListView *m_log = nullptr;
    QWidget *m_emptyLog = nullptr;
};
