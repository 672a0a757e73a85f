// Routing through the real route table with handlers that only record that they ran.

#include <web/web.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The per-request record kept in the context's locals, which is how handlers of one chain append
// to the same text.
struct Trace {
  std::string steps;
};

// Rewrites X-Trace with the whole list at each step, so the reply shows how far the chain got even
// when a later layer refuses or nothing answers. Global, then health, gives "global,health".
void Step(web::Ctx& c, std::string_view name) {
  auto& trace = c.Locals<Trace>().steps;
  if (!trace.empty()) trace += ",";
  trace += name;
  c.SetHeader("X-Trace", trace);
}

// A middleware or handler that records itself and passes on.
web::Handler Pass(std::string name) {
  // The name is held by the closure, not by the coroutine's frame, so the handler object must
  // outlive the task it returns. The app's route table keeps it for these tests.
  return [name](web::Ctx& c) -> async::Task<web::MaybeError> {
    Step(c, name);
    co_return co_await c.Next();
  };
}

// A handler that records itself and answers.
web::Handler Answer(std::string name) {
  return [name](web::Ctx& c) -> async::Task<web::MaybeError> {
    Step(c, name);
    // Next is not called, so the chain ends here and layers registered later don't run.
    co_return c.SendString("ok");
  };
}

// A guard that admits only requests with "X-Token: ok".
web::Handler Guard(std::string name) {
  return [name](web::Ctx& c) -> async::Task<web::MaybeError> {
    // The step is recorded before the token is checked, so a 401 still names the guard that gave
    // it.
    Step(c, name);
    if (c.Header("x-token") != "ok") co_return c.Status(401).SendString("no");
    co_return co_await c.Next();
  };
}

// The shape of the application: global middleware, literal routes, nested groups with
// guards, and a catch-all GET route with three handlers last.
class RouterTest : public testing::Test {
 protected:
  // The order of these calls is part of what is tested: layers run in registration order, and
  // ListsRoutesInRegistrationOrder spells out the resulting table. Moving a line changes both the
  // traces and that list.
  RouterTest() {
    app_.Use(Pass("global"));
    app_.Get("/health", Answer("health"));
    // Registered in mixed case on purpose, so that lower and upper case targets both have to be
    // matched without regard to case.
    app_.Get("/Swagger/Index.html", Answer("swagger"));
    auto api = app_.Group("/api/v1");
    api.Get("/langs", Answer("langs"));
    auto pub = api.Group("/public");
    // The guard enters the table at this call, before any route of the group exists, and covers
    // the whole prefix.
    auto restricted = api.Group("/restricted", Guard("restricted-guard"));
    auto auth = pub.Group("/auth");
    auth.Post("/login", Answer("login"));
    // The empty prefix puts the guard on /api/v1/public/auth itself. As it comes after the login
    // route, a POST to /login is answered before the guard is reached, while /me and unknown paths
    // below the prefix have to pass it.
    auth.Group("", Guard("auth-guard")).Get("/me", Answer("me"));
    restricted.Group("/repo").Get("/get-repos", Answer("repos"));
    // Must stay last: it answers GET for every path, so a GET route registered after it would
    // never be reached.
    app_.Get("/*", Pass("bo1"), Pass("bo2"), Answer("bo3"));
  }

  web::Response Do(std::string method, std::string target, bool token = false) {
    web::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    // Sent as "X-Token" while Guard reads "x-token", so the guarded cases also rely on header
    // names ignoring case.
    if (token) request.headers.emplace_back("X-Token", "ok");
    return app_.Dispatch(std::move(request));
  }

  web::App app_;
};

// One row of the dispatch table; trace is the expected X-Trace, and allow is empty where the reply
// must carry no Allow header.
struct RouteCase {
  std::string method;
  std::string target;
  bool token;
  int status;
  std::string trace;
  std::string allow;
};

