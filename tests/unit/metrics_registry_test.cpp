// The metrics registry: the exact text of its page, label escaping, the cap on label sets, and
// counting from many threads at once without losing an increment or making a series twice.

#include <metrics/registry.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Families appear on the page in the order they were added, not by name. Within requests_total the
// GET series comes before POST although POST was counted first. The whole page is compared, so a
// changed blank or line order fails.
TEST(MetricsRegistry, RendersEveryKindInTheTextFormat) {
  metrics::Registry r;
  r.AddCounter("jobs_total", "Jobs done.").Inc(3);
  // The line feed in the help text has to come out as a backslash and an n, since a raw one would
  // split the HELP line in two.
  auto& requests = r.AddCounterFamily("requests_total", "Requests.\nBy method.", {"method", "code"});
  requests.With({"POST", "201"}).Inc();
  requests.With({"GET", "200"}).Inc(2);
  // The same label values lead back to the same series, so POST with 201 reaches 2 instead of
  // appearing twice.
  requests.With({"POST", "201"}).Inc();
  r.AddGauge("queue_length", "Callers waiting.", [] { return 4.0; });
  // Buckets are cumulative on the page. 0.5 falls under the first bound, 0.75 under the second and
  // 3.0 only under +Inf, which gives 1, 2, 3 and a sum of 4.25.
  const double bounds[] = {0.5, 1};
  auto& h = r.AddHistogramFamily("wait_seconds", "Waits.", {"kind"}, bounds);
  h.With({"a"}).Observe(0.5);  // on a bound: in that bucket
  h.With({"a"}).Observe(0.75);
  h.With({"a"}).Observe(3.0);
  // Added to the sum, a NaN would leave it NaN for good; the count stays at 3 as well.
  h.With({"a"}).Observe(std::nan(""));  // ignored
  // A histogram without observations is still rendered, with zeros, and without labels its sum and
  // count lines carry no braces.
  r.AddHistogram("idle_seconds", "Idle.", bounds);

  EXPECT_EQ(r.Render(),
            "# HELP jobs_total Jobs done.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total 3\n"
            "# HELP requests_total Requests.\\nBy method.\n"
            "# TYPE requests_total counter\n"
            "requests_total{method=\"GET\",code=\"200\"} 2\n"
            "requests_total{method=\"POST\",code=\"201\"} 2\n"
            "# HELP queue_length Callers waiting.\n"
            "# TYPE queue_length gauge\n"
            "queue_length 4\n"
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{kind=\"a\",le=\"0.5\"} 1\n"
            "wait_seconds_bucket{kind=\"a\",le=\"1\"} 2\n"
            "wait_seconds_bucket{kind=\"a\",le=\"+Inf\"} 3\n"
            "wait_seconds_sum{kind=\"a\"} 4.25\n"
            "wait_seconds_count{kind=\"a\"} 3\n"
            "# HELP idle_seconds Idle.\n"
            "# TYPE idle_seconds histogram\n"
            "idle_seconds_bucket{le=\"0.5\"} 0\n"
            "idle_seconds_bucket{le=\"1\"} 0\n"
            "idle_seconds_bucket{le=\"+Inf\"} 0\n"
            "idle_seconds_sum 0\n"
            "idle_seconds_count 0\n");
}

TEST(MetricsRegistry, EscapesLabelValuesAndOddGaugeValues) {
  // The line feed comes from a second, ordinary literal, because inside the raw one it would be a
  // backslash and an n. In the expected raw text it is meant to be exactly those two characters.
  EXPECT_EQ(metrics::EscapeLabelValue(R"(a"b\c)"
                                      "\n"),
            R"(a\"b\\c\n)");
  metrics::Registry r;
  r.AddCounterFamily("odd_total", "Odd values.", {"v"}).With({"say \"hi\"\n"}).Inc();
  // The page needs the spellings NaN and +Inf, while the standard C++ output of such doubles is
  // "nan" and "inf".
  r.AddGauge("nan_value", "Not a number.", [] { return std::nan(""); });
  r.AddGauge("inf_value", "Infinite.", [] { return std::numeric_limits<double>::infinity(); });
  const std::string page = r.Render();
  EXPECT_NE(page.find("odd_total{v=\"say \\\"hi\\\"\\n\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("nan_value NaN\n"), std::string::npos) << page;
  EXPECT_NE(page.find("inf_value +Inf\n"), std::string::npos) << page;
}

TEST(MetricsRegistry, RefusesBadNamesAndBounds) {
  metrics::Registry r;
  r.AddCounter("ok_total", "Fine.");
  // A name can be registered once; a second use is refused even with the same kind.
  EXPECT_THROW(r.AddCounter("ok_total", "Twice."), std::invalid_argument);
  EXPECT_THROW(r.AddCounter("1st_total", "Digit first."), std::invalid_argument);
  EXPECT_THROW(r.AddCounter("has-dash", "Dash."), std::invalid_argument);
  // Label names starting with two underscores are reserved in Prometheus.
  EXPECT_THROW(r.AddCounterFamily("a_total", "Reserved label.", {"__name"}), std::invalid_argument);
  // Histograms write their bucket bounds under the label le, and the name is refused on a counter
  // too.
  EXPECT_THROW(r.AddCounterFamily("b_total", "Histogram label.", {"le"}), std::invalid_argument);
  EXPECT_THROW(r.AddCounterFamily("c_total", "Colon label.", {"a:b"}), std::invalid_argument);
  const double descending[] = {1, 0.5};
  EXPECT_THROW(r.AddHistogram("d_seconds", "Descending.", descending), std::invalid_argument);
  // The registration with two labels is valid here; it is With that refuses one value for two
  // names.
  EXPECT_THROW(r.AddCounterFamily("e_total", "Two labels.", {"a", "b"}).With({"x"}), std::invalid_argument);
}

TEST(MetricsRegistry, LabelSetsBeyondTheCapShareOneOverflowSeries) {
  metrics::Registry r;
  // With a cap of 3, /p0 to /p2 get series of their own, and the seven paths /p3 to /p9 are
  // counted together in the overflow series.
  auto& f = r.AddCounterFamily("paths_total", "Capped.", {"path"}, 3);
  for (int i = 0; i < 10; ++i) f.With({"/p" + std::to_string(i)}).Inc();
  f.With({"/p0"}).Inc();  // an existing set still counts on its own
  std::size_t series = 0;
  std::uint64_t total = 0;
  f.ForEach([&](const std::vector<std::string>&, const metrics::Counter& c) {
    ++series;
    total += c.Value();
  });
  // Three own series plus the shared one; the total is ten increments from the loop and one more
  // for /p0.
  EXPECT_EQ(series, 4u);
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(f.With({"/p0"}).Value(), 2u);
  // Asking for an unknown set once the cap is reached returns the shared series, so its 7 is seen
  // here and no new series is made.
  EXPECT_EQ(f.With({"anything new"}).Value(), 7u);
  EXPECT_NE(r.Render().find("paths_total{path=\"overflow\"} 7\n"), std::string::npos);
}

TEST(MetricsRegistry, ManyThreadsCountingLoseNothingAndMakeEachSeriesOnce) {
  metrics::Registry r;
  auto& f = r.AddCounterFamily("hits_total", "Hits.", {"key"});
  auto& h = r.AddHistogram("work_seconds", "Work.", metrics::DurationBuckets());
  constexpr int kThreads = 8, kRounds = 20000, kKeys = 37;
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back("k" + std::to_string(k));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference and outlives the threads, as they are joined before the end of the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // 7 and 37 share no factor, so each thread passes through all 37 keys in any 37 rounds,
        // starting at its own offset. In the first rounds several threads therefore race to create
        // the same series.
        f.With({keys[static_cast<std::size_t>((i * 7 + t) % kKeys)]}).Inc();
        h.Observe(0.001 * (i % 3));
      }
    });
  }
  // Scrapes while the threads count: every page is whole.
  for (int i = 0; i < 20; ++i) EXPECT_NE(r.Render().find("work_seconds_count"), std::string::npos);
  // The totals are exact only after the join: 8 threads with 20000 rounds make 160000 increments
  // and as many observations.
  for (auto& t : threads) t.join();
  std::size_t series = 0;
  std::uint64_t total = 0;
  f.ForEach([&](const std::vector<std::string>&, const metrics::Counter& c) {
    ++series;
    total += c.Value();
  });
  EXPECT_EQ(series, static_cast<std::size_t>(kKeys));
  EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads) * kRounds);
  const auto snap = h.Read();
  EXPECT_EQ(snap.count, static_cast<std::uint64_t>(kThreads) * kRounds);
  // The last cumulative entry takes in every observation, so it has to equal the count.
  EXPECT_EQ(snap.cumulative.back(), snap.count);
}

}  // namespace
