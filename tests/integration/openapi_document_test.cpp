// The OpenAPI document against an independent validator, against the server's route table (in
// both directions, so that neither drifts), and against the replies it describes.

#include "api/openapi.h"
#include "config/config.h"
#include "delivery/web/api/settings.h"
#include "delivery/web/error_handler.h"
#include "delivery/web/general/health.h"
#include "delivery/web/server.h"
#include "support/command.h"
#include "support/judges.h"
#include "support/paths.h"

#include <web/app.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const json& Document() {
  static const json kDoc = json::parse(api::OpenAPIDocument());
  return kDoc;
}

using Route = std::pair<std::string, std::string>;  // method, path

std::string Describe(const std::set<Route>& routes) {
  std::string out;
  for (const auto& [method, path] : routes) out += "\n  " + method + " " + path;
  return out;
}

// The files the document is assembled from: the head, then each area's file in path order.
std::vector<std::string> PartFiles() {
  const std::string source = testsupport::SourceDir();
  std::vector<std::string> areas;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source + "/app/delivery")) {
    if (entry.is_regular_file() && entry.path().string().ends_with(".openapi.json")) {
      areas.push_back(entry.path().string());
    }
  }
  std::sort(areas.begin(), areas.end());
  areas.insert(areas.begin(), source + "/app/api/head.openapi.json");
  return areas;
}

TEST(OpenAPIDocument, BuiltInCopyIsAssembledFromTheRepositoryFiles) {
  const std::vector<std::string> files = PartFiles();
  ASSERT_GT(files.size(), 1U) << "no area file under app/delivery";
  json expected = json::parse(ReadFile(files.front()));
  for (auto it = std::next(files.begin()); it != files.end(); ++it) {
    SCOPED_TRACE(*it);
    const json area = json::parse(ReadFile(*it));
    for (const auto& [key, members] : area.items()) {
      ASSERT_TRUE(key == "paths" || key == "components") << key;
      // Each path or component is defined once, by one file.
      const auto add = [&](json& into, const json& from) {
        for (const auto& [name, value] : from.items()) {
          EXPECT_FALSE(into.contains(name)) << name << " is defined twice";
          into[name] = value;
        }
      };
      if (key == "paths") {
        add(expected["paths"], members);
      } else {
        for (const auto& [kind, named] : members.items()) add(expected["components"][kind], named);
      }
    }
  }
  EXPECT_EQ(Document(), expected);
  // Written as the files are laid out, so that the served bytes read like them.
  EXPECT_EQ(api::OpenAPIDocument(), nlohmann::ordered_json::parse(api::OpenAPIDocument()).dump(2) + "\n");
}

TEST(OpenAPIDocument, PassesAnIndependentValidator) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kSwaggerParser);
  // The served bytes themselves, as a file for the validator.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kelvra-openapi-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << api::OpenAPIDocument();
  const auto result =
      testsupport::RunCommand({"node", "tests/tools/validate_openapi.mjs", file.string()}, testsupport::SourceDir());
  std::filesystem::remove(file);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("valid: OpenAPI 3.0.3"), std::string::npos) << result.output;
}

TEST(OpenAPIDocument, OperationsAreUniquelyNamedAndTagged) {
  const json& doc = Document();
  std::set<std::string> tags;
  for (const json& tag : doc.at("tags")) tags.insert(tag.at("name").get<std::string>());
  std::set<std::string> ids;
  for (const auto& [path, item] : doc.at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      const std::string id = op.at("operationId");
      EXPECT_TRUE(ids.insert(id).second) << "duplicate operationId " << id;
      for (const json& tag : op.at("tags")) EXPECT_TRUE(tags.contains(tag.get<std::string>())) << tag;
      // Routes behind the authentication guard declare the cookie, the bearer header as alternative;
      // the reading routes of /repo/, and only they, also the read-only access token.
      const bool guarded = path.starts_with("/api/v1/restricted/") || path == "/api/v1/public/auth/me";
      EXPECT_EQ(op.contains("security"), guarded);
      if (guarded) {
        json security = json::array({{{"CookieAuth", json::array()}}, {{"BearerAuth", json::array()}}});
        if (method == "get" && path.starts_with("/api/v1/restricted/repo/")) {
          security.push_back({{"ReadOnlyTokenAuth", json::array()}});
        }
        EXPECT_EQ(op.at("security"), security);
      }
    }
  }
}

// Routes of the server that are not API operations and so are not in the document.
const std::set<Route> kOutsideTheDocument = {
    {"GET", "/favicon.ico"},        {"GET", "/openapi.json"},   {"GET", "/swagger"},
    {"GET", "/swagger/index.html"}, {"GET", "/swagger/assets"}, {"GET", "/*"},
    {"GET", "/swagger/ui/*"},
};

