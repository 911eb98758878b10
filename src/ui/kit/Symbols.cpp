#include "ui/kit/Symbols.h"

#include "ui/kit/Theme.h"

#include <QColor>
#include <QHash>
#include <QPainter>

#include <algorithm>
#include <array>

namespace Symbols {

namespace {

struct Entry
{
    const char16_t *name;
    char32_t glyph; // Material Icons code point
};

// Sorted by name. The comment names the Material Icons glyph.
constexpr Entry table[] = {
    {u"arrow.clockwise", 0xe5d5}, // refresh
    {u"arrow.down.circle", 0xf181}, // arrow_circle_down
    {u"arrow.up", 0xe5d8}, // arrow_upward
    {u"arrow.up.right", 0xf1e1}, // north_east
    {u"bag", 0xf1cc}, // shopping_bag
    {u"bolt.fill", 0xea0b}, // bolt
    {u"bolt.horizontal.circle", 0xe932}, // offline_bolt
    {u"book", 0xea19}, // menu_book
    {u"brain.head.profile", 0xea4a}, // psychology
    {u"bubble.left.and.bubble.right", 0xe0bf}, // forum
    {u"camera.macro", 0xe545}, // local_florist
    {u"character.bubble", 0xe0cb}, // chat_bubble_outline
    {u"chart.line.uptrend.xyaxis", 0xe8e5}, // trending_up
    {u"checklist", 0xe6b1}, // checklist
    {u"checkmark", 0xe5ca}, // check
    {u"checkmark.circle.fill", 0xe86c}, // check_circle
    {u"checkmark.seal.fill", 0xef76}, // verified
    {u"chevron.down", 0xe5cf}, // expand_more
    {u"chevron.left.forwardslash.chevron.right", 0xe86f}, // code
    {u"chevron.right", 0xe5cc}, // chevron_right
    {u"chevron.up.chevron.down", 0xe5d7}, // unfold_more
    {u"circle", 0xe836}, // radio_button_unchecked
    {u"clock", 0xe8b5}, // schedule
    {u"cpu", 0xe322}, // memory
    {u"cross.case", 0xf109}, // medical_services
    {u"curlybraces", 0xead3}, // data_object
    {u"doc", 0xe24d}, // insert_drive_file
    {u"doc.on.doc", 0xe14d}, // content_copy
    {u"doc.text", 0xe873}, // description
    {u"doc.text.magnifyingglass", 0xe880}, // find_in_page
    {u"ellipsis", 0xe5d3}, // more_horiz
    {u"exclamationmark.bubble", 0xe87f}, // feedback
    {u"exclamationmark.triangle", 0xf083}, // warning_amber
    {u"exclamationmark.triangle.fill", 0xe002}, // warning
    {u"film", 0xe02c}, // movie
    {u"folder", 0xe2c7}, // folder
    {u"globe", 0xe894}, // language
    {u"hammer", 0xea3c}, // construction
    {u"hand.raised", 0xe764}, // back_hand
    {u"info.circle", 0xe88f}, // info_outline
    {u"internaldrive", 0xe1db}, // storage
    {u"key", 0xe73c}, // vpn_key
    {u"keyboard", 0xe312}, // keyboard
    {u"largecircle.fill.circle", 0xe837}, // radio_button_checked
    {u"leaf", 0xea35}, // eco
    {u"lightbulb", 0xe0f0}, // lightbulb
    {u"line.3.horizontal.decrease.circle", 0xe152}, // filter_list
    {u"list.bullet", 0xe241}, // format_list_bulleted
    {u"lock.shield", 0xe8e8}, // verified_user
    {u"magnifyingglass", 0xe8b6}, // search
    {u"mic", 0xe02a}, // mic_none
    {u"mic.fill", 0xe029}, // mic
    {u"minus", 0xe15b}, // remove
    {u"network", 0xe9f4}, // hub
    {u"paperclip", 0xe226}, // attach_file
    {u"paperplane", 0xe163}, // send
    {u"pause.fill", 0xe034}, // pause
    {u"pencil", 0xe3c9}, // edit
    {u"pencil.and.outline", 0xe745}, // edit_note
    {u"person.3", 0xf233}, // groups
    {u"person.crop.circle", 0xe853}, // account_circle
    {u"person.text.rectangle", 0xea67}, // badge
    {u"photo", 0xe3f4}, // image
    {u"play.fill", 0xe037}, // play_arrow
    {u"plus", 0xe145}, // add
    {u"questionmark.circle", 0xe8fd}, // help_outline
    {u"repeat", 0xe040}, // repeat
    {u"robot", 0xf06c}, // smart_toy
    {u"shield.lefthalf.filled", 0xe9e0}, // shield
    {u"server.rack", 0xe875}, // dns
    {u"shippingbox", 0xe1a1}, // inventory_2
    {u"sparkles", 0xe65f}, // auto_awesome
    {u"speedometer", 0xe9e4}, // speed
    {u"square.and.arrow.up", 0xe6b8}, // ios_share
    {u"square.grid.2x2", 0xe9b0}, // grid_view
    {u"square.stack.3d.up", 0xe53b}, // layers
    {u"stop.fill", 0xe047}, // stop
    {u"tag", 0xf05b}, // sell
    {u"text.alignleft", 0xe236}, // format_align_left
    {u"text.book.closed", 0xe666}, // auto_stories
    {u"textformat", 0xe262}, // text_fields
    {u"translate", 0xe8e2}, // translate
    {u"trash", 0xe872}, // delete
    {u"tray", 0xe156}, // inbox
    {u"tray.and.arrow.down", 0xe168}, // move_to_inbox
    {u"wand.and.stars", 0xe663}, // auto_fix_high
    {u"waveform", 0xe1b8}, // graphic_eq
    {u"xmark", 0xe5cd}, // close
    {u"xmark.circle.fill", 0xe5c9}, // cancel
};

constexpr char32_t fallback = 0xe574; // category: three neutral shapes

// Material glyphs sit in a square em with some air around them; this brings one to the
// visual size of text of the same nominal size.
constexpr qreal glyphScale = 1.3;

const QHash<QStringView, char32_t> &lookup()
{
    static const QHash<QStringView, char32_t> hash = [] {
        QHash<QStringView, char32_t> result;
        for (const Entry &entry : table)
            result.insert(QStringView(entry.name), entry.glyph);
        return result;
    }();
    return hash;
}


// The words beside each symbol of the skill and agent icon menus.
const QHash<QString, QString> &labels()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("sparkles"), QStringLiteral("Étincelles")},
        {QStringLiteral("wand.and.stars"), QStringLiteral("Baguette magique")},
        {QStringLiteral("character.bubble"), QStringLiteral("Bulle de dialogue")},
        {QStringLiteral("globe"), QStringLiteral("Globe")},
        {QStringLiteral("pencil.and.outline"), QStringLiteral("Rédaction")},
        {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("Recherche de document")},
        {QStringLiteral("textformat"), QStringLiteral("Mise en forme du texte")},
        {QStringLiteral("translate"), QStringLiteral("Traduction")},
        {QStringLiteral("brain.head.profile"), QStringLiteral("Réflexion")},
        {QStringLiteral("chart.line.uptrend.xyaxis"), QStringLiteral("Courbe en hausse")},
        {QStringLiteral("hammer"), QStringLiteral("Outils")},
        {QStringLiteral("waveform"), QStringLiteral("Son")},
        {QStringLiteral("person.3"), QStringLiteral("Équipe")},
        {QStringLiteral("robot"), QStringLiteral("Robot")},
        {QStringLiteral("shield.lefthalf.filled"), QStringLiteral("Bouclier")},
        {QStringLiteral("paperplane"), QStringLiteral("Envoi")},
        {QStringLiteral("cross.case"), QStringLiteral("Trousse de secours")},
        {QStringLiteral("camera.macro"), QStringLiteral("Fleur")},
        {QStringLiteral("leaf"), QStringLiteral("Feuille")},
        {QStringLiteral("bolt.fill"), QStringLiteral("Éclair")},
    };
    return table;
}

} // namespace

