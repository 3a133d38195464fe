#include "running_app.h"

#include <charconv>

namespace kelvane {

using namespace std::chrono_literals;

PageAddress parsePageURL(const std::string& url) {
  PageAddress a;
  a.url = url;
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return a;
  auto slash = url.find("/?t=", prefix.size());
  if (slash == std::string::npos) return a;
  std::from_chars(url.data() + prefix.size(), url.data() + slash, a.port);
  a.token = url.substr(slash + 4);
  return a;
}

RunningApp::RunningApp(std::map<std::string, std::string> env, const std::filesystem::path* data) {
  if (data) {
    dataDir = *data;
  } else {
    ownDir = std::make_unique<TempDir>();
    dataDir = ownDir->path() / "data";
  }
  outDir = dataDir.parent_path() / "out";
  env.emplace("KELVANE_DATA", dataDir.string());
  env.emplace("KELVANE_OUT", outDir.string());
  env.emplace("KELVANE_NO_WINDOW", "1");
  // Apple's lookup service stays out of tests: a closed loopback port unless a test serves one.
  env.emplace("KELVANE_LOOKUP_API", "http://127.0.0.1:9");
  process = std::make_unique<Process>(kelvaneBinary(), env);
  // Generous: under the sanitizers on a busy machine the start alone can take seconds; only a
  // program that never prints its address runs into this.
  if (auto url = process->waitForLine("Kelvane: ", 120s)) page = parsePageURL(*url);
}

httplib::Client RunningApp::client() const {
  httplib::Client c("127.0.0.1", page.port);
  // Catches a request that hangs, not one that is slow under the sanitizers.
  c.set_read_timeout(60s);
  return c;
}

httplib::Result RunningApp::api(const std::string& path, const std::string& body) const {
  auto c = client();
  return c.Post(path, httplib::Headers{{"X-Token", page.token}}, body, "application/json");
}

}  // namespace kelvane
