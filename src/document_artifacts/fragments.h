// The fixed text of the documents: whole fixed parts, and the pieces of generated parts around
// their insertion points. Each is checked byte for byte against a golden file by the unit tests,
// so a change here is a deliberate change to every document the host writes.
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace velkor::document_artifacts::fragments {

// ---- shared by the three packages ----

// Closes "[Content_Types].xml" after the generated Override line.
inline constexpr std::string_view kContentTypesTail = "\n</Types>";
// Opens a generated relationship part; its Relationship elements follow on the same line.
inline constexpr std::string_view kRelationshipsHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
// Closes the element that kRelationshipsHead opens. It starts without a newline, so a part built
// as head, Relationship elements and tail keeps the elements and this tag on one line. The fixed
// relationship parts below carry their own closing tag.
inline constexpr std::string_view kRelationshipsTail = "</Relationships>";
// The relationship types, completed by their last segment.
inline constexpr std::string_view kRelationshipTypeBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// ---- DOCX ----

inline constexpr std::string_view kDocxContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
  <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>
</Types>)";

// The package's root relationship, by which a reader finds the main part. The target is relative
// to the package root and has to equal the name under which docx_parts stores the document,
// "word/document.xml"; the content types name the same part with a leading slash.
inline constexpr std::string_view kDocxPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>)";

// Paragraph and run properties stand in the order the WordprocessingML schema gives them
// (keepNext before spacing, spacing before ind, color before sz): word processors that validate
// refuse a style whose children are out of order.
inline constexpr std::string_view kDocxStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal">
    <w:name w:val="Normal"/>
    <w:rPr><w:sz w:val="22"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Title">
    <w:name w:val="Title"/>
    <w:basedOn w:val="Normal"/>
    <w:pPr><w:spacing w:after="260"/></w:pPr>
    <w:rPr><w:b/><w:color w:val="0F172A"/><w:sz w:val="52"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading1">
    <w:name w:val="heading 1"/>
    <w:basedOn w:val="Normal"/>
    <w:pPr><w:keepNext/><w:spacing w:before="260" w:after="120"/></w:pPr>
    <w:rPr><w:b/><w:color w:val="1F2937"/><w:sz w:val="30"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="Heading2">
    <w:name w:val="heading 2"/>
    <w:basedOn w:val="Normal"/>
    <w:pPr><w:keepNext/><w:spacing w:before="180" w:after="80"/></w:pPr>
    <w:rPr><w:b/><w:color w:val="374151"/><w:sz w:val="25"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="BodyText">
    <w:name w:val="Body Text"/>
    <w:basedOn w:val="Normal"/>
    <w:pPr><w:spacing w:after="120" w:line="330" w:lineRule="auto"/></w:pPr>
    <w:rPr><w:color w:val="111827"/><w:sz w:val="23"/></w:rPr>
  </w:style>
  <w:style w:type="paragraph" w:styleId="ListParagraph">
    <w:name w:val="List Paragraph"/>
    <w:basedOn w:val="BodyText"/>
    <w:pPr><w:spacing w:after="80"/><w:ind w:left="360"/></w:pPr>
  </w:style>
</w:styles>)";

// The relationships of "word/document.xml". Targets in such a part are relative to the folder of
// the part they belong to, so "styles.xml" here means "word/styles.xml". Without this link the
// style ids in the paragraphs would have no definitions to refer to.
inline constexpr std::string_view kDocxDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";

// "word/document.xml" around its paragraphs.
inline constexpr std::string_view kDocxDocumentHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:body>
    )";
// The section properties have to be the last child of the body, which is why they belong to the
// tail and not to the head. Lengths are in twentieths of a point, 1440 to the inch: 12240 by 15840
// is 8.5 by 11 inches, a margin of 900 is 0.625 inch, and the text is left 12240 - 2 * 900 = 10440
// wide, or 7.25 inches.
inline constexpr std::string_view kDocxDocumentTail = R"(
    <w:sectPr>
      <w:pgSz w:w="12240" w:h="15840"/>
      <w:pgMar w:top="900" w:right="900" w:bottom="900" w:left="900" w:header="720" w:footer="720" w:gutter="0"/>
    </w:sectPr>
  </w:body>
</w:document>)";

