#include <charconv>
#include <future>
#include <thread>

#include "api.h"
#include "core/log.h"
#include "platform/platform.h"
#include "routes.h"
#include "timed_server.h"

namespace kelvane::api {
namespace {

// Room for a burst of connections from another local program on top of the page's own: a
// full queue drops the page's connection attempt, which the system retries only after 1 s.
constexpr int kListenBacklog = 1024;

class Server final : public HttpServer {
 public:
  Server(App& app, std::string token, Services services, const ReadLimits& limits)
      : routes_(app, std::move(token), services), svr_(limits) {
    // Workers (32) and read limits are TimedServer's: a worker is taken only once a request's
    // line and headers (at most 64 KiB in 10 s) have arrived, so that requests waiting on the
    // phone or on ipatool leave room for the page's polls and idle connections take none.
    svr_.set_tcp_nodelay(true);
    // A kept-alive connection waiting for its next request costs no worker, so the page keeps
    // its connection for many polls rather than connecting again every fifth.
    svr_.set_keep_alive_max_count(1000);
    svr_.set_socket_options([this](socket_t sock) {
      listenSocket_ = static_cast<std::intptr_t>(sock);
      platform::prepareListenSocket(listenSocket_);
    });
    // Bodies are never buffered by the server: handlers read them through a reader, each with
    // its own limit.
    svr_.set_payload_max_length(std::size_t{1} << 40);

    // A refused request ends its connection after the reply: a body it declared is never
    // waited for. So does a GET that carries a body, which would otherwise be read as the
    // next request.
    auto plainHandler = [this](const httplib::Request& http, httplib::Response& res) {
      Request req(http, nullptr);
      routes_.handle(req, res);
      bool body = http.has_header("Transfer-Encoding") ||
                  (http.has_header("Content-Length") && http.get_header_value("Content-Length") != "0");
      if (res.status == 403 || body) closeAfterReply(res);
    };
    auto bodyHandler = [this](const httplib::Request& http, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      Request req(http, &reader);
      routes_.handle(req, res);
      if (res.status >= 400 || !req.drain()) closeAfterReply(res);
    };
    // Other methods are refused before they reach httplib (TimedServer).
    svr_.Get(".*", plainHandler);
    svr_.Post(".*", bodyHandler);
  }

  ~Server() override {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<int> listen(const std::string& port) override {
    int p = 0;
    if (!port.empty()) {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
        return fail("listen tcp: address 127.0.0.1:" + port + ": invalid port");
    }
    if (p == 0) {
      int got = svr_.bind_to_any_port("127.0.0.1");
      if (got <= 0) return fail("listen tcp 127.0.0.1:0: cannot open listener");
      platform::raiseListenBacklog(listenSocket_, kListenBacklog);
      return got;
    }
    if (!svr_.bind_to_port("127.0.0.1", p))
      return fail("listen tcp 127.0.0.1:" + port + ": address already in use or not allowed");
    platform::raiseListenBacklog(listenSocket_, kListenBacklog);
    return p;
  }

  void start() override {
    std::promise<void> done;
    finished_ = done.get_future();
    thread_ = std::thread([this, d = std::move(done)]() mutable {
      svr_.listen_after_bind();
      d.set_value();
    });
  }

  void shutdown(std::chrono::milliseconds limit) override {
    svr_.stop();
    if (finished_.valid() && finished_.wait_for(limit) == std::future_status::ready) {
      if (thread_.joinable()) thread_.join();
    } else if (thread_.joinable()) {
      thread_.detach();  // the process ends right after; the requests still running end with it
    }
  }

 private:
  static void closeAfterReply(httplib::Response& res) {
    res.set_header("Connection", "close");
    connection::closeAfterReply();
  }

  Routes routes_;
  TimedServer svr_;
  std::thread thread_;
  std::future<void> finished_;
  std::intptr_t listenSocket_ = -1;
};

}  // namespace

std::unique_ptr<HttpServer> makeServer(App& app, std::string token, Services services) {
  return makeServer(app, std::move(token), services, ReadLimits{});
}

std::unique_ptr<HttpServer> makeServer(App& app, std::string token, Services services, const ReadLimits& limits) {
  return std::make_unique<Server>(app, std::move(token), services, limits);
}

}  // namespace kelvane::api
