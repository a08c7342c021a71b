// The HTTP server: plain HTTP/1.1 with keep-alive, the transport every route of the web interface runs on.
//
// Threading: one epoll instance shared by a fixed pool of threads; each connection is registered once,
// edge-triggered. A thread takes a few ready connections per wait; for each it reads, parses the head,
// asks the front whether and how the request may go on (admit), reads the body into memory, runs the
// handler itself and sends the answer. No request is handed from thread to thread on the common path;
// the connections a thread has not reached while a handler holds it up go to another thread. Handlers
// that run at once are bounded by the handler slots (the pool has a few threads more, so some always
// poll); a short queue takes the overflow, and beyond it the answer is 503. Long-lived answers (event
// streams, relays, downloads) run on threads of their own under budgets of their own, and never hold a
// handler slot.
//
// Every resource a client can make the server spend is bounded (HttpLimits): open connections (at the
// limit the oldest idle one is closed, else accepting pauses), idle and header time, the body's rate
// and size, the bytes held in memory for clients, send time, handler slots and long-lived answers.
//
// The handler interface has no library types in it: a handler gets a Request and a Response and may keep
// them only for the duration of its call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

// Header fields in the order they came or were set. Names match without regard to letter case; a name
// may hold several values. Views given out stay valid until the fields change.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::string_view get(std::string_view name) const;  // the first value; empty when absent
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;

  void set(std::string_view name, std::string_view value);  // replaces every value of name
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct HttpExchange;     // one request on its connection, and its response (http_internal.h)
struct HttpServerState;  // (http_internal.h)

class Request {
 public:
  // A request tied to no connection, for handler tests: its body is `body`, its context `ctx`.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {}, Ctx ctx = Ctx());
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request target as sent: path and query, nothing decoded or cleaned.
  const std::string& target() const { return target_; }
  // The target up to "?" (for a target in absolute form, the part from the path on); not decoded.
  std::string_view path() const;
  // The text after the first "?", empty when there is none; not decoded.
  std::string_view query() const;
  // The first value of a query key, decoded as parseQuery decodes (net/url.h); empty when there is
  // none.
  std::string queryValue(std::string_view key) const;
  int version() const { return version_; }  // 11 for HTTP/1.1, 10 for HTTP/1.0

  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }

  // The client's address ("127.0.0.1", "::1"; an IPv4 client on a dual-stack listener as IPv4) and port.
  const std::string& remoteAddr() const { return remoteAddr_; }
  int remotePort() const { return remotePort_; }

  // Ends when the client goes away or the server shuts down. A long-lived or streaming answer notices
  // the client leaving at once, any other within about a second (a client that only stopped sending
  // looks the same at first, and most handlers are done sooner). Made on first use: most handlers
  // never ask.
  const Ctx& ctx() const;

  // The server reads the whole body (up to the route's limit) before the handler runs, so a slow
  // client never holds a handler; these read it from memory.
  //
  // The body length the client announced; none for a chunked body.
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  // Up to n bytes of the body into buf; 0 once the body has ended.
  Result<std::size_t> read(char* buf, std::size_t n);
  // The body, or its first `limit` bytes when it is longer.
  Result<std::string> readBody(std::size_t limit);

  // Counts a long-lived request against its user's budget (HttpLimits::longLivedPerUser) until it
  // ends. False when the user already holds the whole budget: the request must then be refused with
  // writeBusy. Always true for an ordinary request and for a detached one.
  bool countUser(std::string_view userID);

 private:
  friend struct HttpExchange;
  Request() = default;

  std::string method_;
  std::string target_;
  int version_ = 11;
  Headers headers_;
  std::string remoteAddr_;
  int remotePort_ = 0;
  mutable Ctx ctx_;
  std::optional<std::uint64_t> contentLength_;
  HttpExchange* x_ = nullptr;
  std::string body_;
  std::size_t bodyPos_ = 0;
};

class Response {
 public:
  // A response tied to no connection, for handler tests: body() gives every byte written.
  Response();
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  // The status to send (200 unless set). Without effect once the head has been sent.
  void setStatus(int code);

