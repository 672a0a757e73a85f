/*
 * Checks the translation cache from its records up to the text a request gets back. Records become
 * a tree of language, scope, component and key; Get walks it one level at a time and
 * GetTranslations cuts parts out of it. A reload swaps in a new tree, and extracts taken earlier
 * keep the old one, which the concurrency test relies on. On top of that, T_ and TForLang split a
 * key, look it up in the process-wide store and format the result, and give back the key itself
 * when the lookup fails.
 */
#include "utils/i18n/i18n.h"

#include "delivery/locals.h"
#include "delivery/request_text.h"
#include "model/i18n.h"
#include "utils/response/response.h"

#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using utils::i18n::TranslationResponse;
using utils::i18n::TranslationsStore;

// Builds a record as if its language, scope and component had been joined in. Both ids are 1 in
// every record, so tests that tell scopes or components apart do so by name alone. A nullopt as
// data stands for a null text.
model::Translation Rec(std::uint64_t lang, std::string scope, std::string component, std::string key,
                       std::optional<std::string> data) {
  model::Translation t;
  t.LangID = lang;
  t.Key = std::move(key);
  t.Data = std::move(data);
  model::Language language;
  language.ID = lang;
  language.Name = "lang";
  language.ISOCode = "xx";
  t.Language = language;
  t.Scope = model::Scope{.ID = 1, .Name = std::move(scope)};
  t.Component = model::Component{.ID = 1, .Name = std::move(component)};
  return t;
}

// Language 1 with two components of Backend and one of a second scope; language 2 with one text.
std::vector<model::Translation> SampleRecords() {
  // The rows carry the odd cases used below: a key with a dot in it, a null text, a lone percent
  // sign, and a scope that language 1 has and language 2 lacks.
  return {
      Rec(1, "Backend", "be", "message_ok", "OK!"),
      Rec(1, "Backend", "auth", "auth_registration_successful", "Registered"),
      Rec(1, "Backend", "auth", "auth_logged_out_successfully", "Bye"),
      Rec(1, "Backend", "email", "a.b", "dotted key"),
      Rec(1, "Backend", "email", "empty_text", std::nullopt),
      Rec(1, "Backend", "email", "percent", "50% off"),
      Rec(1, "Backend", "email", "params", "Hello %s, you have %d new %v"),
      Rec(1, "Frontend", "menu", "home", "Home"),
      Rec(2, "Backend", "be", "message_ok", "Rendben"),
  };
}

// ordered_json keeps members in the order in which the tree writes them, so comparing these
// strings checks order as well as content.
std::string Dump(const TranslationResponse& t) { return nlohmann::ordered_json(t).dump(); }

class StoreTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so each starts with its own freshly
  // loaded store, and a reload in one cannot reach another. LoadTranslations returns an optional
  // error, and an empty one means success.
  void SetUp() override { ASSERT_FALSE(store_->LoadTranslations(SampleRecords()).has_value()); }
  std::unique_ptr<TranslationsStore> store_ = utils::i18n::newTranslationsStore();
};

TEST(TranslationStoreLoad, BuildsThePathsFromScopeAndComponentNames) {
  auto store = utils::i18n::newTranslationsStore();
  model::Translation deletedLanguage = Rec(7, "Backend", "be", "k", "from a deleted language");
  // Only the joined language goes; LangID stays 7. The record must still appear under "7", which
  // shows that the tree is keyed by LangID and does not need the language row.
  deletedLanguage.Language.reset();
  store->LoadTranslations({
      Rec(1, "Backend", "be", "k", "first"),
      Rec(1, "Backend", "be", "k", "second"),  // same path: the later record wins
      Rec(1, "Backend", "be", "null", std::nullopt),
      deletedLanguage,
  });
  EXPECT_EQ(
      Dump(*store->Snapshot()),
      R"({"1":{"Backend":{"be":{"k":"second","null":""}}},"7":{"Backend":{"be":{"k":"from a deleted language"}}}})");
}

