#pragma once

#include <QString>
#include <QStringList>

// Nimbrel's command line: --help and --version answer on the terminal and end the process
// before any window, lock or display is needed; anything else unknown is refused.
namespace CommandLine {

struct Outcome
{
    bool finished = false; // the process ends now with `exitCode`
    int exitCode = 0;
    QString output; // for standard output
    QString error;  // for standard error
    // A command that runs without a window instead of the application.
    enum class Command { None, Install, List, Share, Serve };
    Command command = Command::None;
    QString model = {}; // --install's OWNER/NAME[:FILE]
    QString listen = {};   // --share's and --serve's --listen ADDR:PORT (empty: the setting)
    QString codeFile = {}; // --share's --code-file FILE
    QString keyFile = {};  // --serve's --key-file FILE
};

// `arguments` starts with the program's name. Before the application object exists, options
// of Qt's own (-platform, -style…) are still there: pass `strict` false to let anything
// unknown through; once Qt has taken its own, pass true.
Outcome evaluate(const QStringList &arguments, bool strict);

QString helpText();

} // namespace CommandLine
