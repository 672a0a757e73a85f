/*
 * Answers which UTC offset a time zone has at an instant and when a local day begins, from the
 * compiled files under /usr/share/zoneinfo. Find checks the name, looks in the thread's own map,
 * then in a shared map under a mutex, and only then has ParseTZif read the file. A Zone holds an
 * initial offset, the file's sorted changes and perhaps a POSIX rule for the time after them.
 * ChangesIn merges those changes with the rule's, and OffsetAt and DayStart build on it. Times are
 * seconds since 1970 in UTC, and days are counted from 1970-01-01.
 */
#include "utils/tz/zone.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace utils::tz {

namespace {

// The compiled database of Debian's tzdata.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";
constexpr std::int64_t kDay = 86400;
// No zone has ever been further from UTC; anything beyond is a damaged file.
constexpr std::int64_t kMaxOffset = 26 * 3600;
// Larger files are not tz files (the largest are a few kilobytes).
constexpr std::size_t kMaxFileSize = 1 << 20;

// Rounds down where plain division rounds towards zero, so that instants before 1970 land on the
// right day: -1 / 86400 is 0 with remainder -1, the signs differ, and the result is day -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                        std::chrono::day(day)};
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

std::int64_t YearOfDay(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
  return static_cast<int>(ymd.year());
}

bool IsLeap(std::int64_t year) { return std::chrono::year(static_cast<int>(year)).is_leap(); }

// 0 Sunday; 1970-01-01 was a Thursday.
int Weekday(std::int64_t day) { return static_cast<int>(((day % 7) + 11) % 7); }

std::int64_t DayOfRule(const PosixRule::Day& d, std::int64_t year) {
  const std::int64_t jan1 = DaysFromCivil(year, 1, 1);
  // The J form never counts February 29, so J60 is March 1 in every year; in a leap year the extra
  // 1 steps over the 29th. The D form below counts from 0 and does include it.
  if (d.kind == 'J') return jan1 + d.number - 1 + ((IsLeap(year) && d.number >= 60) ? 1 : 0);
  if (d.kind == 'D') return jan1 + d.number;
  const std::int64_t first = DaysFromCivil(year, static_cast<unsigned>(d.month), 1);
  const std::int64_t next =
      d.month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, static_cast<unsigned>(d.month) + 1, 1);
  // Takes the first wanted weekday of the month, then adds whole weeks; week 5 means the last one,
  // so an overshoot steps back. For M10.5.0 in 2024, October 1 is a Tuesday (2), so the first
  // Sunday is (0 - 2 + 7) % 7 = 5 days on, October 6; four weeks more is November 3, and one step
  // back gives October 27.
  std::int64_t day = first + (d.weekday - Weekday(first) + 7) % 7 + 7 * (d.week - 1);
  while (day >= next) day -= 7;
  return day;
}

// ---- POSIX TZ text --------------------------------------------------------------------------

class Text {
 public:
  explicit Text(std::string_view s) : s_(s) {}
  bool Done() const { return s_.empty(); }
  // Consumes the character only on a match, so callers can try one alternative after another.
  bool Eat(char ch) {
    if (s_.empty() || s_.front() != ch) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool Peek(char ch) const { return !s_.empty() && s_.front() == ch; }
  bool Digit() const { return !s_.empty() && s_.front() >= '0' && s_.front() <= '9'; }
  // A decimal of at most `digits` digits.
  std::optional<int> Number(std::size_t digits) {
    if (!Digit()) return std::nullopt;
    int v = 0;
    // Stops after `digits` digits and leaves the rest unread; a number that is too long then fails
    // at whatever the caller expects next.
    for (std::size_t i = 0; i < digits && Digit(); ++i) {
      v = v * 10 + (s_.front() - '0');
      s_.remove_prefix(1);
    }
    return v;
  }
  // A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  bool Name() {
    std::size_t n = 0;
    if (Eat('<')) {
      while (n < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[n])) || s_[n] == '+' || s_[n] == '-')) ++n;
      // Needs the closing '>' as well as three characters, as in "<+03>-3". The '<' is already
      // consumed when this fails, so a caller must give up rather than try another form.
      if (n < 3 || n >= s_.size() || s_[n] != '>') return false;
      s_.remove_prefix(n + 1);
      return true;
    }
    while (n < s_.size() && std::isalpha(static_cast<unsigned char>(s_[n]))) ++n;
    if (n < 3) return false;
    s_.remove_prefix(n);
    return true;
  }
  // [+-]hh[:mm[:ss]] in seconds, hours at most `maxHours`.
  std::optional<std::int64_t> Clock(int maxHours) {
    // The sign covers the whole value, not just the hours: "-3:30" is -(3 * 3600 + 30 * 60) =
    // -12600.
    const bool negative = Eat('-');
    if (!negative) Eat('+');
    const auto h = Number(3);
    if (!h || *h > maxHours) return std::nullopt;
    std::int64_t v = *h * 3600;
    // The first round reads minutes and the second seconds; a missing ':' ends the loop, so
    // seconds cannot appear without minutes.
    for (const std::int64_t unit : {60, 1}) {
      if (!Eat(':')) break;
      const auto part = Number(2);
      if (!part || *part > 59) return std::nullopt;
      v += *part * unit;
    }
    return negative ? -v : v;
  }
  std::optional<PosixRule::Day> RuleDay() {
    PosixRule::Day d;
    if (Eat('J')) {
      d.kind = 'J';
      const auto n = Number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      d.number = *n;
      return d;
    }
    if (Eat('M')) {
      const auto m = Number(2);
      if (!m || *m < 1 || *m > 12 || !Eat('.')) return std::nullopt;
      const auto w = Number(1);
      if (!w || *w < 1 || *w > 5 || !Eat('.')) return std::nullopt;
      const auto wd = Number(1);
      if (!wd || *wd > 6) return std::nullopt;
      d.kind = 'M';
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
      return d;
    }
    // Without a letter in front, the number is a day of the year counted from 0, so 0 is January 1
    // and 365 exists only in leap years.
    d.kind = 'D';
    const auto n = Number(3);
    if (!n || *n > 365) return std::nullopt;
    d.number = *n;
    return d;
  }

 private:
  std::string_view s_;
};