TEST(TranslationStoreLoad, ReloadReplacesTheWholeCache) {
  auto store = utils::i18n::newTranslationsStore();
  EXPECT_TRUE(store->Snapshot()->empty());
  store->LoadTranslations(SampleRecords());
  // The new records share no language with the sample, so anything left of the old tree would show
  // up in the dump as an extra member.
  EXPECT_FALSE(store->ReloadTranslations({Rec(3, "Backend", "be", "x", "y")}).has_value());
  EXPECT_EQ(Dump(*store->Snapshot()), R"({"3":{"Backend":{"be":{"x":"y"}}}})");
  store->ReloadTranslations({});
  EXPECT_TRUE(store->Snapshot()->empty());
}

TEST(TranslationStoreLoad, IsLoadedOnceAnyLoadFilledIt) {
  auto store = utils::i18n::newTranslationsStore();
  EXPECT_FALSE(store->Loaded());
  store->LoadTranslations({});  // an empty table is still a successful load
  EXPECT_TRUE(store->Loaded());
  store->ReloadTranslations(SampleRecords());
  EXPECT_TRUE(store->Loaded());
}

TEST(TranslationResponseJson, LanguageIdsAreDecimalNamesInNumericOrder) {
  auto store = utils::i18n::newTranslationsStore();
  // The ids are given in descending order and chosen so that text order and numeric order
  // disagree: as text "10" comes before "2", as numbers 2 comes first.
  store->LoadTranslations({Rec(10, "S", "c", "k", "ten"), Rec(2, "S", "c", "k", "two")});
  EXPECT_EQ(Dump(*store->Snapshot()), R"({"2":{"S":{"c":{"k":"two"}}},"10":{"S":{"c":{"k":"ten"}}}})");
  // The plain json type orders names as text; the content is the same.
  EXPECT_EQ(nlohmann::json(*store->Snapshot()),
            nlohmann::json::parse(R"({"10":{"S":{"c":{"k":"ten"}}},"2":{"S":{"c":{"k":"two"}}}})"));
}

// One call of Get and its outcome. The text field has two roles: on success it is the translation,
// on failure the message that Get puts in its place.
struct GetCase {
  std::string name;
  std::uint64_t lang;
  std::string scope, component, key;
  std::string text;
  const errors::Error* err;  // nullptr: success
};

TEST_F(StoreTest, GetChecksInOrderAndStopsAtTheFirstFailure) {
  using namespace utils::i18n;
  // Several rows are wrong in more than one way, and the expected error shows which check comes
  // first. Language 99 with an empty scope, component and key gives "lang_id_not_in_cache: 99", so
  // the language is looked up before the scope is tested for being empty. Each level repeats this
  // pattern: first empty, then missing. Names are compared exactly, so "backend" does not find
  // "Backend".
  const std::vector<GetCase> cases = {
      {"found", 1, "Backend", "be", "message_ok", "OK!", nullptr},
      {"null data is the empty text", 1, "Backend", "email", "empty_text", "", nullptr},
      {"other language", 2, "Backend", "be", "message_ok", "Rendben", nullptr},
      {"language 0 before everything else", 0, "", "", "", "lang_id_empty", &ErrLangIsoEmpty},
      {"language 0 with a valid path", 0, "Backend", "be", "message_ok", "lang_id_empty", &ErrLangIsoEmpty},
      {"language missing before empty scope", 99, "", "", "", "lang_id_not_in_cache: 99", &ErrLangIsoNotFoundInCache},
      {"largest id in decimal", 18446744073709551615ULL, "Backend", "be", "k",
       "lang_id_not_in_cache: 18446744073709551615", &ErrLangIsoNotFoundInCache},
      {"empty scope before empty component", 1, "", "", "", "scope_empty", &ErrScopeEmpty},
      {"scope missing", 1, "backend", "be", "message_ok", "scope_not_in_cache: backend", &ErrScopeNotFoundInCache},
      {"scope of another language's tree", 2, "Frontend", "menu", "home", "scope_not_in_cache: Frontend",
       &ErrScopeNotFoundInCache},
      {"empty component before empty key", 1, "Backend", "", "", "component_empty", &ErrComponentEmpty},
      {"component missing", 1, "Backend", "menu", "home", "component_not_in_cache: menu", &ErrComponentNotFoundInCache},
      {"empty key", 1, "Backend", "be", "", "key_empty", &ErrKeyEmpty},
      {"key missing", 1, "Backend", "be", "message_nok", "key_invalid_in_cache: message_nok", &ErrKeyNotFoundInCache},
  };
  // Every error value that Get may return. Each failure is compared with all eight, so two errors
  // that matched each other would be noticed.
  const std::vector<const errors::Error*> all = {
      &ErrLangIsoEmpty,           &ErrScopeEmpty,           &ErrComponentEmpty,           &ErrKeyEmpty,
      &ErrLangIsoNotFoundInCache, &ErrScopeNotFoundInCache, &ErrComponentNotFoundInCache, &ErrKeyNotFoundInCache};
  for (const GetCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const GetResult got = store_->Get(tc.lang, tc.scope, tc.component, tc.key);
    EXPECT_EQ(got.text, tc.text);
    if (tc.err == nullptr) {
      EXPECT_FALSE(got.err.has_value());
      continue;
    }
    // Fatal, because the error is dereferenced in the loop that follows.
    ASSERT_TRUE(got.err.has_value());
    // The value itself, so it matches its own entry and no other.
    for (const errors::Error* e : all) EXPECT_EQ(errors::Is(*got.err, *e), e == tc.err);
  }
}

