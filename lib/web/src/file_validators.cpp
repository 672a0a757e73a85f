#include "file_validators.h"

#include "text.h"

#include <algorithm>
#include <optional>

namespace web::detail {
namespace {

std::string_view StripWeak(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// The quality of one Accept-Encoding member's parameters (";q=0.5"): 1 when absent, nullopt when
// malformed.
std::optional<int> QualityPerMille(std::string_view params) {
  int quality = 1000;
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.empty()) continue;
    if (param.size() < 2 || ToLowerAscii(param[0]) != 'q' || param[1] != '=') continue;
    std::string_view value = param.substr(2);
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return std::nullopt;
    int whole = value[0] - '0';
    int fraction = 0;
    if (value.size() > 1) {
      if (value[1] != '.' || value.size() > 5) return std::nullopt;
      int scale = 100;
      for (const char digit : value.substr(2)) {
        if (digit < '0' || digit > '9') return std::nullopt;
        fraction += (digit - '0') * scale;
        scale /= 10;
      }
    }
    if (whole == 1 && fraction != 0) return std::nullopt;
    quality = whole * 1000 + fraction;
  }
  return quality;
}

}  // namespace

bool EntityTagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  const std::string_view wanted = StripWeak(etag);
  while (!ifNoneMatch.empty()) {
    const auto comma = ifNoneMatch.find(',');
    const std::string_view member = Trim(ifNoneMatch.substr(0, comma));
    ifNoneMatch = comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
    if (member == "*") return true;
    const std::string_view tag = StripWeak(member);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && tag == wanted) return true;
  }
  return false;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  std::optional<int> gzip;
  std::optional<int> any;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    const std::string_view member = Trim(acceptEncoding.substr(0, comma));
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    const auto semi = member.find(';');
    const std::string coding = ToLowerAscii(Trim(member.substr(0, semi)));
    const auto quality = QualityPerMille(semi == std::string_view::npos ? std::string_view{} : member.substr(semi + 1));
    if (!quality) continue;
    if (coding == "gzip" || coding == "x-gzip") {
      gzip = gzip ? std::max(*gzip, *quality) : *quality;
    } else if (coding == "*") {
      any = *quality;
    }
  }
  if (gzip) return *gzip > 0;
  return any.value_or(0) > 0;
}

}  // namespace web::detail
