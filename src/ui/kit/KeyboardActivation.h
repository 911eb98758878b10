#pragma once

// Return and Enter activate a focused button as Space does. Qt's own buttons answer Space
// alone outside dialogs, so a keyboard user pressing Return on "Installer" got nothing.
// One filter on the application covers every kind of button; push buttons keep Qt's
// behaviour (in a dialog, Return is the default button's).
namespace KeyboardActivation {

// Installs the filter once; every kit button calls it when it is made.
void ensureInstalled();

} // namespace KeyboardActivation
