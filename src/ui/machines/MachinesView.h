#pragma once

#include "ui/kit/Elements.h"
#include "ui/kit/Theme.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>

class FieldFrame;
class MachinePool;
class MachineRow;
class MachineSharing;
class MachinesScreen;
class NimbrelButton;
class NimbrelPanel;
class NimbrelSwitch;
class QCheckBox;
class QVBoxLayout;
class TextLabel;

struct MachinesViewStyle
{
    QSize size{640, 660};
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
    TextStyle addresses{Type::body, Type::medium}; // monospaced
    TextStyle code{Type::title2, Type::semibold};  // monospaced
    TextStyle check{Type::body, Type::regular};
    NoteLineStyle note;
    int listenWidth = 220;
    int addressStretch = 4;
    int codeStretch = 5;
};

// The "Machines de calcul" sheet: sharing this computer with the others, and the computers
// this one uses for its models. Built from the kit; everything it does goes through
// MachinesScreen. A part whose service is absent is left out.
//
//   ┌ tile  Machines de calcul / subtitle ─────────────────────────────── × ┐
//   ├───────────────────────────────────────────────────────────────────────┤
//   │ ┌ PARTAGER CETTE MACHINE ───────────────────────────────────────────┐ │
//   │ │ Partager / line                                          [switch] │ │
//   │ │ ┌ addresses · code (large, monospaced) · Copier · Nouveau code ┐  │ │
//   │ │ ⚠ start error                                                     │ │
//   │ │ ✋ Accès refusés : the last peers turned away                       │ │
//   │ │ [✓] Partager au démarrage                                         │ │
//   │ │ Adresse d'écoute [field] / help                                   │ │
//   │ │ ⚠ Ne partagez que sur un réseau de confiance.                     │ │
//   │ └───────────────────────────────────────────────────────────────────┘ │
//   │ ┌ UTILISER D'AUTRES ORDINATEURS ─────────────────────── Vérifier ──┐ │
//   │ │ rows (name, address, state, Utiliser, remove)                     │ │
//   │ │ Ajouter une machine: [address] [code] Ajouter / problem           │ │
//   │ │ ⓘ Les changements s'appliquent au prochain chargement d'un modèle.│ │
//   │ └───────────────────────────────────────────────────────────────────┘ │
//   └───────────────────────────────────────────────────────────────────────┘
class MachinesView : public QWidget
{
    Q_OBJECT
public:
    MachinesView(MachinePool *pool, MachineSharing *sharing, QWidget *parent = nullptr,
                 const MachinesViewStyle &style = {});

    MachinesScreen *screen() const { return m_screen; }

    // Sharing; all null without a MachineSharing.
    NimbrelPanel *sharePanel() const { return m_sharePanel; }
    NimbrelSwitch *shareSwitch() const { return m_shareSwitch; }
    QWidget *shareDetails() const { return m_details; }
    TextLabel *addressesLabel() const { return m_addresses; }
    TextLabel *codeLabel() const { return m_code; }
    NimbrelButton *copyButton() const { return m_copy; }
    NimbrelButton *newCodeButton() const { return m_newCode; }
    QWidget *shareErrorLine() const { return m_errorLine; }
    TextLabel *shareErrorLabel() const { return m_error; }
    QCheckBox *startupBox() const { return m_startup; }
    FieldFrame *listenField() const { return m_listen; }
    QWidget *refusalsLine() const { return m_refusalsLine; }
    TextLabel *refusalsLabel() const { return m_refusals; }

    // Other computers; all null without a MachinePool.
    NimbrelPanel *machinesPanel() const { return m_machinesPanel; }
    const QList<MachineRow *> &rows() const { return m_rows; }
    QWidget *emptyLine() const { return m_empty; }
    FieldFrame *addressField() const { return m_addressField; }
    FieldFrame *codeField() const { return m_codeField; }
    NimbrelButton *addButton() const { return m_add; }
    TextLabel *addProblemLabel() const { return m_problem; }
    NimbrelButton *verifyButton() const { return m_verify; }

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void buildSharing(QVBoxLayout *column);
    void buildMachines(QVBoxLayout *column);
    void refreshSharing();
    void refreshMachines();
    void refreshChecking();
    // "Ajouter": asks the machine first; a refusal keeps what was typed, focused to correct.
    QCoro::Task<> submit();
    void copyCode();

    MachinesViewStyle m_style;
    MachinesScreen *m_screen;

    NimbrelPanel *m_sharePanel = nullptr;
    NimbrelSwitch *m_shareSwitch = nullptr;
    QWidget *m_details = nullptr;
    TextLabel *m_addresses = nullptr;
    TextLabel *m_code = nullptr;
    NimbrelButton *m_copy = nullptr;
    NimbrelButton *m_newCode = nullptr;
    NoteLine *m_errorLine = nullptr;
    TextLabel *m_error = nullptr;
    QCheckBox *m_startup = nullptr;
    FieldFrame *m_listen = nullptr;
    NoteLine *m_refusalsLine = nullptr;
    TextLabel *m_refusals = nullptr;

    NimbrelPanel *m_machinesPanel = nullptr;
    QVBoxLayout *m_list = nullptr;
    QList<MachineRow *> m_rows;
    QWidget *m_empty = nullptr;
    FieldFrame *m_addressField = nullptr;
    FieldFrame *m_codeField = nullptr;
    NimbrelButton *m_add = nullptr;
    TextLabel *m_problem = nullptr;
    NoteLine *m_problemLine = nullptr;
    NimbrelButton *m_verify = nullptr;
};
