// TLS with the phone, over a tunnel stream: the pair record's host certificate as the client
// certificate and its root certificate as the only trust anchor for the phone's certificate.
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <climits>
#include <optional>

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;
constexpr auto kHandshakeLimit = 30s;

// The oldest queued OpenSSL error as text (the queue is cleared), or `fallback`.
std::string opensslError(std::string fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unique_ptr<BIO, BioFree> memBio(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Result<X509Ptr> readCert(const std::string& pem, const char* what) {
  auto bio = memBio(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(std::string(what) + ": " + opensslError("no PEM certificate"));
  return cert;
}

Result<PkeyPtr> readKey(const std::string& pem) {
  auto bio = memBio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail("host private key: " + opensslError("no PEM key"));
  return key;
}

class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, SSL_CTX* ctx, X509Ptr root)
      : inner_(std::move(inner)), ctx_(ctx), root_(std::move(root)) {}
  ~TlsStream() override { close(); }

  Status handshake(const Cancel& c) {
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new(bioMethod());
    if (!ssl_ || !bio) {
      BIO_free(bio);
      return fail(opensslError("out of memory"));
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // No server name: the phone is addressed by the tunnel, not by a host name.
    Cancel limit = c.withTimeout(kHandshakeLimit);
    Using use(*this, limit);
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    return fail(failure(rc, "handshake failed"));
  }

  Result<std::size_t> readSome(char* buf, std::size_t n, const Cancel& c) override {
    if (!ssl_) return fail("use of closed connection");
    Using use(*this, c);
    ERR_clear_error();
    int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return fail(failure(rc, "read failed"));
  }

  Status writeAll(std::string_view bytes, const Cancel& c) override {
    if (!ssl_) return fail("use of closed connection");
    Using use(*this, c);
    while (!bytes.empty()) {
      ERR_clear_error();
      int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (rc <= 0) return fail(failure(rc, "write failed"));
      bytes.remove_prefix(static_cast<std::size_t>(rc));
    }
    return {};
  }

  void close() override {
    // No close_notify: the tunnel goes away with the stream, and the phone expects no more.
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (inner_) inner_->close();
  }

  // Replaces OpenSSL's chain verification. Pair-record certificates have empty subject and
  // issuer names, which OpenSSL takes for self-signed and refuses; what matters is that the
  // phone's certificate carries a valid signature of the pair record's root.
  static int verifyPeer(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<TlsStream*>(arg);
    X509* peer = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* rootKey = X509_get0_pubkey(self->root_.get());
    std::string why;
    if (!peer) {
      why = "the phone sent no certificate";
    } else if (!rootKey) {
      why = "the pair record's root certificate has no usable key";
    } else if (X509_verify(peer, rootKey) != 1) {
      why = "the phone's certificate is not signed by the pair record's root (" + opensslError("signature mismatch") +
            ")";
    }
    ERR_clear_error();
    if (why.empty()) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    // A phone restored or reset since pairing lands here; the reason goes with the handshake's
    // error (the watcher asks again every few seconds, so a log line here would repeat).
    self->verifyError_ = why;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    return 0;
  }

 private:
  // The token that bounds the current call, seen by the BIO callbacks.
  struct Using {
    Using(TlsStream& t, const Cancel& c) : t_(t) {
      t_.current_ = &c;
      t_.ioError_.reset();
    }
    ~Using() { t_.current_ = nullptr; }
    TlsStream& t_;
  };

  // The reason of a failed SSL call: the tunnel's own error (timeout, reset, end) when it had
  // one, else the certificate check's reason, else OpenSSL's.
  Error failure(int rc, const char* fallback) {
    int kind = SSL_get_error(ssl_, rc);
    if (ioError_) {
      ERR_clear_error();
      return *ioError_;
    }
    if (verifyError_) {
      ERR_clear_error();
      return Error(*verifyError_);
    }
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Error::ofKind(errors::deviceLink, "unexpected EOF");
    return Error(opensslError(fallback));
  }

  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvane tunnel");
      BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
        auto* t = static_cast<TlsStream*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (!t->current_) return -1;
        if (auto st = t->inner_->writeAll(std::string_view(data, static_cast<std::size_t>(len)), *t->current_); !st) {
          t->ioError_ = st.error();
          return -1;
        }
        return len;
      });
      BIO_meth_set_read(m, [](BIO* b, char* out, int len) -> int {
        auto* t = static_cast<TlsStream*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (!t->current_) return -1;
        auto got = t->inner_->readSome(out, static_cast<std::size_t>(len), *t->current_);
        if (!got) {
          t->ioError_ = got.error();
          return -1;
        }
        return static_cast<int>(*got);
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }

  StreamPtr inner_;
  SSL_CTX* ctx_;
  X509Ptr root_;
  SSL* ssl_ = nullptr;
  const Cancel* current_ = nullptr;
  std::optional<Error> ioError_;
  std::optional<std::string> verifyError_;
};

}  // namespace

Result<StreamPtr> tlsWrap(StreamPtr conn, const PairRecord& pr, const Cancel& c) {
  auto cert = readCert(pr.HostCertificate, "host certificate");
  if (!cert) return fail(Error::prefixed("pair record certificate: ", cert.error()));
  auto key = readKey(pr.HostPrivateKey);
  if (!key) return fail(Error::prefixed("pair record certificate: ", key.error()));
  auto root = readCert(pr.RootCertificate, "root certificate");
  if (!root) return fail(Error::prefixed("pair record certificate: ", root.error()));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail(Error::prefixed("tls handshake: ", Error(opensslError("no context"))));
  auto stream = std::make_unique<TlsStream>(std::move(conn), ctx, std::move(*root));
  if (SSL_CTX_use_certificate(ctx, cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return fail(Error::prefixed("pair record certificate: ", Error(opensslError("key does not match"))));
  // Phones from many iOS generations: TLS 1.0 at the bottom, SHA-1 signatures, legacy
  // renegotiation, and peers that drop the tunnel without close_notify. Level 0 applies to
  // this context only.
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_LEGACY_SERVER_CONNECT);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &TlsStream::verifyPeer, stream.get());
  if (auto st = stream->handshake(c); !st) return fail(Error::prefixed("tls handshake: ", st.error()));
  return StreamPtr(std::move(stream));
}

}  // namespace kelvane::device
