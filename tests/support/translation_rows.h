#pragma once

// Rows of the translations table as the store loads them, for tests that fill a store by hand.

#include <cstdint>
#include <string>

#include "model/i18n.h"

namespace testsupport {

// A text of scope Backend: language `lang`, component `component` ("email", "error", ...).
model::Translation BackendText(std::uint64_t lang, std::string component, std::string key, std::string data);

}  // namespace testsupport
