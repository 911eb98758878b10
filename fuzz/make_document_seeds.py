#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_document_files: one tiny valid file of each kind the readers
take (PDF, DOCX, ODT, EPUB, HTML, Markdown, CSV, text in UTF-8 and Windows-1252). Run once; the
files are committed. Zip entries are stored, not deflated, so edits reach the XML."""
import pathlib
import zipfile

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "fuzz_document_files"


def zip_file(name, entries):
    with zipfile.ZipFile(OUT / name, "w", zipfile.ZIP_STORED) as z:
        for path, data in entries:
            z.writestr(path, data)


def pdf(name, pages):
    """A PDF with one Helvetica line per page; offsets in the cross-reference table are exact."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None,
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for text in pages:
        stream = f"BT /F1 18 Tf 72 720 Td ({text}) Tj ET".encode("cp1252")
        objects.append(f"<< /Length {len(stream)} >>\nstream\n".encode("latin-1") + stream + b"\nendstream")
        content = len(objects)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {content} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        body = body if isinstance(body, bytes) else body.encode("latin-1")
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    (OUT / name).write_bytes(out)


W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
DOCX = (f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}"><w:body>'
        '<w:p><w:pPr><w:pStyle w:val="Titre1"/></w:pPr><w:r><w:t>Objet</w:t></w:r></w:p>'
        '<w:p><w:r><w:t xml:space="preserve">Madame, </w:t><w:tab/><w:t>l’été</w:t><w:br/><w:t>fin</w:t></w:r></w:p>'
        '</w:body></w:document>')
ODT = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
       'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
       'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>'
       '<text:h text:outline-level="1">Courses</text:h><text:p>Du <text:span>pain</text:span>'
       '<text:s text:c="2"/>et<text:tab/>du lait<text:line-break/>œufs</text:p>'
       '<text:list><text:list-item><text:p>Sel</text:p></text:list-item></text:list>'
       '</office:text></office:body></office:document-content>')
CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')
OPF = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata/><manifest>'
       '<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>'
       '<item id="b" href="b.xhtml" media-type="application/xhtml+xml"/></manifest>'
       '<spine><itemref idref="b"/><itemref idref="a"/></spine></package>')


def chapter(body):
    return ('<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml">'
            f'<head><title>x</title></head><body>{body}</body></html>')


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    pdf("trois-pages.pdf", ["Premiere page", "Deuxieme page", "Troisieme page"])
    zip_file("lettre.docx", [("[Content_Types].xml", "<Types/>"), ("word/document.xml", DOCX)])
    zip_file("courses.odt", [("mimetype", "application/vnd.oasis.opendocument.text"), ("content.xml", ODT)])
    zip_file("livre.epub", [("mimetype", "application/epub+zip"), ("META-INF/container.xml", CONTAINER),
                            ("OEBPS/content.opf", OPF),
                            ("OEBPS/a.xhtml", chapter("<h1>Deux</h1><p>Suite&#160;!</p>")),
                            ("OEBPS/b.xhtml", chapter("<h2>Un</h2><p>Début</p>"))])
    (OUT / "page.html").write_text(
        "<html><head><style>p{}</style><script>x()</script></head><body><h1>L&rsquo;&eacute;t&eacute;</h1>"
        "<p>Un <b>mot</b><br>deux</p><table><tr><td>a</td><td>b</td></tr></table><ul><li>c</li></ul></body></html>",
        encoding="utf-8")
    (OUT / "notes.md").write_text("Intro\n\n# Titre\nTexte\n```\n# code\n```\n## Sous-titre ##\nFin\n", encoding="utf-8")
    (OUT / "table.csv").write_text("nom;prix\ncafé;2,50 €\n", encoding="utf-8")
    (OUT / "lettre-1252.txt").write_bytes("L’œuvre d’un élève, à côté.\r\nFin\r\n".encode("cp1252"))
    (OUT / "utf16.txt").write_bytes("\ufeffÇa coûte 15 €.\n".encode("utf-16-le"))


if __name__ == "__main__":
    main()
