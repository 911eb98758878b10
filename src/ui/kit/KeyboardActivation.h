#pragma once

// Return and Enter activate a focused button as Space does. Qt's own buttons answer Space
// alone outside dialogs, so a keyboard user pressing Return on "Installer" got nothing.
// One filter on the application covers every kind of button but push buttons, toggles
// (switches, check boxes: Space flips them) and anything in a dialog (Return is its default
// button's).
namespace KeyboardActivation {

// Installs the filter once; every kit button calls it when it is made.
void ensureInstalled();

} // namespace KeyboardActivation
