/*
 * Turns a failed statement into one line of text and hands it to the sink that was set or, without
 * one, to standard output. The line is built before the lock is taken; one mutex then guards both
 * the sink and the writing, so lines from several threads do not mix.
 */
#include "sql/log.h"

#include <fmt/format.h>
#include <proclog/proclog.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#ifndef KELVRA_SQL_SOURCE_ROOT
#define KELVRA_SQL_SOURCE_ROOT ""
#endif

namespace sql {
namespace {

// Created on first use, so logging also works from static initialisers of other files.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Keeps the entry on one line: control characters become spaces, runs of spaces one space.
void AppendOneLine(std::string& out, std::string_view text) {
  // A blank is only remembered here and written once a visible character follows, so "a\n\t b"
  // becomes "a b" and trailing blanks vanish.
  bool space = false;
  for (char c : text) {
    bool blank = c == ' ' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f;
    if (blank) {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out += ' ';
    space = false;
    out += c;
  }
}

std::string_view RelativeSource(std::string_view file) {
  std::string_view root = KELVRA_SQL_SOURCE_ROOT;
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

std::string DateTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatFailure(const StatementFailure& failure) {
  std::string out = fmt::format("{}:{} ", RelativeSource(failure.where.file_name()), failure.where.line());
  // Joins the line to the request that ran the statement (ids are of [A-Za-z0-9._-] only).
  if (const auto id = proclog::CurrentRequestID(); !id.empty()) out += fmt::format("[request_id:{}] ", id);
  AppendOneLine(out,
                failure.error != nullptr ? std::string_view(failure.error->Text()) : std::string_view("unknown error"));
  double ms = std::chrono::duration<double, std::milli>(failure.elapsed).count();
  out += fmt::format(" [{:.3f}ms] [rows:{}] ", ms, failure.rows);
  AppendOneLine(out, failure.statement);
  return out;
}

void LogFailure(const StatementFailure& failure) {
  std::string line = DateTimePrefix() + FormatFailure(failure) + "\n";
  std::lock_guard lock(SinkMutex());
  // The sink runs with the mutex held, so it must not call LogFailure or SetLogSink itself: the
  // mutex is not recursive.
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace sql
