/*
 * Starts nginx as a child process serving a folder over HTTPS with a generated configuration and a
 * certificate made by the openssl command line. start() writes a key (unless one is given) and a
 * certificate into `work`, then tries up to three free ports. For each port it writes nginx.conf,
 * forks nginx in the foreground and waits for the port to answer from that child. stop() kills and
 * reaps the child, and the destructor calls it.
 */
#include "local_nginx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "local_proxies.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// The shell command succeeds only when it exits 0. Its output is discarded either way.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::unique_ptr<LocalNginx> LocalNginx::start(const fs::path& root, const fs::path& work, NginxOptions options) {
  fs::create_directories(work / "temp");
  std::unique_ptr<LocalNginx> n(new LocalNginx);
  // A given key is used where it lies. Otherwise a new P-256 key is written into `work`.
  fs::path key = options.keyFile.empty() ? work / "key.pem" : options.keyFile;
  n->cert_ = work / "cert.pem";
  if (options.keyFile.empty() &&
      !run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key.string() + "'"))
    return nullptr;
  // The self-signed certificate is made from that key, valid for 2 days, and reused on every port
  // attempt.
  if (!run("openssl req -x509 -key '" + key.string() + "' -out '" + n->cert_.string() +
           "' -days 2 -subj /CN=kelvane-service -batch"))
    return nullptr;

  // A free port can be taken by another test between choosing it and nginx's start.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt takes a new port and rewrites nginx.conf to listen on it.
    n->port_ = freeLoopbackPort();
    fs::path conf = work / "nginx.conf";
    std::string w = work.string();
    std::ofstream(conf) << "error_log " << w << "/error.log;\npid " << w << "/nginx.pid;\n"
                        << "events { worker_connections 64; }\n"
                        << "http {\n  access_log " << w << "/access.log;\n"
                        << "  client_body_temp_path " << w << "/temp/body;\n  proxy_temp_path " << w
                        << "/temp/proxy;\n  fastcgi_temp_path " << w << "/temp/fastcgi;\n  uwsgi_temp_path " << w
                        << "/temp/uwsgi;\n  scgi_temp_path " << w << "/temp/scgi;\n"
                        << "  server {\n    listen 127.0.0.1:" << n->port_ << " ssl;\n"
                        << "    ssl_certificate " << n->cert_.string() << ";\n    ssl_certificate_key " << key.string()
                        << ";\n    ssl_protocols " << options.protocols << ";\n"
                        << (options.ciphers.empty() ? "" : "    ssl_ciphers " + options.ciphers + ";\n") << "    root "
                        << root.string() << ";\n    default_type application/octet-stream;\n"
                        << "    location = /no-content { return 204; }\n"
                        << "    location / { try_files $uri =404; }\n  }\n}\n";
    // The child sends its standard streams to /dev/null and replaces itself with nginx. Exit code
    // 127 means exec failed.
    n->pid_ = ::fork();
    if (n->pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<std::string> argv{
          "nginx", "-p", w, "-e", w + "/error.log", "-c", conf.string(), "-g", "daemon off; master_process off;"};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    bool up = waitForPort(n->port_, 60000);  // a start on a busy machine may take seconds
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An nginx that could not bind exits. Reaping it here sets pid_ to -1, which marks a port that
    // answered for something else.
    if (::waitpid(n->pid_, nullptr, WNOHANG) == n->pid_) n->pid_ = -1;
    if (up && n->pid_ > 0) return n;
    // This kills any leftover child before the next attempt.
    n->stop();
  }
  return nullptr;
}

LocalNginx::~LocalNginx() { stop(); }

// SIGKILL then waitpid leaves no zombie. Setting pid_ to -1 makes repeated calls, including the
// destructor's, do nothing.
void LocalNginx::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace kelvane
