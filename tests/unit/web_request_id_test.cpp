// The web layer's request ids and reply hook, through App::Dispatch: which offered ids are kept,
// that every reply carries one (the layer's own refusals and the last-resort 500 included), and
// that the hook sees each final reply once with the pattern of the route that answered.

#include <web/web.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The validity table, the generator and the chooser between an offered and a fresh id are checked
// without an App, so a failure here is in the id functions themselves and not in dispatch.
TEST(RequestIDText, AcceptsOneTo64SafeCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The 64 and 65 character entries fix the length limit from both sides. The NUL entry passes its
  // length, 3, because a string built from the bare literal would stop at "a", which is a valid
  // id.
  const Case cases[] = {
      {"a", true},
      {"A-z_0.9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a b", false},
      {"a\tb", false},
      {"a\r\nX-Evil: 1", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a,b", false},
      {"{id}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::ValidRequestID(c.id), c.valid) << c.id;
  // insert().second is false for an id already in the set, so the loop also proves that the 1000
  // generated ids are distinct.
  std::set<std::string> made;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = web::NewRequestID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(made.insert(id).second) << id;
  }
  EXPECT_EQ(web::RequestIDFor("keep.me"), "keep.me");
  // "no way" holds a space and is refused, so a generated id of 32 characters takes its place.
  EXPECT_EQ(web::RequestIDFor("no way").size(), 32u);
}

// What the hook saw of one reply. It owns its strings because the test reads them after Dispatch
// has returned.
struct Seen {
  std::string method, route, id;
  int status;
};

TEST(RequestIDDispatch, EveryReplyCarriesTheIdAndTheHookSeesTheFinalReply) {
  std::vector<Seen> seen;
  // The hook holds seen by reference, so seen is declared first and outlives app. The limit of 16
  // bytes lets the 17-byte body of the last case miss by one.
  web::App app(web::Options{
      .bodyLimit = 16, .requestIdHeader = "X-Request-ID", .onReply = [&](const web::Ctx& c, std::chrono::nanoseconds) {
        seen.push_back(
            {std::string(c.Method()), std::string(c.MatchedRoute()), std::string(c.RequestID()), c.StatusCode()});
      }});
  app.Use([](web::Ctx& c) -> async::Task<web::MaybeError> { co_return co_await c.Next(); });
  auto api = app.Group("/api");
  api.Get("/items/*",
          [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString(std::string(c.RequestID())); });
  api.Post("/throw", [](web::Ctx&) -> async::Task<web::MaybeError> { throw std::runtime_error("boom"); });

  struct Case {
    std::string method, target, body, offered, route;
    int status;
  };
  // The route stays empty where no route answered: for the 404, the 405 and the 413. The body over
  // the limit gets 413 although /api/throw would match, so that handler never runs.
  const Case cases[] = {
      {"GET", "/api/items/42?x=1", "", "client-7", "/api/items/*", 200},
      {"GET", "/api/items/43", "", "bad id!", "/api/items/*", 200},
      {"GET", "/nowhere", "", "nf-1", "", 404},
      {"POST", "/api/items/1", "", "m-1", "", 405},
      {"POST", "/api/throw", "", "t-1", "/api/throw", 500},
      {"POST", "/api/throw", std::string(17, 'x'), "big-1", "", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    seen.clear();
    web::Request request{
        .method = c.method, .target = c.target, .headers = {{"x-request-id", c.offered}}, .body = c.body};
    const web::Response r = app.Dispatch(request);
    EXPECT_EQ(r.status, c.status);
    // Exactly one header is required, so an id may not be added twice on the error paths. The
    // request offers it in lower case, which also shows that the name's case doesn't matter.
    ASSERT_EQ(r.Headers("X-Request-ID").size(), 1u);
    const std::string id = std::string(r.Header("X-Request-ID"));
    // A valid offer must come back unchanged. For a refused one both sides are id, and the length
    // check that follows does the work.
    EXPECT_EQ(id, web::ValidRequestID(c.offered) ? c.offered : id);
    if (!web::ValidRequestID(c.offered)) {
      EXPECT_EQ(id.size(), 32u);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, id);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].route, c.route);
    EXPECT_EQ(seen[0].status, c.status);
    EXPECT_EQ(seen[0].id, id);
  }
}

// The request offers a valid id, yet with default Options none comes back.
TEST(RequestIDDispatch, OffUnlessTheApplicationNamesTheHeader) {
  web::App app;
  app.Get("/", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString("ok"); });
  const web::Response r = app.Dispatch(web::Request{.headers = {{"X-Request-ID", "abc"}}});
  EXPECT_EQ(r.Header("X-Request-ID"), "");
}

}  // namespace
