// The password rule (characters, not bytes; no line feed; ASCII classes) and bcrypt hashing with
// its refusals, plus the gate that bounds how many hashes run at once.

#include "service/authService/fifo_gate.h"
#include "service/authService/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace auth = service::authService;

// Seven two-byte letters after "Ab1" make 10 characters in 17 bytes and pass; six make 9
// characters in 15 bytes and fail, which a byte count would let through. The accented capital
// stands in a literal of its own because the escape \x89 would otherwise swallow the letters b to
// f as hex digits.
TEST(PasswordPolicy, Table) {
  struct Case {
    // A std::string with an explicit length keeps the NUL case whole; a C string would end before
    // it.
    std::string password;
    bool ok;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"Abcdefgh1", false, "9 characters"},
      {"Abcdefgh12", true, "10 characters"},
      {"abcdefgh12", false, "no uppercase"},
      {"ABCDEFGH12", false, "no lowercase"},
      {"Abcdefghij", false, "no digit"},
      {"Ab1\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true, "10 characters, 17 bytes"},
      {"Ab1\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, "9 characters, 15 bytes"},
      {"Ab1\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, "7 characters, 11 bytes"},
      {"\xc3\x89"
       "bcdefgh12",
       false, "accented capital is not ASCII uppercase"},
      {"Abcdefgh\xd9\xa3\xd9\xa3", false, "Arabic-Indic digits are not decimal ASCII digits"},
      {"Abcdefgh12\n", false, "a final line feed"},
      {"Abcde\nfgh12", false, "a line feed inside"},
      {"Abcdefgh12\r", true, "a carriage return counts as a character"},
      {"Abcdefgh1\xff", false, "invalid UTF-8"},
      {std::string("Abcdefgh12\0x", 12), true, "NUL is a character for the rule"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(static_cast<bool>(auth::validatePassword(c.password)), c.ok);
  }
}

TEST(PasswordHash, ModularCryptFormAndVerification) {
  const auto hash = auth::HashPassword("Correct-horse-1");
  ASSERT_TRUE(hash) << hash.error().Text();
  // 7 characters of prefix with version and cost, 22 of salt and 31 of hash make 60.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(auth::ComparePassword(*hash, "Correct-horse-1"));
  const auto wrong = auth::ComparePassword(*hash, "Correct-horse-2");
  ASSERT_FALSE(wrong);
  // A wrong password has its own error, so a caller can tell it from other failures.
  EXPECT_TRUE(errors::Is(wrong.error(), auth::ErrPasswordMismatch));
  // Fresh salt every time.
  const auto again = auth::HashPassword("Correct-horse-1");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);
}

// bcrypt reads at most 72 bytes, and its C interfaces stop at a NUL. So 72 bytes are hashed, 73
// are refused, and a NUL is refused with a different error.
TEST(PasswordHash, RefusesWhatBcryptWouldSilentlyCut) {
  const std::string at72(72, 'a');
  ASSERT_TRUE(auth::HashPassword(at72));
  const auto over = auth::HashPassword(at72 + "b");
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), auth::ErrPasswordTooLong));
  // The length 15 counts the NUL and the four letters after it; without it the string would end at
  // "Abcdefgh12".
  const auto nul = auth::HashPassword(std::string("Abcdefgh12\0tail", 15));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(errors::Is(nul.error(), auth::ErrPasswordHasNul));

  // A hash of the first 72 bytes must not admit a longer password, nor one cut at a NUL.
  const auto hash = auth::HashPassword(at72);
  ASSERT_TRUE(hash);
  // The first 72 bytes are equal, so bcrypt alone would call this a match. The comparison has to
  // refuse the longer password itself.
  EXPECT_FALSE(auth::ComparePassword(*hash, at72 + "b"));
  const auto shortHash = auth::HashPassword("Abcdefgh12");
  ASSERT_TRUE(shortHash);
  EXPECT_FALSE(auth::ComparePassword(*shortHash, std::string("Abcdefgh12\0tail", 15)));
}

TEST(PasswordHash, EmptyOrMalformedHashNeverMatches) {
  // The damaged hashes are cut from a real hash of the very password tried below, so a lenient
  // parser would have a chance to match.
  const auto good = auth::HashPassword("Abcdefgh12");
  ASSERT_TRUE(good);
  const std::vector<std::string> hashes = {
      "",
      "*0",
      "$1$abcdefgh$abcdefghijklmnopqrstuv",                          // MD5-crypt, not bcrypt
      "$6$salt$" + std::string(86, 'a'),                             // SHA-crypt
      good->substr(0, 59),                                           // cut short
      "$2x$" + good->substr(4),                                      // unknown minor version
      "$2a$99$" + good->substr(7),                                   // absurd cost
      "$2a$10$" + std::string(53, '!'),                              // not bcrypt's base64
  };
  for (const auto& h : hashes) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(auth::ComparePassword(h, "Abcdefgh12"));
    // The empty password is tried too, so that an empty hash and an empty password do not count as
    // equal.
    EXPECT_FALSE(auth::ComparePassword(h, ""));
  }
}

TEST(FifoGate, NeverMoreHoldersThanSlots) {
  auth::FifoGate gate(3);
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        // The pass lives until the end of the round, so the counter is lowered while the slot is
        // still held. Given back earlier, the slot could let the next thread raise the counter
        // above 3.
        auto pass = gate.Enter();
        const int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // and the loop ends once another thread has stored one at least as high.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        // Holding the slot for a moment makes the threads overlap, so that the limit is put to
        // use.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(maxInside.load(), 3);
  EXPECT_GE(maxInside.load(), 1);
  EXPECT_LE(gate.PeakInside(), 3u);
  // After the join every pass has been given back and nobody is left in the queue.
  EXPECT_EQ(gate.Inside(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(FifoGate, WaitersAreServedInArrivalOrder) {
  auth::FifoGate gate(1);
  // The only slot is taken before any thread starts, so all eight have to queue. The optional lets
  // the test give it back at a chosen moment.
  auto held = std::make_optional(gate.Enter());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto pass = gate.Enter();
      // The lock is declared after the pass and so released before it. The number is therefore
      // written while the slot is held, and the list shows the order of admission.
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued, so arrival order is known.
    while (gate.Waiting() < static_cast<std::size_t>(i) + 1) std::this_thread::yield();
  }
  // This admits the first waiter; each one that leaves then frees the slot for the next.
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(FifoGate, ProcessGateHasOneSlotPerCore) {
  // hardware_concurrency may return 0 when the number is unknown, and the gate then still has one
  // slot.
  EXPECT_EQ(auth::BcryptGate().Slots(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