TEST(TranslationStoreErrors, TextsOfTheErrorValues) {
  using namespace utils::i18n;
  // These are the bare values. Get adds what was looked for to the "not found" ones, as in
  // "scope_not_in_cache: backend", while errors::Is still recognises the value beneath.
  const std::vector<std::pair<const errors::Error*, std::string>> rows = {
      {&ErrLangIsoEmpty, "lang_id_empty"},
      {&ErrScopeEmpty, "scope_empty"},
      {&ErrComponentEmpty, "component_empty"},
      {&ErrKeyEmpty, "key_empty"},
      {&ErrLangIsoNotFoundInCache, "lang_id_not_in_cache"},
      {&ErrScopeNotFoundInCache, "scope_not_in_cache"},
      {&ErrComponentNotFoundInCache, "component_not_in_cache"},
      {&ErrKeyNotFoundInCache, "key_invalid_in_cache"},
  };
  for (const auto& [err, text] : rows) EXPECT_EQ(err->Text(), text);
}

struct ExtractCase {
  std::string name;
  std::uint64_t lang;
  std::string scope;
  std::vector<std::string> components;
  std::optional<std::string> json;  // nullopt: fails with "invalid translation arguments"
};

TEST_F(StoreTest, GetTranslationsNarrowsByLanguageScopeAndComponents) {
  // The expected parts are cut from the store's own snapshot, so these rows check the narrowing
  // and not the texts, and they follow along when the sample records change. The row with listed
  // components spells its JSON out.
  const std::string lang1 = nlohmann::ordered_json(*store_->Snapshot())["1"].dump();
  const std::string backend1 = nlohmann::ordered_json(*store_->Snapshot())["1"]["Backend"].dump();
  // The arguments are used from left to right, and an empty one ends the narrowing: language 0
  // ignores the scope, and an empty scope ignores the components, even names that do not exist.
  // Listed components come back in name order, so asking for "be" and "auth" gives "auth" first. A
  // single unknown name fails the whole call instead of giving a partial result.
  const std::vector<ExtractCase> cases = {
      {"language 0 is everything", 0, "", {}, Dump(*store_->Snapshot())},
      {"language 0 ignores scope and components", 0, "Nope", {"nothing"}, Dump(*store_->Snapshot())},
      {"missing language", 5, "", {}, std::nullopt},
      {"missing language with scope", 5, "Backend", {"be"}, std::nullopt},
      {"empty scope is the whole language", 1, "", {}, "{\"1\":" + lang1 + "}"},
      {"empty scope ignores components", 1, "", {"auth", "nothing"}, "{\"1\":" + lang1 + "}"},
      {"missing scope", 1, "backend", {}, std::nullopt},
      {"scope without components", 1, "Backend", {}, "{\"1\":{\"Backend\":" + backend1 + "}}"},
      {"listed components",
       1,
       "Backend",
       {"be", "auth"},
       R"({"1":{"Backend":{"auth":{"auth_logged_out_successfully":"Bye","auth_registration_successful":"Registered"},"be":{"message_ok":"OK!"}}}})"},
      {"one missing component fails the whole call", 1, "Backend", {"auth", "nothing"}, std::nullopt},
      {"empty component name is missing", 1, "Backend", {""}, std::nullopt},
  };
  for (const ExtractCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = store_->GetTranslations(tc.lang, tc.scope, tc.components);
    if (!tc.json) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "invalid translation arguments");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Dump(*got), *tc.json);
  }
}

