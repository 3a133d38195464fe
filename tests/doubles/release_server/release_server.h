// A local stand-in for GitHub's REST API and its release downloads: the release documents of
// <owner>/ipatool (the list, newest first; one by tag; the latest) and the assets they name,
// served on 127.0.0.1 with a free port. Downloads answer with a redirect to a second path
// first, as GitHub's do.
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

  // The only release.
  void setRelease(const std::string& tag, std::vector<ReleaseAsset> assets);
  // One more release, published after those already there (so it heads the list and is the
  // latest unless it is a pre-release).
  void addRelease(const std::string& tag, std::vector<ReleaseAsset> assets, bool prerelease = false);
  // Any status other than 200 makes the release documents fail with it.
  void setLatestStatus(int status);
  // How often an asset's bytes were served (of any release).
  int downloads(const std::string& name) const;
  // Requests for release documents (the list, by tag, the latest).
  int latestRequests() const;

 private:
  struct Release {
    std::string tag;
    std::vector<ReleaseAsset> assets;
    bool prerelease = false;
  };
  std::string releaseJSON(const Release& r) const;  // with mu_ held
  bool refused(httplib::Response& res);             // with mu_ held

  mutable std::mutex mu_;
  std::string owner_;
  std::vector<Release> releases_;  // in publishing order
  int latestStatus_ = 200;
  int latestRequests_ = 0;
  std::map<std::string, int> downloads_;
  LocalHttpServer http_;
};

}  // namespace kelvane::doubles
