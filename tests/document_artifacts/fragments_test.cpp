// Every fixed fragment of the documents, byte for byte against its golden file: a change to a
// constant must be a change to the golden file too.
#include "document_artifacts/fragments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velkor::document_artifacts {
namespace {

using namespace fragments;

// Both members are views, so the table copies no text. The file names are literals and the
// constants come from fragments.h, so what they point at lives as long as the program.
struct GoldenCase {
  // Path below the golden folder; it also labels a failure, since the constants themselves carry
  // no name at run time.
  std::string_view file;
  std::string_view constant;
};

// A constant is compared only if it has a row here, so a new fragment needs both a row and a
// golden file. A row paired with the wrong file fails the comparison, as the two texts then
// differ.
constexpr GoldenCase kGolden[] = {
    {"content_types_tail.xml", kContentTypesTail},
    {"relationships_head.xml", kRelationshipsHead},
    {"relationships_tail.xml", kRelationshipsTail},
    {"relationship_type_base.txt", kRelationshipTypeBase},
    {"docx_content_types.xml", kDocxContentTypes},
    {"docx_package_rels.xml", kDocxPackageRels},
    {"docx_styles.xml", kDocxStyles},
    {"docx_document_rels.xml", kDocxDocumentRels},
    {"docx_document_head.xml", kDocxDocumentHead},
    {"docx_document_tail.xml", kDocxDocumentTail},
    {"docx_paragraph_head.xml", kDocxParagraphHead},
    {"docx_paragraph_middle.xml", kDocxParagraphMiddle},
    {"docx_paragraph_tail.xml", kDocxParagraphTail},
    {"pptx_content_types_head.xml", kPptxContentTypesHead},
    {"pptx_slide_override_head.xml", kPptxSlideOverrideHead},
    {"pptx_slide_override_tail.xml", kPptxSlideOverrideTail},
    {"pptx_package_rels.xml", kPptxPackageRels},
    {"pptx_presentation_head.xml", kPptxPresentationHead},
    {"pptx_presentation_tail.xml", kPptxPresentationTail},
    {"pptx_slide_master.xml", kPptxSlideMaster},
    {"pptx_slide_master_rels.xml", kPptxSlideMasterRels},
    {"pptx_slide_layout.xml", kPptxSlideLayout},
    {"pptx_slide_layout_rels.xml", kPptxSlideLayoutRels},
    {"pptx_slide_rels.xml", kPptxSlideRels},
    {"pptx_theme.xml", kPptxTheme},
    {"pptx_slide_head.xml", kPptxSlideHead},
    {"pptx_slide_middle.xml", kPptxSlideMiddle},
    {"pptx_slide_tail.xml", kPptxSlideTail},
    {"pptx_bullet_head.xml", kPptxBulletHead},
    {"pptx_bullet_tail.xml", kPptxBulletTail},
    {"xlsx_content_types_head.xml", kXlsxContentTypesHead},
    {"xlsx_sheet_override_head.xml", kXlsxSheetOverrideHead},
    {"xlsx_sheet_override_tail.xml", kXlsxSheetOverrideTail},
    {"xlsx_package_rels.xml", kXlsxPackageRels},
    {"xlsx_workbook_head.xml", kXlsxWorkbookHead},
    {"xlsx_workbook_tail.xml", kXlsxWorkbookTail},
    {"xlsx_styles.xml", kXlsxStyles},
    {"xlsx_worksheet_head.xml", kXlsxWorksheetHead},
    {"xlsx_worksheet_tail.xml", kXlsxWorksheetTail},
    {"html_head.html", kHtmlHead},
    {"html_style.html", kHtmlStyle},
    {"html_tail.html", kHtmlTail},
};

// Reads in binary mode so that line endings arrive unchanged. A file that cannot be opened is not
// reported here: nothing is inserted into the stream and the result is an empty string, which the
// caller has to reject.
std::string read_golden(std::string_view file) {
  std::ifstream in(std::string(VELKOR_TESTS_DIR) + "/document_artifacts/golden/" + std::string(file), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DocumentFragments, EachConstantMatchesItsGoldenFile) {
  for (const auto& golden : kGolden) {
    const std::string expected = read_golden(golden.file);
    // Tells an absent or empty golden file from a changed constant. ASSERT ends the test at this
    // row, while the EXPECT below lets the remaining rows run after a mismatch.
    ASSERT_FALSE(expected.empty()) << golden.file;
    EXPECT_EQ(golden.constant, expected) << golden.file;
  }
}

// Only fragments that form a complete part are listed. Heads, middles and tails are left out
// because they are joined with other text before they make a document.
TEST(DocumentFragments, WholePartsStartWithTheDeclarationAndEndWithoutLineFeed) {
  for (const std::string_view part :
       {kDocxContentTypes, kDocxPackageRels, kDocxStyles, kDocxDocumentRels, kPptxPackageRels, kPptxSlideMaster,
        kPptxSlideMasterRels, kPptxSlideLayout, kPptxSlideLayoutRels, kPptxSlideRels, kPptxTheme, kXlsxPackageRels,
        kXlsxStyles}) {
    // The line feed stands in an ordinary literal beside the raw one: inside the raw string it
    // would be a backslash and an n.
    EXPECT_TRUE(part.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                 "\n"))
        << part;
    EXPECT_NE(part.back(), '\n') << part;
  }
}

}  // namespace
}  // namespace velkor::document_artifacts
