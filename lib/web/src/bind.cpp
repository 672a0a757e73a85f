/*
 * Turns a request body into a JSON object, choosing the reader by the media type in front of the
 * first ';' of the Content-Type. Form and multipart bodies give string members only, while JSON
 * keeps its own types. Failures come back as error values whose text starts with "bind: ". The
 * multipart reader uses the same header parameter parser twice: for the boundary, and for each
 * part's name and filename.
 */
#include <web/bind.h>

#include "text.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web {

namespace {

constexpr int kMaxJsonDepth = 512;

errors::Error BindError(std::string_view what) { return errors::Error::New(std::string("bind: ") + std::string(what)); }

// Parameters after the first ';' of a header value: name=value or name="quoted \" value".
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  auto semi = value.find(';');
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A piece without '=' before the next ';' is skipped. In form-data; name="a;b"; filename=x the
    // first '=' comes before the ';' inside the quotes, so the quoted branch runs and yields name
    // as a;b, then filename as x.
    const auto eq = value.find('=');
    const auto nextSemi = value.find(';');
    if (eq == std::string_view::npos || (nextSemi != std::string_view::npos && nextSemi < eq)) {
      semi = nextSemi;
      continue;
    }
    std::string name = detail::ToLowerAscii(detail::Trim(value.substr(0, eq)));
    value = value.substr(eq + 1);
    std::string param;
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // A backslash makes the next byte literal, so an escaped quote does not end the value.
        // Without a closing quote the rest of the header becomes the value and parsing stops.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        param.push_back(value[i]);
      }
      value = i < value.size() ? value.substr(i + 1) : std::string_view{};
      semi = value.find(';');
    } else {
      semi = value.find(';');
      param = std::string(detail::Trim(value.substr(0, semi)));
    }
    out.emplace_back(std::move(name), std::move(param));
  }
  return out;
}

// Keys were lower-cased by HeaderParams, so name must be given in lower case. The first match
// wins.
std::optional<std::string> Param(std::string_view headerValue, std::string_view name) {
  for (auto& [key, value] : HeaderParams(headerValue)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

errors::Result<nlohmann::json> BindJson(std::string_view body) {
  bool tooDeep = false;
  // Once the limit is passed, tooDeep stays set and everything after it is discarded, so the deep
  // structure is not built up.
  const nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                             nlohmann::json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), limit, false);
  // This test must come first: a top-level value discarded by the callback can end up as null,
  // which would pass below as an empty object. Syntax errors give a discarded value instead of an
  // exception, because the last argument of parse is false.
  if (tooDeep) return errors::Fail(BindError("JSON body nested too deeply"));
  if (value.is_discarded()) return errors::Fail(BindError("malformed JSON body"));
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return errors::Fail(BindError("JSON body is not an object"));
  return value;
}

errors::Result<nlohmann::json> BindForm(std::string_view body) {
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, value] : detail::ParseQueryString(body)) out[name] = std::move(value);
  return out;
}

errors::Result<nlohmann::json> BindMultipart(std::string_view contentType, std::string_view body) {
  const auto boundary = Param(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return errors::Fail(BindError("multipart body without a boundary"));
  }
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so it is not part of the preceding
  // value.
  const std::string inner = "\r\n" + delimiter;
  const auto malformed = [] { return errors::Fail(BindError("malformed multipart body")); };

  // The first delimiter may follow a preamble.
  std::size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    const auto first = body.find(inner);
    if (first == std::string_view::npos) return malformed();
    pos = first + inner.size();
  }
  nlohmann::json out = nlohmann::json::object();
  // At the top of each round pos is just past a delimiter. Anything after the closing one is
  // ignored, and a body with no parts gives an empty object.
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return out;  // closing delimiter
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with("\r\n")) return malformed();
    rest.remove_prefix(2);
    const auto headEnd = rest.find("\r\n\r\n");
    std::string_view head;
    std::string_view partBody;
    // Here headEnd could point at a blank line inside the value, so it is not used. With no
    // headers there is no name, and the part is refused below.
    if (rest.starts_with("\r\n")) {  // a part without headers
      partBody = rest.substr(2);
    } else {
      if (headEnd == std::string_view::npos) return malformed();
      head = rest.substr(0, headEnd);
      partBody = rest.substr(headEnd + 4);
    }
    const auto end = partBody.find(inner);
    if (end == std::string_view::npos) return malformed();
    const std::string_view value = partBody.substr(0, end);
    // partBody is a view into body, so the pointer difference is its offset. With boundary X, a
    // value of one byte at offset 47 gives 47 + 1 + 5 = 53, just past the next --X.
    pos = static_cast<std::size_t>(partBody.data() - body.data()) + end + inner.size();

    std::optional<std::string> name;
    bool file = false;
    while (!head.empty()) {
      const auto lineEnd = head.find("\r\n");
      const std::string_view line = head.substr(0, lineEnd);
      head = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return malformed();
      if (!detail::EqualsIgnoreCase(detail::Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view disposition = line.substr(colon + 1);
      name = Param(disposition, "name");
      // The mere presence of filename marks a file, so filename="" is skipped too.
      file = Param(disposition, "filename").has_value();
    }
    if (!name) return malformed();
    if (!file) out[*name] = std::string(value);
  }
}

}  // namespace

errors::Result<nlohmann::json> BindBody(std::string_view contentType, std::string_view body) {
  const std::string media = detail::ToLowerAscii(detail::Trim(contentType.substr(0, contentType.find(';'))));
  if (media.empty()) return errors::Fail(BindError("missing Content-Type"));
  if (media == "application/json" || media.ends_with("+json")) return BindJson(body);
  if (media == "application/x-www-form-urlencoded") return BindForm(body);
  // The whole header is passed on, since media has lost its parameters and the boundary must keep
  // its letter case.
  if (media == "multipart/form-data") return BindMultipart(contentType, body);
  return errors::Fail(BindError("unsupported Content-Type " + media));
}

// An absent header reads as empty and so ends as the missing Content-Type error.
errors::Result<nlohmann::json> BindBody(const Ctx& c) { return BindBody(c.Header("Content-Type"), c.Body()); }

}  // namespace web
