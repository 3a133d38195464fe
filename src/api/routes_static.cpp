// The page, its static files and the icons: everything outside "/api/".
#include "routes.h"

#include <charconv>

#include "catalog/catalog.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "device/ipa_meta.h"
#include "device/watcher.h"
#include "embedded.h"
#include "platform/platform.h"

namespace kelvane::api {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The page's one inline script is allowed by its hash (taken when the page was joined), and
// no other script: no inline event handler, no injected element, no script file. A missed
// escape in the page can then show text but never run it.
std::string contentSecurityPolicy() {
  static const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src '" +
      std::string(ui::embedded("index.script-hash").value_or("none")) +
      "'; object-src 'none'; base-uri 'none'; form-action 'none'; img-src 'self' data: https://*." +
      settings::kArtworkDomain;
  return policy;
}

// The last element of a path, with either separator (a name from the page may carry
// Windows separators on any system).
std::string baseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::string contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void Routes::page(Request& req, httplib::Response& res) {
  if (req.path() != "/" || !tokenMatches(req.query("t"))) return plain(res, 403, "forbidden");
  std::string text = pageText_;
  {
    StateLock lock(app_);
    replaceAll(text, "{{THEME}}", app_.prefs.Theme);
    replaceAll(text, "{{LANG}}", app_.prefs.Lang);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", contentSecurityPolicy());
  res.set_content(std::move(text), "text/html; charset=utf-8");
}
void Routes::bye(Request& req, httplib::Response& res) {
  if (!tokenMatches(req.query("t"))) return plain(res, 403, "forbidden");
  {
    StateLock lock(app_);
    app_.closedAt = App::Clock::now();
  }
  res.status = 204;
}
void Routes::serveIcon(Request& req, httplib::Response& res) {
  std::string_view path = req.path();
  std::string_view idText = path.substr(std::string_view("/icons/").size());
  if (idText.ends_with(".png")) {
    idText.remove_suffix(4);
    std::int64_t id = 0;
    // A leading "+" is accepted as a sign, as the standard integer parsers do.
    std::string_view digits = idText.starts_with('+') ? idText.substr(1) : idText;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && id > 0) {
      bool ready = false;
      if (services_.catalog) {
        StateLock lock(app_);
        ready = services_.catalog->iconsReadyLocked().contains(id);
      }
      if (ready) {
        if (auto png = readFileLimited(app_.dataDir / "icons" / (std::to_string(id) + ".png"), 8 << 20)) {
          res.set_header("Cache-Control", "no-cache");
          res.set_content(std::move(*png), "image/png");
          return;
        }
      }
    }
  }
  serveStatic(path, res);
}
void Routes::serveStatic(std::string_view path, httplib::Response& res) {
  auto data = ui::embedded(path.substr(1));
  if (!data) return plain(res, 404, "404 page not found");
  res.set_header("Accept-Ranges", "bytes");
  // httplib answers Range requests from the full content set here.
  res.set_content(std::string(*data), contentTypeFor(path));
}
void Routes::phoneIcon(Request& req, httplib::Response& res) {
  if (!tokenMatches(req.query("t"))) return plain(res, 404, "404 page not found");
  std::string png;
  if (services_.watcher) {
    StateLock lock(app_);
    const auto& icons = services_.watcher->phoneIcons();
    if (auto it = icons.find(req.query("bundle")); it != icons.end()) png = it->second;
  }
  if (png.empty()) return plain(res, 404, "404 page not found");
  res.set_header("Cache-Control", "private, max-age=3600");
  res.set_content(std::move(png), "image/png");
}
void Routes::fileIcon(Request& req, httplib::Response& res) {
  std::string name = baseName(req.query("name"));
  bool ipa = name.size() >= 4 && iequalsASCII(std::string_view(name).substr(name.size() - 4), ".ipa");
  if (!tokenMatches(req.query("t")) || !ipa || name == "." || name == "..")
    return plain(res, 404, "404 page not found");
  std::filesystem::path file = app_.libDir / platform::u8path(name);
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular)
    file = app_.outDir / platform::u8path(name);
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular)
    return plain(res, 404, "404 page not found");
  auto art = device::artworkFromIPA(file);
  if (!art || art->empty()) return plain(res, 404, "404 page not found");
  res.set_header("Cache-Control", "private, max-age=3600");
  // No content type of our own: it is derived from the bytes (PNG or JPEG artwork).
  std::string type = art->starts_with("\x89PNG")        ? "image/png"
                     : art->starts_with("\xff\xd8\xff") ? "image/jpeg"
                                                        : "application/octet-stream";
  res.set_content(std::move(*art), type);
}

}  // namespace kelvane::api
