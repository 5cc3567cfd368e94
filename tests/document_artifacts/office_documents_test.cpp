/*
 * Checks the parts of the DOCX, PPTX and XLSX packages as text, before anything is zipped. Each
 * format is tested in two steps: first how the content is chosen from the JSON arguments, title
 * and text, then the part list and the XML made from it. Sources that cannot be used fall through
 * to the next one, down to the title and text, and several cases pin that order. The package tests
 * also pin the numbering that ties a slide or sheet to its relationship and its file.
 */
#include "document_artifacts/office_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_artifacts/fragments.h"

namespace velkor::document_artifacts {
namespace {

// Keeps the order of the parts, so comparisons against it check order as well as presence.
std::vector<std::string> part_paths(const std::vector<PackagePart>& parts) {
  std::vector<std::string> paths;
  for (const auto& part : parts) paths.push_back(part.path);
  return paths;
}

// The reference points into the given vector, which must outlive it and hold at least one part.
// When the path is not found the failure is recorded but the test goes on with the first part, so
// later failures may only follow from this one.
const PackagePart& part_named(const std::vector<PackagePart>& parts, const std::string& path) {
  for (const auto& part : parts) {
    if (part.path == path) return part;
  }
  ADD_FAILURE() << "no part " << path;
  return parts.front();
}

// The text between the body's opening and its section properties.
std::string docx_body(const std::vector<PackagePart>& parts) {
  // The fixed head and tail are cut off by length, not compared, so the document must be at least
  // as long as both together.
  const std::string& doc = part_named(parts, "word/document.xml").text;
  const std::size_t start = fragments::kDocxDocumentHead.size();
  return doc.substr(start, doc.size() - start - fragments::kDocxDocumentTail.size());
}

// The text goes in as given, so callers pass it with its entities already written.
std::string paragraph(std::string_view style, std::string_view text) {
  return R"(<w:p><w:pPr><w:pStyle w:val=")" + std::string(style) + R"("/></w:pPr><w:r><w:t>)" + std::string(text) +
         "</w:t></w:r></w:p>";
}

TEST(DocxPackage, PartsAndParagraphs) {
  auto parts = docx_parts("Plan", "");
  EXPECT_EQ(part_paths(parts), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/styles.xml",
                                                         "word/_rels/document.xml.rels", "word/document.xml"}));
  EXPECT_EQ(docx_body(parts), paragraph("Title", "Plan"));

  // The H1 of the text takes the Title style and the title T does not appear. Lower headings move
  // up by one: ## becomes Heading1 and ### Heading2. A bullet keeps its "- " as plain text.
  parts = docx_parts("T", "# A\n## B\n### C\npara <&> \"q\"\n- ship it");
  EXPECT_EQ(docx_body(parts), paragraph("Title", "A") + paragraph("Heading1", "B") + paragraph("Heading2", "C") +
                                  paragraph("BodyText", "para &lt;&amp;&gt; &quot;q&quot;") +
                                  paragraph("ListParagraph", "- ship it"));
}

// ---- PPTX ----

std::vector<Slide> slides_of(const Json& args, std::string_view title = "Deck", std::string_view text = "") {
  return choose_slides(args, title, text);
}

TEST(PptxSlides, FromJsonValues) {
  // A plain string becomes the single bullet of a slide, whose title is made from its position,
  // counted from 1.
  EXPECT_EQ(slides_of({{"slides", {"Intro", "Plan"}}}),
            (std::vector<Slide>{{"Slide 1", {"Intro"}}, {"Slide 2", {"Plan"}}}));
  // The body is split into lines, which come before the bullets. Blank entries and the number 7
  // are dropped and the rest trimmed, leaving first, second and done.
  const Json object = {{"title", "Q3"}, {"body", "first\r\n\n  second  "}, {"bullets", {"  ", 7, " done "}}};
  EXPECT_EQ(slides_of({{"slides", {object}}}), (std::vector<Slide>{{"Q3", {"first", "second", "done"}}}));
  // A title that is not a string counts as none, and the bare 3 still takes up a slide, so both
  // get their position as title. A title of one space is a string and stays as it is.
  EXPECT_EQ(slides_of({{"slides", {{{"title", 5}}, 3, {{"title", " "}}}}}),
            (std::vector<Slide>{{"Slide 1", {}}, {"Slide 2", {}}, {" ", {}}}));
  // Sources that give no slides fall through, in order, to the text.
  EXPECT_EQ(slides_of({{"slides", Json::array()}, {"slides_json", R"(["a"])"}}),
            (std::vector<Slide>{{"Slide 1", {"a"}}}));
  // A string under slides is not an array, and slides_json does not parse, so the deck title alone
  // makes the slide.
  EXPECT_EQ(slides_of({{"slides", "x"}, {"slides_json", "not json"}}), (std::vector<Slide>{{"Deck", {}}}));
  // 100,000 nested arrays must end in the same fallback as other unusable input, not exhaust the
  // stack.
  EXPECT_EQ(slides_of({{"slides_json", std::string(100000, '[') + std::string(100000, ']')}}),
            (std::vector<Slide>{{"Deck", {}}}));
}

