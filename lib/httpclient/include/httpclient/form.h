#pragma once

// The application/x-www-form-urlencoded encoding, as used in query strings and form bodies.

#include <httpclient/client.h>

#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

// Letters, digits and "-_.~" stay; a space becomes '+'; every other byte becomes %XX (upper-case).
std::string QueryEscape(std::string_view text);

// "k1=v1&k2=v2" with both sides escaped, in the order given.
std::string EncodeForm(const std::vector<Field>& fields);

// The fields of an encoded text in order ('+' is a space; a malformed escape is kept as it
// stands; an empty part is skipped; a part without '=' has an empty value).
std::vector<Field> DecodeForm(std::string_view text);

}  // namespace httpclient
