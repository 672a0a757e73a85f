#include "api/openapi.h"

namespace api {
namespace {

// Generated at build time from the assembled document; ends with one extra 0x00.
constexpr unsigned char kDocument[] = {
#include "api/openapi_json.inc"
};

}  // namespace

std::string_view OpenAPIDocument() { return {reinterpret_cast<const char*>(kDocument), sizeof(kDocument) - 1}; }

}  // namespace api
