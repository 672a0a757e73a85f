/*
 * Works out one language per request and stores it in the locals before the handlers run. Choose
 * tries the sources in turn and stops at the first that yields a language; ById and ByHeader
 * reduce parse failures and lookup errors alike to an empty optional, so a bad value does not
 * refuse the request. With no language found at all, the locals stay as they were.
 */
#include "delivery/middleware/language.h"

#include "delivery/locals.h"

#include <integer/parse_integer.h>
#include <web/ctx.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace delivery::middleware {

namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A language named by id (query parameter or cookie), when the text parses and the id exists.
async::Task<std::optional<model::Language>> ById(const service::langsService::LangService& service, std::string text) {
  if (text.empty()) co_return std::nullopt;
  const auto id = ParseLangId(text);
  // Zero parses as a number but is treated as no choice, without a lookup.
  if (!id || *id == 0) co_return std::nullopt;
  auto lang = co_await service.GetLanguageById(*id);
  if (!lang) co_return std::nullopt;
  co_return std::move(*lang);
}

async::Task<std::optional<model::Language>> ByHeader(const service::langsService::LangService& service,
                                                     std::string_view header) {
  if (header.empty()) co_return std::nullopt;
  std::string code = parseAcceptLanguage(header);
  // Reached by a header such as ";q=0.5", whose first entry has no code.
  if (code.empty()) co_return std::nullopt;
  auto lang = co_await service.GetLanguageByISOCode(std::move(code));
  if (!lang) co_return std::nullopt;
  co_return std::move(*lang);
}

async::Task<std::optional<model::Language>> Choose(const service::langsService::LangService& service, ::web::Ctx& c) {
  // Every failure (bad text, unknown id, database error) only moves on to the next source.
  if (auto lang = co_await ById(service, c.Query("lang_id"))) co_return lang;
  if (auto lang = co_await ById(service, c.Cookie("lang_id"))) co_return lang;
  if (auto lang = co_await ByHeader(service, c.Header("Accept-Language"))) co_return lang;
  if (auto lang = co_await service.GetDefaultLanguage()) co_return std::move(*lang);
  co_return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> ParseLangId(std::string_view text) {
  // The upper bound makes the narrowing cast below lossless: 4294967296 is refused instead of
  // wrapping to 0.
  const auto value = integer::ParseInteger(text, {.min = 0, .max = std::numeric_limits<std::uint32_t>::max()});
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string parseAcceptLanguage(std::string_view header) {
  // Without a comma find returns npos, and substr then takes the whole header.
  std::string_view first = Trim(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  // The quality part is cut before the region: "PL-pl;q=0.9" becomes "PL-pl", then "PL", and is
  // lowered to "pl" at the end.
  if (const auto semi = first.find(';'); semi != std::string_view::npos) first = Trim(first.substr(0, semi));
  if (const auto dash = first.find('-'); dash != std::string_view::npos) first = first.substr(0, dash);
  std::string code(first);
  for (char& ch : code) {
    // Only ASCII letters change, so the result does not depend on the process locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return code;
}

::web::Handler LanguageMiddleware() { return LanguageMiddleware(service::langsService::LangSrv); }

::web::Handler LanguageMiddleware(service::langsService::LangService service) {
  return [service = std::move(service)](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    if (auto lang = co_await Choose(service, c)) {
      auto& locals = c.Locals<delivery::Locals>();
      // The id by which the language was found; it is the language's own ID in every case.
      locals.langID = lang->ID;
      locals.lang = std::move(*lang);
    }
    co_return co_await c.Next();
  };
}

}  // namespace delivery::middleware
