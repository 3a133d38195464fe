// One running copy per data folder: the copy that holds the system lock on the folder's
// "instance.lock" owns it, and a second start hands the running copy's page address over
// instead of starting anew. A copy that holds the lock but does not answer (stopped, frozen)
// keeps the folder: nothing else may clear its downloads or take its page address.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace kelvane {

// True when the copy behind the page URL answers its state request within a second.
bool pingCopy(const std::string& pageURL);

struct InstanceCheck {
  std::string runningURL;                      // a running copy's page URL, or empty
  std::unique_ptr<platform::FileLock> holder;  // the folder's lock, when this copy got it
  // Neither: another copy holds the lock and does not answer. Or the lock file cannot be
  // opened at all (a read-only data folder): `lockError` says why, and the copy runs.
  std::string lockError;
};

// Waits up to 3 s for the lock or an answer from the copy that holds it (15 s when
// `afterUpdate`: the predecessor may still be shutting down, its children with it).
InstanceCheck runningCopy(const std::filesystem::path& dataDir, bool afterUpdate);

}  // namespace kelvane
