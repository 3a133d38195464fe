// "/api/" routes of the library and the jobs: files, installations, export, import and drops.
#include "routes.h"
#include "state_parts.h"

#include "accounts/accounts.h"
#include "core/messages.h"
#include "device/installer.h"
#include "library/archive.h"
#include "library/download.h"
#include "library/library.h"
#include "platform/platform.h"
#include "timed_server.h"
#include "window/window.h"

namespace kelvane::api {

// Cancel, clear and open-folder have no availability check and stay registered. retry needs every
// service either kind of retried job may use. install-many and export take kMaxListBody, which is
// 4 MiB, because their bodies are lists of paths.
std::span<const Routes::RouteEntry> Routes::libraryRoutes() {
  static const RouteEntry routes[] = {
      {"", "/api/jobs/cancel", &Routes::cancelJob},
      {"", "/api/jobs/clear", &Routes::clearJobs},
      {"", "/api/jobs/retry", &Routes::retryJob, kMaxRequestBody,
       needs<&Services::accounts, &Services::downloads, &Services::installer, &Services::library>},
      {"", "/api/open-folder", &Routes::openFolder},
      {"", "/api/delete-file", &Routes::deleteFile, kMaxRequestBody, needs<&Services::library>},
      {"", "/api/clear-library", &Routes::clearLibrary, kMaxRequestBody, needs<&Services::library>},
      {"", "/api/install", &Routes::install, kMaxRequestBody, needs<&Services::library, &Services::installer>},
      {"", "/api/install-many", &Routes::installMany, kMaxListBody, needs<&Services::library, &Services::installer>},
      {"", "/api/library-export", &Routes::libraryExport, kMaxListBody, needs<&Services::archives>},
      {"", "/api/library-import", &Routes::libraryImport, kMaxRequestBody, needs<&Services::archives>},
      // The body is the file itself, streamed to disk: no limit here.
      {"POST", "/api/drop", &Routes::drop, SIZE_MAX, needs<&Services::archives>},
  };
  return routes;
}

// managedFile decides whether the path is allowed. symlink_status refuses a symlink even when it
// points at a regular file, and a missing file or a stat error also gives nullopt.
std::optional<std::filesystem::path> Routes::installable(const std::string& path) const {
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
  // A refused path gets a 200 reply with a message, unlike an empty path, which is a 400.
  auto abs = installable(path);
  if (!abs) return writeJSON(res, okReply(jobmsg::kFileNotInDownloads));
  {
    // The busy check runs under the state lock. A running install turns this request away with a
    // message.
    StateLock lock(app_);
    if (app_.installing) return writeJSON(res, okReply(jobmsg::kWaitForInstall));
  }
  // The app id comes from the file's name through ownerParts.
  services_.installer->runInstall(*abs, library::ownerParts(platform::utf8(abs->filename())).id);
  writeJSON(res, okReply(""));
}

void Routes::installMany(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::vector<std::string> paths;
  // Takes 1 to 100 paths; any other count is a 400.
  if (!f || !f->texts("paths", paths) || paths.empty() || paths.size() > 100) return plain(res, 400, "bad request");
  std::vector<std::filesystem::path> checked;
  // Every path is checked before any install starts, so one bad path refuses the whole batch and
  // nothing is queued.
  for (const auto& p : paths) {
    auto abs = installable(p);
    if (!abs) return writeJSON(res, okReply(jobmsg::kFileNotInDownloads));
    checked.push_back(*abs);
  }
  // Each waits for the one before it; `installing` is not checked here.
  for (const auto& p : checked)
    services_.installer->runInstall(p, library::ownerParts(platform::utf8(p.filename())).id);
  // count is the number of installs queued, which equals the number of paths sent.
  nlohmann::ordered_json o{{"ok", true}, {"count", checked.size()}};
  writeJSON(res, o);
}

void Routes::deleteFile(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::string path;
  if (!f || !f->text("path", path)) return plain(res, 400, "bad request");
  // ok is derived from the message: an empty friendly text means the file was deleted.
  std::string error = friendly(services_.library->deleteFile(path));
  writeJSON(res, nlohmann::ordered_json{{"ok", error.empty()}, {"error", error}});
}

void Routes::clearLibrary(Request&, httplib::Response& res) {
  // There are two levels of failure. If the call itself fails, removed is reported as 0. Otherwise
  // removed counts what went, and a lastFailure makes ok false while removed still shows the
  // partial count.
  auto cleared = services_.library->clearLibrary();
  nlohmann::ordered_json o;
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
  // The folder is created before it is opened. A creation error is ignored and the open is
  // attempted anyway.
  std::filesystem::create_directories(app_.outDir, ec);
  window::openFolder(app_.outDir);
  writeJSON(res, okReply(""));
}

void Routes::cancelJob(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0;
  if (!f || !f->integer("id", id)) return plain(res, 400, "bad request");
  // Any integer id is passed through; app_.cancelJob decides whether it exists and can be
  // cancelled.
  auto st = app_.cancelJob(id);
  std::string error = st ? "" : friendly(st.error());
  writeJSON(res, nlohmann::ordered_json{{"ok", error.empty()}, {"error", error}});
}

void Routes::clearJobs(Request&, httplib::Response& res) {
  app_.clearJobs();
  writeJSON(res, okReply(""));
}

void Routes::retryJob(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0;
  if (!f || !f->integer("id", id)) return plain(res, 400, "bad request");
  std::optional<Job> old;
  {
    StateLock lock(app_);
    // Only a finished job that failed or was cancelled qualifies. A copy is taken so the lock is
    // not held while retrying, and if ids repeat, the last match wins.
    for (const auto& j : app_.jobs)
      if (j->ID == id && j->Done && (!j->Error.empty() || j->Canceled)) old = *j;
  }
  // Setup jobs are never retried from here.
  if (!old || old->Kind == JobKind::setup) return writeJSON(res, okReply(jobmsg::kCannotRetry));
  std::string refusal;
  if (old->Kind == JobKind::install) {
    // An install retry checks again that the file is managed and regular. An empty File counts as
    // missing.
    auto abs = old->File.empty() ? std::nullopt : installable(old->File);
    if (!abs) return writeJSON(res, okReply(jobmsg::kFileNotInDownloads));
    {
      StateLock lock(app_);
      if (app_.installing) return writeJSON(res, okReply(jobmsg::kWaitForInstall));
    }
    services_.installer->runInstall(*abs, old->AppID);
  } else {
    // Every other kind is retried as a download, which needs an app id of at least 1.
    if (old->AppID < 1) return writeJSON(res, okReply(jobmsg::kCannotRetry));
    auto profile = services_.accounts->signedInProfile();
    if (!profile) return writeJSON(res, okReply(accountmsg::kSignInFirst));
    // The old version and fit choice carry over. phoneIOS is filled only for fit, from the phone
    // connected now.
    library::DownloadChoice choice{old->Version, old->Fit, ""};
    if (choice.fit) {
      choice.phoneIOS = readyPhoneIOS();
      if (choice.phoneIOS.empty()) return writeJSON(res, okReply(jobmsg::kConnectPhoneToFit));
    }
    // The download restarts under the profile signed in now, with the old title and install flag.
    refusal = friendly(services_.downloads->startDownload(old->AppID, old->Title, old->Install,
                                                          {profile->ID, profile->Email}, choice));
  }
  // An install retry always arrives here with an empty refusal. On a refusal the old job stays in
  // the list. On success every job with this id is erased.
  if (refusal.empty()) {
    // The new job takes the failed one's place in the list.
    StateLock lock(app_);
    std::erase_if(app_.jobs, [&](const JobRef& j) { return j->ID == id; });
  }
  writeJSON(res, okReply(refusal));
}

void Routes::libraryExport(Request& req, httplib::Response& res) {
  std::vector<std::string> paths;  // undecodable or missing: the whole library
  if (auto f = req.fields()) (void)f->texts("paths", paths);
  // An explicitly empty list is passed on the same way as a missing one.
  auto exported = services_.archives->exportLibrary(paths);
  if (!exported) {
    return writeJSON(
        res, nlohmann::ordered_json{{"ok", false}, {"file", ""}, {"count", 0}, {"error", friendly(exported.error())}});
  }
  // The export folder is opened only after a successful export.
  window::openFolder(services_.archives->exportDir());
  writeJSON(res, nlohmann::ordered_json{{"ok", true},
                                        {"file", platform::utf8(exported->file)},
                                        {"count", exported->count},
                                        {"damaged", exported->damaged},
                                        {"error", ""}});
}

void Routes::libraryImport(Request&, httplib::Response& res) {
  // Import reads no body; the archives service takes what it imports from its own folder.
  library::Imported imported = services_.archives->importFolder();
  std::string error = friendly(imported.status);
  writeJSON(res,
            nlohmann::ordered_json{{"ok", error.empty()}, {"result", importJSON(imported.result)}, {"error", error}});
}

void Routes::drop(Request& req, httplib::Response& res) {
  // A large file from a slow disk or a busy browser may stall for minutes; only this route,
  // behind the token, waits that long.
  connection::allowLongPauses();
  // The file name comes from the query string, since the body carries the bytes. saveDropped pulls
  // those bytes through the callback.
  library::Dropped dropped = services_.archives->saveDropped(
      req.query("name"), [&req](const library::ByteSink& sink) { return req.stream(sink); });
  std::string error = friendly(dropped.status);
  nlohmann::ordered_json o{{"ok", error.empty()}, {"name", dropped.name}};
  // duplicate and result appear only when set. error is added last, so the key order is ok, name,
  // then duplicate and result when present, then error.
  if (dropped.duplicate) o["duplicate"] = true;
  if (dropped.result) o["result"] = importJSON(*dropped.result);
  o["error"] = error;
  writeJSON(res, o);
}

}  // namespace kelvane::api