TEST_F(RouterTest, DispatchesByTable) {
  // The trace tells apart replies with the same status. With a token, /api/v1/public/auth/other
  // passes the guard and falls through to the catch-all, giving "global,auth-guard,bo1,bo2,bo3". A
  // prefix matches whole segments only, so /api/v1/restrictedness escapes the restricted guard,
  // while POST /api/v1/RESTRICTED meets it and gets 401 instead of 405.
  const RouteCase cases[] = {
      {"GET", "/health", false, 200, "global,health", ""},
      {"GET", "/HEALTH", false, 200, "global,health", ""},
      {"GET", "/health/", false, 200, "global,health", ""},
      {"GET", "/health?x=1", false, 200, "global,health", ""},
      {"GET", "/swagger/index.html", false, 200, "global,swagger", ""},
      {"GET", "/SWAGGER/INDEX.HTML/", false, 200, "global,swagger", ""},
      {"HEAD", "/health", false, 200, "global,health", ""},
      {"GET", "/api/v1/langs", false, 200, "global,langs", ""},
      {"GET", "/Api/V1/Langs/", false, 200, "global,langs", ""},
      // Every path answers GET through the catch-all, so other methods get 405.
      {"POST", "/health", false, 405, "global", "GET, HEAD"},
      {"DELETE", "/no/such/path", false, 405, "global", "GET, HEAD"},
      {"GET", "/no/such/path", false, 200, "global,bo1,bo2,bo3", ""},
      {"GET", "/", false, 200, "global,bo1,bo2,bo3", ""},
      // The login route is POST only; a GET there reaches the guard registered after it.
      {"POST", "/api/v1/public/auth/login", false, 200, "global,login", ""},
      {"GET", "/api/v1/public/auth/login", false, 401, "global,auth-guard", ""},
      {"GET", "/api/v1/public/auth/me", false, 401, "global,auth-guard", ""},
      {"GET", "/api/v1/public/auth/me", true, 200, "global,auth-guard,me", ""},
      {"GET", "/api/v1/public/auth/other", true, 200, "global,auth-guard,bo1,bo2,bo3", ""},
      // The restricted group's guard answers for every path under it, routed or not.
      {"GET", "/api/v1/restricted/repo/get-repos", false, 401, "global,restricted-guard", ""},
      {"GET", "/api/v1/restricted/repo/get-repos", true, 200, "global,restricted-guard,repos", ""},
      {"GET", "/api/v1/restricted/nothing-here", false, 401, "global,restricted-guard", ""},
      {"POST", "/api/v1/RESTRICTED", false, 401, "global,restricted-guard", ""},
      {"GET", "/api/v1/restrictedness", false, 200, "global,bo1,bo2,bo3", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    const auto response = Do(tc.method, tc.target, tc.token);
    EXPECT_EQ(response.status, tc.status);
    EXPECT_EQ(response.Header("X-Trace"), tc.trace);
    EXPECT_EQ(response.Header("Allow"), tc.allow);
    // HEAD runs the GET route's handlers, as its trace shows, but the body they wrote must not be
    // in the reply.
    if (tc.method == "HEAD") {
      EXPECT_EQ(response.body, "");
    }
  }
}

// A guard is listed where its Group call stood, so "USE /api/v1/restricted" comes before the login
// route although its own route is added later. Groups without middleware, such as /public, leave
// no entry, and the catch-all with its three handlers is a single one.
TEST_F(RouterTest, ListsRoutesInRegistrationOrder) {
  std::vector<std::string> listed;
  for (const auto& route : app_.Routes()) listed.push_back(route.method + " " + route.path);
  const std::vector<std::string> expected = {
      "USE /",
      "GET /health",
      "GET /Swagger/Index.html",
      "GET /api/v1/langs",
      "USE /api/v1/restricted",
      "POST /api/v1/public/auth/login",
      "USE /api/v1/public/auth",
      "GET /api/v1/public/auth/me",
      "GET /api/v1/restricted/repo/get-repos",
      "GET /*",
  };
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(app_.Routes().front().middleware);
  EXPECT_FALSE(app_.Routes().back().middleware);
}

// There is no catch-all here, so an unknown path can end in 404. A path known under other methods
// gives 405 instead, with those methods in Allow.
TEST(Router, UnmatchedPathIs404AndOtherMethodsAre405) {
  web::App app;
  app.Get("/only-get", Answer("get"));
  app.Post("/both", Answer("post"));
  app.Get("/both", Answer("get"));
  app.Add("PURGE", "/both", Answer("purge"));
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // Allow adds HEAD wherever GET is registered and doesn't follow registration order: /both was
  // registered as POST, GET, PURGE and is listed as "GET, HEAD, POST, PURGE". The 404 text repeats
  // the target as sent, keeping its case and trailing slash.
  const Case cases[] = {
      {"GET", "/nope", 404, "Cannot GET /nope", ""},
      {"POST", "/Nope/", 404, "Cannot POST /Nope/", ""},
      {"POST", "/only-get", 405, "Method Not Allowed", "GET, HEAD"},
      {"PUT", "/both", 405, "Method Not Allowed", "GET, HEAD, POST, PURGE"},
      {"PURGE", "/both", 200, "ok", ""},
      {"get", "/only-get", 405, "Method Not Allowed", "GET, HEAD"},  // methods are case-sensitive
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    web::Request request{.method = tc.method, .target = tc.target};
    const auto response = app.Dispatch(request);
    EXPECT_EQ(response.status, tc.status);
    EXPECT_EQ(response.body, tc.body);
    EXPECT_EQ(response.Header("Allow"), tc.allow);
  }
}

// Once a route of the request's own method has matched, the POST route on the same path no longer
// turns the outcome into 405. The handler called Next and nothing was left to answer, which is a
// 404.
TEST(Router, PassingOnFromAMatchedRouteEndsIn404Not405) {
  web::App app;
  app.Get("/x", Pass("x"));
  app.Post("/x", Answer("post"));
  const auto response = app.Dispatch({.method = "GET", .target = "/x"});
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "Cannot GET /x");
}

