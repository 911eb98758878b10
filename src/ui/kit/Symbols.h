#pragma once

#include <QChar>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QStringView>

class QColor;
class QPainter;

// Symbol images by name. Screens, help pages and the icon menus of skills and agents name
// their symbols in one vocabulary ("sparkles", "person.3", "wand.and.stars", …); each name
// maps to one glyph of the Material Icons font, and any other name (one a user typed)
// draws a neutral fallback glyph, never an empty box.
namespace Symbols {

// The glyph for `name`, or fallbackGlyph() when the table does not hold it.
char32_t glyph(QStringView name);
char32_t fallbackGlyph();
bool contains(QStringView name);
// Every name of the table, sorted.
QStringList names();

// What a symbol of the icon menus shows, in words ("doc.text.magnifyingglass" →
// "Recherche de document"); the name itself for one the menus do not offer.
QString label(QStringView name);

// The symbol font at the size that matches text of `size` logical pixels.
QFont font(qreal size);

// Draws the symbol centred in `box`.
void draw(QPainter &painter, const QRectF &box, QStringView name, const QColor &color, qreal size);
// The square a symbol of `size` occupies.
qreal extent(qreal size);

} // namespace Symbols