// ---- TZif -----------------------------------------------------------------------------------

class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  bool Skip(std::size_t n) {
    if (n > s_.size()) return false;
    s_.remove_prefix(n);
    return true;
  }
  // Reads the bytes most significant first: 01 02 gives 1 * 256 + 2 = 258. Values that are signed
  // in the file are reinterpreted by the caller. With too few bytes left, nothing is consumed.
  std::optional<std::uint64_t> Unsigned(std::size_t n) {
    if (n > s_.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s_[i]);
    s_.remove_prefix(n);
    return v;
  }
  // The returned view points into the input buffer, which must outlive it.
  std::optional<std::string_view> Take(std::size_t n) {
    if (n > s_.size()) return std::nullopt;
    auto out = s_.substr(0, n);
    s_.remove_prefix(n);
    return out;
  }
  std::string_view Rest() const { return s_; }

 private:
  std::string_view s_;
};

struct Header {
  char version = 0;
  std::uint64_t isut = 0, isstd = 0, leap = 0, times = 0, types = 0, chars = 0;
};

std::optional<Header> ReadHeader(Bytes& in) {
  const auto magic = in.Take(4);
  const auto version = in.Take(1);
  // The 15 bytes skipped are the reserved part of the header, between the version and the six
  // counts.
  if (!magic || *magic != "TZif" || !version || !in.Skip(15)) return std::nullopt;
  Header h;
  h.version = (*version)[0];
  // The order of this list is the order of the counts in the file; swapping two would misplace
  // every later block.
  for (std::uint64_t* field : {&h.isut, &h.isstd, &h.leap, &h.times, &h.types, &h.chars}) {
    const auto v = in.Unsigned(4);
    if (!v) return std::nullopt;
    *field = *v;
  }
  return h;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // One byte more than the limit is asked for, so that a file of exactly kMaxFileSize bytes can be
  // told from a larger one. A larger file and one that cannot be opened both give an empty string,
  // which ParseTZif rejects at the header.
  std::string data(kMaxFileSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > kMaxFileSize) return {};
  return data;
}

// The zone and link names of the database's index: "Z name ..." and "L target name".
std::set<std::string, std::less<>> ReadKnownNames() {
  std::set<std::string, std::less<>> names;
  // If the index cannot be read the set is empty, and Find then knows no name but "UTC".
  std::istringstream lines(ReadFile(std::string(kZoneDir) + "/tzdata.zi"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, a, b;
    fields >> kind >> a >> b;
    if (kind == "Z" && IsZoneNameShape(a)) names.insert(a);
    if (kind == "L" && IsZoneNameShape(b)) names.insert(b);
  }
  return names;
}

}  // namespace