TEST(OpenAPIDocument, MatchesTheServerRouteTable) {
  config::Config cfg;
  cfg.App.Name = "Velmora";
  cfg.Database.Host = "127.0.0.1";
  cfg.Database.Port = 1;  // nothing listens there: no set-up step may wait on a database
  web::App app(web::Options{.errorHandler = delivery::web::customErrorHandler});
  auto server = delivery::web::Server::New(app, cfg);
  ASSERT_FALSE(server.Setup().has_value());

  std::set<Route> installed;
  for (const web::RouteInfo& route : app.Routes()) {
    if (!route.middleware) installed.emplace(route.method, route.path);
  }
  std::set<Route> documented;
  for (const auto& [path, item] : Document().at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
      // The router's path parameters are written as the document writes them: "/a/{id}".
      documented.emplace(upper, path);
    }
  }

  std::set<Route> undocumented;  // installed, neither documented nor outside the document
  for (const Route& r : installed) {
    if (!documented.contains(r) && !kOutsideTheDocument.contains(r)) undocumented.insert(r);
  }
  std::set<Route> missing;  // documented or expected, not installed
  for (const Route& r : documented) {
    if (!installed.contains(r)) missing.insert(r);
  }
  for (const Route& r : kOutsideTheDocument) {
    if (!installed.contains(r)) missing.insert(r);
  }
  EXPECT_TRUE(undocumented.empty()) << "routes missing from the areas' *.openapi.json files:" << Describe(undocumented);
  EXPECT_TRUE(missing.empty()) << "routes the server does not install:" << Describe(missing);

  // The back-office catch-all must come after every other route, or it would answer their paths.
  const auto routes = app.Routes();
  const auto last = std::find_if(routes.rbegin(), routes.rend(), [](const web::RouteInfo& r) { return !r.middleware; });
  ASSERT_NE(last, routes.rend());
  EXPECT_EQ(last->path, "/*");
}

// The schema `s`, following $ref and a single allOf.
const json& Resolve(const json& s) {
  if (s.contains("$ref")) {
    const std::string ref = s.at("$ref");
    return Resolve(Document().at(json::json_pointer(ref.substr(1))));
  }
  if (s.contains("allOf") && s.at("allOf").size() == 1) return Resolve(s.at("allOf").at(0));
  return s;
}

// `value` has exactly the shape `schema` describes: declared types, required members present,
// no member the schema does not name.
void ExpectShape(const json& schemaIn, const json& value, const std::string& where) {
  const json& schema = Resolve(schemaIn);
  SCOPED_TRACE(where);
  const std::string type = schema.value("type", "");
  if (type == "object" && schema.contains("properties")) {
    ASSERT_TRUE(value.is_object());
    for (const auto& key : schema.value("required", json::array())) {
      EXPECT_TRUE(value.contains(key.get<std::string>())) << "missing " << key;
    }
    for (const auto& [key, member] : value.items()) {
      if (!schema.at("properties").contains(key)) {
        ADD_FAILURE() << "member " << key << " is not in the schema";
        continue;
      }
      ExpectShape(schema.at("properties").at(key), member, where + "." + key);
    }
  } else if (type == "array") {
    ASSERT_TRUE(value.is_array());
    for (const auto& item : value) ExpectShape(schema.at("items"), item, where + "[]");
  } else if (type == "string") {
    EXPECT_TRUE(value.is_string());
  } else if (type == "integer") {
    EXPECT_TRUE(value.is_number_integer());
  } else if (type == "number") {
    EXPECT_TRUE(value.is_number());
  } else if (type == "boolean") {
    EXPECT_TRUE(value.is_boolean());
  }
}

TEST(OpenAPIDocument, DescribesTheRepliesOfHealthAndSettings) {
  config::Config cfg;
  cfg.App.Name = "Velmora";
  cfg.App.Version = "1.0.0";
  cfg.OAuth.Google.ClientID = "id";
  web::App app(web::Options{.errorHandler = delivery::web::customErrorHandler});
  delivery::web::general::InitHealth(app, cfg);
  auto api = app.Group("/api/v1");
  delivery::web::api::InitSettings(api, cfg);

  for (const char* path : {"/health", "/api/v1/settings"}) {
    const web::Response r = app.Dispatch(web::Request{.target = path});
    ASSERT_EQ(r.status, 200) << path;
    const json& schema =
        Document().at("paths").at(path).at("get").at("responses").at("200").at("content").at("application/json");
    ExpectShape(schema.at("schema"), json::parse(r.body), path);
    // The example is a reply of the same shape.
    ExpectShape(schema.at("schema"), schema.at("example"), std::string(path) + " (example)");
  }
}

}  // namespace
