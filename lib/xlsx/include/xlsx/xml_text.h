#pragma once

// Text from outside as the character data of a spreadsheet's XML: escaped, and always a file
// that opens. Bytes that are not UTF-8 become U+FFFD (one for each longest start of a sequence,
// as Python's decoder replaces them); control characters and U+FFFE and U+FFFF, which XML 1.0
// cannot hold, become the spreadsheet's own escape `_xHHHH_`, which Excel reads back as the
// character; a literal `_xHHHH_` in the text gets its `_` escaped (`_x005F_`), so that it is
// read back as written.

#include <string>
#include <string_view>

namespace xlsx {

void AppendXmlText(std::string& out, std::string_view text);

}  // namespace xlsx
