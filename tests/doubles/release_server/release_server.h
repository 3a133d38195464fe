// A local stand-in for GitHub's REST API and its release downloads: the latest-release
// document of <owner>/ipatool, and the assets it names, served on 127.0.0.1 with a free port.
// Downloads answer with a redirect to a second path first, as GitHub's do.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/local_http_server.h"

namespace kelvane::doubles {

struct ReleaseAsset {
  std::string name;
  std::string body;
  std::optional<std::string> digest;  // as published; nothing: JSON null
};

struct TarEntry {
  std::string path;
  std::string content;
  bool directory = false;
};

// A gzip-compressed tar holding the entries in order.
std::string makeTarGz(const std::vector<TarEntry>& entries);
std::string sha256Hex(const std::string& bytes);

class ReleaseServer {
 public:
  explicit ReleaseServer(std::string owner = "kelvane-test");

  // The API base URL, for KELVANE_GITHUB_API.
  std::string apiBase() const { return http_.url(); }
  const std::string& owner() const { return owner_; }

  void setRelease(const std::string& tag, std::vector<ReleaseAsset> assets);
  // Any status other than 200 makes the latest-release resource fail with it.
  void setLatestStatus(int status);
  // How often an asset's bytes were served.
  int downloads(const std::string& name) const;
  int latestRequests() const;

 private:
  mutable std::mutex mu_;
  std::string owner_;
  std::string tag_;
  std::vector<ReleaseAsset> assets_;
  int latestStatus_ = 200;
  int latestRequests_ = 0;
  std::map<std::string, int> downloads_;
  LocalHttpServer http_;
};

}  // namespace kelvane::doubles
