// The real kelvane binary started on a temporary data folder, and an HTTP client that talks
// to it as the page does.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "process.h"
#include "temp_dir.h"

namespace kelvane {

using Env = std::map<std::string, std::string>;

struct PageAddress {
  int port = 0;
  std::string token;
  std::string url;
};

// "http://127.0.0.1:PORT/?t=TOKEN" → its parts; port 0 when it has another shape.
PageAddress parsePageURL(const std::string& url);

class RunningApp {
 public:
  // Starts the binary with KELVANE_NO_WINDOW=1 and folders inside `data` (a fresh one when
  // none is given), plus `env`, and waits for its page address.
  explicit RunningApp(std::map<std::string, std::string> env = {}, const std::filesystem::path* data = nullptr);

  bool started() const { return page.port != 0; }
  httplib::Client client() const;
  // POST with the X-Token header, as the page calls the API.
  httplib::Result api(const std::string& path, const std::string& body = "{}") const;

  std::unique_ptr<TempDir> ownDir;
  std::filesystem::path dataDir;
  std::filesystem::path outDir;
  std::unique_ptr<Process> process;
  PageAddress page;
};

}  // namespace kelvane
