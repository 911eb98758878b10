#pragma once

#include "ui/kit/Theme.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class FieldFrame;
class IconMenuButton;
class IconTile;
class NimbrelButton;
class NimbrelPanel;
class QHBoxLayout;

class QVBoxLayout;

struct EditorSheetStyle
{
    QMargins headerPadding{Space::page, Space::xxxl, Space::xxxl, Space::xl};
    QMargins bodyPadding{Space::page, Space::xxxl, Space::page, Space::xxxl};
    QMargins footerPadding{Space::page, Space::l, Space::page, Space::xxxl};
    int sectionSpacing = Space::xl;
    int fieldSpacing = Space::l;
    qreal tile = 40;
    qreal closeSize = 26;
    TextStyle title{Type::title2, Type::bold};
    TextStyle subtitle{Type::callout, Type::regular};
    int panelPadding = 16;
    qreal panelRadius = 15;
};

// The frame of a sheet that creates or edits one record: a header (tile, title, subtitle,
// accessories, ×), a scrolling column of titled sections, and a footer with "Annuler" and
// the save button. It may be made shorter, down to its minimum height; the body scrolls.
class EditorSheet : public QWidget
{
    Q_OBJECT
public:
    struct Content
    {
        QSize size;
        int minimumHeight = 420;
        Tint tint = Tint::primary();
        QString title;
        QString subtitle;
        QString saveTitle;
    };

    explicit EditorSheet(const Content &content, QWidget *parent = nullptr, const EditorSheetStyle &style = {});

    IconTile *tile() const { return m_tile; }
    NimbrelButton *saveButton() const { return m_save; }
    NimbrelButton *cancelButton() const { return m_cancel; }
    NimbrelButton *closeButton() const { return m_close; }

    // Escape or a click beside the sheet: with changes, asks first whether to lose them;
    // without, dismisses at once. Nothing once the sheet has been saved or dismissed.
    void requestDismiss();
    // The open "Abandonner les modifications ?" question, if any.
    QMessageBox *discardQuestion() const { return m_question; }
    // The save button follows the fields until the sheet is saved; then it stays off.
    void setSaveEnabled(bool enabled);

    // The name, the symbol as text and the menu that picks one, in an "Identité" section.
    struct Identity
    {
        FieldFrame *name;
        FieldFrame *icon;
        IconMenuButton *iconMenu;
    };

protected:
    void showEvent(QShowEvent *event) override;
    // Whether the fields differ from what the sheet opened with.
    virtual bool hasChanges() const { return false; }
    // Placed in the header, before the close button.
    void addHeaderAccessory(QWidget *widget);
    // A titled panel at the end of the body; its fields go in its contentLayout().
    NimbrelPanel *addSection(const QString &title);
    Identity addIdentity(const QString &nameTitle, const QString &namePlaceholder, const QString &iconPlaceholder,
                         const QStringList &iconChoices);

Q_SIGNALS:
    // The close button or "Annuler".
    void dismissRequested();
    void saveRequested();

private:
    // The first save or dismissal turns every action off: the sheet stays on screen while it
    // fades out, and a second click would save (or add) the record again.
    void finish();

    EditorSheetStyle m_style;
    NimbrelButton *m_close;
    QPointer<QMessageBox> m_question;
    QPointer<FieldFrame> m_firstField; // the name: what is typed first goes there
    bool m_finished = false;
    IconTile *m_tile;
    QHBoxLayout *m_header;
    QVBoxLayout *m_column;
    NimbrelButton *m_cancel;
    NimbrelButton *m_save;
};
