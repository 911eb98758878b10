#pragma once

#include <QCoroTask>
#include <QString>

// The commands that run without a window, for scripts and headless machines. Each prints in
// French and resolves to the process's exit code: 0 done, 1 failed (the reason on standard
// error), 2 the data directory is held by an open Nimbrel.
namespace HeadlessCommands {

// "nimbrel --list": one line per installed model, "id<TAB>file<TAB>size".
int list();

// "nimbrel --install OWNER/NAME[:FILE]": the store's own installation (the Hub's detail, the
// recommended file or the one named, resumption, checks, registry), with one progress line a
// second. Ctrl+C stops it and keeps the bytes for the next attempt.
QCoro::Task<int> install(QString model);

// "nimbrel --share [--listen ADDR:PORT] [--code-file FILE]": shares this computer until
// SIGTERM or Ctrl+C; prints the addresses, and the pairing code unless it came from FILE.
QCoro::Task<int> share(QString listen, QString codeFile);

// "nimbrel --serve [--listen ADDR:PORT] [--key-file FILE]": serves the installed models to the
// other applications (the OpenAI and Anthropic APIs) until SIGTERM or Ctrl+C; prints the
// address, and the key unless it came from FILE.
QCoro::Task<int> serve(QString listen, QString keyFile);

// "owner/name:file" → {"owner/name", "file"}; "owner/name" → {"owner/name", ""}; no value when
// it is not of that form.
std::optional<std::pair<QString, QString>> parseModel(const QString &text);

// "42 % · 12,4 Mo/s · 3 min": the progress line, from the fraction and the store's speed text.
QString progressLine(double fraction, const QString &speed);

} // namespace HeadlessCommands