TEST(PptxSlides, FromText) {
  struct Case {
    std::string title;
    std::string text;
    std::vector<Slide> expected;
  };
  // A heading directly followed by another leaves no slide: A is gone in the second row. The last
  // heading is kept even without bullets, as B is in the third. In the fourth, text before any
  // heading goes under the deck title, and ### gives a bullet, not a new slide.
  const Case cases[] = {
      {"Deck", "", {{"Deck", {}}}},
      {"Deck", "# A\n# B\n- x", {{"B", {"x"}}}},
      {"Deck", "# A\n- x\n# B", {{"A", {"x"}}, {"B", {}}}},
      {"Deck", "intro\n## Next\n### sub\npara", {{"Deck", {"intro"}}, {"Next", {"sub", "para"}}}},
      // A blank title with no text leaves nothing, so the last rule makes one slide.
      {" ", " body ", {{" ", {"body"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(slides_of(Json::object(), c.title, c.text), c.expected) << c.text;
}

TEST(PptxSlides, SlidePartShowsAtMostNineBullets) {
  // The empty title forces the fallback "Slide 4", built from the number passed below.
  Slide slide{"", {}};
  // Twelve bullets, three over the limit; the "<" in each shows that bullets are escaped.
  for (int i = 1; i <= 12; ++i) slide.bullets.push_back("b" + std::to_string(i) + "<");
  const std::string xml = pptx_slide_xml(slide, 4);
  EXPECT_NE(xml.find("<a:t>Slide 4</a:t>"), std::string::npos);
  EXPECT_NE(xml.find("<a:t>b9&lt;</a:t>"), std::string::npos);
  // b10 is the first bullet past the limit. Its absence and the count of nine below together show
  // that the first nine were kept.
  EXPECT_EQ(xml.find("b10"), std::string::npos);
  std::size_t count = 0;
  // Searching on from at + 1 steps past the match just found; from at itself the loop would never
  // end.
  for (std::size_t at = xml.find("<a:buChar"); at != std::string::npos; at = xml.find("<a:buChar", at + 1)) ++count;
  EXPECT_EQ(count, 9u);
  const std::string empty = pptx_slide_xml(Slide{"T", {}}, 1);
  // With no bullets the part still holds one empty paragraph: the bullet head is followed at once
  // by the end of its text.
  EXPECT_NE(empty.find(std::string(fragments::kPptxBulletHead) + "</a:t>"), std::string::npos);
}

TEST(PptxPackage, ThreeSlidesGetTheirIdsAndParts) {
  const auto parts = pptx_parts({{"slides", {"a", "b", "c"}}}, "Deck", "");
  EXPECT_EQ(
      part_paths(parts),
      (std::vector<std::string>{
          "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
          "ppt/slideMasters/slideMaster1.xml", "ppt/slideMasters/_rels/slideMaster1.xml.rels",
          "ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
          "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide2.xml",
          "ppt/slides/_rels/slide2.xml.rels", "ppt/slides/slide3.xml", "ppt/slides/_rels/slide3.xml.rels"}));
  // Slide n has id 255 + n and relationship rId(n + 1), so slide 3 is 258 and rId4. PresentationML
  // allows no slide id below 256.
  EXPECT_NE(part_named(parts, "ppt/presentation.xml")
                .text.find(R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/>)"
                           R"(<p:sldId id="258" r:id="rId4"/></p:sldIdLst>)"),
            std::string::npos);
  const std::string& rels = part_named(parts, "ppt/_rels/presentation.xml.rels").text;
  // The same rId4 must lead to slide3.xml here, or the presentation would open the wrong slide.
  // The closing tag right after it shows that the slides come last.
  EXPECT_NE(rels.find(R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                      R"(relationships/slide" Target="slides/slide3.xml"/></Relationships>)"),
            std::string::npos);
  const std::string& types = part_named(parts, "[Content_Types].xml").text;
  // Each slide part needs its content type declared. The final piece is an ordinary literal
  // because it holds a real line feed.
  EXPECT_TRUE(types.ends_with(
      R"(<Override PartName="/ppt/slides/slide3.xml" ContentType="application/vnd.openxmlformats-officedocument.)"
      "presentationml.slide+xml\"/>\n</Types>"));
}

// ---- XLSX ----

TEST(XlsxCells, ColumnLettersAndNumbers) {
  // Columns count from 1 in a base 26 that has no zero digit: 26 is Z and 27 is AA. ZZ is 26 * 26
  // + 26 = 702, so 703 needs a third letter. 16384, or XFD, is the last column Excel has.
  const std::pair<std::uint64_t, std::string> columns[] = {{1, "A"},   {26, "Z"},   {27, "AA"},   {52, "AZ"},
                                                           {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [column, letters] : columns) EXPECT_EQ(column_letters(column), letters) << column;
  EXPECT_EQ(number_text(3), "3");
  EXPECT_EQ(number_text(2.50), "2.5");
  // Large and small numbers are written out in full, without an exponent.
  EXPECT_EQ(number_text(1e21), "1" + std::string(21, '0'));
  // This integer is 2^53 + 1, which a double cannot hold. The cast already rounds it to 2^53, and
  // the text must show that exact value.
  EXPECT_EQ(number_text(static_cast<double>(9007199254740993ULL)), "9007199254740992");
  EXPECT_EQ(number_text(-0.125), "-0.125");
  EXPECT_EQ(number_text(1e-7), "0.0000001");
}

TEST(XlsxCells, TypedCellsOfOneRow) {
  // One row with each JSON kind. Booleans become 1 or 0 with type b, numbers carry no type, null
  // becomes an empty inline string, and the object becomes its compact JSON with a before b,
  // although b is written first.
  const Json rows = Json::parse(R"([[true, 1, 2.5, null, "x", {"b": "q", "a": [1]}, false]])");
  const std::string xml = xlsx_sheet_xml(Sheet{"S", *rows_from_value(rows)});
  EXPECT_EQ(xml, std::string(fragments::kXlsxWorksheetHead) +
                     R"(<row r="1"><c r="A1" t="b"><v>1</v></c><c r="B1"><v>1</v></c><c r="C1"><v>2.5</v></c>)"
                     R"(<c r="D1" t="inlineStr"><is><t></t></is></c><c r="E1" t="inlineStr"><is><t>x</t></is></c>)"
                     R"(<c r="F1" t="inlineStr"><is><t>{&quot;a&quot;:[1],&quot;b&quot;:&quot;q&quot;}</t></is></c>)"
                     R"(<c r="G1" t="b"><v>0</v></c></row>)" +
                     std::string(fragments::kXlsxWorksheetTail));
  Json wide = Json::array();
  // 27 values put the last one, 26, in column AA, the first with two letters. The empty second row
  // must still be written with its number.
  for (int i = 0; i < 27; ++i) wide.push_back(i);
  EXPECT_NE(
      xlsx_sheet_xml(Sheet{"S", {wide, Json::array()}}).find(R"(<c r="AA1"><v>26</v></c></row><row r="2"></row>)"),
      std::string::npos);
}

TEST(XlsxSheets, NamesAreCleanedCutAndMadeUnique) {
  // These seven characters are the ones Excel does not allow in a sheet name.
  EXPECT_EQ(sanitize_sheet_name("a*b/c:d?e[f\\g]h"), "abcdefgh");
  // The limit of 31 is Excel's for a sheet name, counted here in bytes.
  EXPECT_EQ(cut_to_bytes(std::string(40, 'x'), 31), std::string(31, 'x'));
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "\xe2\x82\xac";  // the euro sign, three bytes
  // 31 bytes would cut into the eleventh euro sign, so the cut falls back to ten whole ones, 30
  // bytes.
  EXPECT_EQ(cut_to_bytes(twenty, 31).size(), 30u);

  // The order matters, since a later name gives way to an earlier one. The literal with \x9f is
  // split before its e, because e is a hex digit and would be read as part of the escape. The name
  // with a NUL is given its length for the same reason of spelling: a plain literal would stop
  // there.
  const Json sheets = {
      {{"name", "Data"}, {"rows", Json::array()}},
      {{"name", "data"}, {"rows", Json::array()}},
      {{"name", "DATA"}, {"rows", Json::array()}},
      {{"name", "[*]"}, {"rows", Json::array()}},
      {{"name", std::string(40, 'n')}, {"rows", Json::array()}},
      {{"name", twenty}, {"rows", Json::array()}},
      {{"name", std::string(40, 'N')}, {"rows", Json::array()}},
      {{"name", std::string("E\x1bSC\0", 5)}, {"rows", Json::array()}},
      {{"name", "STRASSE"}, {"rows", Json::array()}},
      {{"name",
        "Stra\xc3\x9f"
        "e"},
       {"rows", Json::array()}},
      {{"rows", Json::array()}},
  };
  std::vector<std::string> names;
  for (const Sheet& sheet : choose_sheets({{"sheets", sheets}}, "T", "")) names.push_back(sheet.name);
  // Names that differ only in case clash, so data becomes data (2) and DATA becomes DATA (3). The
  // suffix counts towards the limit: 27 letters and the four bytes of " (2)" make 31. The sharp s
  // folds to ss and so clashes with STRASSE. A name that is absent or cleaned to nothing is taken
  // from the position, as in Sheet4 and Sheet11.
  EXPECT_EQ(names, (std::vector<std::string>{"Data", "data (2)", "DATA (3)", "Sheet4", std::string(31, 'n'),
                                             twenty.substr(0, 30), std::string(27, 'N') + " (2)", "ESC", "STRASSE",
                                             "Stra\xc3\x9f"
                                             "e (2)",
                                             "Sheet11"}));
}

TEST(XlsxSheets, ChoiceOfSource) {
  const auto names_of = [](const Json& args) {
    std::vector<std::string> names;
    for (const Sheet& sheet : choose_sheets(args, "Budget", "\n  the text \n\n")) names.push_back(sheet.name);
    return names;
  };
  using Names = std::vector<std::string>;
  const auto summary = choose_sheets(Json::object(), "Budget", "\n  the text \n\n");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].name, "Summary");
  // With no usable source the sheet holds two labelled rows, and the text has its outer white
  // space trimmed.
  EXPECT_EQ(Json(summary[0].rows), Json::parse(R"([["Title", "Budget"], ["Content", "the text"]])"));
  // An array of plain rows under sheets is taken as the content of a single sheet.
  EXPECT_EQ(names_of({{"sheets", {{1, 2}}}}), Names{"Sheet1"});
  // One bad element passes the whole member over.
  EXPECT_EQ(names_of({{"sheets", {{{"name", "ok"}, {"rows", {{1}}}}, {{"name", "bad"}}}},
                      {"sheets_json", R"([{"name": "J", "rows": []}])"}}),
            Names{"J"});
  // An empty array in rows_json is a valid choice of no rows, unlike the text before it, which
  // does not parse and is passed over.
  EXPECT_EQ(names_of({{"sheets_json", "nope"}, {"rows_json", "[]"}}), Names{"Sheet1"});
  EXPECT_TRUE(choose_sheets({{"rows_json", "[]"}}, "", "")[0].rows.empty());
  // A row has to be an array itself, so [1] is refused and the summary takes over.
  EXPECT_EQ(names_of({{"rows_json", "[1]"}}), Names{"Summary"});
  // Types are not converted: JSON text under sheets is not parsed, and rows_json must be a string.
  EXPECT_EQ(names_of({{"sheets", "[[1]]"}, {"rows_json", 5}}), Names{"Summary"});
  // Nesting past the parser's depth is a parse failure, passed over.
  EXPECT_EQ(names_of({{"rows_json", "[" + std::string(100000, '[') + std::string(100000, ']') + "]"}}),
            Names{"Summary"});
}

TEST(XlsxPackage, ThreeSheetsGetIdsAndStylesRelationship) {
  const Json sheets = {
      {{"name", "a&b"}, {"rows", Json::array()}}, {{"rows", Json::array()}}, {{"rows", Json::array()}}};
  const auto parts = xlsx_parts({{"sheets", sheets}}, "T", "");
  EXPECT_EQ(part_paths(parts),
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                      "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
                                      "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml"}));
  // Sheet n has sheetId n and relationship rIdn. The first name is escaped inside the attribute,
  // and the unnamed sheets take their position.
  EXPECT_NE(part_named(parts, "xl/workbook.xml")
                .text.find(R"(<sheets><sheet name="a&amp;b" sheetId="1" r:id="rId1"/><sheet name="Sheet2" sheetId="2")"
                           R"( r:id="rId2"/><sheet name="Sheet3" sheetId="3" r:id="rId3"/></sheets>)"),
            std::string::npos);
  // The styles take the first id after the sheets, 3 + 1 = 4; a fixed id would collide with a
  // sheet once there were enough of them.
  EXPECT_TRUE(part_named(parts, "xl/_rels/workbook.xml.rels")
                  .text.ends_with(R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/)"
                                  R"(2006/relationships/styles" Target="styles.xml"/></Relationships>)"));
}

}  // namespace
}  // namespace velkor::document_artifacts