TEST(Router, WildcardCapturesTheRestOfThePath) {
  web::App app;
  const auto echo = [](web::Ctx& c) -> async::Task<web::MaybeError> {
    // The brackets make an empty capture visible, so "[]" can't be confused with an empty reply.
    co_return c.SendString("[" + std::string(c.Wildcard()) + "]");
  };
  app.Get("/files/*", echo);
  // Here the star follows literal text without a slash, so the capture may begin inside a segment:
  // /prefix/y yields "fix/y".
  app.Get("/pre*", echo);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/files", 200, "[]"},
      {"/files/", 200, "[]"},
      {"/files/a/B.txt", 200, "[a/B.txt]"},
      {"/FILES/a/", 200, "[a]"},
      {"/filesx", 404, "Cannot GET /filesx"},
      {"/prefix/y", 200, "[fix/y]"},
      {"/pre", 200, "[]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    const auto response = app.Dispatch({.method = "GET", .target = tc.target});
    EXPECT_EQ(response.status, tc.status);
    EXPECT_EQ(response.body, tc.body);
  }
}

// Next walks forward through the registered layers, so /early answers before late-mw is reached.
// Middleware that must cover a route has to be registered ahead of it.
TEST(Router, MiddlewareAppliesOnlyToLayersRegisteredAfterIt) {
  web::App app;
  app.Get("/early", Answer("early"));
  app.Use(Pass("late-mw"));
  app.Get("/late", Answer("late"));
  EXPECT_EQ(app.Dispatch({.target = "/early"}).Header("X-Trace"), "early");
  EXPECT_EQ(app.Dispatch({.target = "/late"}).Header("X-Trace"), "late-mw,late");
}

TEST(Router, GroupMiddlewareRunsAfterGlobalAndBeforeTheRoute) {
  web::App app;
  app.Use(Pass("g1"), Pass("g2"));
  auto api = app.Group("/api", Pass("api-mw"));
  // The trailing slash is deliberate: it must be dropped when prefixes are joined, or the route
  // would become /api/inner//x.
  auto inner = api.Group("/inner/", Pass("inner-mw"));
  inner.Get("/x", Pass("x1"), Answer("x2"));
  EXPECT_EQ(inner.Prefix(), "/api/inner");
  EXPECT_EQ(app.Dispatch({.target = "/api/inner/x"}).Header("X-Trace"), "g1,g2,api-mw,inner-mw,x1,x2");
  // The group middleware runs even where no route of the group matches.
  EXPECT_EQ(app.Dispatch({.target = "/api/else"}).Header("X-Trace"), "g1,g2,api-mw");
  // The group's middleware passed on and nothing answered, so having run a layer doesn't count as
  // having matched a route.
  EXPECT_EQ(app.Dispatch({.target = "/api/else"}).status, 404);
}

