// What the user reads when something fails, and masking of personal data for the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace kelvane {

// The one message the user reads for an error; empty for no error.
std::string friendly(const std::optional<Error>& err);
inline std::string friendly(const Error& err) { return friendly(std::optional<Error>(err)); }

// True when the text looks like the network (not the peer) failed.
bool networkFailure(std::string_view text);

// ab***@mail for abcdef@mail; see the tests for every shape.
std::string maskEmail(std::string_view text);
// "A. D." for "Abc Def".
std::string maskName(std::string_view text);

}  // namespace kelvane