TEST(TranslationStoreExtract, EmptyCacheGivesAnEmptyMapForLanguageZero) {
  auto store = utils::i18n::newTranslationsStore();
  auto got = store->GetTranslations(0, "Backend", {"be"});
  // Language 0 succeeds even with nothing loaded, because it looks up no id. Asking for language 1
  // in the same store fails.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(store->GetTranslations(1, "", {}).has_value());
}

TEST_F(StoreTest, ExtractsShareEntriesWithTheCache) {
  const auto snapshot = store_->Snapshot();
  auto all = store_->GetTranslations(0, "", {});
  auto one = store_->GetTranslations(1, "Backend", {"auth"});
  ASSERT_TRUE(all && one);
  // Compares addresses: an extract must point to the cached language tree and not hold a copy of
  // it.
  EXPECT_EQ(all->langs.at(1).get(), snapshot->langs.at(1).get());
  // A narrowed extract needs its own outer levels, because it leaves out other components, but the
  // map of texts inside "auth" is still the cached one.
  EXPECT_EQ(one->langs.at(1)->at("Backend")->at("auth").get(), snapshot->langs.at(1)->at("Backend")->at("auth").get());
}

TEST_F(StoreTest, AnExtractTakenBeforeAReloadIsUnchangedAfterIt) {
  auto before = store_->GetTranslations(1, "Backend", {});
  auto whole = store_->GetTranslations(0, "", {});
  ASSERT_TRUE(before && whole);
  // The texts are written down before the reload. Dumping only afterwards could not show whether
  // the shared entries had changed.
  const std::string beforeJson = Dump(*before);
  const std::string wholeJson = Dump(*whole);

  store_->ReloadTranslations({Rec(1, "Backend", "be", "message_ok", "changed")});

  EXPECT_EQ(Dump(*before), beforeJson);
  EXPECT_EQ(Dump(*whole), wholeJson);
  EXPECT_EQ(store_->Get(1, "Backend", "be", "message_ok").text, "changed");
}

// Two trees that differ in every text and in shape; a reader must always see one of them whole.
TEST(TranslationStoreConcurrency, ReadersSeeTheWholeOldOrTheWholeNewTree) {
  // Both lists hold the same 60 paths with different texts, and b has 60 more in a second
  // component. A mixture of the two therefore matches neither dump, whether texts or whole
  // components were mixed.
  std::vector<model::Translation> a, b;
  for (int lang = 1; lang <= 3; ++lang) {
    for (int k = 0; k < 20; ++k) {
      a.push_back(Rec(lang, "Backend", "be", "k" + std::to_string(k), "A"));
      b.push_back(Rec(lang, "Backend", "be", "k" + std::to_string(k), "B"));
      b.push_back(Rec(lang, "Backend", "extra", "k" + std::to_string(k), "B"));
    }
  }
  // Built without a store, so the expected texts do not depend on the swapping under test.
  const std::string dumpA = Dump(utils::i18n::BuildTranslationResponse(a));
  const std::string dumpB = Dump(utils::i18n::BuildTranslationResponse(b));
  const std::string langA = nlohmann::ordered_json::parse(dumpA)["2"].dump();
  const std::string langB = nlohmann::ordered_json::parse(dumpB)["2"].dump();

  auto store = utils::i18n::newTranslationsStore();
  // Loaded before the readers start, since a read of the empty store would count as torn.
  store->LoadTranslations(a);
  std::atomic<bool> writerDone{false};
  std::atomic<int> torn{0};
  std::atomic<int> sawB{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // At least a fixed number of reads each, and on until the writer has finished.
      for (int i = 0; i < 200 || !writerDone.load(); ++i) {
        auto whole = store->GetTranslations(0, "", {});
        // A failed call becomes the empty string, which equals neither dump and is therefore
        // counted as torn.
        const std::string w = whole ? Dump(*whole) : "";
        if (w != dumpA && w != dumpB) ++torn;
        if (w == dumpB) ++sawB;
        // A separate call, so it may see a newer tree than the one just above. It is compared with
        // both versions again and not with the result before it.
        auto lang = store->GetTranslations(2, "", {});
        const std::string l = lang ? nlohmann::ordered_json(*lang)["2"].dump() : "";
        if (l != langA && l != langB) ++torn;
        const auto text = store->Get(3, "Backend", "be", "k7");
        // The key k7 of language 3 exists in both trees, so an error here is as wrong as a foreign
        // text.
        if (text.err || (text.text != "A" && text.text != "B")) ++torn;
      }
    });
  }
  std::thread writer([&] {
    // Even rounds publish b and odd rounds a, so round 199 leaves a in place. The extra reload
    // after the loop makes b the known final tree that the last check expects.
    for (int i = 0; i < 200; ++i) store->ReloadTranslations(i % 2 == 0 ? b : a);
    store->ReloadTranslations(b);
    // Set only after the last reload, so the readers keep reading for as long as trees are being
    // swapped.
    writerDone = true;
  });
  writer.join();
  // The readers use the store, the counters and the dumps by reference, so they must have ended
  // before these go out of scope. Destroying a thread that was not joined would also terminate the
  // process.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Dump(*store->Snapshot()), dumpB);
}

