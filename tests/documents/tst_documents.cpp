/*
 * Runs the document readers over small files built on the spot and checks the exact text,
 * headings, page numbers, notes and French problem messages that come back. The helpers at the top
 * assemble archives, markup and legacy-encoded bytes; the tests write them into one temporary
 * directory, then either call DocumentExtraction::extract directly or go through
 * DocumentReader::read, which starts the program named in NIMBREL_READER and is awaited with
 * QCoro::waitFor. That environment variable is shared state: initTestCase sets it for the whole
 * run, and a test that points it elsewhere puts the old value back before checking its result. The
 * other checks cover the JSON record between the two processes, format detection and the choice of
 * text encoding.
 */
#include "TestMain.h"
#include "MarkedProcesses.h"

#include "documents/DocumentExtraction.h"
#include "documents/DocumentFormat.h"
#include "documents/DocumentReader.h"
#include "documents/DocumentText.h"
#include "documents/HtmlText.h"
#include "documents/TextDecoding.h"

#include <QCoroTask>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <iconv.h>
#include <sys/stat.h>

namespace {

using Format = DocumentText::Format;

// One regular file to store in an archive. The order of a list of these is the order of the
// entries on disk, which the EPUB test uses to make storage order differ from reading order.
struct ZipItem
{
    QString name;
    QByteArray bytes;
};

// A zip archive made by libarchive's writer; `options` as archive_write_set_options takes them.
bool writeZip(const QString &path, const QList<ZipItem> &items, const char *options = nullptr,
              const char *passphrase = nullptr)
{
    archive *zip = archive_write_new();
    archive_write_set_format_zip(zip);
    if (passphrase && archive_write_set_passphrase(zip, passphrase) != ARCHIVE_OK)
        return false;
    // The format is chosen first because an option with the "zip:" prefix is handed to the format
    // already set. Options and passphrase both have to be in place before the archive is opened,
    // since libarchive accepts no configuration after that.
    if (options && archive_write_set_options(zip, options) != ARCHIVE_OK) {
        archive_write_free(zip);
        return false;
    }
    if (archive_write_open_filename(zip, QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        archive_write_free(zip);
        return false;
    }
    for (const ZipItem &item : items) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.toUtf8().constData());
        // The size must be on the entry before its header is written: libarchive drops data beyond
        // the declared size.
        archive_entry_set_size(entry, item.bytes.size());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_write_header(zip, entry);
        archive_write_data(zip, item.bytes.constData(), size_t(item.bytes.size()));
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so a late write failure shows up here. It does
    // not release the handle, hence the separate free, and the result has to be kept before that.
    const bool ok = archive_write_close(zip) == ARCHIVE_OK;
    archive_write_free(zip);
    return ok;
}

// One entry of `megabytes` MiB of zeros: a few hundred kilobytes on disk.
bool writeZipBomb(const QString &path, const QString &name, int megabytes)
{
    archive *zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_set_options(zip, "zip:compression-level=1");
    archive_write_open_filename(zip, QFile::encodeName(path).constData());
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.toUtf8().constData());
    // The product is computed in 64 bits; as a plain int it would overflow from 2048 megabytes on.
    archive_entry_set_size(entry, qint64(megabytes) * 1024 * 1024);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(zip, entry);
    // One buffer of 1 MiB is written again and again, so building the archive costs the test
    // little memory however large the entry claims to be. The loop must write exactly the number
    // of bytes declared above.
    const QByteArray zeros(1024 * 1024, '\0');
    for (int i = 0; i < megabytes; ++i)
        archive_write_data(zip, zeros.constData(), size_t(zeros.size()));
    archive_entry_free(entry);
    const bool ok = archive_write_close(zip) == ARCHIVE_OK;
    archive_write_free(zip);
    return ok;
}

// Wraps body in the smallest main part of a Word document. It declares the "w" prefix that the
// fragments rely on, and inserts them as they are, so they must already be well-formed and escaped
// XML.
QByteArray docxBody(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
        + body + "</w:body></w:document>";
}

// One paragraph holding a single run. With a style the paragraph gets a w:pStyle element, which is
// what lets a test mark it as a heading; with none, the properties are left out entirely. The
// xml:space attribute keeps leading and trailing blanks significant.
QByteArray docxParagraph(const QByteArray &text, const QByteArray &style = {})
{
    const QByteArray properties = style.isEmpty() ? QByteArray() : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    return "<w:p>" + properties + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// Wraps text in an OpenDocument content part. The three namespaces declared here are the ones the
// test fragments use; a fragment with another prefix would not be well-formed.
QByteArray odtContent(const QByteArray &text)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
           "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\">"
           "<office:automatic-styles/><office:body><office:text>"
        + text + "</office:text></office:body></office:document-content>";
}

// An EPUB chapter around body. The fixed title "x" is useful in itself: a chapter without h1 or h2
// must come back with an empty heading, which fails if the title element is taken for one.
QByteArray xhtmlChapter(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE html>"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title></head><body>"
        + body + "</body></html>";
}