// Reads the rule in one pass from left to right, each step consuming its part.
// "CET-1CEST,M3.5.0,M10.5.0/3" gives stdOffset 3600, dstOffset 7200 and endTime 10800, while
// startTime keeps its default. Any deviation rejects the whole text.
std::optional<PosixRule> ParsePosixRule(std::string_view text) {
  Text t(text);
  PosixRule r;
  if (!t.Name()) return std::nullopt;
  const auto std = t.Clock(24);
  if (!std) return std::nullopt;
  // POSIX counts hours west of UTC as positive, the opposite of the offsets kept here, hence the
  // minus: "CET-1" becomes +3600.
  r.stdOffset = -*std;
  if (t.Done()) return r;
  if (!t.Name()) return std::nullopt;
  r.hasDst = true;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset, which
  // the next step detects by the absence of a comma.
  r.dstOffset = r.stdOffset + 3600;
  if (!t.Peek(',')) {
    const auto dst = t.Clock(24);
    if (!dst) return std::nullopt;
    r.dstOffset = -*dst;
  }
  // A rule without dates would mean the POSIX default, which no TZif footer relies on.
  if (!t.Eat(',')) return std::nullopt;
  const auto start = t.RuleDay();
  if (!start) return std::nullopt;
  r.start = *start;
  if (t.Eat('/')) {
    // The time may be negative or pass 24 hours, up to 167, and so move the change to another day:
    // "/-1" is 23:00 on the day before.
    const auto time = t.Clock(167);
    if (!time) return std::nullopt;
    r.startTime = *time;
  }
  if (!t.Eat(',')) return std::nullopt;
  const auto end = t.RuleDay();
  if (!end) return std::nullopt;
  r.end = *end;
  if (t.Eat('/')) {
    const auto time = t.Clock(167);
    if (!time) return std::nullopt;
    r.endTime = *time;
  }
  // Left-over text means the rule was misread, so it is refused as a whole.
  if (!t.Done()) return std::nullopt;
  if (std::abs(r.stdOffset) > kMaxOffset || std::abs(r.dstOffset) > kMaxOffset) return std::nullopt;
  return r;
}

// With neither changes nor a rule, OffsetAt returns this offset for every instant.
Zone Zone::Fixed(std::int64_t offset) {
  Zone z;
  z.initial_ = offset;
  return z;
}