// One paragraph: head, style id, middle, escaped run text, tail.
inline constexpr std::string_view kDocxParagraphHead = R"(<w:p><w:pPr><w:pStyle w:val=")";
// Starts by closing the attribute quote that kDocxParagraphHead leaves open, so the style id goes
// between the two with nothing added. That id has to be a styleId of kDocxStyles; docx_style
// supplies it. The text that follows is element content and has to be escaped already.
inline constexpr std::string_view kDocxParagraphMiddle = R"("/></w:pPr><w:r><w:t>)";
// Closes the text, the run and the paragraph, in that order. A paragraph has a single run, so its
// whole text shares the look of its style. docx_document_xml counts this piece once per block and
// appends it once per block.
inline constexpr std::string_view kDocxParagraphTail = "</w:t></w:r></w:p>";

// ---- PPTX ----

// "[Content_Types].xml" up to its generated line, which kContentTypesTail closes.
inline constexpr std::string_view kPptxContentTypesHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>
  <Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>
  <Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
  <Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>
  )";
// Stops in the middle of the part name, where the slide's number goes: with 3 and the tail it
// names "/ppt/slides/slide3.xml". Numbers start at 1 and have to match the part names given out by
// pptx_parts_of, apart from the leading slash that content types require.
inline constexpr std::string_view kPptxSlideOverrideHead = R"(<Override PartName="/ppt/slides/slide)";
// Begins with the rest of the part name, then gives the slide type. A slide without such a line
// would fall under the Default entry for "xml" and count as plain application/xml, so a reader
// would not take it for a slide.
inline constexpr std::string_view kPptxSlideOverrideTail =
    R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>)";

// Leads a reader from the package to "ppt/presentation.xml", relative to the package root.
// Relationship ids are local to their part, so this rId1 does not clash with the rId1 of the
// presentation, the master, the layout or the slides.
inline constexpr std::string_view kPptxPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/>
</Relationships>)";

// "ppt/presentation.xml" around its slide ids.
inline constexpr std::string_view kPptxPresentationHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:presentation xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
  <p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>
  <p:sldIdLst>)";
// The sizes come after the slide list because the schema fixes that order. Lengths are in EMU,
// 914400 to the inch: 9144000 by 5143500 is 10 by 5.625 inches, which is 16:9, and a notes page is
// 7.5 by 10 inches. The text boxes in the slide pieces are placed by hand on this page size, so a
// change here calls for new offsets there.
inline constexpr std::string_view kPptxPresentationTail = R"(</p:sldIdLst>
  <p:sldSz cx="9144000" cy="5143500" type="screen16x9"/>
  <p:notesSz cx="6858000" cy="9144000"/>
</p:presentation>)";

// A master without shapes or text styles: the slides bring their own boxes, sizes and colours. The
// layout id 2147483649 must differ from the master id 2147483648 in kPptxPresentationHead, since
// masters and layouts share one range of ids that starts at 2^31. The r:id "rId1" is looked up in
// kPptxSlideMasterRels, and the colour map ties names such as bg1 to the theme's colours.
inline constexpr std::string_view kPptxSlideMaster =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sldMaster xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
  <p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>
  <p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>
  <p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>
  <p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles>
</p:sldMaster>)";

// The master's XML names rId1 as its layout, so the layout has to keep that id. The theme is found
// by its relationship type, as nothing in the master refers to rId2. Targets start from
// "ppt/slideMasters/", hence the step up with "..".
inline constexpr std::string_view kPptxSlideMasterRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
  <Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="../theme/theme1.xml"/>
</Relationships>)";

// A blank layout with no placeholders, so nothing from it shows through or waits to be filled on a
// slide. It takes its colours from the master's map. Each slide has to point at a layout, and
// kPptxSlideRels sends them all to this one.
inline constexpr std::string_view kPptxSlideLayout =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sldLayout xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" type="blank" preserve="1">
  <p:cSld name="Blank"><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>
  <p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>
</p:sldLayout>)";

// The way back from the layout to its master, which in turn lists the layout; the format wants
// both directions. Together with kPptxSlideRels and kPptxSlideMasterRels it completes the chain
// from slide to layout to master to theme.
inline constexpr std::string_view kPptxSlideLayoutRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster" Target="../slideMasters/slideMaster1.xml"/>
</Relationships>)";

