#include "routes.h"

#include "embedded.h"

namespace kelvane::api {

Routes::Routes(App& app, std::string token, Services services)
    : app_(app), services_(services), token_(std::move(token)) {
  pageText_ = std::string(ui::embedded("index.html").value_or(""));
  if (auto pos = pageText_.find("{{TOKEN}}"); pos != std::string::npos) pageText_.replace(pos, 9, token_);

  for (auto table : {settingsRoutes(), accountRoutes(), libraryRoutes(), deviceRoutes(), catalogRoutes()})
    for (const auto& route : table)
      if (!route.available || route.available(services_)) api_[route.path] = &route;
}

bool Routes::hostAllowed(std::string_view host, int ownPort) {
  // "name:port" with exactly one colon; a name in brackets is an IPv6 address, never ours. The
  // port must be the one this server listens on: a page of another local server (another
  // port on the same names) must not reach this one.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || ownPort <= 0) return false;
  std::string_view name = host.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  return host.substr(colon + 1) == std::to_string(ownPort);
}

bool Routes::tokenMatches(std::string_view candidate) const {
  if (candidate.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token_.size(); ++i) diff |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
  return diff == 0;
}

bool Routes::hostGuard(Request& req, httplib::Response& res) {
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
  if (!hostGuard(req, res)) return;
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");

  const std::string& path = req.path();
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
  if (auto it = api_.find(path); it != api_.end()) {
    if (!tokenGuard(req, res)) return;
    if (auto declared = req.declaredLength(); declared && *declared > it->second->bodyLimit)
      return plain(res, 413, "too large");
    req.setBodyLimit(it->second->bodyLimit);
    if (*it->second->method && req.method() != it->second->method) return plain(res, 405, "method");
    return (this->*it->second->handler)(req, res);
  }
  page(req, res);
}

}  // namespace kelvane::api
