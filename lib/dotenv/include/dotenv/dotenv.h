#pragma once

// Reader of `.env` files: NAME=value lines that complete the process environment.
//
// Syntax: LF or CR LF line ends; blank lines and lines starting with "#" are skipped; a statement is
// NAME=value or NAME: value, optionally preceded by `export`; names are letters, digits, "_" and ".".
// 'single quotes' keep the text as written; "double quotes" understand \n, \r and backslash before
// any other character (that character), and may span lines; unquoted values end at the line end or
// at a "#" preceded by white space, and are trimmed. $NAME and ${NAME} (capital letters, digits, "_")
// in unquoted and double-quoted values are replaced by the value of a variable defined earlier in the
// same file, or by nothing. A bad name, an unclosed quote or a value that its references grow beyond
// 1 MiB fails the whole file.

#include "errors/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace dotenv {

struct Entry {
  std::string name;
  std::string value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The statements of `text` in file order (a name defined twice appears twice). Errors name the
// line ("line 3: unclosed double quote") and never echo values, which may be secrets.
errors::Result<std::vector<Entry>> Parse(std::string_view text);

// Reads and parses the file at `path`: "open .env: no such file or directory",
// "parse .env: line 3: ...".
errors::Result<std::vector<Entry>> Read(const std::string& path);

// Reads the file and sets in the process environment every variable it defines that was not
// present before the call; a variable already set, even to the empty text, wins. When the file
// cannot be read or parsed nothing is set. Not thread-safe (setenv): call it during start-up.
errors::Result<void> Load(const std::string& path);

}  // namespace dotenv