// Returns the changes after `from` and up to and including `to`, in ascending order: the file's
// own first, then those the rule yields after the file's last one. DayStart walks the list in that
// order, and OffsetAt takes its last element.
std::vector<Zone::Change> Zone::ChangesIn(std::int64_t from, std::int64_t to) const {
  std::vector<Change> out;
  const auto first = std::upper_bound(changes_.begin(), changes_.end(), from,
                                      [](std::int64_t t, const Change& c) { return t < c.at; });
  for (auto it = first; it != changes_.end() && it->at <= to; ++it) out.push_back(*it);
  if (!rule_ || !rule_->hasDst) return out;
  // The rule speaks only for the time after the file's last change; without this limit it would
  // contradict the recorded history. With no changes at all, it applies to every instant.
  const std::int64_t after = changes_.empty() ? std::numeric_limits<std::int64_t>::min() : changes_.back().at;
  const PosixRule& r = *rule_;
  std::vector<Change> ruled;
  // One year is added at each end because offsets and rule times of up to a week can push a change
  // across New Year.
  for (std::int64_t y = YearOfDay(FloorDiv(from, kDay)) - 1; y <= YearOfDay(FloorDiv(to, kDay)) + 1; ++y) {
    // The start is told in standard time, the end in daylight time.
    ruled.push_back({DayOfRule(r.start, y) * kDay + r.startTime - r.stdOffset, r.dstOffset});
    // With central European rules in 2024, the start is March 31 02:00 minus 3600, which is 01:00
    // UTC, and the end is October 27 03:00 minus 7200, again 01:00 UTC.
    ruled.push_back({DayOfRule(r.end, y) * kDay + r.endTime - r.dstOffset, r.stdOffset});
  }
  // In southern zones daylight time ends before it starts within a year, so the pairs need
  // sorting. Stability matters for rules of permanent daylight time such as "EST5EDT,0/0,J365/25":
  // the end of one year and the start of the next fall on the same instant, and the start, pushed
  // later, must stay last to win.
  std::stable_sort(ruled.begin(), ruled.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  for (const Change& c : ruled) {
    if (c.at > from && c.at <= to && c.at > after) out.push_back(c);
  }
  return out;
}

std::int64_t Zone::OffsetAt(std::int64_t t) const {
  // Finds the first change after `t`, so a change at exactly `t` already counts as in force.
  const auto next =
      std::upper_bound(changes_.begin(), changes_.end(), t, [](std::int64_t v, const Change& c) { return v < c.at; });
  // A later change in the file means `t` lies within its history and the rule has no say. Before
  // the first change the initial offset holds.
  if (next != changes_.end() || !rule_) return next == changes_.begin() ? initial_ : std::prev(next)->offset;
  if (!rule_->hasDst) return rule_->stdOffset;
  // The last change of the rule up to `t`, unless the file's own last change is later.
  const std::int64_t lookBack = 2 * 366 * kDay;
  // Two years back reach past at least one start and one end of the rule, wherever `t` lies in its
  // year.
  const auto ruled = ChangesIn(t - lookBack, t);
  if (!ruled.empty()) return ruled.back().offset;
  // Reached when `t` is past the file's last change by more than the look-back, or there is none,
  // and the rule gave nothing.
  return changes_.empty() ? initial_ : changes_.back().offset;
}

// Returns the first instant at which the local clock reads midnight of `day` or later. Where the
// clock jumps from 00:00 to 01:00, that is the instant of the jump; a day skipped entirely gets
// the instant at which the next one begins.
std::int64_t Zone::DayStart(std::int64_t day) const {
  const std::int64_t midnight = day * kDay;
  // Offsets stay within 26 hours, so the answer lies within a day and a half of the midnight.
  const std::int64_t from = midnight - 3 * kDay;
  const std::int64_t to = midnight + 3 * kDay;
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  std::int64_t segmentStart = from;
  std::int64_t offset = OffsetAt(from);
  // In each stretch of one offset, the first instant whose wall clock reads midnight or later.
  const auto consider = [&](std::int64_t segmentEnd) {
    // Midnight in this stretch is `midnight - offset` in UTC, or the stretch's start if that is
    // later. Say the offset goes from -3 h to -2 h at midnight + 3 h: the first stretch's
    // candidate equals its end and is dropped, and the second yields midnight + 3 h, where the
    // clock reads 01:00.
    const std::int64_t candidate = std::max(segmentStart, midnight - offset);
    // The strict comparison also drops empty stretches, left by two changes at one instant. The
    // minimum picks the earlier midnight when the clock goes back and passes it twice.
    if (candidate < segmentEnd) best = std::min(best, candidate);
  };
  for (const Change& c : ChangesIn(from, to)) {
    consider(c.at);
    segmentStart = c.at;
    offset = c.offset;
  }
  // The last stretch has no end, so its candidate always counts and `best` is set in every case.
  consider(std::numeric_limits<std::int64_t>::max());
  return best;
}

// Walks the file strictly in order: first header and data, second header, times, type indexes,
// types, remaining tables, footer. Any block that is short or inconsistent gives nullopt. Version
// 1 files are refused because they have neither the 64-bit data nor a footer.
std::optional<Zone> ParseTZif(std::string_view bytes) {
  Bytes in(bytes);
  const auto v1 = ReadHeader(in);
  if (!v1 || v1->version < '2' || v1->version > '4') return std::nullopt;
  // The 32-bit data first, which version 2 and later repeat in 64 bits.
  const std::uint64_t skip = v1->times * 5 + v1->types * 6 + v1->chars + v1->leap * 8 + v1->isstd + v1->isut;
  // The counts are 32-bit values held in 64 bits, so the sum above cannot overflow, and Skip
  // refuses a length beyond the input.
  if (v1->times > kMaxFileSize || v1->types > 256 || v1->chars > kMaxFileSize || v1->leap > kMaxFileSize ||
      !in.Skip(skip)) {
    return std::nullopt;
  }
  const auto h = ReadHeader(in);
  // Files that count leap seconds are refused, since the day arithmetic here takes each day as
  // 86400 seconds. The limits on the counts also bound the reserve calls below.
  if (!h || h->leap != 0 || h->types < 1 || h->types > 256 || h->chars < 1 || h->times > kMaxFileSize ||
      h->chars > kMaxFileSize || (h->isstd != 0 && h->isstd != h->types) || (h->isut != 0 && h->isut != h->types)) {
    return std::nullopt;
  }
  std::vector<std::int64_t> times;
  times.reserve(h->times);
  for (std::uint64_t i = 0; i < h->times; ++i) {
    const auto v = in.Unsigned(8);
    if (!v) return std::nullopt;
    const auto t = static_cast<std::int64_t>(*v);
    // Times must rise strictly, because ChangesIn and OffsetAt search them by bisection.
    if (!times.empty() && t <= times.back()) return std::nullopt;
    times.push_back(t);
  }
  std::vector<std::uint8_t> indexes;
  indexes.reserve(h->times);
  for (std::uint64_t i = 0; i < h->times; ++i) {
    const auto v = in.Unsigned(1);
    // Checked here so that offsets[indexes[i]] below stays within the types read.
    if (!v || *v >= h->types) return std::nullopt;
    indexes.push_back(static_cast<std::uint8_t>(*v));
  }
  std::vector<std::int64_t> offsets;
  for (std::uint64_t i = 0; i < h->types; ++i) {
    const auto utoff = in.Unsigned(4);
    const auto isdst = in.Unsigned(1);
    const auto desig = in.Unsigned(1);
    // The daylight flag and the abbreviation index are checked for plausibility and then dropped;
    // only the offset is kept.
    if (!utoff || !isdst || !desig || *isdst > 1 || *desig >= h->chars) return std::nullopt;
    // Narrowing to 32 bits first brings the sign back: 0xFFFFF1F0 becomes -3600, where a direct
    // widening would give over four billion.
    const auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*utoff)));
    // DayStart's search window of three days each way depends on this bound.
    if (std::abs(offset) > kMaxOffset) return std::nullopt;
    offsets.push_back(offset);
  }
  if (!in.Skip(h->chars + h->isstd + h->isut)) return std::nullopt;
  // The footer: "\n" rule "\n".
  const std::string_view rest = in.Rest();
  if (rest.size() < 2 || rest.front() != '\n') return std::nullopt;
  const auto close = rest.find('\n', 1);
  if (close == std::string_view::npos) return std::nullopt;
  // Two newlines in a row give an empty footer: a zone without a rule, whose last offset stays in
  // force.
  const std::string_view footer = rest.substr(1, close - 1);

  Zone z;
  // The first type applies before the first change, and throughout when there are no changes.
  z.initial_ = offsets[0];
  z.changes_.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) z.changes_.push_back({times[i], offsets[indexes[i]]});
  // A rule this code cannot read leaves the last offset in force.
  if (!footer.empty()) z.rule_ = ParsePosixRule(footer);
  return z;
}