// A returned error, a thrown standard exception, a thrown Error, an unmatched path and an
// oversized body all have to arrive at the one configured handler as an Error with text.
TEST(Router, ErrorsReachTheErrorHandler) {
  std::vector<std::string> seen;
  web::App app(web::Options{.errorHandler = [&seen](web::Ctx& c, const errors::Error& err) -> web::MaybeError {
    seen.push_back(err.Text());
    // An error made without a status reports zero, which this handler turns into 500. The 418, 404
    // and 413 pass through as they are.
    c.Status(err.HttpStatus() ? err.HttpStatus() : 500);
    return c.JSON({{"error", err.Text()}});
  }});
  app.Get("/returns", [](web::Ctx&) -> async::Task<web::MaybeError> { co_return errors::Error::Http(418, "teapot"); });
  // Without a co_ keyword this lambda is an ordinary function, so the exception leaves the call
  // itself and not the awaiting of a task. The router has to catch it there as well.
  app.Get("/throws", [](web::Ctx&) -> async::Task<web::MaybeError> { throw std::runtime_error("boom"); });
  app.Get("/throws-error", [](web::Ctx&) -> async::Task<web::MaybeError> { throw errors::Error::New("value"); });

  auto response = app.Dispatch({.target = "/returns"});
  EXPECT_EQ(response.status, 418);
  EXPECT_EQ(response.body, R"({"error":"teapot"})");
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  response = app.Dispatch({.target = "/throws"});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error":"boom"})");
  response = app.Dispatch({.target = "/throws-error"});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error":"value"})");
  response = app.Dispatch({.target = "/missing"});
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"error":"Cannot GET /missing"})");
  // The body is one byte over 4 MiB, 4194305 bytes, and no bodyLimit was set, so this fixes the
  // default. The size is judged before the method: /returns takes only GET, yet the reply is 413
  // and not 405.
  response = app.Dispatch({.method = "POST", .target = "/returns", .body = std::string(4 * 1024 * 1024 + 1, 'x')});
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.body, R"({"error":"Request Entity Too Large"})");
  // One entry per request, in order, shows that no error reached the handler twice.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"teapot", "boom", "value", "Cannot GET /missing", "Request Entity Too Large"}));
}

TEST(Router, AMiddlewareCanCatchExceptionsFromFurtherDown) {
  web::App app;
  app.Use([](web::Ctx& c) -> async::Task<web::MaybeError> {
    try {
      // The co_await has to stay inside the try. Returning the task of Next unawaited would let an
      // exception from further down pass this catch by.
      co_return co_await c.Next();
    } catch (const std::exception& e) {
      co_return errors::Error::New(std::string("recovered: ") + e.what());
    }
  });
  app.Get("/throws", [](web::Ctx&) -> async::Task<web::MaybeError> { throw std::runtime_error("deep"); });
  const auto response = app.Dispatch({.target = "/throws"});
  // The recovered error carries no status and the app has no handler of its own, so the default
  // one replies 500 with the error's text as the body.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "recovered: deep");
}

// When the error handler itself throws, neither its message nor the first error's may show in the
// reply. The fixed text is sent instead, and headers set earlier, such as X-Kept, survive.
TEST(Router, AFailingErrorHandlerGivesAPlain500) {
  web::App app(web::Options{.errorHandler = [](web::Ctx&, const errors::Error&) -> web::MaybeError {
    throw std::runtime_error("handler broke");
  }});
  app.Get("/x", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    c.SetHeader("X-Kept", "1");
    co_return errors::Error::New("first");
  });
  const auto response = app.Dispatch({.target = "/x"});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Internal Server Error");
  EXPECT_EQ(response.Header("X-Kept"), "1");
}