// The relationship part of every slide.
inline constexpr std::string_view kPptxSlideRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
</Relationships>)";

// The font collections hold the East Asian and complex-script typefaces, and each style list
// three entries, because the DrawingML schema requires both; suites that validate repair or refuse
// a theme without them. No slide uses a theme style, so the pages look the same.
inline constexpr std::string_view kPptxTheme =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Velkor">
  <a:themeElements>
    <a:clrScheme name="Velkor">
      <a:dk1><a:srgbClr val="111827"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>
      <a:dk2><a:srgbClr val="374151"/></a:dk2><a:lt2><a:srgbClr val="F9FAFB"/></a:lt2>
      <a:accent1><a:srgbClr val="2563EB"/></a:accent1><a:accent2><a:srgbClr val="0F766E"/></a:accent2>
      <a:accent3><a:srgbClr val="B45309"/></a:accent3><a:accent4><a:srgbClr val="7C3AED"/></a:accent4>
      <a:accent5><a:srgbClr val="DC2626"/></a:accent5><a:accent6><a:srgbClr val="475569"/></a:accent6>
      <a:hlink><a:srgbClr val="2563EB"/></a:hlink><a:folHlink><a:srgbClr val="7C3AED"/></a:folHlink>
    </a:clrScheme>
    <a:fontScheme name="Aptos"><a:majorFont><a:latin typeface="Aptos Display"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Aptos"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>
    <a:fmtScheme name="Office"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme>
  </a:themeElements>
</a:theme>)";

// A slide part: head, escaped title, middle, bullet paragraphs, tail.
inline constexpr std::string_view kPptxSlideHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
  <p:cSld>
    <p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></p:bgPr></p:bg>
    <p:spTree>
      <p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>
      <p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>
      <p:sp>
        <p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>
        <p:spPr><a:xfrm><a:off x="548640" y="381000"/><a:ext cx="8046720" cy="762000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/><a:ln><a:noFill/></a:ln></p:spPr>
        <p:txBody><a:bodyPr wrap="square"/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="3400" b="1"><a:solidFill><a:srgbClr val="0F172A"/></a:solidFill></a:rPr><a:t>)";
// Ends the title box and opens the body box, leaving its txBody open for the bullets. Shape ids
// must be unique within a slide: 1 is the group, 2 the title, 3 the body. The title box ends at
// 381000 + 762000 = 1143000 and the body starts at 1371600, a gap of a quarter inch; the body ends
// at 4610100, above the page's lower edge at 5143500. A text body needs at least one paragraph, so
// a bullet has to follow even on an empty slide.
inline constexpr std::string_view kPptxSlideMiddle = R"(</a:t></a:r></a:p></p:txBody>
      </p:sp>
      <p:sp>
        <p:nvSpPr><p:cNvPr id="3" name="Body"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>
        <p:spPr><a:xfrm><a:off x="914400" y="1371600"/><a:ext cx="7315200" cy="3238500"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/><a:ln><a:noFill/></a:ln></p:spPr>
        <p:txBody><a:bodyPr wrap="square"/><a:lstStyle/>)";
// Closes the body box, the shape tree and the slide data opened by the two pieces before it. The
// colour map override has to come after cSld; with masterClrMapping the slide uses the master's
// map unchanged.
inline constexpr std::string_view kPptxSlideTail = R"(</p:txBody>
      </p:sp>
    </p:spTree>
  </p:cSld>
  <p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>
</p:sld>)";
// One bullet paragraph: head, escaped text, tail.
inline constexpr std::string_view kPptxBulletHead =
    R"(<a:p><a:pPr marL="342900" indent="-171450"><a:buChar char="&#8226;"/></a:pPr><a:r><a:rPr lang="en-US" sz="2000"/><a:t>)";
// Closes the text, run and paragraph that kPptxBulletHead opens. In that head the text starts
// 342900 EMU from the box's inner edge and the negative indent pulls the marker back to 342900 -
// 171450 = 171450, so wrapped lines align under the text and not under the marker. The size of
// 2000 is in hundredths of a point, so 20 points.
inline constexpr std::string_view kPptxBulletTail = "</a:t></a:r></a:p>";

// ---- XLSX ----

inline constexpr std::string_view kXlsxContentTypesHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>
  <Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>
  )";
