/*
 * Checks the JSON envelope of replies, from the bare value up to a dispatched request. Optional
 * members decide what is written: an absent one is left out, while a present zero or empty
 * collection is kept, and GetNil is what makes such a value present. The last test sends requests
 * through an app, where Make sets the status and builds the envelope, and the handler has to write
 * the body itself.
 */
#include "utils/response/response.h"

#include "delivery/reply.h"
#include "model/i18n.h"
#include "utils/i18n/translations_store.h"
#include "utils/nullable/nullable.h"

#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using utils::nullable::GetNil;
using utils::response::Response;
using Texts = std::map<std::string, std::string>;

TEST(ResponseEnvelope, OmitsEmptyMessageAndAbsentMembersInStatedOrder) {
  struct Case {
    std::string name;
    Response<Texts> r;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"all members, in order",
       {"OK", GetNil(Texts{{"a", "b"}}), GetNil(2)},
       R"({"message":"OK","items":{"a":"b"},"count":2})"},
      {"count 0 is written", {"OK", std::nullopt, GetNil(0)}, R"({"message":"OK","count":0})"},
      {"absent count is left out", {"OK", GetNil(Texts{}), std::nullopt}, R"({"message":"OK","items":{}})"},
      {"empty message is left out", {"", GetNil(Texts{}), GetNil(0)}, R"({"items":{},"count":0})"},
      {"nothing at all", {"", std::nullopt, std::nullopt}, "{}"},
      {"only the failure message", {"message_nok", std::nullopt, std::nullopt}, R"({"message":"message_nok"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.r.ToJSON().dump(), tc.json);
    // The implicit conversion must give the same text as ToJSON. It has to be ordered_json,
    // because the plain json type sorts names and would put "count" first.
    EXPECT_EQ(nlohmann::ordered_json(tc.r).dump(), tc.json);
  }
}

TEST(ResponseEnvelope, ItemsOfEveryPayloadKind) {
  const Response<std::vector<std::string>> list{"", GetNil(std::vector<std::string>{}), GetNil(0)};
  EXPECT_EQ(list.ToJSON().dump(), R"({"items":[],"count":0})");

  auto store = utils::i18n::newTranslationsStore();
  model::Translation t;
  t.LangID = 12;
  t.Scope.Name = "Backend";
  t.Component.Name = "be";
  t.Key = "message_ok";
  t.Data = "OK";
  store->LoadTranslations({t});
  // Language 0 asks for the whole tree, so the numeric LangID 12 shows up below as the member name
  // "12".
  auto tree = store->GetTranslations(0, "", {});
  ASSERT_TRUE(tree.has_value());
  const Response<utils::i18n::TranslationResponse> translations{"loaded", GetNil(*tree), GetNil(1)};
  EXPECT_EQ(translations.ToJSON().dump(),
            R"({"message":"loaded","items":{"12":{"Backend":{"be":{"message_ok":"OK"}}}},"count":1})");
}

TEST(Nullable, GetNilIsAlwaysPresentAndACopy) {
  EXPECT_EQ(GetNil(0), std::optional<int>(0));
  EXPECT_EQ(GetNil(std::string()), std::optional<std::string>(""));
  EXPECT_EQ(GetNil(false), std::optional<bool>(false));
  // Changing the source after the call shows that the optional holds its own string and no
  // reference to it.
  std::string original = "x";
  auto copy = GetNil(original);
  original = "changed";
  EXPECT_EQ(copy, std::optional<std::string>("x"));
}

TEST(ResponseMessage, Keys) {
  EXPECT_EQ(std::string_view(utils::response::kMessageOk), "message_ok");
  EXPECT_EQ(std::string_view(utils::response::kMessageNok), "message_nok");
}

TEST(ResponseMake, SetsTheStatusAndWritesNoBody) {
  web::App app;
  // Starts with a text that is not empty, so the empty string expected later also proves that the
  // handler ran.
  std::string bodyAfterMake = "unset";
  app.Get("/x", [&](web::Ctx& c) -> async::Task<web::MaybeError> {
    auto r = delivery::reply::Make(c, 201, GetNil(Texts{{"k", "v"}}), GetNil(0), "done");
    // Taken between Make and JSON, the one moment that shows whether Make wrote anything. It is
    // copied into a string of the test because it is read after the request is over.
    bodyAfterMake = std::string(c.ResponseBody());
    EXPECT_EQ(r.Message, "done");
    co_return c.JSON(r.ToJSON());
  });
  app.Get("/nok", [&](web::Ctx& c) -> async::Task<web::MaybeError> {
    // Texts has to be named here: a nullopt gives the compiler nothing to deduce the item type
    // from.
    co_return c.JSON(delivery::reply::Make<Texts>(c, 400, std::nullopt, std::nullopt, "message_nok").ToJSON());
  });

  web::Request ok;
  ok.target = "/x";
  const web::Response res = app.Dispatch(std::move(ok));
  EXPECT_EQ(bodyAfterMake, "");
  // The handler passes no status to JSON, so 201 must have survived from Make.
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"message":"done","items":{"k":"v"},"count":0})");

  web::Request nok;
  nok.target = "/nok";
  const web::Response failed = app.Dispatch(std::move(nok));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"message":"message_nok"})");
}

}  // namespace