TEST(Router, LocalsAreTypedAndPerRequest) {
  struct Locals {
    std::optional<unsigned> langID;
  };
  web::App app;
  app.Use([](web::Ctx& c) -> async::Task<web::MaybeError> {
    // Locals is touched only when lang is "2". A request to /wrong therefore arrives with no
    // locals yet, and the handler there fixes their type itself.
    if (c.Query("lang") == "2") c.Locals<Locals>().langID = 2;
    co_return co_await c.Next();
  });
  app.Get("/", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    const auto& id = c.Locals<Locals>().langID;
    co_return c.SendString(id ? std::to_string(*id) : "none");
  });
  app.Get("/wrong", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    // The first call settles the type for this request, so the second one, with int, fails and the
    // dispatch ends in 500.
    c.Locals<Locals>();
    c.Locals<int>();  // another type in the same request is a programming error
    co_return std::nullopt;
  });
  EXPECT_EQ(app.Dispatch({.target = "/?lang=2"}).body, "2");
  // The request before this one stored 2; "none" shows that nothing of it is left over.
  EXPECT_EQ(app.Dispatch({.target = "/"}).body, "none");
  EXPECT_EQ(app.Dispatch({.target = "/wrong"}).status, 500);
}

TEST(Router, RequestAccessors) {
  web::App app;
  // Each accessor's answer is put in one JSON object, so a single request checks them all, and
  // "missing" shows that an absent query value reads as empty text.
  app.Post("/p/*", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    nlohmann::json out = {
        {"method", c.Method()},
        {"path", c.Path()},
        {"url", c.OriginalURL()},
        {"q", c.Query("q")},
        {"missing", c.Query("missing")},
        {"plus", c.Query("plus")},
        {"bad", c.Query("bad")},
        {"header", c.Header("x-MIXED-case")},
        {"cookie", c.Cookie("b")},
        {"quoted", c.Cookie("c")},
        {"ip", c.IP()},
        {"body", c.Body()},
        {"route", c.RoutePath()},
        {"count", c.Queries().size()},
    };
    co_return c.JSON(out);
  });
  web::Request request{.method = "POST",
                       .target = "/p/a%20b?q=%C3%A9t%C3%A9&plus=a+b%2Bc&bad=%zz&q=second",
                       .headers = {{"X-Mixed-Case", "yes"}, {"Cookie", "a=1; b=two; c=\"three\""}},
                       .body = "raw",
                       .remoteIp = "10.1.2.3"};
  const auto out = nlohmann::json::parse(app.Dispatch(request).body);
  EXPECT_EQ(out["method"], "POST");
  // The path stays percent-encoded, while query values are decoded.
  EXPECT_EQ(out["path"], "/p/a%20b");
  EXPECT_EQ(out["url"], "/p/a%20b?q=%C3%A9t%C3%A9&plus=a+b%2Bc&bad=%zz&q=second");
  // q is sent twice and the first value wins; "second" is not returned.
  EXPECT_EQ(out["q"], "été");
  EXPECT_EQ(out["missing"], "");
  // In "a+b%2Bc" the plus becomes a space and %2B becomes a plus, so decoding must turn plus signs
  // into spaces before it resolves the escapes, or do both in one pass.
  EXPECT_EQ(out["plus"], "a b+c");
  // %zz is not a valid escape and is left as written instead of failing the request.
  EXPECT_EQ(out["bad"], "%zz");
  EXPECT_EQ(out["header"], "yes");
  EXPECT_EQ(out["cookie"], "two");
  EXPECT_EQ(out["quoted"], "three");
  EXPECT_EQ(out["ip"], "10.1.2.3");
  EXPECT_EQ(out["body"], "raw");
  EXPECT_EQ(out["route"], "/p/*");
  // Repeated names count separately: q, plus, bad and q again make 4.
  EXPECT_EQ(out["count"], 4);
}

