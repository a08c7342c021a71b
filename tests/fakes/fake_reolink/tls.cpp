/*
 * Answers HTTP/1.1 requests over TLS on the loopback address, with a key and certificate made in
 * memory. start() must succeed before serve(), which accepts connections and gives each a detached
 * thread. That thread peeks at the first byte: plain text goes to the plain handler, if one is
 * set, and the rest through a handshake to the main handler. Both routes share serveOne, which
 * sees the connection through Io callbacks. The threads read Impl without a lock, so its fields
 * must not change once serve() runs.
 */
#include "tls.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fmt/core.h>

namespace wv::fake {

namespace {

// Checked before each read, so a head can pass the limit by up to one 16 KiB buffer before it is
// refused.
constexpr std::size_t kHeadLimit = 64 << 10;
constexpr std::size_t kBodyLimit = 1 << 20;

// Takes the oldest entry off this thread's OpenSSL error queue, so call it right after the call
// that failed.
std::string sslError(std::string_view what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// A P-256 key and a certificate for it, signed by itself, valid from an hour ago for a day, naming
// 127.0.0.1 so that a client trusting it (its PEM form goes to pem) also checks the host.
Status useSelfSigned(SSL_CTX* ctx, std::string& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(sslError("make key"));
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which the extension below requires.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake-reolink"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  Status st;
  // The first failure skips the remaining steps but still reaches the frees at the end.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) st = fail(sslError("sign certificate"));
  else if (SSL_CTX_use_certificate(ctx, cert) != 1) st = fail(sslError("use certificate"));
  else if (SSL_CTX_use_PrivateKey(ctx, key) != 1) st = fail(sslError("use key"));
  if (BIO* out = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    // data points into the BIO's own buffer, so it must be copied before BIO_free.
    long n = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(out);
  }
  // The context holds its own references to both, so these frees drop just the ones made here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return st;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One connection's bytes, over TLS or not.
struct Io {
  // For both callbacks, zero or less means closed, failed or timed out, and serveOne gives up on
  // the connection.
  std::function<int(char*, int)> read;         // > 0: bytes read
  std::function<int(const char*, int)> write;  // > 0: bytes written
};

// Reads one request from the connection, runs the handler and writes its answer.
bool serveOne(const Io& io, const Handler& handler, bool keepAlive = false) {
  std::string in;
  char buf[16 << 10];
  std::size_t headEnd;
  // Searches all the bytes so far, so a blank line split between two reads is still found.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kHeadLimit) return false;
    int n = io.read(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(in.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
  // "/x".
  std::size_t sp2 = requestLine.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  std::string method(requestLine.substr(0, sp1));
  std::string target(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));

  Headers headers;
  std::size_t length = 0;
  // pos stands on the CRLF before a header line, hence the + 2. In "GET / HTTP/1.1\r\nHost: a" it
  // starts at 14 and the line begins at 16. Without headers lineEnd is npos and the loop is
  // skipped.
  for (std::size_t pos = lineEnd; pos != std::string_view::npos && pos < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.add(line.substr(0, colon), value);
    }
    pos = next;
  }
  if (auto cl = headers.get("Content-Length"); !cl.empty()) length = std::strtoull(std::string(cl).c_str(), nullptr, 10);
  if (length > kBodyLimit) return false;
  // The reads for the head may already have brought in part or all of the body.
  std::string body = in.substr(headEnd + 4);
  while (body.size() < length) {
    int n = io.read(buf, sizeof buf);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  // Cuts what was read beyond the declared length; without a Content-Length the body becomes
  // empty.
  body.resize(length);

  Request req(std::move(method), std::move(target), std::move(headers), std::move(body));
  Response res;
  handler(req, res);
  if (res.failed()) return false;  // aborted: the connection closes with nothing sent
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status(), reason(res.status()));
  for (const auto& [k, v] : res.headers().fields()) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n{}\r\n", res.body().size(), keepAlive ? "" : "Connection: close\r\n");
  out += res.body();
  // A write may take just part of the answer, so it goes on from what was sent.
  for (std::size_t sent = 0; sent < out.size();) {
    int n = io.write(out.data() + sent, static_cast<int>(out.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A connection that starts with plain text rather than a TLS handshake record (type 22).
bool plainText(int fd) {
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in the socket for the handshake or the plain request to read again.
  // At end of stream or on a timeout this is false, and the handshake then fails.
  return ::recv(fd, &first, 1, MSG_PEEK) == 1 && first != 22;
}

// The caller keeps ownership of fd and closes it. Plain connections get one request whatever
// keepAlive says.
void serveConnection(int fd, SSL_CTX* ctx, const Handler& handler, const Handler& plain, bool keepAlive) {
  if (plainText(fd)) {
    if (plain) {
      Io io{[fd](char* b, int n) { return static_cast<int>(::recv(fd, b, static_cast<std::size_t>(n), 0)); },
            [fd](const char* b, int n) { return static_cast<int>(::send(fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL)); }};
      serveOne(io, plain);
    }
    return;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    Io io{[ssl](char* b, int n) { return SSL_read(ssl, b, n); },
          [ssl](const char* b, int n) { return SSL_write(ssl, b, n); }};
    bool served = serveOne(io, handler, keepAlive);
    while (served && keepAlive) served = serveOne(io, handler, keepAlive);
    // With keepAlive the loop above ends on a failed serveOne, so this runs just in one-request
    // mode.
    if (served) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace

struct TlsServer::Impl {
  Handler handler;
  Handler plain;
  bool keepAlive = false;
  SSL_CTX* ctx = nullptr;
  std::string pem;
  // Stays -1 until start() is listening, so the destructor knows whether there is a socket to
  // close.
  int fd = -1;
  int port = 0;
};

TlsServer::TlsServer(Handler handler, Handler plain, bool keepAlive) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->plain = std::move(plain);
  impl_->keepAlive = keepAlive;
}

TlsServer::~TlsServer() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

Status TlsServer::start(int port) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx) return fail(sslError("tls"));
  if (auto st = useSelfSigned(impl_->ctx, impl_->pem); !st) return st;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // Copied before close(), which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail("listen tcp 127.0.0.1:{}: {}", port, err);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->fd = fd;
  // The port read back from the socket, which differs from the argument when that was 0.
  impl_->port = ntohs(a.sin_port);
  return {};
}

int TlsServer::port() const { return impl_->port; }

const std::string& TlsServer::certPEM() const { return impl_->pem; }

void TlsServer::serve() {
  for (;;) {
    int c = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // These concern one connection or a passing shortage of descriptors, so accepting goes on;
      // other errors end serve().
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    // A client that stops talking is dropped rather than waited for.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The thread uses this object's context and handlers after serve() has moved on, so the server
    // must outlive its connections.
    std::thread([this, c] {
      serveConnection(c, impl_->ctx, impl_->handler, impl_->plain, impl_->keepAlive);
      ::close(c);
    }).detach();
  }
}

}  // namespace wv::fake
