#pragma once

// Comma-separated values as RFC 4180 has them: fields joined by commas, records ended by CRLF, a
// field quoted when it holds a comma, a double quote, CR or LF, with its quotes doubled.

#include <initializer_list>
#include <string>
#include <string_view>

namespace utils::csv {

// `field` as it goes into a record.
std::string Field(std::string_view field);

// Appends one record of `fields` and its CRLF to `out`.
void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields);

// `text` made harmless for spreadsheets, which run a cell starting with '=', '+', '-', '@', a tab
// or CR as a formula: such a text gets a leading apostrophe; any other is returned unchanged.
std::string NeutraliseFormula(std::string_view text);

}  // namespace utils::csv