TEST(Router, ReplyHelpers) {
  web::App app;
  app.Get("/redirect",
          [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.Redirect("/swagger/index.html"); });
  app.Get("/status", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendStatus(200); });
  app.Get("/ordered", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    // ordered_json keeps insertion order, so "z" has to come out before "a"; a plain json object
    // would sort the keys.
    nlohmann::ordered_json j;
    j["z"] = 1;
    // The byte 0xff is not valid UTF-8, and the library's dump throws on such text by default. The
    // reply must carry U+FFFD, the bytes EF BF BD, in its place.
    j["a"] = "bad \xff utf8";
    co_return c.JSON(j);
  });
  app.Get(
      "/reset",
      [](web::Ctx& c) -> async::Task<web::MaybeError> {
        c.SetHeader("X-Keep", "1");
        c.Status(404).SendString("partial");
        // Takes back the 404, the partial body and its content type but keeps X-Keep. The next
        // handler then starts from status 200, and its text/html is the only Content-Type.
        c.ResetReply();
        co_return co_await c.Next();
      },
      [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.Send("<p>", "text/html"); });
  app.Get("/inject", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    // The length of 23 is given because the view would otherwise end at the NUL. CR, LF and NUL
    // are removed from the value and the rest is joined, so it stays one header and no Set-Cookie
    // appears.
    c.SetHeader("X-Bad", std::string_view("a\r\nSet-Cookie: evil=1\0!", 23));
    // A Content-Length set by a handler is dropped; the wrong 99 must not reach the reply.
    c.SetHeader("Content-Length", "99");
    co_return c.SendString("x");
  });
  app.Get("/nofile", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendFile("./no/such/file.html"); });

  auto response = app.Dispatch({.target = "/redirect"});
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.Header("Location"), "/swagger/index.html");
  response = app.Dispatch({.target = "/status"});
  EXPECT_EQ(response.body, "OK");
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  response = app.Dispatch({.target = "/ordered"});
  EXPECT_EQ(response.body, "{\"z\":1,\"a\":\"bad \xEF\xBF\xBD utf8\"}");
  response = app.Dispatch({.target = "/reset"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<p>");
  EXPECT_EQ(response.Headers("Content-Type"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(response.Header("X-Keep"), "1");
  response = app.Dispatch({.target = "/inject"});
  EXPECT_EQ(response.Header("X-Bad"), "aSet-Cookie: evil=1!");
  EXPECT_TRUE(response.Headers("Set-Cookie").empty());
  EXPECT_TRUE(response.Header("Content-Length").empty());
  response = app.Dispatch({.target = "/nofile"});
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "sendfile: file not found");
}

// Shows what a handler reads of its path parameters: "id=<text>|<as uint64 or ->" and so on.
std::string ParamsSeen(const web::Ctx& c, std::initializer_list<std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    // An empty optional means that the text is missing or not a number in range. It is printed as
    // "-", so a parameter that is absent, like "none", reads "none=|-".
    const auto number = c.Param<std::uint64_t>(name);
    if (!out.empty()) out += ",";
    out += std::string(name) + "=" + std::string(c.Param(name)) + "|" + (number ? std::to_string(*number) : "-");
  }
  return out;
}

// Each case shows a parameter both as text and as a number, so 007 has to appear as "007|7": the
// text is kept and only the conversion drops the zeros.
TEST(Router, PathParametersMatchOneSegmentEach) {
  web::App app;
  app.Get("/customers", Answer("list"));
  app.Get("/customers/{id}", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.SendString(ParamsSeen(c, {"id", "none"}));
  });
  app.Put("/customers/{id}/repositories/{repoID}", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.SendString(ParamsSeen(c, {"id", "repoID"}));
  });
  app.Get("/files/{owner}/*", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.SendString(ParamsSeen(c, {"owner"}) + " [" + std::string(c.Wildcard()) + "]");
  });
  // A group's prefix may carry a parameter; its middleware reads it too.
  auto shop = app.Group("/shops/{shop}", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    c.SetHeader("X-Shop", c.Param("shop"));
    co_return co_await c.Next();
  });
  shop.Get("/items/{item}", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.SendString(ParamsSeen(c, {"shop", "item"}));
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The slash at the end of /customers/ is ignored, so the list answers and {id} is not matched
  // with an empty value. An empty segment in the middle does match: /customers//repositories/7
  // gives "id=|-". A parameter never spans a slash, which is why /customers/5/x is a 404.
  const Case cases[] = {
      {"GET", "/customers/42", 200, "id=42|42,none=|-"},
      {"GET", "/CUSTOMERS/AbC/", 200, "id=AbC|-,none=|-"},  // literals ignore case, values keep it
      {"GET", "/customers", 200, "ok"},
      {"GET", "/customers/", 200, "ok"},
      {"GET", "/customers/5/x", 404, "Cannot GET /customers/5/x"},
      {"POST", "/customers/5", 405, "Method Not Allowed"},
      {"PUT", "/customers/5/repositories/7", 200, "id=5|5,repoID=7|7"},
      {"PUT", "/customers/5/Repositories/007", 200, "id=5|5,repoID=007|7"},
      {"PUT", "/customers//repositories/7", 200, "id=|-,repoID=7|7"},  // an empty segment is the handler's
      {"PUT", "/customers/5/other/7", 404, "Cannot PUT /customers/5/other/7"},
      {"PUT", "/customers/5", 405, "Method Not Allowed"},
      {"GET", "/files/ann", 200, "owner=ann|- []"},
      {"GET", "/files/ann/a/B.txt", 200, "owner=ann|- [a/B.txt]"},
      {"GET", "/shops/s1/items/9", 200, "shop=s1|-,item=9|9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    const auto response = app.Dispatch({.method = tc.method, .target = tc.target});
    EXPECT_EQ(response.status, tc.status);
    EXPECT_EQ(response.body, tc.body);
  }
  const auto head = app.Dispatch({.method = "HEAD", .target = "/customers/42"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(app.Dispatch({.method = "POST", .target = "/customers/5"}).Header("Allow"), "GET, HEAD");
  // The group's middleware read {shop} before the item route was reached, and the route's handler
  // still sees it beside {item}.
  EXPECT_EQ(app.Dispatch({.target = "/shops/s1/items/9"}).Header("X-Shop"), "s1");
}

TEST(Router, IntegerPathParametersRefuseMalformedAndOutOfRangeText) {
  web::App app;
  app.Get("/n/{v}", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    // One generic lambda prints an optional of each of the three integer types, with "-" for a
    // refused conversion.
    const auto show = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    co_return c.SendString(show(c.Param<std::uint64_t>("v")) + " " + show(c.Param<std::int64_t>("v")) + " " +
                           show(c.Param<std::uint8_t>("v")));
  });
  struct Case {
    std::string text, want;
  };
  // Each row lists the results for uint64, int64 and uint8. 256 overflows only the last, giving
  // "256 256 -". Signs are accepted by the signed read alone, a leading plus included.
  // 9223372036854775808 would fit in 64 unsigned bits, yet it is refused there too, so unsigned
  // values end at the int64 maximum.
  const Case cases[] = {
      {"0", "0 0 0"},
      {"255", "255 255 255"},
      {"256", "256 256 -"},
      {"-1", "- -1 -"},
      {"+1", "- 1 -"},
      {"9223372036854775807", "9223372036854775807 9223372036854775807 -"},
      {"9223372036854775808", "- - -"},
      {"-9223372036854775808", "- -9223372036854775808 -"},
      {"99999999999999999999999", "- - -"},
      {"1.0", "- - -"},
      {"%31", "- - -"},  // not percent-decoded
      {"x1", "- - -"},
      {" 1", "- - -"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(app.Dispatch({.target = "/n/" + tc.text}).body, tc.want);
  }
}

TEST(Router, MalformedParameterPatternsAreRefusedAtRegistration) {
  web::App app;
  // In turn: literal text before a parameter, text after it, an empty name, a name used twice, and
  // a star attached to a parameter. A parameter has to fill its segment alone, and its name must
  // be unique within the pattern.
  for (const char* pattern : {"/a{id}", "/{id}x", "/{}", "/{a}/{a}", "/a/{id}*"}) {
    SCOPED_TRACE(pattern);
    // The exception comes from Get itself, so a bad pattern shows when the routes are set up and
    // not at the first request.
    EXPECT_THROW(app.Get(pattern, Answer("x")), std::invalid_argument);
  }
}

}  // namespace
