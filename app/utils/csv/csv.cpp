/*
 * Encodes text fields as CSV records; the formula guard is a separate step that AppendRecord does
 * not apply, so callers run it first.
 */
#include "utils/csv/csv.h"

namespace utils::csv {

std::string Field(std::string_view field) {
  // For example, a"b becomes "a""b", while plain ab is returned as it is.
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (const char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    out += Field(field);
  }
  out += "\r\n";
}

std::string NeutraliseFormula(std::string_view text) {
  // A negative number is caught too: -5 becomes '-5.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

}  // namespace utils::csv