struct SplitCase {
  std::string key, component, lookup;
};

TEST(TranslationKeys, SplitAtTheFirstDotWithBeAsTheDefaultComponent) {
  // Only the first dot divides, so "a.b.c" is component "a" with key "b.c". The default "be"
  // applies when there is no dot at all. A leading dot gives an empty component instead, which a
  // later lookup refuses.
  const std::vector<SplitCase> cases = {
      {"auth.auth_registration_successful", "auth", "auth_registration_successful"},
      {"email.email_greeting", "email", "email_greeting"},
      {"message_ok", "be", "message_ok"},
      {"a.b.c", "a", "b.c"},
      {"a.", "a", ""},
      {".a", "", "a"},
      {".", "", ""},
      {"", "be", ""},
  };
  for (const SplitCase& tc : cases) {
    SCOPED_TRACE(tc.key);
    const auto split = utils::i18n::SplitKey(tc.key);
    EXPECT_EQ(split.component, tc.component);
    EXPECT_EQ(split.key, tc.lookup);
  }
}

struct FormatCase {
  std::string text;
  std::vector<utils::i18n::Param> params;
  std::string want;
};

TEST(TranslationFormat, DirectivesTakeTheNextParameterInPlainForm) {
  using utils::i18n::Param;
  // Flags, width and precision are read and then ignored: "%5.2f" with 1.5 gives "1.5". In "50%
  // off" the space counts as a flag and "o" as the verb, so the directive "% o" has no parameter
  // and becomes "%!o(MISSING)", followed by the remaining "ff". "%%" takes no parameter, surplus
  // parameters are dropped without a trace, and a verb may be a character of several bytes.
  const std::vector<FormatCase> cases = {
      {"no directives", {}, "no directives"},
      {"%s and %d and %v", {Param("x"), Param(42), Param(true)}, "x and 42 and true"},
      {"%5.2f|%-3d|%+v", {Param(1.5), Param(-7), Param(std::string("s"))}, "1.5|-7|s"},
      {"%w", {Param(errors::Wrapf(errors::Error::New("cause"), "ctx"))}, "ctx: cause"},
      {"100%%", {}, "100%"},
      {"%%s", {Param("unused")}, "%s"},
      {"50% off", {}, "50%!o(MISSING)ff"},
      {"a %s b %s", {Param("1")}, "a 1 b %!s(MISSING)"},
      {"ends with %", {}, "ends with %!(NOVERB)"},
      {"ends with %-", {}, "ends with %!(NOVERB)"},
      {"%é", {}, "%!é(MISSING)"},
      {"surplus %s", {Param("a"), Param("b")}, "surplus a"},
  };
  for (const FormatCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(utils::i18n::Format(tc.text, tc.params), tc.want);
  }
}

// Runs `body` as the handler of a request whose locals carry `langID`; returns the reply body.
std::string WithRequest(std::optional<std::uint64_t> langID, const std::function<std::string(web::Ctx&)>& body) {
  // The lookup needs a real request context, so a small app with one route is built for each call
  // and thrown away afterwards. The body callback runs inside the handler, and its text travels
  // back as the response.
  web::App app;
  app.Get("/t", [&](web::Ctx& c) -> async::Task<web::MaybeError> {
    // Without a language the locals keep their default, and the lookup must then give back the
    // key.
    if (langID) c.Locals<delivery::Locals>().langID = *langID;
    co_return c.SendString(body(c));
  });
  web::Request req;
  req.target = "/t";
  const web::Response res = app.Dispatch(std::move(req));
  EXPECT_EQ(res.status, 200);
  return res.body;
}

