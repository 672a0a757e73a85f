#pragma once

// The prepared statements of one connection, keyed by their text. The least recently used is
// closed when the cache is full, so a program that builds many distinct texts cannot exhaust the
// server's limit on prepared statements.

#include <mysql.h>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sql::detail {

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  MYSQL_STMT* Find(std::string_view sqlText);
  // Takes ownership of stmt.
  void Insert(std::string sqlText, MYSQL_STMT* stmt);
  // Closes and forgets the statement, if cached.
  void Erase(std::string_view sqlText);
  void Clear();
  std::size_t size() const { return lru_.size(); }

 private:
  using Entry = std::pair<std::string, MYSQL_STMT*>;
  std::size_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace sql::detail
