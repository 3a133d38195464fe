// The route table behind the host guard, and the handlers of the frame itself.
#pragma once

#include <concepts>
#include <functional>
#include <map>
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
  using Handler = std::function<void(Request&, httplib::Response&)>;
  // An "/api/" route: its handler and the most its JSON body may hold. A request that declares
  // a longer body is refused before any of it is read.
  struct Route {
    Route() = default;
    template <class F>
      requires std::invocable<F&, Request&, httplib::Response&>
    Route(F f, std::size_t limit = kMaxRequestBody) : handler(std::move(f)), bodyLimit(limit) {}  // NOLINT
    Handler handler;
    std::size_t bodyLimit = kMaxRequestBody;
  };

  void page(Request& req, httplib::Response& res);
  void bye(Request& req, httplib::Response& res);
  void serveIcon(Request& req, httplib::Response& res);
  void serveStatic(std::string_view path, httplib::Response& res);
  void phoneIcon(Request& req, httplib::Response& res);
  void fileIcon(Request& req, httplib::Response& res);
  void ping(Request& req, httplib::Response& res);
  void settings(Request& req, httplib::Response& res);
  void state(Request& req, httplib::Response& res);
  void phoneApps(Request& req, httplib::Response& res);
  void install(Request& req, httplib::Response& res);
  void installMany(Request& req, httplib::Response& res);
  void deleteFile(Request& req, httplib::Response& res);
  void clearLibrary(Request& req, httplib::Response& res);
  void openFolder(Request& req, httplib::Response& res);
  void cancelJob(Request& req, httplib::Response& res);
  void clearJobs(Request& req, httplib::Response& res);
  void login(Request& req, httplib::Response& res);
  void loginCancel(Request& req, httplib::Response& res);
  // The frame of the three profile operations; `op` gets the id and the label.
  void profileOp(Request& req, httplib::Response& res,
                 const std::function<Status(const std::string&, const std::string&)>& op);
  void purchases(Request& req, httplib::Response& res);
  void download(Request& req, httplib::Response& res);
  void versions(Request& req, httplib::Response& res);
  void lookup(Request& req, httplib::Response& res);
  void retryJob(Request& req, httplib::Response& res);
  // The connected phone's iOS version when it is ready for an install; empty otherwise.
  std::string readyPhoneIOS();
  void updateStart(Request& req, httplib::Response& res);
  void updateSite(Request& req, httplib::Response& res);
  void libraryExport(Request& req, httplib::Response& res);
  void libraryImport(Request& req, httplib::Response& res);
  void drop(Request& req, httplib::Response& res);
  // The absolute path when the page may install it: a managed, existing file.
  std::optional<std::filesystem::path> installable(const std::string& path) const;

  App& app_;
  Services services_;
  const std::string token_;
  std::string pageText_;            // the page with the token filled in, made once
  StateCache stateCache_;
  std::map<std::string, Route> api_;  // "/api/..." routes, each behind the token guard
};

// Content type of an embedded file, by its extension.
std::string contentTypeFor(std::string_view path);

}  // namespace kelvane::api
