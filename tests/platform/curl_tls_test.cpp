// The curl client checks certificates: a loopback TLS listener with a self-signed certificate,
// which no trusted authority signed, never gets to answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/linux/asio_queue.h"
#include "platform/linux/curl_http.h"

namespace zarn::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

// One connection on 127.0.0.1: a TLS handshake with a fresh self-signed certificate for
// 127.0.0.1, then a plain 200 answer if the handshake succeeds.
class SelfSignedTlsServer {
 public:
  // Every early return leaves port_ at 0 and starts no thread, so a caller tells a failed setup by
  // the port alone.
  SelfSignedTlsServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) return;
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Offsets are in seconds from now: valid from an hour ago until an hour ahead, so the dates
    // give the client no reason to refuse.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate. All fields must be set before
    // X509_sign, since the signature covers them.
    X509_set_issuer_name(cert_, name);
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert_) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key_) != 1)
      return;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port; getsockname then reads back the one it
    // chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, so the thread finds ctx_ and listener_ already set and needs no lock for them.
    thread_ = std::thread([this] { serveOne(); });
  }
  // The join comes first because serveOne still uses listener_ and ctx_. After a partial setup the
  // remaining pointers are null, which the OpenSSL free functions accept.
  ~SelfSignedTlsServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::uint16_t port() const { return port_; }
  bool connected() const { return connected_; }
  bool handshakeSucceeded() const { return handshakeSucceeded_; }
  void waitDone() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serveOne() {
    pollfd p{listener_, POLLIN, 0};
    // Without a client the thread gives up after 10 seconds, so a join cannot hang here.
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connected_ = true;
    // Bounds each blocking receive, so a client that connects and then goes silent cannot hold up
    // the join either.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Returns 1 only after the client's Finished message, which a client that rejects the
    // certificate never sends.
    if (SSL_accept(ssl) == 1) {
      handshakeSucceeded_ = true;
      char buf[2048];
      SSL_read(ssl, buf, sizeof buf);
      static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> handshakeSucceeded_{false};
  std::thread thread_;
};

TEST(CurlTls, ASelfSignedCertificateIsRefused) {
  SelfSignedTlsServer server;
  ASSERT_NE(server.port(), 0);
  AsioQueue queue;
  CurlHttpClient http(queue);
  const auto r =
      http.fetchSync({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/", .timeout = 5s});
  // The flags are final only once the thread has ended, so this precedes the checks on them.
  server.waitDone();
  EXPECT_TRUE(server.connected()) << "the request reached the listener";
  EXPECT_FALSE(r.ok());
  // Status 0 means that no HTTP answer was received.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(server.handshakeSucceeded()) << "the client went on with an unverified certificate";
}

}  // namespace
}  // namespace zarn::platform::linux_impl
