// The route table behind the host guard, and the handlers of the frame itself.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/app.h"
#include "request.h"

namespace kelvane::api {

class Routes {
 public:
  Routes(App& app, std::string token);

  // Every request enters here, after its headers have been read.
  void handle(Request& req, httplib::Response& res);

  // True when the Host header names 127.0.0.1 or localhost with a port.
  static bool hostAllowed(std::string_view host);
  // Constant-time comparison with the access token.
  bool tokenMatches(std::string_view candidate) const;

 private:
  using Handler = std::function<void(Request&, httplib::Response&)>;

  void page(Request& req, httplib::Response& res);
  void bye(Request& req, httplib::Response& res);
  void serveIcon(Request& req, httplib::Response& res);
  void serveStatic(std::string_view path, httplib::Response& res);
  void phoneIcon(Request& req, httplib::Response& res);
  void fileIcon(Request& req, httplib::Response& res);
  void ping(Request& req, httplib::Response& res);
  void settings(Request& req, httplib::Response& res);
  void state(Request& req, httplib::Response& res);

  App& app_;
  const std::string token_;
  std::string pageText_;            // the page with the token filled in, made once
  std::map<std::string, Handler> api_;  // "/api/..." routes, each behind the token guard
};

// Content type of an embedded file, by its extension.
std::string contentTypeFor(std::string_view path);

}  // namespace kelvane::api
