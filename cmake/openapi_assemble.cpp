// Build step: the OpenAPI document from its head (app/api/head.openapi.json) and one file per
// area beside that area's routes (app/delivery/**/NAME.openapi.json). An area file holds `paths`
// and may hold `components`; each path and each component is added after those of the head and
// of the files before it, and one that two files define stops the build. Written as the head's
// layout: two spaces of indent, members in the order they were read, a final newline.
//   openapi_assemble OUTPUT HEAD AREA...

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// Stops the tool with the text of `parts` run together.
template <class... Parts>
[[noreturn]] void Fail(const Parts&... parts) {
  std::string text;
  (text += ... += parts);
  throw std::runtime_error(text);
}

Json Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, ": cannot be read");
  try {
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  } catch (const Json::exception& e) {
    Fail(path, ": ", e.what());
  }
}

// Adds the members of `from` to the object `into`; `where` names them in the error.
void AddMembers(Json& into, const Json& from, const std::string& where) {
  if (!from.is_object()) Fail(where, " is not an object");
  for (const auto& [name, value] : from.items()) {
    if (into.contains(name)) Fail(where, " ", name, " is defined twice");
    into[name] = value;
  }
}

void AddArea(Json& doc, const Json& area, const std::string& path) {
  if (!area.is_object()) Fail(path, ": not an object");
  for (const auto& [key, value] : area.items()) {
    if (key == "paths") {
      AddMembers(doc["paths"], value, path + ": paths");
    } else if (key == "components" && value.is_object()) {
      const std::string where = path + ": components/";
      for (const auto& [kind, members] : value.items()) AddMembers(doc["components"][kind], members, where + kind);
    } else {
      Fail(path, ": ", key, " belongs in the head, an area has paths and components");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: openapi_assemble OUTPUT HEAD AREA...\n", stderr);
    return 2;
  }
  try {
    Json doc = Read(argv[2]);
    if (!doc.is_object()) Fail(argv[2], ": not an object");
    for (int i = 3; i < argc; ++i) AddArea(doc, Read(argv[i]), argv[i]);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    if (!out.flush()) Fail(argv[1], ": cannot be written");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "openapi_assemble: %s\n", e.what());
    return 1;
  }
  return 0;
}