// Find appends the name to the zone directory, so this check also shapes a path. A part may not be
// empty or begin with '.' or '-', which rules out "..", a leading '/' and "//"; "Etc/GMT+5"
// passes.
bool IsZoneNameShape(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  bool partStart = true;
  for (const char ch : name) {
    if (ch == '/') {
      if (partStart) return false;
      partStart = true;
      continue;
    }
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                       ch == '+' || ch == '-' || ch == '.';
    if (!plain || (partStart && (ch == '.' || ch == '-'))) return false;
    partStart = false;
  }
  // Still at the start of a part here means the name ended in '/'.
  return !partStart;
}

namespace {

// Answers remembered per thread, so that requests share no lock once their zone is known.
std::unordered_map<std::string, std::shared_ptr<const Zone>>& Mine() {
  thread_local std::unordered_map<std::string, std::shared_ptr<const Zone>> mine;
  return mine;
}

}  // namespace

// Looks only in the calling thread's map and never loads; nullptr means this thread has no answer
// yet, not that the zone does not exist.
std::shared_ptr<const Zone> Remembered(std::string_view name) {
  auto& mine = Mine();
  const auto it = mine.find(std::string(name));
  return it == mine.end() ? nullptr : it->second;
}

void Remember(std::string_view name, std::shared_ptr<const Zone> zone) {
  // A null zone is ignored, so a failed lookup is not remembered.
  if (zone) Mine().insert_or_assign(std::string(name), std::move(zone));
}

std::shared_ptr<const Zone> Find(std::string_view name) {
  if (!IsZoneNameShape(name)) return nullptr;
  if (auto zone = Remembered(name)) return zone;
  auto& mine = Mine();

  // Read once, by the first call that gets this far, even one for "UTC"; other threads arriving
  // meanwhile wait for it. Later changes to the index are not noticed.
  static const std::set<std::string, std::less<>> kKnown = ReadKnownNames();
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const Zone>> loaded;
  std::shared_ptr<const Zone> zone;
  if (name == "UTC") {
    zone = std::make_shared<const Zone>(Zone::Fixed(0));
  } else if (kKnown.contains(name)) {
    // Held while the file is read and parsed, so two threads never load the same zone twice, at
    // the price of others waiting.
    const std::lock_guard lock(mutex);
    // A failed parse leaves the slot null, so the next call for that name tries the file again.
    auto& slot = loaded[std::string(name)];
    if (!slot) {
      auto parsed = ParseTZif(ReadFile(std::string(kZoneDir) + "/" + std::string(name)));
      if (parsed) slot = std::make_shared<const Zone>(std::move(*parsed));
    }
    zone = slot;
  }
  if (zone) mine.emplace(std::string(name), zone);
  return zone;
}

}  // namespace utils::tz