// One key looked up for one language. A missing lang means that the request carries none, which is
// a different case from a language of 0.
struct LookupCase {
  std::string name;
  std::optional<std::uint64_t> lang;
  std::string key;
  std::string want;
};

class LookupTest : public ::testing::Test {
 protected:
  // TransStore is one store for the whole process, so what is loaded here would be visible to
  // later tests. TearDown loads an empty list to take it away again.
  void SetUp() override { utils::i18n::TransStore().LoadTranslations(SampleRecords()); }
  void TearDown() override { utils::i18n::TransStore().LoadTranslations({}); }
};

TEST_F(LookupTest, TranslatesInTheRequestLanguageOrGivesBackTheKey) {
  // The lookup is given no scope, and the texts found are those of Backend. Any failure gives back
  // the key exactly as it was passed, with its component and dots: "auth." splits into "auth" and
  // an empty key, finds nothing and returns as "auth.". A null text is a success, so it gives the
  // empty string and not the key.
  const std::vector<LookupCase> cases = {
      {"plain key in component be", 1, "message_ok", "OK!"},
      {"component and key", 1, "auth.auth_registration_successful", "Registered"},
      {"second language", 2, "message_ok", "Rendben"},
      {"three pieces: the rest is the key", 1, "email.a.b", "dotted key"},
      {"null data gives the empty text, not the key", 1, "email.empty_text", ""},
      {"no language on the request", std::nullopt, "auth.auth_registration_successful",
       "auth.auth_registration_successful"},
      {"language 0", 0, "message_ok", "message_ok"},
      {"unknown language", 9, "message_ok", "message_ok"},
      {"missing key comes back whole", 2, "auth.auth_registration_successful", "auth.auth_registration_successful"},
      {"trailing dot looks up an empty key", 1, "auth.", "auth."},
      {"leading dot looks up an empty component", 1, ".message_ok", ".message_ok"},
      {"lone percent still goes through the formatter", 1, "email.percent", "50%!o(MISSING)ff"},
  };
  for (const LookupCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(WithRequest(tc.lang, [&](web::Ctx& c) { return delivery::T_(c, tc.key); }), tc.want);
    // TForLang takes the language directly, so it can only be compared when the row has one. It
    // must agree with the request form on every such row.
    if (tc.lang) {
      EXPECT_EQ(utils::i18n::TForLang(*tc.lang, tc.key), tc.want);
    }
  }
}

TEST_F(LookupTest, ParametersAndTextLikeKeys) {
  // The parameters fill "%s", "%d" and "%v" in the order given, whatever their types.
  EXPECT_EQ(WithRequest(1, [](web::Ctx& c) { return delivery::T_(c, "email.params", "Ann", 3, std::string("mails")); }),
            "Hello Ann, you have 3 new mails");
  // A call with too few parameters still returns text, in which each unfilled directive names its
  // own verb.
  EXPECT_EQ(utils::i18n::TForLang(1, "email.params", "Bo"), "Hello Bo, you have %!d(MISSING) new %!v(MISSING)");
  EXPECT_EQ(WithRequest(2, [](web::Ctx& c) { return delivery::T_(c, utils::response::kMessageOk); }), "Rendben");
  // The sample has no "message_nok", so the constant comes back unchanged and ends up as the
  // message itself.
  EXPECT_EQ(utils::i18n::TForLang(1, utils::response::kMessageNok), "message_nok");
}

TEST(TranslationLookupBeforeLoad, EveryMessageIsItsKey) {
  // Emptied explicitly, so the result does not depend on which tests ran before in this process.
  // Language 1 is then unknown, and both lookups fall back to the key.
  utils::i18n::TransStore().LoadTranslations({});
  EXPECT_EQ(WithRequest(1, [](web::Ctx& c) { return delivery::T_(c, "auth.auth_registration_successful"); }),
            "auth.auth_registration_successful");
  EXPECT_EQ(utils::i18n::TForLang(1, "email.email_greeting"), "email.email_greeting");
}

}  // namespace
