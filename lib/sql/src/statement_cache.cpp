/*
 * Keeps statements in a recency list and finds them through an index whose keys are views of the
 * texts stored in the list nodes. Nodes never move, so a splice leaves keys and iterators valid.
 */
#include "statement_cache.h"

namespace sql::detail {

MYSQL_STMT* StatementCache::Find(std::string_view sqlText) {
  auto it = index_.find(sqlText);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void StatementCache::Insert(std::string sqlText, MYSQL_STMT* stmt) {
  Erase(sqlText);
  lru_.emplace_front(std::move(sqlText), stmt);
  index_.emplace(std::string_view(lru_.front().first), lru_.begin());
  while (lru_.size() > capacity_) {
    auto& last = lru_.back();
    // The index entry goes first, because its key views the text that pop_back destroys.
    index_.erase(std::string_view(last.first));
    mysql_stmt_close(last.second);
    lru_.pop_back();
  }
}

void StatementCache::Erase(std::string_view sqlText) {
  auto it = index_.find(sqlText);
  if (it == index_.end()) return;
  auto node = it->second;
  index_.erase(it);
  mysql_stmt_close(node->second);
  lru_.erase(node);
}

void StatementCache::Clear() {
  index_.clear();
  for (auto& [text, stmt] : lru_) mysql_stmt_close(stmt);
  lru_.clear();
}

}  // namespace sql::detail
