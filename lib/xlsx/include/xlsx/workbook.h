#pragma once

// An XLSX workbook written as it is made: the sheets are filled one after another, row by row,
// and the file's bytes can be taken out after any row (a ZipStream underneath), so a reply sends
// a large sheet while it is being written and memory holds only what was not taken yet.
//
//   Workbook book({"Summary", "Entries"}, 1);
//   book.StartSheet({{0, 0, 20}});
//   book.StartRow();  book.Text("Time", Style::kBold);  book.EndRow();
//   book.EndSheet();
//   ...
//   book.Finish();
//
// Text is written as text (an inline string: never a formula), numbers exactly (the shortest
// form that reads back as the same double).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/zip_stream.h"

namespace xlsx {

enum class Style : std::uint8_t {
  kPlain = 0,
  kBold = 1,
  kTwoDecimals = 2,  // 0.00
  kDateTime = 3,     // yyyy-mm-dd hh:mm:ss
};

// Columns first to last (from 0) with a width in characters.
struct ColumnWidth {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  double width = 0;
};

// The spreadsheet's number for a wall-clock reading (`seconds` since 1970-01-01 00:00 on that
// clock): days since 1899-12-30 and the fraction of the day, with the spreadsheet's leap day of
// 1900 counted in; absent before 1900-01-01 and after 9999-12-31, which it cannot show as dates.
std::optional<double> DateTimeSerial(std::int64_t seconds);

class Workbook {
 public:
  // The sheets' names, in their order in the book (the caller's: short, no `[]:*?/\`).
  // `sharedStrings`: the book has a table of texts (see Shared), written by Finish.
  Workbook(std::vector<std::string> sheets, int level, bool sharedStrings = false);

  // The next sheet; the one before must have ended.
  void StartSheet(std::span<const ColumnWidth> widths = {});
  void StartRow();
  void Number(double value, Style style = Style::kPlain);
  // Empty text leaves the cell empty.
  void Text(std::string_view value, Style style = Style::kPlain);
  void Empty();
  // A text of the book's table, for a text that many cells repeat: written once, each cell then
  // names its index. Only with `sharedStrings`.
  std::uint32_t Share(std::string_view value);
  void Shared(std::uint32_t index, Style style = Style::kPlain);
  void EndRow();
  void EndSheet();
  // Every sheet must have been written.
  void Finish();

  // The file's bytes made since the last call.
  std::string TakeOutput();
  std::size_t OutputSize() const { return zip_.OutputSize(); }

 private:
  void Flush();
  void OpenCell(Style style, bool text);

  std::vector<std::string> sheets_;
  std::size_t next_ = 0;
  bool inSheet_ = false;
  ZipStream zip_;
  std::string xml_;  // the sheet's XML not yet deflated
  bool sharedStrings_;
  std::string shared_;  // the table's entries
  std::uint32_t sharedCount_ = 0;
};

}  // namespace xlsx
