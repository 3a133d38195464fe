/*
 * Performs HTTP GETs with libcurl, one easy handle per hop, each driven by its own multi handle,
 * so the transfer only advances when the caller pulls body bytes through read(). HttpClient::get
 * copies its options under the mutex, asks the proxy function for each URL and follows redirects
 * itself, making one CurlResponse per hop. A CurlResponse holds at most about kMaxBuffered unread
 * bytes and pauses libcurl beyond that. A Waker shared with the cancellation lets a cancel cut
 * curl_multi_poll short.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cstring>

#include "net/curl_init.h"
#include "platform/internet.h"

namespace kelvane::net {

namespace {

// Bytes that may wait in memory before the transfer is paused for the reader to catch up.
constexpr std::size_t kMaxBuffered = 1 << 20;

// Lets a cancellation wake a transfer that waits in curl_multi_poll. The callback may run on
// another thread after the response is gone, so it holds this and not the response.
struct Waker {
  std::mutex m;
  // Cleared by the response's destructor before the multi handle is freed, so a late wake finds
  // null instead of a freed handle.
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(m);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lock(m);
    multi = nullptr;
  }
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl resolves names itself for "socks5"; proxies named so expect to be handed the host
// name, as the system's own clients do.
std::string curlProxy(const std::string& proxy) {
  if (proxy.rfind("socks5://", 0) == 0) return "socks5h://" + proxy.substr(9);
  return proxy;
}

class CurlResponse final : public Response {
 public:
  CurlResponse(const Cancel& cancel, std::string url) : cancel_(cancel), url_(std::move(url)) {}

  ~CurlResponse() override {
    // The teardown runs in a fixed order. The cancellation stops calling back first, then the
    // waker forgets the multi handle, and the easy handle leaves the multi handle before either is
    // freed. The header list goes last because the easy handle points at it.
    reg_.reset();
    if (waker_) waker_->clear();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Status start(const std::optional<std::string>& proxy, const std::vector<Header>& headers, const ClientOptions& opts) {
    initCurl();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return fail("GET " + url_ + ": cannot set up the transfer");
    // Starts empty so fill() can tell whether libcurl wrote a message of its own.
    errbuf_[0] = 0;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, each hop with its own proxy
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts.connectTimeout.count()));
    // An empty proxy also stops libcurl from reading proxy variables on its own.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? curlProxy(*proxy).c_str() : "");
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    // Larger socket reads mean fewer trips through the transfer loop for big bodies.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L << 10);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (platform::useNativeCertificates()) curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, (h.name + ": " + h.value).c_str());
    if (headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail("GET " + url_ + ": cannot start the transfer");

    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    reg_ = cancel_.onDone([w = waker_] { w->wake(); });

    // fill() runs until body bytes arrive or the transfer ends. By then the headers are in, so the
    // status and length read below are known.
    if (auto s = fill(); !s) return s;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    curl_off_t len = -1;
    // A length is kept only when one was announced; libcurl reports -1 when it was not.
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) length_ = len;
    return {};
  }

  std::optional<std::string> redirectTarget() const {
    if (!isRedirect(status_)) return std::nullopt;
    char* target = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return std::nullopt;
    return std::string(target);
  }

  int status() const override { return status_; }
  const std::string& url() const override { return url_; }
  std::optional<std::int64_t> contentLength() const override { return length_; }

  // Returns 0 only at the end of the body, when fill() leaves the buffer empty with the transfer
  // done. With 100 bytes buffered, read(buf, 60) takes 60, and a second call takes the remaining
  // 40 and empties the buffer.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (auto s = fill(); !s) return std::unexpected(s.error());
    std::size_t take = std::min(n, buf_.size() - off_);
    std::memcpy(buf, buf_.data() + off_, take);
    off_ += take;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    // A paused transfer resumes once the unread bytes fall below kMaxBuffered.
    if (paused_ && buf_.size() - off_ < kMaxBuffered) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    return take;
  }

 private:
  static size_t onWrite(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<CurlResponse*>(self);
    std::size_t n = size * count;
    // Checked before appending, so the buffer may exceed kMaxBuffered by the bytes of one
    // callback.
    if (r->buf_.size() - r->off_ >= kMaxBuffered) {
      r->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
    }
    r->buf_.append(data, n);
    return n;
  }

  // Drives the transfer until body bytes are waiting or it has ended.
  Status fill() {
    while (off_ == buf_.size() && !done_) {
      if (auto e = cancel_.error()) return fail(Error::prefixed("GET " + url_ + ": ", *e));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return fail("GET " + url_ + ": " + curl_multi_strerror(mc));
      int left = 0;
      // Drains every pending message, and a finished transfer records its result for the check
      // after the loop.
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (off_ < buf_.size() || done_) break;
      // Waits up to 1000 ms for activity, and a cancellation cuts this short through the Waker's
      // curl_multi_wakeup.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Checked again after the loop, so a cancellation during the last wait wins over data that
    // arrived.
    if (auto e = cancel_.error()) return fail(Error::prefixed("GET " + url_ + ": ", *e));
    // A failed transfer is reported only once the buffered bytes have been read, so data received
    // before the failure is still handed out.
    if (off_ == buf_.size() && done_ && result_ != CURLE_OK) {
      std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
      return fail("GET " + url_ + ": " + detail);
    }
    return {};
  }

  Cancel cancel_;
  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<Waker> waker_;
  Cancel::Registration reg_;
  std::string buf_;
  std::size_t off_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
  int status_ = 0;
  std::optional<std::int64_t> length_;
};

}  // namespace

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> Response::readAll(std::size_t limit) {
  std::string out;
  char chunk[65536];
  for (;;) {
    auto n = read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so a body of exactly limit bytes passes and one more byte fails.
    if (out.size() + *n > limit)
      return fail("GET " + url() + ": response body exceeds " + std::to_string(limit) + " bytes");
    out.append(chunk, *n);
  }
}

Result<std::string> Response::readUpTo(std::size_t limit) {
  std::string out;
  char chunk[65536];
  // Stops at limit without an error and never asks for more than what is left to fill.
  while (out.size() < limit) {
    auto n = read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

void HttpClient::setProxy(ProxyFunc proxy) {
  std::lock_guard lock(mu_);
  options_.proxy = std::move(proxy);
}

Result<std::unique_ptr<Response>> HttpClient::get(const Cancel& cancel, const std::string& url,
                                                  const std::vector<Header>& headers) const {
  // The options are copied under the lock, so a setProxy call during a request does not change its
  // later hops.
  ClientOptions opts;
  {
    std::lock_guard lock(mu_);
    opts = options_;
  }
  std::string current = url;
  // With maxRedirects 2, hops 0 and 1 follow their redirects, and a third redirect at hop 2 fails.
  // Each redirect's response is freed as its iteration ends.
  for (int hop = 0;; ++hop) {
    std::optional<std::string> proxy;
    if (opts.proxy) {
      auto p = opts.proxy(current);
      if (!p) return fail(Error::prefixed("GET " + current + ": ", p.error()));
      proxy = *p;
    }
    auto r = std::make_unique<CurlResponse>(cancel, current);
    if (auto s = r->start(proxy, headers, opts); !s) return std::unexpected(s.error());
    auto next = r->redirectTarget();
    if (!next) return std::unique_ptr<Response>(std::move(r));
    if (hop >= opts.maxRedirects)
      return fail("GET " + url + ": stopped after " + std::to_string(opts.maxRedirects) + " redirects");
    current = *next;
  }
}

HttpClient& defaultClient() {
  static HttpClient client;
  return client;
}

Result<std::unique_ptr<Response>> httpGet(const Cancel& cancel, const std::string& url) {
  auto r = defaultClient().get(cancel, url, {{"User-Agent", kUserAgent}});
  if (!r) return r;
  // Unlike get(), anything but 200 is an error here, and a User-Agent header is always sent.
  if ((*r)->status() != 200) return fail("HTTP " + std::to_string((*r)->status()) + ": " + url);
  return r;
}

}  // namespace kelvane::net