// French text in a legacy code page, through glibc's converters.
QByteArray encoded(const QString &text, const char *encoding)
{
    iconv_t converter = iconv_open(encoding, "UTF-8");
    // An unknown encoding and a character the encoding can't hold both end in an empty array. The
    // encoding test refuses empty input first, so such a failure is not mistaken for a decoding
    // error.
    if (converter == iconv_t(-1))
        return {};
    QByteArray in = text.toUtf8();
    // Room for four output bytes per input byte, plus a little spare, so that the single iconv
    // call does not run out of space. The array is cut to its real length afterwards.
    QByteArray out(in.size() * 4 + 16, '\0');
    char *inPointer = in.data();
    size_t inLeft = size_t(in.size());
    char *outPointer = out.data();
    size_t outLeft = size_t(out.size());
    const size_t done = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    iconv_close(converter);
    if (done == size_t(-1))
        return {};
    // iconv lowers outLeft by what it wrote. For 10 input bytes the buffer has 56; if 46 are left,
    // the result is cut to 10.
    out.truncate(out.size() - qsizetype(outLeft));
    return out;
}

// The headings in section order. Text that precedes the first heading appears as an empty string,
// so the lists compared in the tests also show whether there is such a leading section.
QStringList headings(const DocumentText &text)
{
    QStringList found;
    for (const DocumentSection &section : text.sections)
        found << section.heading;
    return found;
}

// Caps low enough for the tests to reach with small files; fields not set here keep their
// defaults. Some expected messages are derived from these numbers: the bomb test expects "16 Mo"
// from maxEntryBytes, and its crowded archive has 150 entries against the 100 allowed here.
DocumentReader::Limits smallLimits()
{
    DocumentReader::Limits limits;
    limits.maxCharacters = 100000;
    limits.maxEntryBytes = 16 * 1024 * 1024;
    limits.maxInflatedBytes = 32 * 1024 * 1024;
    limits.maxEntries = 100;
    return limits;
}

} // namespace

// Qt Test runs the private slots in the order of declaration, initTestCase first. A slot whose
// name ends in _data fills the table for the slot of the same name, which then runs once per row.
class TestDocuments : public QObject
{
    Q_OBJECT

private:
    // Holds the files the tests create and removes them when the object is destroyed. It is shared
    // by the whole run, so two tests that use the same file name overwrite each other's file.
    QTemporaryDir m_dir;

