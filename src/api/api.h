// The local HTTP server: the page, its static files and the JSON API behind the host and
// token guards.
#pragma once

#include <memory>
#include <string>

#include "core/app.h"
#include "core/run.h"
#include "services.h"

namespace kelvane::api {

struct ReadLimits;  // timed_server.h

// The server for one run, answering with the access token `token`.
std::unique_ptr<HttpServer> makeServer(App& app, std::string token, Services services = {});
// The same with other read limits than the program's, which tests make short.
std::unique_ptr<HttpServer> makeServer(App& app, std::string token, Services services, const ReadLimits& limits);

}  // namespace kelvane::api
