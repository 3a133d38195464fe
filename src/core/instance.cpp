#include "instance.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <httplib.h>

#include "files.h"
#include "mutex.h"
#include "platform/platform.h"
#include "text.h"

namespace kelvane {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at `at`, or -1 when the text has fewer there.
int hexValue(std::string_view s, std::size_t at, std::size_t digits) {
  if (s.size() - at < digits) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    int d = hexDigit(s[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// One part of a query as a browser or HTTP server reads it: "+" is a space, "%XX" a byte and
// "%uXXXX" a character in UTF-8 (nothing for a lone surrogate); a "%" that starts neither
// stays as it is.
std::string decodeQueryPart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 1 < s.size()) {
      if (s[i + 1] == 'u') {
        int cp = hexValue(s, i + 2, 4);
        if (cp < 0) {
          out += s[i];
          continue;
        }
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0xD800 || cp >= 0xE000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        i += 5;
      } else if (int byte = hexValue(s, i + 1, 2); byte >= 0) {
        out += static_cast<char>(byte);
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (decodeQueryPart(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : decodeQueryPart(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

bool pingCopy(const std::string& pageURL) {
  // Only the shape this program writes is accepted: http://host[:port]/path?query
  constexpr std::string_view scheme = "http://";
  if (!pageURL.starts_with(scheme)) return false;
  std::string_view rest = std::string_view(pageURL).substr(scheme.size());
  auto slash = rest.find_first_of("/?");
  std::string_view hostPort = rest.substr(0, slash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) query = rest.substr(q + 1);
  if (hostPort.empty()) return false;

  // One second in all: the client's time-outs bound each wait, not the whole exchange (a copy
  // that answers a byte at a time would hold us for long), so the answer is awaited on a
  // thread of its own that is left to end by itself when it is late.
  struct Outcome {
    Mutex mu;
    CondVar cv;
    std::optional<bool> alive GUARDED_BY(mu);
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, base = std::string(scheme) + std::string(hostPort), token = queryValue(query, "t")] {
    httplib::Client client(base);
    client.set_connection_timeout(std::chrono::milliseconds(500));
    client.set_read_timeout(std::chrono::milliseconds(500));
    client.set_write_timeout(std::chrono::milliseconds(500));
    auto res = client.Post("/api/state", httplib::Headers{{"X-Token", token}}, "", "application/json");
    MutexLock lock(outcome->mu);
    outcome->alive = res && res->status == 200;
    outcome->cv.notify_all();
  }).detach();
  MutexLock lock(outcome->mu);
  outcome->cv.wait_for(lock, std::chrono::seconds(1),
                       [&]() REQUIRES(outcome->mu) { return outcome->alive.has_value(); });
  return outcome->alive.value_or(false);
}

InstanceCheck runningCopy(const std::filesystem::path& dataDir, bool afterUpdate) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + (afterUpdate ? 15s : 3s);
  for (;;) {
    auto attempt = platform::lockFile(dataDir / "instance.lock");
    if (attempt.lock) return {"", std::move(attempt.lock), ""};
    if (!attempt.error.empty()) return {"", nullptr, attempt.error};
    const bool last = std::chrono::steady_clock::now() + 200ms > until;
    // After a self-update the copy that still answers is the old one, ending by design: the
    // new one waits for its lock rather than handing the page over to it.
    if (!afterUpdate || last)
      if (auto url = readFileLimited(dataDir / "instance.url", 4096); url && pingCopy(*url)) return {*url, nullptr, ""};
    if (last) break;
    std::this_thread::sleep_for(200ms);
  }
  return {};
}

}  // namespace kelvane