    // Writes bytes under the shared directory and returns the full path, or an empty string if the
    // file can't be opened. An existing file is replaced, which lets the rows of a data-driven
    // test reuse one name. The file is closed on return, so it can be read or executed straight
    // away.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(bytes);
        return path;
    }

    // Three pages, each with words found on no other page.
    QString writeThreePagePdf()
    {
        const QString path = m_dir.filePath(QStringLiteral("trois-pages.pdf"));
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSize(14);
        painter.setFont(font);
        const QStringList words{QStringLiteral("Premièrement les abeilles"), QStringLiteral("Deuxièmement les castors"),
                                QStringLiteral("Troisièmement les dauphins")};
        for (int page = 0; page < words.size(); ++page) {
            // A new page is started only between pages. The writer already begins on a blank first
            // page, so a call at page 0 would give four pages instead of three.
            if (page > 0)
                writer.newPage();
            painter.drawText(QRect(0, 0, writer.width(), writer.height() / 4), Qt::AlignLeft | Qt::AlignTop, words.at(page));
        }
        // Ending the painter finishes the PDF; before this the file on disk is not complete.
        painter.end();
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The macro of the same name supplies the path of the reader program. It goes into the
        // environment, where the later tests can replace it for a while.
        qputenv("NIMBREL_READER", NIMBREL_READER);
    }

    // The answer line of the reader: what goes out comes back the same; anything else is refused.
    void textRecordRoundTripsThroughJson()
    {
        // The second section has no heading, so the round trip also covers an absent one. The
        // count expected below is 10 + 6 = 16: characters() adds up the section texts, while
        // plainText() also puts a blank line between sections, which makes 18.
        DocumentText text;
        text.format = Format::Epub;
        text.pageCount = 2;
        text.sections = {DocumentSection{1, QStringLiteral("Chapitre un"), QStringLiteral("Un.\n\nDeux.")},
                         DocumentSection{2, {}, QStringLiteral("Trois.")}};
        text.note = QStringLiteral("Lu jusqu'au chapitre 2 sur 3.");
        QCOMPARE(DocumentText::fromJson(text.toJson()), text);
        QCOMPARE(text.characters(), 16);
        QCOMPARE(text.plainText(), QStringLiteral("Un.\n\nDeux.\n\nTrois."));

        // A failed record has to survive the trip as well, because the problem message reaches the
        // caller through the same JSON.
        const DocumentText failed = DocumentText::failed(Format::Pdf, QStringLiteral("Ce PDF est illisible ou abîmé."));
        QCOMPARE(DocumentText::fromJson(failed.toJson()), failed);

        // Each object breaks the record in one place: no fields at all, an unknown format,
        // sections that are not an array, a section without text, a page that is a string, a
        // negative page, a problem that is not a string, and a section that is not an object. None
        // may be read leniently with defaults.
        const QList<QByteArray> malformed{
            R"({})",
            R"({"format":"doc","sections":[]})",
            R"({"format":"pdf","sections":{}})",
            R"({"format":"pdf","sections":[{"page":1}]})",
            R"({"format":"pdf","sections":[{"text":"x","page":"1"}]})",
            R"({"format":"pdf","sections":[{"text":"x","page":-1}]})",
            R"({"format":"pdf","sections":[],"problem":3})",
            R"({"format":"pdf","sections":[7]})",
        };
        for (const QByteArray &json : malformed)
            QVERIFY2(!DocumentText::fromJson(QJsonDocument::fromJson(json).object()), json.constData());
    }

    void formatsFromNameAndBytes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("format"); // -1: not a document

        // The rows pin down which evidence wins. The extension is matched whatever its case. The
        // same four zip bytes give Docx, Odt or Epub depending on the name, and no document at all
        // for paquet.zip. Only names without a telling extension, such as "scan" or "programme",
        // are decided by their bytes.
        QTest::newRow("pdf") << "rapport.PDF" << QByteArray("%PDF-1.7") << int(Format::Pdf);
        QTest::newRow("pdf without a name") << "scan" << QByteArray("%PDF-1.4\n%\xE2\xE3\x00") << int(Format::Pdf);
        QTest::newRow("docx") << "lettre.docx" << QByteArray("PK\x03\x04", 4) << int(Format::Docx);
        QTest::newRow("odt") << "lettre.odt" << QByteArray("PK\x03\x04", 4) << int(Format::Odt);
        QTest::newRow("epub") << "livre.epub" << QByteArray("PK\x03\x04", 4) << int(Format::Epub);
        QTest::newRow("xhtml") << "page.xhtml" << QByteArray("<html>") << int(Format::Html);
        QTest::newRow("markdown") << "notes.markdown" << QByteArray("# A") << int(Format::Markdown);
        QTest::newRow("tsv") << "table.tsv" << QByteArray("a\tb") << int(Format::Csv);
        QTest::newRow("source") << "main.rs" << QByteArray("fn main() {}") << int(Format::Text);
        QTest::newRow("config") << "settings.toml" << QByteArray("[a]") << int(Format::Text);
        QTest::newRow("readme") << "README" << QByteArray("Bonjour") << int(Format::Text);
        QTest::newRow("dot file") << ".bashrc" << QByteArray("export A=1") << int(Format::Text);
        // The literal is split after 7F because a hex escape takes as many hex digits as follow,
        // and the E of ELF is one. The explicit length keeps the final zero byte, which would
        // otherwise end the string.
        QTest::newRow("binary without a name") << "programme" << QByteArray("\x7F" "ELF\x02\x01\x00", 7) << -1;
        QTest::newRow("image") << "photo.jpg" << QByteArray("\xFF\xD8\xFF") << -1;
        QTest::newRow("video") << "film.mp4" << QByteArray("....ftyp") << -1;
        QTest::newRow("archive") << "paquet.zip" << QByteArray("PK\x03\x04", 4) << -1;
        QTest::newRow("program") << "outil.exe" << QByteArray("MZ") << -1;
    }

    void formatsFromNameAndBytes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, head);
        QFETCH(int, format);
        // Names that are not documents give an empty optional, mapped to -1 so that one integer
        // column can hold both outcomes.
        const std::optional<Format> found = DocumentFormat::fromContents(name, head);
        QCOMPARE(found ? int(*found) : -1, format);
        // The interface's cheap check agrees for every name with an extension.
        if (name.contains(QLatin1Char('.')) && !name.startsWith(QLatin1Char('.')) && format != -1)
            QVERIFY(DocumentFormat::isDocument(name));
    }

    void legacyEncodingsReadAsFrench_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoding");

        // This sentence mixes curly apostrophes, ligatures, guillemets and the euro sign, so a
        // wrong decoding can't pass unnoticed.
        const QString summer = QStringLiteral("L’œuvre de l’été : « ça coûte 15 € », déjà noté.");
        QTest::newRow("UTF-8") << summer.toUtf8() << summer << "UTF-8";
        QTest::newRow("UTF-8 with its mark") << QByteArray("\xEF\xBB\xBF") + summer.toUtf8() << summer << "UTF-8";
        // The UTF-16LE converter writes no byte order mark of its own, so U+FEFF is put in front
        // of the text. The expected text lacks it: the decoder must consume the mark.
        QTest::newRow("UTF-16LE with its mark") << encoded(QChar(0xFEFF) + summer, "UTF-16LE") << summer << "UTF-16LE";
        // In Windows-1252 the curly apostrophe is byte 92 and the ligature 9C. ISO-8859-15 has
        // control codes at both places, which tells the two apart.
        const QString windows = QStringLiteral("L’œuvre d’un élève, à côté du cœur.");
        QTest::newRow("Windows-1252") << encoded(windows, "WINDOWS-1252") << windows << "WINDOWS-1252";
        // The euro sign is the only byte above ASCII here, 80 in Windows-1252. A single byte must
        // be enough to decide, and without a note about uncertainty.
        const QString price = QStringLiteral("Prix : 15 €");
        QTest::newRow("Windows-1252 euro alone") << encoded(price, "WINDOWS-1252") << price << "WINDOWS-1252";
        // In ISO-8859-15 the euro sign is A4 and the ligature BD. Windows-1252 would accept both,
        // as a currency sign and a one-half, so the bytes are valid either way and only
        // plausibility decides. The apostrophe is the plain one because this code page has no
        // curly one.
        const QString euro = QStringLiteral("Ça coûte 15 € l'été, œuvre déjà payée.");
        QTest::newRow("ISO-8859-15") << encoded(euro, "ISO-8859-15") << euro << "ISO-8859-15";
        const QString mac = QStringLiteral("Café à la crème, déjà l'été très français.");
        QTest::newRow("Mac Roman") << encoded(mac, "MACINTOSH") << mac << "MACINTOSH";
        const QString dos = QStringLiteral("Ça, c'est la fenêtre où l'élève a réussi à côté.");
        QTest::newRow("CP850") << encoded(dos, "CP850") << dos << "CP850";
        // CR LF and a lone CR both become LF; the zero byte and the bell disappear while the tab
        // stays. The length of 24 is given because the text contains a zero byte.
        QTest::newRow("line ends and controls") << QByteArray("un\r\ndeux\rtrois\x00\x07\tquatre\n", 24)
                                                << QStringLiteral("un\ndeux\ntrois\tquatre\n") << "UTF-8";
    }

    void legacyEncodingsReadAsFrench()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(QString, encoding);
        QVERIFY(!bytes.isEmpty());
        const TextDecoding::Decoded decoded = TextDecoding::decode(bytes);
        QCOMPARE(decoded.text, text);
        QCOMPARE(decoded.encoding, encoding);
        // An empty note means that the decoder was sure of its choice, so a right answer reached
        // as an admitted guess still fails.
        QCOMPARE(decoded.note, QString());
    }

    // Bytes that read as well in two code pages but differently: Windows-1252, said so.
    void undecidableBytesSayItWasAGuess()
    {
        // Byte A6 is a broken bar in Windows-1252 and an S with caron in ISO-8859-15. Neither is
        // likelier beside a price, so the decoder has to fall back on the first and say so in the
        // note.
        const TextDecoding::Decoded decoded = TextDecoding::decode(QByteArray("Prix \xA6 5"));
        QCOMPARE(decoded.encoding, QStringLiteral("WINDOWS-1252"));
        QCOMPARE(decoded.text, QStringLiteral("Prix ¦ 5"));
        QCOMPARE(decoded.note, QStringLiteral("Encodage incertain : lu comme Windows-1252."));
    }

    void markdownAndHtmlHaveHeadings()
    {
        // The sample holds a paragraph before the first heading, a run of blank lines, a hash line
        // inside a code fence, a heading with closing hashes and an underlined heading. The fenced
        // line must not open a section, and the closing hashes must not end up in "Jardin".
        const QString markdown = writeFile(QStringLiteral("notes.md"),
                                           "Intro.\n\n# Courses\nDu pain.\n\n\n\nDu lait.\n```\n# pas un titre\n```\n## Jardin ##\nTondre.\n\nCave\n----\nVin.\n");
        const DocumentText md = DocumentExtraction::extract(markdown, smallLimits());
        QCOMPARE(md.format, Format::Markdown);
        QCOMPARE(headings(md), (QStringList{QString(), QStringLiteral("Courses"), QStringLiteral("Jardin"), QStringLiteral("Cave")}));
        // Section text keeps the heading's own markup, underline included, and sets it off with
        // one blank line. In "Courses" the run of blank lines shrinks to one, while the fenced
        // lines stay together.
        QCOMPARE(md.sections.at(3).text, QStringLiteral("Cave\n----\n\nVin."));
        QCOMPARE(md.sections.at(1).text, QStringLiteral("# Courses\n\nDu pain.\n\nDu lait.\n```\n# pas un titre\n```"));

        // The stylesheet link points to /dev/zero, which never ends: a parser that loaded linked
        // resources would hang or run out of memory here. The page also mixes named and numeric
        // entities with a script and a style whose contents must stay out of the text.
        const QString html = writeFile(QStringLiteral("page.html"),
                                       "<html><head><title>T</title><style>p{color:red}</style>"
                                       "<link rel=\"stylesheet\" href=\"/dev/zero\"></head><body>"
                                       "<p>Avant&nbsp;tout</p><h2>L&rsquo;&eacute;t&eacute; &amp; l&#39;hiver</h2>"
                                       "<p>Il fait <b>chaud</b>.<br>Très.</p><script>alert('non')</script><div>Fin</div></body></html>");
        const DocumentText page = DocumentExtraction::extract(html, smallLimits());
        QCOMPARE(page.problem, std::nullopt);
        QCOMPARE(headings(page), (QStringList{QString(), QStringLiteral("L’été & l'hiver")}));
        // Block elements are separated by a blank line and br gives a single line break. Inline
        // markup such as b leaves no trace, so "chaud" keeps its full stop attached.
        QCOMPARE(page.sections.at(1).text, QStringLiteral("L’été & l'hiver\n\nIl fait chaud.\nTrès.\n\nFin"));
        QVERIFY(!page.plainText().contains(QStringLiteral("alert")));
        QVERIFY(!page.plainText().contains(QStringLiteral("color")));
    }

    void pdfHasOneSectionPerPage()
    {
        const DocumentText pdf = DocumentExtraction::extract(writeThreePagePdf(), smallLimits());
        QCOMPARE(pdf.problem, std::nullopt);
        QCOMPARE(pdf.format, Format::Pdf);
        QCOMPARE(pdf.pageCount, 3);
        QCOMPARE(pdf.sections.size(), 3);
        const QStringList words{QStringLiteral("abeilles"), QStringLiteral("castors"), QStringLiteral("dauphins")};
        // Each page is checked against the words of all three, nine comparisons in total, so text
        // that leaks into a neighbouring page fails as surely as text that is missing. Section
        // pages count from 1.
        for (int page = 0; page < 3; ++page) {
            QCOMPARE(pdf.sections.at(page).page, page + 1);
            for (int other = 0; other < 3; ++other)
                QCOMPARE(pdf.sections.at(page).text.contains(words.at(other)), other == page);
        }

        // Reaching the page cap is not a failure: the pages read so far are kept and the note
        // tells where reading stopped, out of the real total.
        DocumentReader::Limits twoPages = smallLimits();
        twoPages.maxPages = 2;
        const DocumentText cut = DocumentExtraction::extract(writeThreePagePdf(), twoPages);
        QCOMPARE(cut.sections.size(), 2);
        QCOMPARE(cut.note, QStringLiteral("Lu jusqu'à la page 2 sur 3."));
    }

    void pdfProblems()
    {
        const QString scanned = m_dir.filePath(QStringLiteral("scan.pdf"));
        {
            // The inner braces make the painter and then the writer go out of scope, which
            // completes the file before it is read. The page carries an image and no text, as a
            // scan does.
            QPdfWriter writer(scanned);
            QPainter painter(&writer);
            QImage image(200, 100, QImage::Format_RGB32);
            image.fill(Qt::darkGray);
            painter.drawImage(QRect(0, 0, writer.width() / 2, writer.height() / 4), image);
        }
        QCOMPARE(DocumentExtraction::extract(scanned, smallLimits()).problem,
                 QStringLiteral("Ce PDF ne contient pas de texte (document numérisé)"));

        // The header is enough for this to be recognised as a PDF, but there is no page tree or
        // cross-reference table behind it. The message must therefore speak of damage, not of an
        // unsupported type.
        const QString broken = writeFile(QStringLiteral("abime.pdf"), "%PDF-1.4\n1 0 obj << /Type /Catalog >>\n%%EOF\n");
        QCOMPARE(DocumentExtraction::extract(broken, smallLimits()).problem, QStringLiteral("Ce PDF est illisible ou abîmé."));
    }

    void officeDocuments()
    {
        const QString docx = m_dir.filePath(QStringLiteral("lettre.docx"));
        // Both a French style id, Titre1, and an English one, Heading2, have to count as headings.
        // Inside the paragraph, w:br becomes a line break and w:tab a tab, while w:delText holds
        // text removed under change tracking and must not appear.
        QVERIFY(writeZip(docx, {{QStringLiteral("[Content_Types].xml"), "<Types/>"},
                                {QStringLiteral("word/document.xml"),
                                 docxBody(docxParagraph("Préambule") + docxParagraph("Objet", "Titre1")
                                          + "<w:p><w:r><w:t>Madame,</w:t><w:br/><w:t>bonjour</w:t><w:tab/><w:t>!</w:t></w:r>"
                                            "<w:r><w:delText>supprimé</w:delText></w:r></w:p>"
                                          + docxParagraph("Fin", "Heading2") + docxParagraph("Cordialement."))}}));
        const DocumentText word = DocumentExtraction::extract(docx, smallLimits());
        QCOMPARE(word.problem, std::nullopt);
        QCOMPARE(headings(word), (QStringList{QString(), QStringLiteral("Objet"), QStringLiteral("Fin")}));
        QCOMPARE(word.sections.at(1).text, QStringLiteral("Objet\n\nMadame,\nbonjour\t!"));
        QCOMPARE(word.sections.at(2).text, QStringLiteral("Fin\n\nCordialement."));

        const QString odt = m_dir.filePath(QStringLiteral("lettre.odt"));
        // The tracked deletion comes before the visible text and must be skipped whole. A text:s
        // element with a count of 3 stands for three spaces, and list items and table cells yield
        // ordinary paragraphs. As the heading is the first visible text, no untitled section
        // precedes it.
        QVERIFY(writeZip(odt, {{QStringLiteral("mimetype"), "application/vnd.oasis.opendocument.text"},
                               {QStringLiteral("content.xml"),
                                odtContent("<text:tracked-changes><text:changed-region><text:deletion><text:p>effacé</text:p>"
                                           "</text:deletion></text:changed-region></text:tracked-changes>"
                                           "<text:h text:outline-level=\"1\">Courses</text:h>"
                                           "<text:p>Du <text:span>pain</text:span>,<text:s text:c=\"3\"/>du lait<text:tab/>et"
                                           "<text:line-break/>des œufs.</text:p>"
                                           "<text:list><text:list-item><text:p>Sel</text:p></text:list-item></text:list>"
                                           "<table:table><table:table-row><table:table-cell><text:p>Case</text:p>"
                                           "</table:table-cell></table:table-row></table:table>")}}));
        const DocumentText open = DocumentExtraction::extract(odt, smallLimits());
        QCOMPARE(open.problem, std::nullopt);
        QCOMPARE(headings(open), QStringList{QStringLiteral("Courses")});
        QCOMPARE(open.sections.at(0).text, QStringLiteral("Courses\n\nDu pain,   du lait\tet\ndes œufs.\n\nSel\n\nCase"));
    }

    void epubFollowsItsSpine()
    {
        const QString epub = m_dir.filePath(QStringLiteral("livre.epub"));
        // The manifest lists the chapters as a, b, c, while the spine, which sets the reading
        // order, says c, a, b. The href with %20 has to be decoded and resolved against the folder
        // of the package file, giving "OEBPS/Text/b deux.xhtml".
        const QByteArray package =
            "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata/>"
            "<manifest><item id=\"a\" href=\"Text/a.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"b\" href=\"Text/b%20deux.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"c\" href=\"Text/c.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
            "<spine><itemref idref=\"c\"/><itemref idref=\"a\"/><itemref idref=\"b\"/></spine></package>";
        // The package is stored after the chapters, so the reading order is still unknown when
        // their entries go by. The reader finds the package through the path given in
        // container.xml.
        QVERIFY(writeZip(epub, {{QStringLiteral("mimetype"), "application/epub+zip"},
                                {QStringLiteral("META-INF/container.xml"),
                                 "<?xml version=\"1.0\"?><container version=\"1.0\" "
                                 "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                                 "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                                 "</rootfiles></container>"},
                                {QStringLiteral("OEBPS/Text/a.xhtml"), xhtmlChapter("<h1>Deux</h1><p>Le milieu.</p>")},
                                {QStringLiteral("OEBPS/Text/b deux.xhtml"), xhtmlChapter("<p>Sans titre.</p>")},
                                {QStringLiteral("OEBPS/Text/c.xhtml"), xhtmlChapter("<h2>Un</h2><p>Le début&#160;!</p>")},
                                {QStringLiteral("OEBPS/content.opf"), package}}));
        const DocumentText book = DocumentExtraction::extract(epub, smallLimits());
        QCOMPARE(book.problem, std::nullopt);
        QCOMPARE(book.pageCount, 3);
        QCOMPARE(book.sections.size(), 3);
        QCOMPARE(headings(book), (QStringList{QStringLiteral("Un"), QStringLiteral("Deux"), QString()}));
        // The numeric reference 160 stays a no-break space; turning it into an ordinary space
        // would lose French spacing before the exclamation mark.
        QCOMPARE(book.sections.at(0).text, QStringLiteral("Un\n\nLe début\u00A0!"));
        QCOMPARE(book.sections.at(2).text, QStringLiteral("Sans titre."));
        // In a book, page is the place in the spine counted from 1, not a printed page.
        for (int chapter = 0; chapter < 3; ++chapter)
            QCOMPARE(book.sections.at(chapter).page, chapter + 1);
    }

    // What a hostile archive or markup does: it stops at a cap with a clear problem, or is read
    // without harm.
    void hostileFilesStopAtTheirCaps()
    {
        const QString bomb = m_dir.filePath(QStringLiteral("bombe.docx"));
        QVERIFY(writeZipBomb(bomb, QStringLiteral("word/document.xml"), 300));
        // Confirms that the file really is tiny on disk, so the refusal below can only come from
        // what it inflates to: 300 MiB against 16 MiB allowed for one entry.
        QVERIFY(QFileInfo(bomb).size() < 2 * 1024 * 1024);
        QCOMPARE(DocumentExtraction::extract(bomb, smallLimits()).problem,
                 QStringLiteral("Ce document est trop volumineux une fois décompressé (plus de 16 Mo) : il est peut-être piégé."));

        const QString locked = m_dir.filePath(QStringLiteral("secret.odt"));
        QVERIFY(writeZip(locked, {{QStringLiteral("content.xml"), odtContent("<text:p>secret</text:p>")}},
                         "zip:encryption=zipcrypt", "motdepasse"));
        QCOMPARE(DocumentExtraction::extract(locked, smallLimits()).problem,
                 QStringLiteral("Ce document est protégé par un mot de passe."));

        QList<ZipItem> many;
        for (int i = 0; i < 150; ++i)
            many.append({QStringLiteral("f%1.xml").arg(i), "x"});
        const QString crowded = m_dir.filePath(QStringLiteral("foule.epub"));
        QVERIFY(writeZip(crowded, many));
        QVERIFY(DocumentExtraction::extract(crowded, smallLimits()).problem->startsWith(QStringLiteral("Ce document contient trop de fichiers")));

        // A hundred thousand nested elements around one paragraph.
        const int levels = 100000;
        // The markup is 15 bytes per level, about 1.5 MB in all and well under the entry cap, so
        // depth is the only thing tested. A reader that called itself once per level could exhaust
        // the stack; here the paragraph at the bottom must still come out.
        const QByteArray deep = docxBody(QByteArray("<w:sdt>").repeated(levels) + docxParagraph("Au fond")
                                         + QByteArray("</w:sdt>").repeated(levels));
        const QString nested = m_dir.filePath(QStringLiteral("profond.docx"));
        QVERIFY(writeZip(nested, {{QStringLiteral("word/document.xml"), deep}}));
        QCOMPARE(DocumentExtraction::extract(nested, smallLimits()).plainText(), QStringLiteral("Au fond"));

        // HTML nested this deeply is refused with a problem instead, unlike the Word document
        // above.
        const QString deepPage = writeFile(QStringLiteral("profond.html"), QByteArray("<div>").repeated(levels) + "fond");
        QVERIFY(DocumentExtraction::extract(deepPage, smallLimits()).problem->contains(QStringLiteral("trop imbriquée")));

        // XML entities that expand to billions of characters.
        QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaa\">";
        // Each entity repeats the one before it ten times: a is 10 characters, b is 100, and j,
        // the tenth, would be ten billion.
        for (char level = 'b'; level <= 'j'; ++level)
            laughs += QByteArray("<!ENTITY ") + level + " \"" + QByteArray("&").append(char(level - 1)).append(';').repeated(10) + "\">";
        laughs += "]><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                  "<w:p><w:r><w:t>Rire</w:t></w:r></w:p><w:p><w:r><w:t>&j;</w:t></w:r></w:p></w:body></w:document>";
        const QString billion = m_dir.filePath(QStringLiteral("rires.docx"));
        QVERIFY(writeZip(billion, {{QStringLiteral("word/document.xml"), laughs}}));
        const DocumentText laughed = DocumentExtraction::extract(billion, smallLimits());
        // Only the size is pinned down. Whether the reader refuses the file or keeps the harmless
        // first paragraph is left open; the expansion must not reach the result.
        QVERIFY(laughed.characters() < 1000);

        DocumentReader::Limits few = smallLimits();
        few.maxCharacters = 20;
        // The file has 4000 characters against a cap of 20. The cut is exact, and is reported in
        // the note while the text is kept.
        const DocumentText cut = DocumentExtraction::extract(writeFile(QStringLiteral("long.txt"), QByteArray("mot ").repeated(1000)), few);
        QCOMPARE(cut.characters(), 20);
        QCOMPARE(cut.note, QStringLiteral("Texte tronqué : seuls les 20 premiers caractères ont été gardés."));
    }

    void filesThatAreNotRead()
    {
        const QString fifo = m_dir.filePath(QStringLiteral("tube.txt"));
        // A plain open for reading on a named pipe waits until someone writes to it. Nobody does
        // here, so the kind of file has to be checked before any read, or the test would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(DocumentExtraction::extract(fifo, smallLimits()).problem,
                 QStringLiteral("Ce n'est pas un fichier ordinaire : il n'est pas lu."));
        QCOMPARE(DocumentExtraction::extract(m_dir.filePath(QStringLiteral("absent.pdf")), smallLimits()).problem,
                 QStringLiteral("Ce fichier est introuvable."));
        QCOMPARE(DocumentExtraction::extract(writeFile(QStringLiteral("image.png"), "\x89PNG"), smallLimits()).problem,
                 QStringLiteral("Ce type de fichier n'est pas pris en charge."));
        // The extension makes this a Word document, but the bytes are no zip archive, so it counts
        // as damaged and not as an unsupported type.
        QCOMPARE(DocumentExtraction::extract(writeFile(QStringLiteral("faux.docx"), "pas un zip"), smallLimits()).problem,
                 QStringLiteral("Ce document est illisible ou abîmé."));
    }

    void readerProcessReadsADocument()
    {
        QVERIFY(!DocumentReader::readerProgram().isEmpty());
        const DocumentText pdf = QCoro::waitFor(DocumentReader::read(writeThreePagePdf()));
        QCOMPARE(pdf.problem, std::nullopt);
        QCOMPARE(pdf.pageCount, 3);
        QVERIFY(pdf.sections.at(2).text.contains(QStringLiteral("dauphins")));
    }

    // Past the deadline the reader is killed, and nothing of it is left.
    void readerProcessPastItsDeadline()
    {
        // The marker goes into the file name, which ties the reader process to this test. The
        // empty list at the end shows that no marked process outlives the call.
        const QString marker = MarkedProcesses::newMarker();
        // About 30 MB of text, so that reading can't finish within the 30 ms allowed below.
        const QString big = writeFile(QStringLiteral("grand-%1.txt").arg(marker), QByteArray("Une ligne de texte.\n").repeated(1500000));
        DocumentReader::Limits limits;
        limits.deadline = std::chrono::milliseconds(30);
        const DocumentText text = QCoro::waitFor(DocumentReader::read(big, limits));
        // The message gives whole seconds, and 30 ms appears as 1 s.
        QCOMPARE(text.problem, QStringLiteral("La lecture a pris trop de temps (plus de 1 s) : le fichier est peut-être piégé ou trop complexe."));
        QCOMPARE(MarkedProcesses::find(marker), QList<qint64>{});
    }

    // A reader that dies, talks nonsense or floods its output: the document is unreadable, said so.
    void readerProcessThatFails_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("problem");
        const QString stopped = QStringLiteral("La lecture de ce fichier a échoué (le lecteur s'est arrêté).");
        // The shell replaces $$ with its own process number, so the script dies by a signal, not
        // with an exit code. The next three rows fail in other ways, down to valid JSON that is
        // not a valid record, and must give the same message.
        QTest::newRow("crash") << QByteArray("kill -SEGV $$") << stopped;
        QTest::newRow("error exit") << QByteArray("exit 3") << stopped;
        QTest::newRow("not JSON") << QByteArray("echo pas du json") << stopped;
        QTest::newRow("not a record") << QByteArray("echo '{\"format\":\"pdf\",\"sections\":3}'") << stopped;
        // Twenty million bytes are far more than a text of 1000 characters needs, and going over
        // the output limit has its own message.
        QTest::newRow("flood") << QByteArray("head -c 20000000 /dev/zero") << QStringLiteral("Le texte de ce document est trop volumineux.");
    }

    void readerProcessThatFails()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, problem);
        // A shell script takes the reader's place. It needs the execute permission set below
        // before it can be started as a program.
        const QString program = writeFile(QStringLiteral("lecteur.sh"), "#!/bin/sh\n" + script + "\n");
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray saved = qgetenv("NIMBREL_READER");
        qputenv("NIMBREL_READER", QFile::encodeName(program));
        DocumentReader::Limits limits;
        limits.maxCharacters = 1000;
        const DocumentText text = QCoro::waitFor(DocumentReader::read(m_dir.filePath(QStringLiteral("x.pdf")), limits));
        // Restored before the checks, because a failing QCOMPARE leaves the function at once and
        // the later tests would then start this script instead of the real reader.
        qputenv("NIMBREL_READER", saved);
        QCOMPARE(text.problem, problem);
        // The format is still known although the script gives no usable answer, and no file named
        // x.pdf is created: the name alone has to supply it.
        QCOMPARE(text.format, Format::Pdf);
    }

    // The reader caps its own address space: far too little memory and it stops.
    void readerProcessHasAMemoryLimit()
    {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves a huge range of address space for its own bookkeeping, so a
        // cap on address space would stop the program before it reads anything. GCC announces the
        // sanitizer with this macro and Clang through __has_feature, which has its own nested
        // check because a preprocessor that lacks it could not parse the call.
        QSKIP("AddressSanitizer builds run the reader without a memory limit");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
        QSKIP("AddressSanitizer builds run the reader without a memory limit");
#endif
#endif
        DocumentReader::Limits limits;
        // 8 MiB has to hold the program, its libraries and its heap, which is too little for a PDF
        // reader. The failure reaches the caller as the same message as a crash.
        limits.memoryBytes = 8 * 1024 * 1024;
        const DocumentText text = QCoro::waitFor(DocumentReader::read(writeThreePagePdf(), limits));
        QCOMPARE(text.problem, QStringLiteral("La lecture de ce fichier a échoué (le lecteur s'est arrêté)."));
    }

    void readerMissing()
    {
        const QByteArray saved = qgetenv("NIMBREL_READER");
        // A path that can't exist makes the start itself fail. The message must blame the
        // installation, not the document, even though x.txt does not exist either.
        qputenv("NIMBREL_READER", "/nonexistent/nimbrel-reader");
        const DocumentText text = QCoro::waitFor(DocumentReader::read(m_dir.filePath(QStringLiteral("x.txt"))));
        qputenv("NIMBREL_READER", saved);
        QVERIFY(text.problem->startsWith(QStringLiteral("Nimbrel est incomplet")));
    }

    // A real French PDF from Debian's documentation (maint-guide-fr).
    void realFrenchManual()
    {
        const QString path = QStringLiteral("/usr/share/doc/maint-guide-fr/maint-guide.fr.pdf");
        // The manual is optional on a developer's machine, so its absence skips the test. The page
        // count and the title checked below belong to the installed edition and may need updating
        // with it.
        if (!QFile::exists(path))
            QSKIP("maint-guide-fr n'est pas installé (./nimbrel setup l'installe)");
        // Read with the default limits, which must therefore let a manual of 64 pages through
        // uncut.
        const DocumentText manual = QCoro::waitFor(DocumentReader::read(path));
        QCOMPARE(manual.problem, std::nullopt);
        QCOMPARE(manual.pageCount, 64);
        QCOMPARE(manual.sections.size(), 64);
        QCOMPARE(manual.sections.at(6).page, 7);
        QVERIFY(manual.sections.at(6).text.contains(QStringLiteral("Partir du bon pied")));
    }
};

// QGuiApplication is needed, not the core application, because the tests draw text with fonts into
// PDF files. The moc output is included below because the Q_OBJECT class is declared in this
// source file and not in a header.
NIMBREL_TEST_MAIN_IMPL(QGuiApplication, TestDocuments)
#include "tst_documents.moc"
