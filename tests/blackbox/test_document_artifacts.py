"""Documents written by the worker tool "artifact.create_document" over the host's socket, checked
by independent readers: unzip, zipinfo and xmllint for the packages, python-docx and openpyxl for
their contents, and LibreOffice (converting to PDF, read back with poppler) for what a user sees."""
import glob
import json
import os
import shutil
import subprocess
import tempfile
import threading
import zipfile

import pytest

from conftest import base_env

SYSTEM_PYTHON = "/usr/bin/python3"
DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
OUTSIDE = "Worker path is outside the workspace: "
NO_PDF = "No Chromium or Edge browser was found for PDF generation."
# Text no XML document may hold, in every place a writer inserts text.
CONTROL = "\x1b[31m\x00\x08\uffff"

DOCX_PARTS = ["[Content_Types].xml", "_rels/.rels", "word/styles.xml", "word/_rels/document.xml.rels",
              "word/document.xml"]


def pptx_parts(count):
    parts = ["[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
             "ppt/slideMasters/slideMaster1.xml", "ppt/slideMasters/_rels/slideMaster1.xml.rels",
             "ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
             "ppt/theme/theme1.xml"]
    for n in range(1, count + 1):
        parts += [f"ppt/slides/slide{n}.xml", f"ppt/slides/_rels/slide{n}.xml.rels"]
    return parts


def xlsx_parts(count):
    return ["[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml"] + [
        f"xl/worksheets/sheet{n}.xml" for n in range(1, count + 1)]


@pytest.fixture
def host_env(host_root):
    env = base_env(host_root)
    env["VELKOR_IPC_SOCKET"] = os.path.join(host_root, "ipc.sock")
    # A private temporary folder: what the PDF step leaves there is the host's alone.
    env["TMPDIR"] = os.path.join(host_root, "tmp")
    os.makedirs(env["TMPDIR"])
    return env


def start_worker(client, workspace):
    os.makedirs(workspace, exist_ok=True)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    assert "ok" in reply, reply
    return workspace


@pytest.fixture
def ws(client, host_root):
    return start_worker(client, os.path.realpath(os.path.join(host_root, "ws")))


def call(client, args, timeout=60):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "artifact.create_document",
               "args": args}
    return client.desktop({"command": "worker.tool.call", "payload": payload}, timeout)


def create(client, args, fmt, path):
    reply = call(client, args)
    assert "ok" in reply, reply
    assert reply["ok"] == {
        "data": {"bytes": os.path.getsize(path), "format": fmt, "path": path,
                 "renderer": "html" if fmt == "html" else f"ooxml-{fmt}"},
        "ok": True, "output": f"Created {fmt} artifact at {path}"}
    return path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, timeout=300, **kwargs)


def check_package(path, parts):
    """The archive is sound, holds exactly the parts in order, and every part is well-formed XML
    opening with the declaration line and ending without a line feed."""
    tested = run(["unzip", "-t", path])
    assert tested.returncode == 0, tested.stdout + tested.stderr
    listed = run(["zipinfo", "-1", path])
    assert listed.stdout.decode().splitlines() == parts
    with zipfile.ZipFile(path) as archive:
        for name in parts:
            assert archive.getinfo(name).compress_type == zipfile.ZIP_DEFLATED
            text = archive.read(name)
            assert text.startswith(DECLARATION), name
            assert not text.endswith(b"\n"), name
            lint = run(["xmllint", "--noout", "-"], input=text)
            assert lint.returncode == 0, (name, lint.stderr)


def python_reader(script, *paths):
    """Runs a reader under the system Python; its standard output is one JSON value."""
    out = run([SYSTEM_PYTHON, "-c", script, *paths])
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout)


DOCX_READER = r"""
import json, sys, docx
d = docx.Document(sys.argv[1])
s = d.sections[0]
print(json.dumps({
    "paragraphs": [[p.style.name, p.text] for p in d.paragraphs],
    "title_size": d.styles["Title"].font.size.pt,
    "title_bold": d.styles["Title"].font.bold,
    "page": [s.page_width.inches, s.page_height.inches],
}))
"""

XLSX_READER = r"""
import json, sys, openpyxl
out = []
for path in sys.argv[1:]:
    wb = openpyxl.load_workbook(path)
    out.append([[ws.title, [[c.value for c in row] for row in ws.iter_rows()]] for ws in wb.worksheets])
print(json.dumps(out))
"""


