/*
 * Builds the XML parts of a spreadsheet package and feeds them to a ZipStream as they are made.
 * The constructor writes the fixed parts at once from the list of sheet names, so the number and
 * order of sheets are settled before the first row. Cell calls then append to xml_, which goes to
 * the archive when a row ends with enough gathered and when its sheet ends. Repeated texts gather
 * apart in shared_ and become a part of their own in Finish, which also closes the archive. Calls
 * must nest as sheet, row, cell; the sheet level is checked by exceptions, the row level is left
 * to the caller.
 */
#include "xlsx/workbook.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

#include "xlsx/xml_text.h"

namespace xlsx {
namespace {

// Size in bytes of gathered sheet XML that triggers a flush. It is compared at row ends, so one
// wide row can take the buffer past it.
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelations = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelations = "http://schemas.openxmlformats.org/package/2006/relationships";

// The cell formats, in the order of Style.
constexpr std::string_view kStyles =
    "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"0.00\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/></numFmts>"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"4\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";

// The shortest form of a double takes at most 24 characters, so the buffer has room. to_chars
// ignores the locale: the decimal sign stays a point, as the XML needs.
void AppendNumber(std::string& out, double value) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

// Escapes what would end or break a double-quoted attribute: a sheet named R&D is written as
// R&amp;D. A '>' may stand as it is there.
void AppendAttribute(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

void Append(std::string& out, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) out.append(part);
}

// The content type of a part of the book.
void Override(std::string& types, std::string_view part, std::string_view type) {
  Append(types, {"<Override PartName=\"", part,
                 "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.", type, "\"/>"});
}

void Relation(std::string& out, std::string_view id, std::string_view type, std::string_view target) {
  Append(out, {"<Relationship Id=\"rId", id, "\" Type=\"", kRelations, "/", type, "\" Target=\"", target, "\"/>"});
}

// Writes a whole part in one go. The archive holds one open member at a time, so this must not run
// while a sheet is open.
void Member(ZipStream& zip, std::string name, std::string_view xml) {
  zip.Begin(std::move(name));
  zip.Write(xml);
  zip.End();
}

}  // namespace

// Splits the seconds into whole days and a rest within the day: 43200 gives day 0 and half a day,
// so 25569.5.
std::optional<double> DateTimeSerial(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kUnixEpoch = 25569;   // 1970-01-01
  constexpr std::int64_t kFirstMarch = 61;     // 1900-03-01, after the leap day 1900 never had
  constexpr std::int64_t kLastDay = 2958465;   // 9999-12-31
  std::int64_t days = seconds / kDay;
  std::int64_t rest = seconds % kDay;
  // Division truncates towards zero, so times before 1970 are moved to the day below: -1 becomes
  // day -1 with rest 86399, the last second of 1969-12-31.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  std::int64_t serial = days + kUnixEpoch;
  // Dates before March 1900 sit one lower, as the invented leap day takes number 60: 1900-02-28
  // counts 60 days and becomes 59, 1900-01-01 counts 2 and becomes 1. 1899-12-31 falls to 0 and is
  // refused below.
  if (serial < kFirstMarch) --serial;
  if (serial < 1 || serial > kLastDay) return std::nullopt;
  return static_cast<double>(serial) + static_cast<double>(rest) / static_cast<double>(kDay);
}

Workbook::Workbook(std::vector<std::string> sheets, int level, bool sharedStrings)
    : sheets_(std::move(sheets)), zip_(level), sharedStrings_(sharedStrings) {
  // The parts that only name the sheets come first; readers find every part through the
  // archive's directory, so the order is free.
  std::string types;
  Append(types,
         {kXmlHead, "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">",
          "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>",
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"});
  Override(types, "/xl/workbook.xml", "sheet.main+xml");
  Override(types, "/xl/styles.xml", "styles+xml");
  std::string workbook;
  Append(workbook, {kXmlHead, "<workbook xmlns=\"", kMain, "\" xmlns:r=\"", kRelations, "\"><sheets>"});
  std::string relations;
  Append(relations, {kXmlHead, "<Relationships xmlns=\"", kPackageRelations, "\">"});
  // Sheet n gets the file name sheetN.xml and the id rIdN. The content types, the workbook and the
  // relations must agree on both, and StartSheet must produce the same file name.
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    Override(types, "/xl/worksheets/sheet" + n + ".xml", "worksheet+xml");
    workbook += "<sheet name=\"";
    AppendAttribute(workbook, sheets_[i]);
    Append(workbook, {"\" sheetId=\"", n, "\" r:id=\"rId", n, "\"/>"});
    Relation(relations, n, "worksheet", "worksheets/sheet" + n + ".xml");
  }
  // The table is declared here though Finish writes it. Its id follows that of the styles: with
  // two sheets, rId1 and rId2 are the sheets, rId3 the styles and rId4 the table.
  if (sharedStrings_) {
    Override(types, "/xl/sharedStrings.xml", "sharedStrings+xml");
    Relation(relations, std::to_string(sheets_.size() + 2), "sharedStrings", "sharedStrings.xml");
  }
  types += "</Types>";
  workbook += "</sheets></workbook>";
  Relation(relations, std::to_string(sheets_.size() + 1), "styles", "styles.xml");
  relations += "</Relationships>";
  std::string root;
  Append(root, {kXmlHead, "<Relationships xmlns=\"", kPackageRelations, "\">"});
  Relation(root, "1", "officeDocument", "xl/workbook.xml");
  root += "</Relationships>";
  std::string styles;
  Append(styles, {kXmlHead, "<styleSheet xmlns=\"", kMain, "\">", kStyles, "</styleSheet>"});
  Member(zip_, "[Content_Types].xml", types);
  Member(zip_, "_rels/.rels", root);
  Member(zip_, "xl/workbook.xml", workbook);
  Member(zip_, "xl/_rels/workbook.xml.rels", relations);
  Member(zip_, "xl/styles.xml", styles);
}

// next_ counts the sheets started so far, so it is also the index of the one to start. The check
// comes before any change of state.
void Workbook::StartSheet(std::span<const ColumnWidth> widths) {
  if (inSheet_ || next_ >= sheets_.size()) throw std::logic_error("xlsx: no sheet left to start");
  zip_.Begin("xl/worksheets/sheet" + std::to_string(next_ + 1) + ".xml");
  ++next_;
  inSheet_ = true;
  xml_.clear();
  Append(xml_, {kXmlHead, "<worksheet xmlns=\"", kMain, "\">"});
  if (!widths.empty()) {
    xml_ += "<cols>";
    for (const ColumnWidth& w : widths) {
      // Columns count from 0 in ColumnWidth and from 1 in the file: {0, 0, 20} becomes min 1, max
      // 1, width 20.
      Append(xml_,
             {"<col min=\"", std::to_string(w.first + 1), "\" max=\"", std::to_string(w.last + 1), "\" width=\""});
      AppendNumber(xml_, w.width);
      xml_ += "\" customWidth=\"1\"/>";
    }
    xml_ += "</cols>";
  }
  xml_ += "<sheetData>";
}

// Rows and cells carry no reference such as B2; their place follows from their order.
void Workbook::StartRow() { xml_ += "<row>"; }

// Leaves the value's elements open for the caller to close: Number ends v and c, Text ends t, is
// and c. The style is written as one digit, which indexes the cellXfs list of kStyles, so a new
// Style needs an entry there at the same position and a value below 10.
void Workbook::OpenCell(Style style, bool text) {
  xml_ += "<c";
  if (style != Style::kPlain) {
    xml_ += " s=\"";
    xml_ += static_cast<char>('0' + static_cast<int>(style));
    xml_ += '"';
  }
  xml_ += text ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : "><v>";
}

void Workbook::Number(double value, Style style) {
  if (!std::isfinite(value)) {
    Empty();  // a spreadsheet has no infinity
    return;
  }
  OpenCell(style, false);
  AppendNumber(xml_, value);
  xml_ += "</v></c>";
}

void Workbook::Text(std::string_view value, Style style) {
  if (value.empty()) {
    Empty();
    return;
  }
  OpenCell(style, true);
  AppendXmlText(xml_, value);
  xml_ += "</t></is></c>";
}

// Holds the column's place: without this element the cells after it would move one to the left.
void Workbook::Empty() { xml_ += "<c/>"; }

// Equal texts are not merged: each call adds an entry and returns the next index, from 0, so the
// caller keeps the index to reuse it. The entries stay in memory until Finish.
std::uint32_t Workbook::Share(std::string_view value) {
  if (!sharedStrings_) throw std::logic_error("xlsx: a book without a table of texts");
  shared_ += "<si><t xml:space=\"preserve\">";
  AppendXmlText(shared_, value);
  shared_ += "</t></si>";
  return sharedCount_++;
}

// The index is written unchecked, so it must be one that Share returned for this book.
void Workbook::Shared(std::uint32_t index, Style style) {
  xml_ += "<c";
  if (style != Style::kPlain) {
    xml_ += " s=\"";
    xml_ += static_cast<char>('0' + static_cast<int>(style));
    xml_ += '"';
  }
  xml_ += " t=\"s\"><v>";
  xml_ += std::to_string(index);
  xml_ += "</v></c>";
}

void Workbook::EndRow() {
  xml_ += "</row>";
  if (xml_.size() >= kFlushAt) Flush();
}

void Workbook::Flush() {
  zip_.Write(xml_);
  xml_.clear();
}

void Workbook::EndSheet() {
  if (!inSheet_) throw std::logic_error("xlsx: no sheet is open");
  xml_ += "</sheetData></worksheet>";
  // The tail must reach the archive before its member is closed.
  Flush();
  zip_.End();
  inSheet_ = false;
}

void Workbook::Finish() {
  if (inSheet_ || next_ != sheets_.size()) throw std::logic_error("xlsx: a sheet is open or missing");
  // Written even with no entries, because the constructor has already declared the part. It waits
  // until now since Share may add texts up to the last sheet's end.
  if (sharedStrings_) {
    const std::string count = std::to_string(sharedCount_);
    std::string table;
    Append(table, {kXmlHead, "<sst xmlns=\"", kMain, "\" uniqueCount=\"", count, "\">", shared_, "</sst>"});
    Member(zip_, "xl/sharedStrings.xml", table);
    shared_.clear();
  }
  zip_.Finish();
}

// Rows still gathered in xml_ are not included; they come out after a later flush.
std::string Workbook::TakeOutput() { return zip_.TakeOutput(); }

}  // namespace xlsx
