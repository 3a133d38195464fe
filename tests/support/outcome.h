// What the page reads for an operation's outcome, for tests that compare it with the words
// they expect.
#pragma once

#include <string>

#include "core/error.h"

namespace kelvane::testing {

// "" for success and a refusal's own words; any other failure is marked, so that a test
// expecting a refusal fails when the operation failed in some other way.
inline std::string refusalText(const Status& st) {
  if (st) return "";
  if (st.error().code() == ErrorCode::refused) return st.error().text();
  return "not a refusal: " + st.error().text();
}

}  // namespace kelvane::testing