def soffice_to_pdf(files, outdir):
    """One LibreOffice run for several files, with a profile folder of its own. Each PDF is named
    after its document's stem, so the stems must differ."""
    assert len({os.path.splitext(os.path.basename(f))[0] for f in files}) == len(files)
    profile = tempfile.mkdtemp(prefix="vk-lo-")
    try:
        out = run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "pdf",
                   "--outdir", outdir, *files])
        assert out.returncode == 0, out.stderr
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    pdfs = {}
    for f in files:
        pdf = os.path.join(outdir, os.path.splitext(os.path.basename(f))[0] + ".pdf")
        assert os.path.exists(pdf), (f, out.stdout, out.stderr)
        pdfs[f] = pdf
    return pdfs


def pdf_pages(pdf):
    """(page count, [(width, height)] in points, text of each page)."""
    info = run(["pdfinfo", "-l", "1000", pdf]).stdout.decode()
    sizes = []
    for line in info.splitlines():
        if line.startswith("Page") and "size:" in line:
            fields = line.split("size:")[1].split()
            sizes.append((round(float(fields[0])), round(float(fields[2]))))
    text = run(["pdftotext", "-layout", pdf, "-"]).stdout.decode()
    return sizes, text.split("\f")[:len(sizes)]


def test_every_format_is_written_reported_and_read(client, ws, host_root):
    # A relative path whose two parent folders do not exist yet.
    plan = create(client, {"path": "reports/q3/plan.docx", "title": "Quarterly Plan",
                           "markdown": "Intro para\n## Goals\n### Detail\n- item one\n- item two"},
                  "docx", os.path.join(ws, "reports", "q3", "plan.docx"))
    check_package(plan, DOCX_PARTS)
    read = python_reader(DOCX_READER, plan)
    assert read["paragraphs"] == [["Title", "Quarterly Plan"], ["Body Text", "Intro para"], ["Heading 1", "Goals"],
                                  ["Heading 2", "Detail"], ["List Paragraph", "- item one"],
                                  ["List Paragraph", "- item two"]]
    assert read["title_size"] == 26 and read["title_bold"] is True
    assert read["page"] == [8.5, 11]

    twelve = [f"point {n}" for n in range(1, 13)]
    deck = create(client, {"path": "deck.pptx", "slides": [
        {"title": "First", "bullets": twelve}, "Second text", {"title": "Third", "body": "a\n\nb"}]},
                  "pptx", os.path.join(ws, "deck.pptx"))
    check_package(deck, pptx_parts(3))
    deck_text = create(client, {"path": "text.pptx", "title": "Deck", "markdown": "# One\n- x\n## Two\npara"},
                       "pptx", os.path.join(ws, "text.pptx"))
    check_package(deck_text, pptx_parts(2))

    typed = create(client, {"path": "typed.xlsx", "sheets": [{"name": "Values", "rows": [
        [True, 1, 2.5, "", "x", {"b": 1, "a": "q"}], [None, -3]]}]}, "xlsx", os.path.join(ws, "typed.xlsx"))
    check_package(typed, xlsx_parts(1))
    summary = create(client, {"path": "summary.xlsx", "title": "Budget", "markdown": "\n  the text  \n"},
                     "xlsx", os.path.join(ws, "summary.xlsx"))
    rows = create(client, {"path": "rows.xlsx", "rows_json": '[["a", 1], []]'}, "xlsx", os.path.join(ws, "rows.xlsx"))
    dupes = create(client, {"path": "dupes.xlsx", "sheets": [{"name": n, "rows": [[n]]} for n in ("Data", "data", "DATA")]},
                   "xlsx", os.path.join(ws, "dupes.xlsx"))
    check_package(dupes, xlsx_parts(3))
    books = python_reader(XLSX_READER, typed, summary, rows, dupes)
    # Null is an empty inline string, like "" itself.
    assert books[0] == [["Values", [[True, 1, 2.5, "", "x", '{"a":"q","b":1}'], ["", -3, None, None, None, None]]]]
    assert books[1] == [["Summary", [["Title", "Budget"], ["Content", "the text"]]]]
    assert books[2] == [["Sheet1", [["a", 1]]]]
    assert [sheet[0] for sheet in books[3]] == ["Data", "data (2)", "DATA (3)"]

    # Control characters and bytes XML cannot hold, everywhere text goes in.
    bad_docx = create(client, {"path": "bad_doc.docx", "title": f"T{CONTROL}itle", "markdown": f"para{CONTROL}end\n- b{CONTROL}"},
                      "docx", os.path.join(ws, "bad_doc.docx"))
    check_package(bad_docx, DOCX_PARTS)
    assert python_reader(DOCX_READER, bad_docx)["paragraphs"] == [
        ["Title", "T[31mitle"], ["Body Text", "para[31mend"], ["List Paragraph", "- b[31m"]]
    bad_pptx = create(client, {"path": "bad_deck.pptx", "slides": [{"title": f"S{CONTROL}", "bullets": [f"b{CONTROL}"]}]},
                      "pptx", os.path.join(ws, "bad_deck.pptx"))
    check_package(bad_pptx, pptx_parts(1))
    bad_xlsx = create(client, {"path": "bad_book.xlsx", "sheets": [
        {"name": f"N{CONTROL}", "rows": [[f"c{CONTROL}", {"k": CONTROL}]]}]}, "xlsx", os.path.join(ws, "bad_book.xlsx"))
    check_package(bad_xlsx, xlsx_parts(1))
    # The name loses "[" like any sheet name; JSON text writes controls as escapes already.
    assert python_reader(XLSX_READER, bad_xlsx) == [[["N31m", [["c[31m", '{"k":"\\u001b[31m\\u0000\\b"}']]]]]

    outdir = os.path.join(host_root, "pdf")
    os.makedirs(outdir)
    pdfs = soffice_to_pdf([plan, deck, deck_text, typed, summary, rows, dupes, bad_docx, bad_pptx, bad_xlsx], outdir)

    sizes, pages = pdf_pages(pdfs[plan])
    assert sizes[0] == (612, 792)
    assert "Quarterly Plan" in pages[0] and "- item one" in pages[0]

    sizes, pages = pdf_pages(pdfs[deck])
    assert sizes == [(720, 405)] * 3
    assert "First" in pages[0] and "Slide 2" in pages[1] and "Third" in pages[2]
    assert "point 9" in pages[0] and "point 10" not in pages[0]
    assert pages[0].count("•") == 9
    sizes, pages = pdf_pages(pdfs[deck_text])
    assert len(sizes) == 2 and "One" in pages[0] and "Two" in pages[1] and "para" in pages[1]

    assert "2.5" in pdf_pages(pdfs[typed])[1][0]
    assert "the text" in pdf_pages(pdfs[summary])[1][0]
    assert "Data" in "".join(pdf_pages(pdfs[dupes])[1])
    assert "para[31mend" in pdf_pages(pdfs[bad_docx])[1][0]
    assert "b[31m" in pdf_pages(pdfs[bad_pptx])[1][0]
    assert "c[31m" in pdf_pages(pdfs[bad_xlsx])[1][0]


