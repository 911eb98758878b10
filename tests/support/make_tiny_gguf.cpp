// Writes the tiny deterministic test model to the path given as the only argument.
#include "TinyGguf.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QTextStream err(stderr);
    if (arguments.size() != 2) {
        err << "usage: make_tiny_gguf <output.gguf>\n";
        return 2;
    }
    if (!TinyGguf::write(arguments.at(1))) {
        err << "make_tiny_gguf: cannot write " << arguments.at(1) << '\n';
        return 1;
    }
    return 0;
}
