// The one reader of ipatool's words. A finished run (how the child ended, its JSON lines, its
// standard error) becomes nothing (success) or an error of a kind from core/error.h; the
// runner's retries, the sign-in, the ownership checks and the user's message decide by kind.
// ipatool's texts move between releases, so each rule names the releases that print it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ipatool/lines.h"

namespace kelvane::ipatool {

// What the classifier needs to know of the run besides its output.
struct RunFacts {
  std::string command;     // "auth login", "auth info", "list-purchases", "download", ...
  bool codeGiven = false;  // a sign-in with --auth-code
  const IpaResult* result = nullptr;
  // Why the child could not start or ended badly ("exit status 1", "signal: killed"); empty
  // when it exited with status 0.
  std::string childFailure;
  bool couldNotStart = false;
};

// The run's error, or nothing when the run succeeded.
std::optional<Error> classify(const RunFacts& run);

// The error an ipatool text alone means for `command` (the rules behind classify; exposed so
// that tests can hold every known text against its kind).
Error classifyText(std::string_view command, bool codeGiven, const std::string& text);

// "auth login" for {"auth", "login", ...}; the first word otherwise.
std::string commandOf(const std::vector<std::string>& args);

}  // namespace kelvane::ipatool
