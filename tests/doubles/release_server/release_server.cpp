/*
 * Builds test fixtures in memory: gzip tar archives, lowercase hex SHA-256 digests, and a fake
 * release server. ReleaseServer registers every route in its constructor and starts listening only
 * after that. Handlers and setters share the release list and counters under mu_. Release-document
 * routes pass through refused, which counts each request and can force an error status. Asset
 * downloads go through a redirect to /objects, where each served asset is counted by name, and
 * releaseJSON builds download URLs that point back at this server.
 */
#include "doubles/release_server/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace kelvane::doubles {

namespace {
// libarchive write callback: appends each chunk to the std::string passed as client data, and
// returning n reports the whole chunk as written.
la_ssize_t appendTo(archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace

std::string makeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A value of 1 keeps libarchive from padding the final block, so the output ends right after the
  // compressed data.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.directory ? 0755 : 0755);
    archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    // Directories get a zero size and no data; files get exactly their content length, matching
    // the header set just above.
    if (!e.directory) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into out, so the string is only complete after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High nibble first, so byte 0x3c becomes "3c" and the result is 64 characters long.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

ReleaseServer::ReleaseServer(std::string owner) : owner_(std::move(owner)) {
  auto& s = http_.server;
  const std::string base = "/repos/" + owner_ + "/ipatool/releases";
  s.Get(base, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (refused(res)) return;
    std::string list = "[";
    // releases_ is kept in publishing order, so walking it backwards lists the newest release
    // first.
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it)
      list += (list.size() > 1 ? "," : "") + releaseJSON(*it);
    res.set_content(list + "]", "application/json");
  });
  s.Get(base + "/latest", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (refused(res)) return;
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it)
      if (!it->prerelease) return res.set_content(releaseJSON(*it), "application/json");
    res.status = 404;
    res.set_content(R"({"message":"Not Found"})", "application/json");
  });
  s.Get(base + R"(/tags/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (refused(res)) return;
    for (const auto& r : releases_)
      if (r.tag == req.matches[1].str()) return res.set_content(releaseJSON(r), "application/json");
    res.status = 404;
    res.set_content(R"({"message":"Not Found"})", "application/json");
  });
  // Asset downloads: first a redirect, as GitHub sends to its object storage.
  s.Get(R"(/([^/]+)/ipatool/releases/download/([^/]+)/([^/]+))",
        [](const httplib::Request& req, httplib::Response& res) {
          // The owner segment is dropped, so /objects is keyed only by tag and asset name.
          res.set_redirect("/objects/" + req.matches[2].str() + "/" + req.matches[3].str(), 302);
        });
  // This route skips refused, so setLatestStatus never affects downloads and they do not count
  // toward latestRequests.
  s.Get(R"(/objects/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    for (const auto& r : releases_) {
      if (r.tag != req.matches[1].str()) continue;
      for (const auto& a : r.assets) {
        if (a.name != req.matches[2].str()) continue;
        // Counted by asset name alone, so same-named assets of different releases share one count.
        ++downloads_[a.name];
        res.set_content(a.body, "application/octet-stream");
        return;
      }
    }
    res.status = 404;
  });
  http_.start();
}

// Counts every release-document request, including refused ones; the caller must hold mu_.
bool ReleaseServer::refused(httplib::Response& res) {
  ++latestRequests_;
  if (latestStatus_ == 200) return false;
  res.status = latestStatus_;
  res.set_content(R"({"message":"Server Error"})", "application/json");
  return true;
}

std::string ReleaseServer::releaseJSON(const Release& r) const {
  nlohmann::json assets = nlohmann::json::array();
  // The pre-increment gives the first asset id 1001; numbering restarts for each release, so ids
  // repeat across releases.
  int id = 1000;
  for (const auto& a : r.assets) {
    nlohmann::json j{
        {"id", ++id},
        {"name", a.name},
        {"label", ""},
        {"content_type", "application/octet-stream"},
        {"state", "uploaded"},
        {"size", a.body.size()},
        {"browser_download_url", http_.url("/" + owner_ + "/ipatool/releases/download/" + r.tag + "/" + a.name)}};
    // A missing digest is rendered as JSON null rather than being omitted.
    j["digest"] = a.digest ? nlohmann::json(*a.digest) : nlohmann::json(nullptr);
    assets.push_back(std::move(j));
  }
  nlohmann::json doc{{"id", 1},
                     {"tag_name", r.tag},
                     {"name", r.tag},
                     {"draft", false},
                     {"prerelease", r.prerelease},
                     {"html_url", "https://github.invalid/" + owner_ + "/ipatool/releases/" + r.tag},
                     {"assets", std::move(assets)}};
  return doc.dump();
}

void ReleaseServer::setRelease(const std::string& tag, std::vector<ReleaseAsset> assets) {
  std::lock_guard lock(mu_);
  // Drops every earlier release, so the given tag becomes the only one and is not a pre-release.
  releases_.clear();
  releases_.push_back({tag, std::move(assets), false});
}

void ReleaseServer::addRelease(const std::string& tag, std::vector<ReleaseAsset> assets, bool prerelease) {
  std::lock_guard lock(mu_);
  releases_.push_back({tag, std::move(assets), prerelease});
}

void ReleaseServer::setLatestStatus(int status) {
  std::lock_guard lock(mu_);
  latestStatus_ = status;
}

int ReleaseServer::downloads(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(name);
  // Names never served report 0 and are not inserted into the map.
  return it == downloads_.end() ? 0 : it->second;
}

int ReleaseServer::latestRequests() const {
  std::lock_guard lock(mu_);
  return latestRequests_;
}

}  // namespace kelvane::doubles
