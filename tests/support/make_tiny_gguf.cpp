// Writes the tiny deterministic test model:
//   make_tiny_gguf <output.gguf>
// or the tiny tool-calling one, whose every answer is the text of ANSWER_FILE under the chat
// template of TEMPLATE_FILE (to try a tool call in a real window by hand):
//   make_tiny_gguf --tool-caller TEMPLATE_FILE ANSWER_FILE <output.gguf>
#include "TinyGguf.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QTextStream err(stderr);
    const bool toolCaller = arguments.size() == 5 && arguments.at(1) == QLatin1String("--tool-caller");
    if (arguments.size() != 2 && !toolCaller) {
        err << "usage: make_tiny_gguf <output.gguf>\n"
               "       make_tiny_gguf --tool-caller TEMPLATE_FILE ANSWER_FILE <output.gguf>\n";
        return 2;
    }
    const QString output = arguments.last();
    const bool written = toolCaller ? TinyGguf::writeToolCaller(output, contents(arguments.at(3)), contents(arguments.at(2)))
                                    : TinyGguf::write(output);
    if (!written) {
        err << "make_tiny_gguf: cannot write " << output << '\n';
        return 1;
    }
    return 0;
}
