#include "ui/kit/KeyboardActivation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>

namespace KeyboardActivation {

namespace {

class ReturnActivates : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || (key->modifiers() & ~Qt::KeypadModifier))
            return false;
        auto *button = qobject_cast<QAbstractButton *>(watched);
        // Push buttons, toggles (a switch, a check box) and dialogs keep Qt's rules: in a
        // dialog, Return is its default button's.
        if (!button || qobject_cast<QPushButton *>(button) || button->isCheckable() || !button->hasFocus()
            || !button->isEnabled() || qobject_cast<QDialog *>(button->window()))
            return false;
        // The key is the button's: a shortcut on Return elsewhere in the window does not fire.
        event->accept();
        if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
            button->click();
        return true;
    }
};

} // namespace

void ensureInstalled()
{
    static ReturnActivates *filter = [] {
        auto *installed = new ReturnActivates(qApp);
        qApp->installEventFilter(installed);
        return installed;
    }();
    Q_UNUSED(filter);
}

} // namespace KeyboardActivation