def test_html_pages_byte_for_byte(client, ws):
    page = create(client, {"path": "a.HTM", "format": "html", "title": "A & B"}, "html", os.path.join(ws, "a.HTM"))
    text = read_bytes(page).decode()
    assert text.startswith('<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>A &amp; B</title>\n')
    assert text.endswith("<body>\n<h1>A &amp; B</h1>\n</body>\n</html>\n")
    lists = create(client, {"path": "l.html", "title": "T", "markdown": "- a\n- b\nx <i>'y'</i>\n- c"},
                   "html", os.path.join(ws, "l.html"))
    assert read_bytes(lists).decode().endswith(
        "<body>\n<h1>T</h1>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<p>x &lt;i&gt;&#39;y&#39;&lt;/i&gt;</p>\n"
        "<ul>\n<li>c</li>\n</ul>\n</body>\n</html>\n")
    # A replaced page keeps the mode of the file it replaced.
    os.chmod(lists, 0o640)
    create(client, {"path": "l.html", "markdown": "new"}, "html", lists)
    assert os.stat(lists).st_mode & 0o777 == 0o640


def test_pdf_fails_leaving_the_target_and_no_folder(client, ws, host_env):
    target = os.path.join(ws, "a.pdf")
    with open(target, "wb") as f:
        f.write(b"old pdf")
    assert call(client, {"path": "a.pdf", "format": " .PDF "})["error"] == NO_PDF
    assert read_bytes(target) == b"old pdf"
    assert glob.glob(os.path.join(host_env["TMPDIR"], "velkor-pdf-*")) == []


