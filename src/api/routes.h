// The requests behind the host guard: the page and its files (routes_static.cpp), and the
// "/api/" routes, listed by area in tables (routes_<area>.cpp) that the frame registers and
// puts behind the token guard (routes.cpp).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>

#include "core/app.h"
#include "request.h"
#include "services.h"
#include "state.h"

namespace kelvane::api {

class Routes {
 public:
  Routes(App& app, std::string token, Services services = {});

  // Every request enters here, after its headers have been read.
  void handle(Request& req, httplib::Response& res);

  // True when the Host header names 127.0.0.1 or localhost with the server's own port.
  static bool hostAllowed(std::string_view host, int ownPort);
  // Constant-time comparison with the access token.
  bool tokenMatches(std::string_view candidate) const;

 private:
  // The two checks in front of the handlers: each answers 403 "forbidden" itself and returns
  // false when the request may go no further. Every request passes hostGuard first; every
  // "/api/" route tokenGuard (the token in "X-Token"). A request with two Host headers is
  // refused whatever they say.
  bool hostGuard(Request& req, httplib::Response& res);
  bool tokenGuard(Request& req, httplib::Response& res);
  using Handler = void (Routes::*)(Request&, httplib::Response&);
  // An "/api/" route: the method it takes ("" for GET and POST alike), its handler, the most
  // its JSON body may hold (a request that declares a longer body is refused before any of it
  // is read), and the subsystems it needs (nullptr: none), without which it is left out.
  struct RouteEntry {
    const char* method;
    const char* path;
    Handler handler;
    std::size_t bodyLimit = kMaxRequestBody;
    bool (*available)(const Services&) = nullptr;
  };
  template <auto... Members>
  static bool needs(const Services& s) {
    return ((s.*Members != nullptr) && ...);
  }
  // Routes whose body lists library files: a selection of the whole library with long names.
  static constexpr std::size_t kMaxListBody = 4 << 20;

  // The route tables, one for each area of the page (routes_<area>.cpp).
  static std::span<const RouteEntry> settingsRoutes();
  static std::span<const RouteEntry> accountRoutes();
  static std::span<const RouteEntry> libraryRoutes();
  static std::span<const RouteEntry> deviceRoutes();
  static std::span<const RouteEntry> catalogRoutes();

  // The page, its files and icons (routes_static.cpp).
  void page(Request& req, httplib::Response& res);
  void bye(Request& req, httplib::Response& res);
  void serveIcon(Request& req, httplib::Response& res);
  void serveStatic(std::string_view path, httplib::Response& res);
  void phoneIcon(Request& req, httplib::Response& res);
  void fileIcon(Request& req, httplib::Response& res);

  // Settings, state and updates.
  void ping(Request& req, httplib::Response& res);
  void settings(Request& req, httplib::Response& res);
  void state(Request& req, httplib::Response& res);
  void setup(Request& req, httplib::Response& res);
  void updateStart(Request& req, httplib::Response& res);
  void updateSite(Request& req, httplib::Response& res);

  // Accounts and the store.
  void login(Request& req, httplib::Response& res);
  void loginCancel(Request& req, httplib::Response& res);
  // The frame of the three profile operations; `op` gets the id and the label.
  void profileOp(Request& req, httplib::Response& res,
                 const std::function<Status(const std::string&, const std::string&)>& op);
  void profileSwitch(Request& req, httplib::Response& res);
  void profileRename(Request& req, httplib::Response& res);
  void profileDelete(Request& req, httplib::Response& res);
  void purchases(Request& req, httplib::Response& res);
  void download(Request& req, httplib::Response& res);
  void versions(Request& req, httplib::Response& res);
  // The connected phone's iOS version when it is ready for an install; empty otherwise.
  std::string readyPhoneIOS() EXCLUDES(stateMu);

  // The library, installations and jobs.
  void install(Request& req, httplib::Response& res);
  void installMany(Request& req, httplib::Response& res);
  void deleteFile(Request& req, httplib::Response& res);
  void clearLibrary(Request& req, httplib::Response& res);
  void openFolder(Request& req, httplib::Response& res);
  void cancelJob(Request& req, httplib::Response& res);
  void clearJobs(Request& req, httplib::Response& res);
  void retryJob(Request& req, httplib::Response& res);
  void libraryExport(Request& req, httplib::Response& res);
  void libraryImport(Request& req, httplib::Response& res);
  void drop(Request& req, httplib::Response& res);

  // The phone.
  void phoneApps(Request& req, httplib::Response& res);

  // The catalog.
  void lookup(Request& req, httplib::Response& res);

  // The absolute path when the page may install it: a managed, existing file.
  std::optional<std::filesystem::path> installable(const std::string& path) const;

  App& app_;
  Services services_;
  const std::string token_;
  std::string pageText_;  // the page with the token filled in, made once
  StateCache stateCache_;
  std::map<std::string, const RouteEntry*> api_;  // "/api/..." routes, each behind the token guard
};

// Content type of an embedded file, by its extension.
std::string contentTypeFor(std::string_view path);

}  // namespace kelvane::api
