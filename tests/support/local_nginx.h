// A real nginx (the Debian package) serving a folder over HTTPS on 127.0.0.1 with a free port,
// with a self-signed certificate made when it starts. Stops when destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kelvane {

struct NginxOptions {
  // The TLS private key (PEM) of the certificate; empty: a fresh P-256 key.
  std::filesystem::path keyFile;
  std::string protocols = "TLSv1.2 TLSv1.3";
  std::string ciphers;  // empty: nginx's default
};

class LocalNginx {
 public:
  // Serves `root`; the configuration, certificate and logs go to `work`. Nothing when nginx or
  // the certificate could not be made (the caller's test then fails on it).
  static std::unique_ptr<LocalNginx> start(const std::filesystem::path& root, const std::filesystem::path& work,
                                           NginxOptions options = {});
  ~LocalNginx();
  LocalNginx(const LocalNginx&) = delete;
  LocalNginx& operator=(const LocalNginx&) = delete;

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& certificate() const { return cert_; }
  void stop();

 private:
  LocalNginx() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path cert_;
};

}  // namespace kelvane
