/*
 * Finds the reason phrase for a status in Beast's table.
 */
#include <ostream>
#include <utility>  // before Asio/Beast on g++ 12

#include "text.h"

#include <boost/beast/http/status.hpp>

namespace web::detail {

std::string_view ReasonPhrase(int status) {
  if (status < 0 || status > 999) return {};
  const auto reason =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  // Beast names unknown codes with a text in angle brackets, which must not reach the status line.
  if (reason.empty() || reason.front() == '<') return {};
  return {reason.data(), reason.size()};
}

}  // namespace web::detail
