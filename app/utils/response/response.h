#pragma once

// The JSON envelope of the language and settings endpoints: {"message", "items", "count"} in
// that order, message left out when empty, items and count left out when absent (count 0 is
// written). Delivery sets the status and writes it (reply.h).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace utils::response {

// A message key of the envelope; passed through T_ before it becomes Message.
class ResponseMessage {
 public:
  constexpr explicit ResponseMessage(std::string_view key) : key_(key) {}
  constexpr operator std::string_view() const { return key_; }  // NOLINT(google-explicit-constructor): is its key
  constexpr std::string_view Key() const { return key_; }
  constexpr bool operator==(const ResponseMessage&) const = default;

 private:
  std::string_view key_;
};

inline constexpr ResponseMessage kMessageOk{"message_ok"};
inline constexpr ResponseMessage kMessageNok{"message_nok"};

template <class T>
struct Response {
  std::string Message;
  std::optional<T> Items;
  std::optional<std::int64_t> Count;

  // Items is serialised through its own to_json for nlohmann::ordered_json.
  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!Message.empty()) j["message"] = Message;
    if (Items) j["items"] = *Items;
    if (Count) j["count"] = *Count;
    return j;
  }
};

template <class T>
void to_json(nlohmann::ordered_json& j, const Response<T>& r) {
  j = r.ToJSON();
}

}  // namespace utils::response
