/*
 * Compares error entries as the string FormatError returns, which has no date-time prefix, and
 * catches the output of Print and Error through a sink that appends to a local string. Since the
 * sink refers to that string, SetSink(nullptr) comes before the string goes out of scope. Request
 * ids come from nested RequestScope objects, whose end brings back the id that was current before.
 */
#include "proclog/proclog.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

namespace {

TEST(ProcLog, ErrorEntryQuotesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"}, {"dial tcp: refused", "\"dial tcp: refused\""}, {"", "\"\""},
      {"a=b", "\"a=b\""}, {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proclog::FormatError("msg", {{"error", c.value}}), "ERROR msg error=" + c.shown) << c.value;
  }
}

TEST(ProcLog, EntriesCarryTheDateTimePrefixOnce) {
  std::string written;
  proclog::SetSink([&](std::string_view line) { written += line; });
  proclog::Print("Version: 1\nCommit: x\n");
  proclog::Error("boom");
  proclog::SetSink(nullptr);
  // Two calls give two prefixes: the line break inside the first entry starts no new one. Print's
  // own final newline is not doubled, and Error gets one added.
  const std::regex expected(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Version: 1\nCommit: x\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR boom\n)");
  EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

TEST(ProcLog, ErrorEntriesInsideARequestScopeEndWithItsIdOnItsThreadOnly) {
  EXPECT_EQ(proclog::FormatError("boom", {}), "ERROR boom");
  {
    const proclog::RequestScope outer("req-1");
    EXPECT_EQ(proclog::FormatError("boom", {{"error", "x y"}}), "ERROR boom error=\"x y\" request_id=req-1");
    {
      const proclog::RequestScope inner("req-2");
      EXPECT_EQ(proclog::CurrentRequestID(), "req-2");
    }
    EXPECT_EQ(proclog::CurrentRequestID(), "req-1");
    std::string other;
    // The thread is joined while `outer` is alive, so req-1 is current here during the call.
    std::thread([&] { other = proclog::FormatError("elsewhere", {}); }).join();
    EXPECT_EQ(other, "ERROR elsewhere");
    // Plain entries are not tagged.
    std::string written;
    proclog::SetSink([&](std::string_view line) { written += line; });
    proclog::Print("Starting");
    proclog::SetSink(nullptr);
    EXPECT_EQ(written.find("req-1"), std::string::npos) << written;
  }
  EXPECT_EQ(proclog::CurrentRequestID(), "");
}

}  // namespace
