/*
 * Answers every HTTP request of the local page. handle() checks the Host header on each request,
 * then tries the embedded logos, icons and fonts, the few paths whose token comes in the "t"
 * query, and the API table that the constructor filled; anything else goes to page(). The table is
 * keyed by path and holds a handler and a body limit; a route is registered only when the services
 * it calls were supplied, so a missing service makes its path fall through to page() and its 403.
 * API handlers need the X-Token header, read their body through Request::fields(), and answer with
 * writeJSON or plain(). State shared with the rest of the program is read and written under
 * app_.mu.
 */
#include "routes.h"

#include <algorithm>
#include <charconv>

#include "accounts/accounts.h"
#include "catalog/catalog.h"
#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "device/installer.h"
#include "device/ipa_meta.h"
#include "embedded.h"
#include "library/archive.h"
#include "library/download.h"
#include "library/library.h"
#include "phone_apps_reply.h"
#include "service/update.h"
#include "setup/setup.h"
#include "platform/platform.h"
#include "state.h"
#include "timed_server.h"
#include "window/window.h"

namespace kelvane::api {
namespace {

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The page's one inline script is allowed by its hash (taken when the page was joined), and
// no other script: no inline event handler, no injected element, no script file. A missed
// escape in the page can then show text but never run it.
std::string contentSecurityPolicy() {
  // Built once, on the first call, and reused for every page reply. When the page carries no
  // script hash, the policy reads script-src 'none', so no script runs at all.
  static const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src '" +
      std::string(ui::embedded("index.script-hash").value_or("none")) +
      "'; object-src 'none'; base-uri 'none'; form-action 'none'; img-src 'self' data: https://*." +
      settings::kArtworkDomain;
  // Subdomains of the artwork domain are allowed for images, besides this server's own files and
  // data: URLs.
  return policy;
}

// Routes whose body lists library files: a selection of the whole library with long names.
constexpr std::size_t kMaxListBody = 4 << 20;

// The last element of a path, with either separator (a name from the page may carry
// Windows separators on any system).
std::string baseName(std::string_view name) {
  // "a\\b/c.ipa" gives "c.ipa", a name with no separator is returned whole, and a trailing
  // separator gives an empty name.
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

// Maps the extension of the last dot in the whole path, compared without case, to a MIME type. For
// example "/fonts/X.WOFF2" gives "font/woff2". In "/a.b/c" the last dot lies in a directory, so
// the extension is ".b/c", which matches nothing and falls to octet-stream.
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

Routes::Routes(App& app, std::string token, Services services)
    : app_(app), services_(services), token_(std::move(token)) {
  // Only the first "{{TOKEN}}" is replaced (9 is its length). The theme and language are filled in
  // per request by page(), because they can change while the program runs.
  pageText_ = std::string(ui::embedded("index.html").value_or(""));
  if (auto pos = pageText_.find("{{TOKEN}}"); pos != std::string::npos) pageText_.replace(pos, 9, token_);

  // Entries given as {handler, limit} carry their own body limit; the others keep the entry's
  // default limit. handle() checks that limit against the declared length and passes it to the
  // Request.
  api_["/api/state"] = [this](Request& q, httplib::Response& r) { state(q, r); };
  api_["/api/ping"] = [this](Request& q, httplib::Response& r) { ping(q, r); };
  api_["/api/settings"] = [this](Request& q, httplib::Response& r) { settings(q, r); };
  api_["/api/jobs/cancel"] = [this](Request& q, httplib::Response& r) { cancelJob(q, r); };
  api_["/api/jobs/clear"] = [this](Request& q, httplib::Response& r) { clearJobs(q, r); };
  api_["/api/open-folder"] = [this](Request& q, httplib::Response& r) { openFolder(q, r); };
  if (services_.catalog) api_["/api/lookup"] = [this](Request& q, httplib::Response& r) { lookup(q, r); };
  if (services_.setup)
    api_["/api/setup"] = [this](Request&, httplib::Response& r) {
      // This handler never reads a body; setup starts, and the reply only says that it was
      // started.
      services_.setup->runSetup();
      writeJSON(r, nlohmann::ordered_json{{"ok", true}});
    };
  if (services_.watcher) api_["/api/phone-apps"] = [this](Request& q, httplib::Response& r) { phoneApps(q, r); };
  if (services_.library) {
    api_["/api/delete-file"] = [this](Request& q, httplib::Response& r) { deleteFile(q, r); };
    api_["/api/clear-library"] = [this](Request& q, httplib::Response& r) { clearLibrary(q, r); };
  }
  if (services_.accounts) {
    // These lambdas keep a reference to the accounts object, so it must live as long as this
    // Routes.
    auto& acc = *services_.accounts;
    api_["/api/login"] = [this](Request& q, httplib::Response& r) { login(q, r); };
    api_["/api/login/cancel"] = [this](Request& q, httplib::Response& r) { loginCancel(q, r); };
    api_["/api/profile/switch"] = [this, &acc](Request& q, httplib::Response& r) {
      // All three profile routes go through profileOp, so "label" must decode even for switch and
      // delete, which ignore it.
      profileOp(q, r, [&](const std::string& id, const std::string&) { return acc.switchProfile(id); });
    };
    api_["/api/profile/rename"] = [this, &acc](Request& q, httplib::Response& r) {
      profileOp(q, r, [&](const std::string& id, const std::string& label) { return acc.renameProfile(id, label); });
    };
    api_["/api/profile/delete"] = [this, &acc](Request& q, httplib::Response& r) {
      profileOp(q, r, [&](const std::string& id, const std::string&) { return acc.deleteProfile(id); });
    };
    api_["/api/purchases"] = [this](Request& q, httplib::Response& r) { purchases(q, r); };
    if (services_.downloads) api_["/api/download"] = [this](Request& q, httplib::Response& r) { download(q, r); };
    api_["/api/versions"] = [this](Request& q, httplib::Response& r) { versions(q, r); };
    // Retrying can rerun either a download or an install, so this route needs all three services.
    if (services_.downloads && services_.installer && services_.library)
      api_["/api/jobs/retry"] = [this](Request& q, httplib::Response& r) { retryJob(q, r); };
  }
  api_["/api/update/site"] = [this](Request& q, httplib::Response& r) { updateSite(q, r); };
  if (services_.updater)
    api_["/api/update/start"] = [this](Request& q, httplib::Response& r) { updateStart(q, r); };
  if (services_.archives) {
    // 4 MiB instead of the default, because the body lists file paths.
    api_["/api/library-export"] = {[this](Request& q, httplib::Response& r) { libraryExport(q, r); }, kMaxListBody};
    api_["/api/library-import"] = [this](Request& q, httplib::Response& r) { libraryImport(q, r); };
    // The body is the file itself, streamed to disk: no limit here.
    api_["/api/drop"] = {[this](Request& q, httplib::Response& r) { drop(q, r); }, SIZE_MAX};
  }
  if (services_.library && services_.installer) {
    api_["/api/install"] = [this](Request& q, httplib::Response& r) { install(q, r); };
    api_["/api/install-many"] = {[this](Request& q, httplib::Response& r) { installMany(q, r); }, kMaxListBody};
  }
}

// "localhost:8080" with ownPort 8080 passes. "[::1]:8080" fails on its name, "a:b:8080" fails
// because its name is "a:b", and "localhost:08080" fails because the port is compared as text
// against "8080".
bool Routes::hostAllowed(std::string_view host, int ownPort) {
  // "name:port" with exactly one colon; a name in brackets is an IPv6 address, never ours. The
  // port must be the one this server listens on: a page of another local server (another
  // port on the same names) must not reach this one.
  auto colon = host.rfind(':');
  // A port of zero or below never matches, so every host is refused then.
  if (colon == std::string_view::npos || ownPort <= 0) return false;
  std::string_view name = host.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  return host.substr(colon + 1) == std::to_string(ownPort);
}

// The token is compared byte by byte with XOR and no early exit, so the time taken does not depend
// on where the first differing byte is. Only a difference in length returns early.
bool Routes::tokenMatches(std::string_view candidate) const {
  if (candidate.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token_.size(); ++i) diff |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
  return diff == 0;
}

bool Routes::hostGuard(Request& req, httplib::Response& res) {
  // Exactly one Host header is required. A request that has none, or that has two, is refused even
  // if one of them would match.
  if (req.http().get_header_value_count("Host") == 1 && hostAllowed(req.header("Host"), req.http().local_port))
    return true;
  plain(res, 403, "forbidden");
  return false;
}

bool Routes::tokenGuard(Request& req, httplib::Response& res) {
  if (tokenMatches(req.header("X-Token"))) return true;
  plain(res, 403, "forbidden");
  return false;
}

void Routes::handle(Request& req, httplib::Response& res) {
  // The Host check comes before everything else, static files included, so every reply that passes
  // it carries the frame and referrer headers.
  if (!hostGuard(req, res)) return;
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");

  const std::string& path = req.path();
  // The logos, icons and fonts need no token; /bye, /phone-icon and /file-icon check the "t" query
  // in their own handlers.
  if (path == "/logo-light.png" || path == "/logo-dark.png" || path == "/logo-small.png") {
    auto png = ui::embedded(path.substr(1));
    if (!png) return plain(res, 404, "404 page not found");
    res.set_content(std::string(*png), "image/png");
    return;
  }
  if (path.starts_with("/icons/")) return serveIcon(req, res);
  if (path.starts_with("/fonts/")) return serveStatic(path, res);
  if (path == "/bye" && req.method() == "POST") return bye(req, res);
  if (path == "/phone-icon") return phoneIcon(req, res);
  if (path == "/file-icon") return fileIcon(req, res);
  // API paths take the token from the X-Token header, not from the query.
  if (auto it = api_.find(path); it != api_.end()) {
    if (!tokenGuard(req, res)) return;
    // A declared length over the route's limit is refused before any body byte is read. Chunked
    // bodies declare no length and are held to the limit while they are read.
    if (auto declared = req.declaredLength(); declared && *declared > it->second.bodyLimit)
      return plain(res, 413, "too large");
    req.setBodyLimit(it->second.bodyLimit);
    return it->second.handler(req, res);
  }
  // Every unknown path lands here and gets 403 unless it is "/" with the right token.
  page(req, res);
}

void Routes::page(Request& req, httplib::Response& res) {
  if (req.path() != "/" || !tokenMatches(req.query("t"))) return plain(res, 403, "forbidden");
  std::string text = pageText_;
  {
    // The prefs are shared with the settings route, so they are read under app_.mu. Every
    // occurrence of each placeholder is replaced.
    std::lock_guard lock(app_.mu);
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
    std::lock_guard lock(app_.mu);
    // Records when the page said goodbye; a later /api/ping clears it again.
    app_.closedAt = App::Clock::now();
  }
  res.status = 204;
}

// "/icons/123.png" or "/icons/+123.png" is read from the data directory when id 123 is in
// iconsReady. Ids of zero or below, text that is not digits, ids not ready yet, or a failed read
// all fall through to the embedded file of the same path.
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
      // Copied out under the lock so the file is read without holding app_.mu.
      bool ready;
      {
        std::lock_guard lock(app_.mu);
        ready = app_.iconsReady.contains(id);
      }
      if (ready) {
        // The read stops at 8 MiB (8 << 20); a larger or unreadable file counts as absent here.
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
  // The leading "/" is dropped to form the embedded name, so "/fonts/a.woff2" looks up
  // "fonts/a.woff2".
  auto data = ui::embedded(path.substr(1));
  if (!data) return plain(res, 404, "404 page not found");
  res.set_header("Accept-Ranges", "bytes");
  // httplib answers Range requests from the full content set here.
  res.set_content(std::string(*data), contentTypeFor(path));
}

void Routes::phoneIcon(Request& req, httplib::Response& res) {
  // A wrong token here gets 404 rather than 403, the same reply as an unknown bundle.
  if (!tokenMatches(req.query("t"))) return plain(res, 404, "404 page not found");
  std::string png;
  {
    std::lock_guard lock(app_.mu);
    // The PNG is copied under the lock and sent after releasing it. A stored empty string is
    // treated as no icon.
    if (auto it = app_.phoneIcons.find(req.query("bundle")); it != app_.phoneIcons.end()) png = it->second;
  }
  if (png.empty()) return plain(res, 404, "404 page not found");
  res.set_header("Cache-Control", "private, max-age=3600");
  res.set_content(std::move(png), "image/png");
}

void Routes::fileIcon(Request& req, httplib::Response& res) {
  // Only the last path element is kept, so separators in the query cannot leave the two folders.
  // The name must end in ".ipa", compared without case.
  std::string name = baseName(req.query("name"));
  bool ipa = name.size() >= 4 && iequalsASCII(std::string_view(name).substr(name.size() - 4), ".ipa");
  if (!tokenMatches(req.query("t")) || !ipa || name == "." || name == "..")
    return plain(res, 404, "404 page not found");
  std::filesystem::path file = app_.libDir / platform::u8path(name);
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as not regular. The library folder is
  // tried first, then the output folder.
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
  // The artwork bytes are sent as they are. "\x89PNG" and "\xff\xd8\xff" are the standard PNG and
  // JPEG signatures.
  res.set_content(std::move(*art), type);
}

namespace {
// An empty error gives {"ok":true}; otherwise {"ok":false,"error":...}. Some routes below always
// send an "error" field instead, empty on success.
nlohmann::ordered_json okReply(const std::string& error) {
  nlohmann::ordered_json o{{"ok", error.empty()}};
  if (!error.empty()) o["error"] = error;
  return o;
}
}  // namespace

void Routes::ping(Request&, httplib::Response& res) {
  {
    std::lock_guard lock(app_.mu);
    // Each ping refreshes lastPing and undoes a preceding /bye.
    app_.lastPing = App::Clock::now();
    app_.closedAt.reset();
  }
  writeJSON(res, nlohmann::ordered_json{{"ok", true}});
}

void Routes::settings(Request& req, httplib::Response& res) {
  auto f = req.fields();
  // Both fields start empty and must decode; then valid() decides. Anything else answers 400.
  Prefs p{.Theme = "", .Lang = ""};
  if (!f || !f->text("theme", p.Theme) || !f->text("lang", p.Lang) || !p.valid()) return plain(res, 400, "bad request");
  Status saved = app_.setPrefs(p);
  // A failed save is logged and still answers 200, with ok false and a message for the page.
  if (!saved) logLine("settings: " + saved.error().text());
  writeJSON(res, okReply(saved ? "" : datamsg::notSaved(saved.error())));
}

// stateCache_ is handed to stateText on every call, so successive state replies share it.
void Routes::state(Request&, httplib::Response& res) { writeJSONText(res, stateText(app_, services_, &stateCache_)); }

void Routes::phoneApps(Request& req, httplib::Response& res) {
  auto f = req.fields();
  PhoneAppsRequest r;
  // Both deviceSession and profile must decode; otherwise 400.
  if (!f || !f->unsignedInteger("deviceSession", r.deviceSession) || !f->text("profile", r.profile))
    return plain(res, 400, "bad request");
  PhoneAppsHooks hooks;
  hooks.activeProfileEmail = [this](const std::string& id) -> std::optional<std::string> {
    if (services_.accounts) return services_.accounts->activeProfileEmailLocked(id);
    // Without accounts the only profile is the empty one, with no e-mail.
    if (id.empty()) return std::string();
    return std::nullopt;
  };
  hooks.pageToken = token_;
  if (services_.catalog) {
    // App Store artwork where the lookup knows the app; the phone's own icon only for the rest.
    hooks.attachIcons = [](const std::vector<device::PhoneApp>& apps, const Cancel& c) {
      // One slot per phone app, in the same order, with an empty icon that catalog::attachIcons
      // may fill. The returned list lines up index for index with `apps`, and an entry stays empty
      // where nothing was found.
      std::vector<catalog::ArtworkSlot> slots;
      slots.reserve(apps.size());
      for (const auto& a : apps) slots.push_back({a.ID, {}});
      catalog::attachIcons(c, slots);
      std::vector<std::string> looked;
      looked.reserve(slots.size());
      for (auto& s : slots) looked.push_back(std::move(s.Icon));
      return looked;
    };
    hooks.setPhoneChecks = [this](const std::vector<device::PhoneApp>& apps) {
      services_.catalog->setPhoneChecksLocked(apps);
    };
  }
  // The cancel token ends if the client disconnects, and the watch is started by this call. A
  // reply without a value is answered with 503.
  auto reply = phoneAppsReply(app_, *services_.watcher, r, hooks, req.untilClientLeaves());
  if (!reply) return plain(res, 503, "page gone");
  writeJSON(res, *reply);
}

std::optional<std::filesystem::path> Routes::installable(const std::string& path) const {
  // managedFile resolves the page's path and says whether it lies where installs may come from.
  // The result must also be a regular file, and a symlink is refused.
  auto [abs, allowed] = services_.library->managedFile(path);
  std::error_code ec;
  if (!allowed || std::filesystem::symlink_status(abs, ec).type() != std::filesystem::file_type::regular)
    return std::nullopt;
  return abs;
}

void Routes::install(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::string path;
  if (!f || !f->text("path", path) || path.empty()) return plain(res, 400, "bad request");
  auto abs = installable(path);
  if (!abs) return writeJSON(res, okReply(jobmsg::kFileNotInDownloads));
  {
    std::lock_guard lock(app_.mu);
    // Only one install runs at a time here; the check is made under app_.mu and the lock is
    // released before runInstall.
    if (app_.installing) return writeJSON(res, okReply(jobmsg::kWaitForInstall));
  }
  // The app id passed to the installer comes from the file name, through library::ownerParts.
  services_.installer->runInstall(*abs, library::ownerParts(platform::utf8(abs->filename())).id);
  writeJSON(res, okReply(""));
}

void Routes::installMany(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::vector<std::string> paths;
  // Between 1 and 100 paths are accepted.
  if (!f || !f->texts("paths", paths) || paths.empty() || paths.size() > 100) return plain(res, 400, "bad request");
  std::vector<std::filesystem::path> checked;
  // Every path is checked before any install starts, so one bad path refuses the whole batch and
  // nothing runs.
  for (const auto& p : paths) {
    auto abs = installable(p);
    if (!abs) return writeJSON(res, okReply(jobmsg::kFileNotInDownloads));
    checked.push_back(*abs);
  }
  // Each waits for the one before it; `installing` is not checked here.
  for (const auto& p : checked) services_.installer->runInstall(p, library::ownerParts(platform::utf8(p.filename())).id);
  // "count" is the number of installs started, which equals the number of paths sent.
  nlohmann::ordered_json o{{"ok", true}, {"count", checked.size()}};
  writeJSON(res, o);
}

void Routes::deleteFile(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::string path;
  if (!f || !f->text("path", path)) return plain(res, 400, "bad request");
  // "error" is always present and empty on success, unlike okReply.
  std::string error = friendly(services_.library->deleteFile(path));
  writeJSON(res, nlohmann::ordered_json{{"ok", error.empty()}, {"error", error}});
}

void Routes::clearLibrary(Request&, httplib::Response& res) {
  auto cleared = services_.library->clearLibrary();
  nlohmann::ordered_json o;
  // When the whole clear fails, "removed" is 0. After a partial failure the reply keeps the count
  // removed and gives the last failure as its error.
  if (!cleared) {
    o = {{"ok", false}, {"removed", 0}, {"error", friendly(cleared.error())}};
  } else {
    std::string error = friendly(cleared->lastFailure);
    o = {{"ok", error.empty()}, {"removed", cleared->removed}, {"error", error}};
  }
  writeJSON(res, o);
}

void Routes::openFolder(Request&, httplib::Response& res) {
  std::error_code ec;
  // The folder is created first so that there is something to open; a failure is ignored and the
  // reply is ok regardless.
  std::filesystem::create_directories(app_.outDir, ec);
  window::openFolder(app_.outDir);
  writeJSON(res, okReply(""));
}

void Routes::cancelJob(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0;
  // The id must decode as an integer; app_.cancelJob decides whether that job exists and can be
  // cancelled.
  if (!f || !f->integer("id", id)) return plain(res, 400, "bad request");
  auto st = app_.cancelJob(id);
  std::string error = st ? "" : friendly(st.error());
  writeJSON(res, nlohmann::ordered_json{{"ok", error.empty()}, {"error", error}});
}

void Routes::clearJobs(Request&, httplib::Response& res) {
  app_.clearJobs();
  writeJSON(res, okReply(""));
}

void Routes::login(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::string email, password, code;
  // All three fields must decode, code included; the reply only says whether the login could
  // start.
  if (!f || !f->text("email", email) || !f->text("password", password) || !f->text("code", code))
    return plain(res, 400, "bad request");
  writeJSON(res,
            okReply(friendly(services_.accounts->startLogin(std::move(email), std::move(password), std::move(code)))));
}

void Routes::loginCancel(Request&, httplib::Response& res) {
  services_.accounts->cancelLogin();
  writeJSON(res, okReply(""));
}

void Routes::profileOp(Request& req, httplib::Response& res,
                       const std::function<Status(const std::string&, const std::string&)>& op) {
  auto f = req.fields();
  std::string id, label;
  if (!f || !f->text("id", id) || !f->text("label", label)) return plain(res, 400, "bad request");
  writeJSON(res, okReply(friendly(op(id, label))));
}

namespace {
nlohmann::ordered_json ownedAppJSON(const ipatool::OwnedApp& a) {
  nlohmann::ordered_json o{
      {"id", a.ID}, {"bundleID", a.BundleID}, {"name", a.Name}, {"version", a.Version}, {"purchaseDate", a.Date}};
  if (!a.Icon.empty()) o["icon"] = a.Icon;
  return o;
}
}  // namespace

// A body that does not decode is not refused: every field keeps its zero, and the clamps below
// turn that into page 1 of up to 100.
void Routes::purchases(Request& req, httplib::Response& res) {
  // Undecodable or missing values read as zero.
  std::string profile;
  std::int64_t page = 0, limit = 0;
  if (auto f = req.fields()) {
    (void)f->text("profile", profile);
    (void)f->integer("page", page);
    (void)f->integer("limit", limit);
  }
  if (page < 1) page = 1;
  // A limit of 0 or 250 becomes 100; a page of 0 or below becomes 1.
  if (limit < 1 || limit > 100) limit = 100;
  // The same token governs both the purchases request and the icon lookup, so a client leaving
  // stops both.
  const Cancel& pageGone = req.untilClientLeaves();
  // The page is capped at INT32_MAX before the cast to int, so a larger number cannot wrap.
  auto list = services_.accounts->purchases(profile, static_cast<int>(std::min<std::int64_t>(page, INT32_MAX)),
                                            static_cast<int>(limit), pageGone);
  if (!list) return writeJSON(res, okReply(friendly(list.error())));
  if (services_.catalog) catalog::attachIconsTo(pageGone, list->apps);
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : list->apps) apps.push_back(ownedAppJSON(a));
  writeJSON(res,
            nlohmann::ordered_json{{"ok", true}, {"apps", std::move(apps)}, {"total", list->total}, {"page", page}});
}

namespace {
// An external version id is a decimal number.
bool versionIDShape(const std::string& v) {
  // Up to 20 ASCII digits, which is as many as a 64-bit unsigned number can have; an empty string
  // passes too.
  return v.size() <= 20 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::string Routes::readyPhoneIOS() {
  if (!services_.watcher) return "";
  // The device record is read under app_.mu. The result is empty when there is no watcher or the
  // phone is not usable.
  std::lock_guard lock(app_.mu);
  const auto& d = services_.watcher->device();
  return d.usable() ? d.IOS : "";
}

void Routes::download(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0;
  std::string name;
  bool install = false;
  library::DownloadChoice choice;
  // Missing or invalid id, name or install flags answer with the numeric-id message, not 400; a
  // malformed version or fit answers 400.
  if (!f || !f->integer("id", id) || !f->text("name", name) || !f->boolean("install", install) || id < 1)
    return writeJSON(res, okReply(jobmsg::kNeedNumericId));
  if (!f->text("version", choice.version) || !f->boolean("fit", choice.fit) || !versionIDShape(choice.version))
    return plain(res, 400, "bad request");
  auto profile = services_.accounts->signedInProfile();
  if (!profile) return writeJSON(res, okReply(accountmsg::kSignInFirst));
  if (choice.fit) {
    // The search needs the phone's iOS to measure versions against.
    choice.version.clear();
    choice.phoneIOS = readyPhoneIOS();
    if (choice.phoneIOS.empty()) return writeJSON(res, okReply(jobmsg::kConnectPhoneToFit));
  }
  writeJSON(
      res,
      okReply(friendly(services_.downloads->startDownload(id, name, install, {profile->ID, profile->Email}, choice))));
}

void Routes::versions(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0, page = 0;
  if (!f || !f->integer("id", id) || !f->integer("page", page) || id < 1)
    return writeJSON(res, okReply(jobmsg::kNeedNumericId));
  // The page is clamped to 0..100000, so it fits an int; unlike purchases, page 0 passes.
  page = std::clamp<std::int64_t>(page, 0, 100000);
  auto profile = services_.accounts->signedInProfile();
  if (!profile) return writeJSON(res, okReply(accountmsg::kSignInFirst));
  auto list = services_.accounts->versions(profile->ID, id, static_cast<int>(page), req.untilClientLeaves());
  if (!list) return writeJSON(res, okReply(friendly(list.error())));
  auto items = nlohmann::ordered_json::array();
  for (const auto& v : list->versions)
    items.push_back(nlohmann::ordered_json{{"id", v.ID}, {"version", v.Version}, {"date", v.Date}});
  writeJSON(res, nlohmann::ordered_json{
                     {"ok", true}, {"versions", std::move(items)}, {"total", list->total}, {"page", list->page}});
}

void Routes::lookup(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::vector<std::string> texts;
  // No more than catalog::kMaxStoreLookup ids are accepted. Each must be a whole decimal string of
  // 1 or more; one bad entry refuses the whole request.
  if (!f || !f->texts("ids", texts) || texts.size() > catalog::kMaxStoreLookup) return plain(res, 400, "bad request");
  std::vector<std::int64_t> ids;
  for (const auto& t : texts) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (ec != std::errc() || end != t.data() + t.size() || id < 1) return plain(res, 400, "bad request");
    ids.push_back(id);
  }
  auto apps = nlohmann::ordered_json::object();
  // The reply's object is keyed by the id as text, and empty version or minimum iOS fields are
  // left out.
  for (const auto& [id, v] : catalog::storeVersions(req.untilClientLeaves(), ids)) {
    nlohmann::ordered_json o;
    if (!v.Version.empty()) o["version"] = v.Version;
    if (!v.MinIOS.empty()) o["minIos"] = v.MinIOS;
    apps[std::to_string(id)] = std::move(o);
  }
  writeJSON(res, nlohmann::ordered_json{{"ok", true}, {"apps", std::move(apps)}});
}

void Routes::retryJob(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0;
  if (!f || !f->integer("id", id)) return plain(res, 400, "bad request");
  std::optional<Job> old;
  {
    std::lock_guard lock(app_.mu);
    // Only a finished job with an error, or a cancelled one, qualifies; the job is copied under
    // the lock, and when ids repeat the last match wins.
    for (const auto& j : app_.jobs)
      if (j->ID == id && j->Done && (!j->Error.empty() || j->Canceled)) old = *j;
  }
  if (!old || old->Kind == JobKind::setup) return writeJSON(res, okReply(jobmsg::kCannotRetry));
  std::string refusal;
  if (old->Kind == JobKind::install) {
    // The file is checked again, because it may have been moved or deleted since the job failed.
    auto abs = old->File.empty() ? std::nullopt : installable(old->File);
    if (!abs) return writeJSON(res, okReply(jobmsg::kFileNotInDownloads));
    {
      std::lock_guard lock(app_.mu);
      if (app_.installing) return writeJSON(res, okReply(jobmsg::kWaitForInstall));
    }
    services_.installer->runInstall(*abs, old->AppID);
  } else {
    if (old->AppID < 1) return writeJSON(res, okReply(jobmsg::kCannotRetry));
    auto profile = services_.accounts->signedInProfile();
    if (!profile) return writeJSON(res, okReply(accountmsg::kSignInFirst));
    // Version and fit are taken from the old job; a fit retry needs the phone's current iOS again.
    library::DownloadChoice choice{old->Version, old->Fit, ""};
    if (choice.fit) {
      choice.phoneIOS = readyPhoneIOS();
      if (choice.phoneIOS.empty()) return writeJSON(res, okReply(jobmsg::kConnectPhoneToFit));
    }
    refusal = friendly(services_.downloads->startDownload(old->AppID, old->Title, old->Install,
                                                          {profile->ID, profile->Email}, choice));
  }
  // The old job is removed only after the new one started; a refused retry leaves it in the list.
  if (refusal.empty()) {
    // The new job takes the failed one's place in the list.
    std::lock_guard lock(app_.mu);
    std::erase_if(app_.jobs, [&](const JobRef& j) { return j->ID == id; });
  }
  writeJSON(res, okReply(refusal));
}

void Routes::updateStart(Request&, httplib::Response& res) {
  auto st = services_.updater->startUpdate();
  std::string error = st ? "" : friendly(st.error());
  writeJSON(res, nlohmann::ordered_json{{"ok", error.empty()}, {"error", error}});
}

void Routes::updateSite(Request&, httplib::Response& res) {
  const std::string link = settings::kSiteURL;
  // With no site link configured nothing opens, yet the reply is still ok with an empty link.
  if (!link.empty()) window::openURL(link);
  writeJSON(res, nlohmann::ordered_json{{"ok", true}, {"link", link}});
}

void Routes::libraryExport(Request& req, httplib::Response& res) {
  std::vector<std::string> paths;  // undecodable or missing: the whole library
  // The texts result is ignored, so a malformed list counts as no list and exports everything.
  if (auto f = req.fields()) (void)f->texts("paths", paths);
  auto exported = services_.archives->exportLibrary(paths);
  if (!exported) {
    return writeJSON(res, nlohmann::ordered_json{
                              {"ok", false}, {"file", ""}, {"count", 0}, {"error", friendly(exported.error())}});
  }
  // The export folder is opened only on success.
  window::openFolder(services_.archives->exportDir());
  writeJSON(res, nlohmann::ordered_json{{"ok", true},
                                        {"file", platform::utf8(exported->file)},
                                        {"count", exported->count},
                                        {"damaged", exported->damaged},
                                        {"error", ""}});
}

void Routes::libraryImport(Request&, httplib::Response& res) {
  // Takes no body; the folder to import from is chosen by importFolder.
  library::Imported imported = services_.archives->importFolder();
  std::string error = friendly(imported.status);
  writeJSON(res, nlohmann::ordered_json{
                     {"ok", error.empty()}, {"result", library::importJSON(imported.result)}, {"error", error}});
}

void Routes::drop(Request& req, httplib::Response& res) {
  // Only POST is accepted, since the file arrives as the raw body.
  if (req.method() != "POST") return plain(res, 405, "method");
  // A large file from a slow disk or a busy browser may stall for minutes; only this route,
  // behind the token, waits that long.
  connection::allowLongPauses();
  library::Dropped dropped = services_.archives->saveDropped(
      req.query("name"), [&req](const library::ByteSink& sink) { return req.stream(sink); });
  std::string error = friendly(dropped.status);
  nlohmann::ordered_json o{{"ok", error.empty()}, {"name", dropped.name}};
  // "duplicate" and "result" appear only when set; "error" is added last and is empty on success.
  if (dropped.duplicate) o["duplicate"] = true;
  if (dropped.result) o["result"] = library::importJSON(*dropped.result);
  o["error"] = error;
  writeJSON(res, o);
}

}  // namespace kelvane::api