char32_t glyph(QStringView name)
{
    return lookup().value(name.trimmed(), fallback);
}

char32_t fallbackGlyph()
{
    return fallback;
}

bool contains(QStringView name)
{
    return lookup().contains(name);
}

QStringList names()
{
    QStringList result;
    for (const Entry &entry : table)
        result.append(QString::fromUtf16(entry.name));
    std::sort(result.begin(), result.end());
    return result;
}

qreal extent(qreal size)
{
    return size * glyphScale;
}

QFont font(qreal size)
{
    QFont font(Fonts::symbolFamily());
    font.setPixelSize(qMax(1, qRound(extent(size))));
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

void draw(QPainter &painter, const QRectF &box, QStringView name, const QColor &color, qreal size)
{
    const QFont symbolFont = font(size);
    const qreal em = symbolFont.pixelSize();
    const QString text = QString::fromUcs4(std::array<char32_t, 1>{glyph(name)}.data(), 1);
    painter.save();
    painter.setFont(symbolFont);
    painter.setPen(color);
    // Material glyphs fill the em square above the baseline: centre that square in `box`.
    const QPointF origin(box.center().x() - em / 2.0, box.center().y() + em / 2.0);
    painter.drawText(origin, text);
    painter.restore();
}

QString label(QStringView name)
{
    const QString key = name.toString();
    return labels().value(key, key);
}

} // namespace Symbols