// Stops before the sheet's number, as the slide piece does: with 2 and the tail it names
// "/xl/worksheets/sheet2.xml". The number is the sheet's position counted from 1, not its name, so
// no text from the request gets into a part name.
inline constexpr std::string_view kXlsxSheetOverrideHead = R"(<Override PartName="/xl/worksheets/sheet)";
// Completes the part name and marks the part as a worksheet. The workbook and the styles are
// single parts with fixed names, so their lines stand in kXlsxContentTypesHead and only the
// worksheets need a generated line.
inline constexpr std::string_view kXlsxSheetOverrideTail =
    R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";

// Leads from the package root to "xl/workbook.xml", the name xlsx_parts_of stores the workbook
// under. If one of the two changes, the other has to follow, and so does the Override line in the
// content types.
inline constexpr std::string_view kXlsxPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)";

// "xl/workbook.xml" around its sheet list.
inline constexpr std::string_view kXlsxWorkbookHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
  <sheets>)";
// Closes the sheet list. A workbook has to list at least one sheet; choose_sheets sees to that,
// because it turns down empty lists and falls back to a summary sheet in the end.
inline constexpr std::string_view kXlsxWorkbookTail = R"(</sheets>
</workbook>)";

// The smallest set of styles that cells can rest on. append_cell writes no style index, so a cell
// takes entry 0 of cellXfs, and that entry points at font 0, fill 0, border 0 and the cell style
// at index 0. Each count attribute states the number of entries in its list, so adding an entry
// means raising the count too, and a new entry belongs after the present one so that index 0 keeps
// its meaning.
inline constexpr std::string_view kXlsxStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <fonts count="1"><font><sz val="11"/><name val="Aptos"/></font></fonts>
  <fills count="1"><fill><patternFill patternType="none"/></fill></fills>
  <borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>
  <cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>
  <cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>
</styleSheet>)";

// A worksheet part around its rows.
inline constexpr std::string_view kXlsxWorksheetHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <sheetData>)";
// Closes the rows and the sheet. A sheet without rows is head and tail alone, which leaves an
// empty sheetData element; the schema requires that element even when it holds nothing.
inline constexpr std::string_view kXlsxWorksheetTail = R"(</sheetData>
</worksheet>)";

// ---- HTML ----

// The page: head, escaped title, style sheet and body opening, body, tail.
inline constexpr std::string_view kHtmlHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)";
// Starts by closing the title, so the text before it has to be escaped. On screen the body
// imitates a Letter sheet, 8.5 by 11 inches with its own padding on a grey ground. For print the
// page margin of 0.65 inch takes over, and the print rule drops the padding and the widths;
// otherwise the left margin would come to 0.65 + 0.78 = 1.43 inches. The rules cover the elements
// that element_name can return, plus the list around the bullets.
inline constexpr std::string_view kHtmlStyle = R"(</title>
<style>
@page { size: Letter; margin: 0.65in; }
html { background: #f3f4f6; }
body {
  margin: 0 auto;
  max-width: 8.5in;
  min-height: 11in;
  padding: 0.72in 0.78in;
  color: #111827;
  background: #ffffff;
  font-family: Inter, "Segoe UI", Arial, sans-serif;
  font-size: 11.4pt;
  line-height: 1.48;
}
h1 {
  margin: 0 0 0.28in;
  color: #0f172a;
  font-size: 26pt;
  line-height: 1.08;
  font-weight: 750;
}
h2 {
  margin: 0.26in 0 0.08in;
  padding-top: 0.06in;
  border-top: 1px solid #d1d5db;
  color: #1f2937;
  font-size: 15pt;
}
h3 { margin: 0.18in 0 0.06in; color: #374151; font-size: 12.5pt; }
p { margin: 0 0 0.1in; }
ul { margin: 0.04in 0 0.14in 0.24in; padding: 0; }
li { margin: 0 0 0.05in 0; }
@media print {
  html { background: #ffffff; }
  body { max-width: none; min-height: auto; padding: 0; }
}
</style>
</head>
<body>
)";
// render_html ends each body element and each list tag with a newline, so the closing tag here
// starts on its own line and the page ends with a newline as well.
inline constexpr std::string_view kHtmlTail = R"(</body>
</html>
)";

}  // namespace velkor::document_artifacts::fragments