@pytest.mark.parametrize("args, error", [
    ({"path": "notes"}, "artifact.create_document requires format or a file extension."),
    ({"path": "notes.txt"}, "format must be one of html, pdf, docx, pptx, or xlsx."),
    ({"path": "a.pdf", "format": "docx"}, "Output extension .pdf does not match requested format docx."),
    ({"path": "a.", "format": "docx"}, "Output extension . does not match requested format docx."),
    ({"path": 5}, "Missing path"),
])
def test_format_refusals_write_nothing(client, ws, args, error):
    assert call(client, args)["error"] == error
    assert os.listdir(ws) == []


def test_replacement_is_atomic_and_spares_neighbours(client, ws):
    side = os.path.join(ws, "r.docx.zip")
    with open(side, "wb") as f:
        f.write(b"user's own zip")
    target = create(client, {"path": "r.docx", "markdown": "one"}, "docx", os.path.join(ws, "r.docx"))
    create(client, {"path": "r.docx", "markdown": "two"}, "docx", target)
    assert read_bytes(side) == b"user's own zip"
    assert sorted(os.listdir(ws)) == ["r.docx", "r.docx.zip"]

    folder = os.path.join(ws, "f.xlsx")
    os.makedirs(os.path.join(folder, "inner"))
    reply = call(client, {"path": "f.xlsx"})
    assert reply["error"] == f"Failed to replace {folder}: Is a directory"
    assert os.listdir(folder) == ["inner"]
    assert sorted(os.listdir(ws)) == ["f.xlsx", "r.docx", "r.docx.zip"]


def test_eight_generations_at_once(host, client, ws):
    replies = [None] * 8

    def generate(n):
        c = host.client()
        try:
            replies[n] = call(c, {"path": f"same/{n}.xlsx", "rows_json": json.dumps([[n, "x" * 1000]] * 200)}, 120)
        finally:
            c.close()

    threads = [threading.Thread(target=generate, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    paths = []
    for n, reply in enumerate(replies):
        assert reply is not None and "ok" in reply, reply
        paths.append(os.path.join(ws, "same", f"{n}.xlsx"))
        check_package(paths[-1], xlsx_parts(1))
    books = python_reader(XLSX_READER, *paths)
    for n, book in enumerate(books):
        assert book[0][1][0] == [n, "x" * 1000] and len(book[0][1]) == 200
    assert sorted(os.listdir(os.path.join(ws, "same"))) == [f"{n}.xlsx" for n in range(8)]


def test_deep_rows_json_is_passed_over(client, ws):
    deep = "[" * 100000 + "]" * 100000
    target = create(client, {"path": "deep.xlsx", "rows_json": deep, "title": "T"}, "xlsx", os.path.join(ws, "deep.xlsx"))
    assert python_reader(XLSX_READER, target) == [[["Summary", [["Title", "T"], ["Content", ""]]]]]
    # The host is still there.
    create(client, {"path": "after.xlsx"}, "xlsx", os.path.join(ws, "after.xlsx"))


def test_paths_outside_the_workspace_are_refused(client, ws, host_root):
    outside = os.path.join(host_root, "outside")
    os.makedirs(outside)
    os.symlink(outside, os.path.join(ws, "link"))
    for path, error in [
        ("../x.docx", "Worker paths must stay inside the workspace."),
        ("link/x.docx", OUTSIDE + outside),
        (os.path.join(outside, "x.docx"), OUTSIDE + os.path.join(outside, "x.docx")),
        ("link/new/x.docx", OUTSIDE + outside),
    ]:
        assert call(client, {"path": path})["error"] == error, path
    assert os.listdir(outside) == []
    assert not os.path.exists(os.path.join(host_root, "x.docx"))
    assert sorted(os.listdir(ws)) == ["link"]


def test_the_application_folder_is_refused(client, host_root):
    # A workspace that holds the application's data folder still may not write into it.
    start_worker(client, os.path.realpath(host_root))
    app_folder = os.path.join(host_root, "data", "com.velkor.desktop")
    before = sorted(os.listdir(app_folder))
    for path in ["data/com.velkor.desktop/x.docx", "data/com.velkor.desktop/runtime/new/x.xlsx"]:
        assert call(client, {"path": path})["error"] == OUTSIDE + os.path.join(os.path.realpath(host_root), path)
    assert sorted(os.listdir(app_folder)) == before
    assert not os.path.exists(os.path.join(app_folder, "runtime", "new"))
