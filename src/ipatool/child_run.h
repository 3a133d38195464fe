// A child process run to its end under a cancellation token: the token kills it.
#pragma once

#include "core/cancel.h"
#include "core/error.h"
#include "platform/process.h"

namespace kelvane::ipatool {

struct ChildRun {
  platform::ChildOutput output;
  // Why it could not start, or why it ended badly ("exit status 1", "signal: killed").
  std::optional<Error> failure;
  bool started = false;  // false: `failure` says why it could not start
};

ChildRun runChild(const platform::ChildLaunch& launch, const Cancel& cancel);

}  // namespace kelvane::ipatool
