// A loopback maker's service for tests: a real nginx serving a folder, with the pin of its
// certificate and a signing key made for the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/files.h"
#include "publish.h"
#include "service/service.h"
#include "support/local_nginx.h"
#include "support/temp_dir.h"

namespace kelvane {

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct ServiceFixture {
  TempDir dir;
  std::filesystem::path www = dir.path() / "www";
  std::unique_ptr<LocalNginx> nginx;
  std::string pin;
  publish::KeyPair signing;

  explicit ServiceFixture(NginxOptions options = {}) {
    std::filesystem::create_directories(www);
    nginx = LocalNginx::start(www, dir.path() / "nginx", std::move(options));
    if (!nginx) return;
    auto p = publish::certificatePin(readText(nginx->certificate()));
    if (p) pin = *p;
    auto k = publish::newSigningKey();
    if (k) signing = *k;
  }
  bool ready() const { return nginx && !pin.empty() && !signing.publicKeyHex.empty(); }

  service::ServiceConfig config(std::vector<std::string> apis = {}) const {
    if (apis.empty()) apis.push_back(nginx->base());
    return {std::move(apis), signing.publicKeyHex, pin, "1.6.25"};
  }
  // Publishes a signed document at `path` ("/catalog", "/update").
  void publishSigned(const std::string& path, std::string_view payload) const {
    auto env = publish::signEnvelope(signing.privatePEM, payload);
    ASSERT_TRUE(env) << env.error().text();
    writeText(www / path.substr(1), *env);
  }
};

}  // namespace kelvane
