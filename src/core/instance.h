// One running copy per data folder: the copy that holds the folder's instance port owns it,
// and a second start hands the running copy's page address over instead of starting anew.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace kelvane {

// 20000 + FNV-1a(lower-cased UTF-8 path) mod 20000.
int instancePort(const std::filesystem::path& dataDir);
std::string instanceAddr(const std::filesystem::path& dataDir);

// True when the copy behind the page URL answers its state request within a second.
bool pingCopy(const std::string& pageURL);

struct InstanceCheck {
  std::string runningURL;                      // a running copy's page URL, or empty
  std::unique_ptr<platform::PortHold> holder;  // the instance port, when this copy got it
};

// `afterUpdate`: this process was started by a self-update and its predecessor may still be
// shutting down, so the port is retried for a while.
InstanceCheck runningCopy(const std::filesystem::path& dataDir, bool afterUpdate);

}  // namespace kelvane