  // Header fields to send. Changes after the head has been sent have no effect. A "Content-Length" set
  // here is honoured: a flushed response is then sent with that length instead of in chunks, and writes
  // past it fail. "Connection: close" closes the connection after the response.
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Before flush(), bytes are collected and sent at the end with their length (a very large body is
  // flushed by itself on the way). After flush(), every write goes out at once, waiting while the
  // client's socket is full; a client that takes nothing for the write time-out (HttpLimits) is
  // dropped. False when the connection failed or closed (a streaming handler then stops), when the
  // status allows no body (1xx, 204, 304), or when a declared length would be exceeded. Writes to a
  // HEAD request are counted but never sent.
  bool write(std::string_view bytes);
  // Sends the head and what was written so far; from now on the response streams (chunked for an
  // HTTP/1.1 client unless a length was declared). False when the connection failed.
  bool flush();

  // Ends the response as cut short: the connection closes after what was already sent, without the end
  // a whole body has (no last chunk; fewer bytes than a declared length), so the client can tell.
  void abort();

  // Takes the connection over from the server for a protocol that is no longer HTTP (a WebSocket
  // relay after the peer's 101): nothing of this response is sent and the server forgets the
  // connection. Gives the socket (non-blocking; the caller closes it) and the bytes the client already
  // sent beyond the request. Nothing once the head was sent, or for a detached response. The request's
  // context still ends when the server shuts down. The socket no longer counts as an open connection,
  // but the request keeps its handler slot or long-lived place until the handler returns: a relay runs
  // inside the handler and closes the socket before returning.
  struct Taken {
    int fd = -1;
    std::string pending;
  };
  std::optional<Taken> takeConnection();

  bool headSent() const { return headSent_; }
  bool failed() const { return failed_; }

  // A detached response: everything written so far.
  const std::string& body() const { return buf_; }

 private:
  friend struct HttpExchange;
  friend void writeBusy(Response& res);

  HttpExchange* x_ = nullptr;
  int status_ = 200;
  Headers headers_;
  std::string buf_;  // collected body (before the head is sent); everything for a detached response
  std::uint64_t counted_ = 0;  // bytes written by the handler in all
  bool headSent_ = false;
  bool failed_ = false;
};

using Handler = std::function<void(Request&, Response&)>;

// Requests bodies are refused beyond this unless their route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

// What the front makes of a request from its head alone, before any of the body is read.
struct Admission {
  std::size_t bodyLimit = kDefaultBodyLimit;  // a longer body is refused with 413
  bool longLived = false;  // the answer may last (a stream, a relay, a download): see HttpLimits
  // The response already holds the answer (a refusal); the handler does not run. When a body is
  // left unread the connection closes after it instead of reading the rest.
  bool answered = false;
};
// Called on the head of every request, with the response its answer will go out on.
using Admit = std::function<Admission(Request&, Response&)>;

// Every limit of the HTTP server. A zero count is derived from the process's descriptor limit at start:
// of the descriptors beyond a reserve for the database, child programs and files (a quarter of the
// limit, at most 256), a quarter may serve long-lived answers (their relays use a second descriptor
// each), an eighth bounds the handler slots (a handler may open files, connections and pipes of its
// own), and the rest are connections.
struct HttpLimits {
  int connections = 0;       // open at once (at most 16,384); derived when 0
  int handlers = 0;          // ordinary handlers running at once (4 to 64); derived when 0
  int queue = 0;             // requests waiting for a handler slot; as many as handlers when 0
  int longLived = 0;         // long-lived answers at once (at most 1,024); derived when 0
  int longLivedPerUser = 64;
  // Bytes held in memory for clients at once, all connections together: request bodies, heads that
  // came in pieces, answers waiting for a slow reader.
  std::size_t memoryBudget = 64 << 20;
  Duration headerTimeout = std::chrono::seconds(15);  // from the first byte (or the connection) to the head's end
  Duration idleTimeout = std::chrono::seconds(60);    // a kept-alive connection waiting for its next request
  Duration bodyGrace = std::chrono::seconds(10);      // then the body must average at least bodyRate
  std::size_t bodyRate = 4 << 10;                     // bytes per second
  Duration writeTimeout = std::chrono::seconds(30);   // a send of an ordinary answer that makes no progress
  Duration streamWriteTimeout = std::chrono::seconds(20);  // the same for a long-lived answer
  int retryAfterSeconds = 5;                          // in the Retry-After of a 503
};

// Answers 503 {"error": ...} with Retry-After and Connection: close: a budget of the server is used up.
void writeBusy(Response& res);

// Whether a comma-separated header value (Connection, Upgrade, ...) lists token, letter case aside.
bool hasToken(std::string_view list, std::string_view token);

// The plain "404 page not found" answer, for every request until the routes exist.
void notFound(Request& req, Response& res);

// Answers 501 with {"error": message}: a route whose subsystem is not built yet.
void notAvailableYet(Response& res, std::string_view message);

// The listening address for a bind address and a port: an IPv6 bind ("::") is put in brackets.
std::string listenAddress(std::string_view bind, int port);

// Addresses a browser can open for a server listening on bind and port, as "http://host:port": the
// bind address itself, or, when it is every interface ("0.0.0.0", "::" or empty), loopback first and
// then each address of this machine's interfaces that are up.
std::vector<std::string> browserAddresses(std::string_view bind, int port);

class HttpServer {
 public:
  // addr is "host:port": "127.0.0.1:8600", "[::]:8600", ":8600" (every interface); port 0 takes a free
  // port. An empty handler answers every request with notFound. Without admit every request is
  // ordinary with the default body limit.
  HttpServer(std::string addr, Handler handler, HttpLimits limits = {}, Admit admit = {});
  // Shuts down without waiting if that was not done, then joins every thread of the server. A thread
  // blocked in serve() must have returned before the server is destroyed.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts the server's threads (connections wait in the backlog until serve).
  // Gives the listening error, e.g. "listen tcp 127.0.0.1:8600: bind: address already in use".
  // Calling it again gives the first result.
  Status start();
  // The bound port, once started.
  int port() const;
  const std::string& addr() const;

  // Starts when that was not done, then accepts and serves until shutdown (nothing) or until the
  // server fails (the error).
  Status serve();

  // The first half of a shutdown, which never waits: stops accepting, closes idle connections and
  // those still sending a request, and makes every answer from now on close its connection.
  void beginShutdown();
  // The second half: lets open requests finish until `until`, then ends the rest: their contexts end and
  // their connections are shut, so a streaming handler's next write fails. Gives true when every
  // request had finished in time. serve() returns once this is called.
  bool waitShutdown(TimePoint until);
  // Both halves. Later calls do nothing.
  bool shutdown(Duration within) {
    beginShutdown();
    return waitShutdown(after(within));
  }
  // After a shutdown: waits for every thread of the server (handlers included) to end and closes
  // what is still open. The destructor does it too.
  void join();

 private:
  std::unique_ptr<HttpServerState> impl_;
};

}  // namespace wv
