// The HTTP server's insides, shared by its two files and included by nothing else: http.cpp (requests,
// responses and the sending of answers) and http_server.cpp (connections, parsing, dispatch, limits).
#pragma once

#include <sys/epoll.h>
#include <sys/uio.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "base/tasks.h"
#include "base/text.h"
#include "net/http.h"

namespace wv {

// This thread's buffer for reading requests (made on first use).
char* readBuffer();

namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

namespace httpd {

// The most header bytes a request may have. The parser keeps each field's length in 16 bits and throws
// past that, so the whole head stays below it and a long field is refused with 431 like a long head.
inline constexpr std::uint32_t kHeaderLimit = (1 << 16) - 1;
inline constexpr std::size_t kAutoFlush = 1 << 20;  // a collected body this large starts streaming

inline std::optional<std::uint64_t> parseLength(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// 1xx, 204 and 304 responses carry no body.
inline bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

inline iovec iovOf(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// Sends what the iovecs hold without waiting; gives the bytes sent, or -1 when the connection failed.
ssize_t sendNow(int fd, iovec* iov, int count);

// Sends everything, waiting while the socket is full; false when the connection failed or when the
// client took nothing for `stall` (a client that stops reading is dropped, never waited for), which
// `stalled` then tells.
bool sendAll(int fd, iovec* iov, int count, Duration stall, bool* stalled = nullptr);

// Where a connection is in its life. The slot's lock guards the move from one to the next.
enum class Phase : std::uint8_t {
  free,      // no connection
  idle,      // waiting for the first byte of a request (new, or kept alive after an answer)
  head,      // reading a request's head
  body,      // reading a request's body into memory
  queued,    // whole, waiting for a handler slot
  handling,  // its handler runs (on a pool thread or a long-lived one)
  writing,   // the rest of an answer goes out as the client takes it
  closing,   // its last answer sent; reading on briefly so the close does not destroy the answer
};

// One connection's place. Slots are made as the number of open connections first grows and are reused
// after; an epoll event names a slot by index and token, and the token changes whenever the slot gets
// another connection, so an event that arrives late is recognised and dropped.
//
// A connection is registered once, edge-triggered, for input, output and the peer's leaving: no system
// call re-arms it between requests. An edge comes only when something new happens on the socket, so
// whoever stops reading before the socket said it was empty (or sees input arrive while the request is
// with a handler) notes it in `inReady`, and the next read starts from there.
struct Slot {
  explicit Slot(std::uint32_t i) : index(i) {}
  const std::uint32_t index;

  std::mutex mu;
  // Under mu.
  Phase phase = Phase::free;
  std::uint32_t token = 0;
  int fd = -1;  // closed only under mu and never while a handler runs (it may be writing to it)
  bool fresh = true;      // no request yet on this connection
  bool inReady = false;   // the socket may hold input nobody has read since its last edge
  bool peerLeft = false;  // the client shut its side (it left, or only stopped sending)
  bool leftNoticed = false;  // peerLeft, and the running request's context is to end for it
  bool streaming = false;    // the running request is long-lived or streams: it notices at once
  TimePoint since{};      // when the phase's clock started (for closing: when the linger ends)
  std::size_t headBytes = 0;  // of the head being read, taken by the parser so far
  std::size_t bodyBytes = 0;  // of the body read so far, framing included
  std::string in;             // received and not yet parsed (a head in pieces, a pipelined request)
  std::size_t inHeld = 0;     // in's memory, as counted in the server's budget
  std::unique_ptr<HttpExchange> x;  // the request being read or waiting in the queue
  Ctx running;  // the context of the request whose handler runs, once the handler asked for it
  std::string out;  // the rest of an answer the socket did not take at once (counted in the budget)
  std::size_t outPos = 0;
  std::size_t outHeld = 0;
  bool closeAfterOut = false;
  std::string remoteAddr;
  int remotePort = 0;

  // Under the server's idle lock: the list of connections that may be closed to make room.
  Slot* idlePrev = nullptr;
  Slot* idleNext = nullptr;
  bool idleListed = false;
  TimePoint idleSince{};  // the list's order
};

// What parsing made of the input.
enum class Parsed {
  wait,     // more input is needed: arm for reading
  claimed,  // the connection has what it needs (queued, a long-lived thread, an answer going out, closed)
  run,      // a request to run now on this thread, which holds a handler slot for it
};

class RequestParser;

}  // namespace httpd

using httpd::Parsed;
using httpd::Phase;
using httpd::RequestParser;
using httpd::Slot;

struct HttpServerState {
  HttpServerState(std::string a, Handler h, HttpLimits l, Admit ad);

  // A pool thread: the events of its last wait, and its place among the parked ones.
  //
  // A thread takes up to kBatch events per wait and handles them one after another, running handlers
  // itself. The events it has not reached yet are published (`state`, `data`, `mask`): when a handler
  // holds it up for a whole beat, the monitor marks the batch stranded and sends another thread to
  // take what is left, so a slow handler never delays the events that came with its own.
  struct Poller {
    static constexpr int kBatch = 8;
    // generation << 32 | count << 16 | next: events [next, count) of the batch are not taken yet.
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uint64_t> data[kBatch];
    std::atomic<std::uint32_t> mask[kBatch];
    std::atomic<bool> stranded{false};  // the monitor saw the batch make no progress for a beat
    std::uint64_t seen = 0;             // the monitor's: state at its last beat
    std::binary_semaphore go{0};
    bool rescue = false;  // this thread is to take stranded batches once its own is done

    void publish(const epoll_event* ev, int n);
    int claim();  // the index of the next event to handle, or -1
    bool pending() const;
  };
  void worker(Poller& me);
  bool drain(Poller& me, char* buf);
  bool takeStranded(Poller& me, char* buf);
  void park(Poller& me);
  void unparkOne();
  void grow();
  void growLocked();  // under parkMu
  bool markStranded();
  void monitor();
  void onEvent(std::uint32_t index, std::uint32_t token, std::uint32_t events, char* buf);
  std::unique_ptr<HttpExchange> readRequest(Slot& s, char* buf, bool holding);
  Parsed parseInput(Slot& s, std::string_view data, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed parseLoop(Slot& s, std::string_view& input, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed admitHead(Slot& s, std::string_view input, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed dispatch(Slot& s, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed answerNow(Slot& s);
  Parsed reject(Slot& s, int status, std::string_view text);
  std::unique_ptr<HttpExchange> writeRest(Slot& s, bool holding);
  std::unique_ptr<HttpExchange> afterAnswer(Slot& s, bool closeAfter, bool holding, TimePoint answered);
  void discardInput(Slot& s);
  void linger(Slot& s);
  void closeSlot(Slot& s, bool reset = false);
  void streamingNow(Slot& s);
  void noticeLeaving(Slot& s);

  void runHandlers(std::unique_ptr<HttpExchange> x);
  void invoke(HttpExchange& x);
  std::unique_ptr<HttpExchange> finishRequest(std::unique_ptr<HttpExchange> x, bool holding);
  std::unique_ptr<HttpExchange> nextQueued();

  void acceptSome();
  enum class Room { yes, nothingWaiting, paused };
  Room reserveConn();
  void addConn(int fd, const sockaddr_storage& peer);
  void releaseConn(std::uint32_t index);
  void armListenerLocked();
  bool evictOldestIdle();
  void addIdle(Slot& s);
  void removeIdle(Slot& s);
  void unlinkIdle(Slot& s);  // under idleMu

  void sweep();
  void finishServe(std::optional<Error> result);
  Slot* slotAt(std::uint32_t i) const { return i < slotCount ? slots[i].load(std::memory_order_acquire) : nullptr; }

  const std::string addr;
  const Handler handler;
  const HttpLimits limits;
  const Admit admit;
  const Duration sweepEvery;

  int epfd = -1;
  int wakeFd = -1;   // readable once the threads are to stop
  int timerFd = -1;  // the sweep's beat
  int rescueFd = -1;  // an edge sends one polling thread to take stranded batches
  std::vector<std::thread> pool;  // grows under parkMu (by the monitor alone) up to one thread per poller
  std::vector<std::unique_ptr<Poller>> pollers;  // one for each pool thread
  std::atomic<int> polling{0};  // threads in (or on their way into) epoll_wait
  const int maxPolling;
  std::atomic<std::uint64_t> pollEntries{0};  // entries into epoll_wait: the pool's sign of progress
  std::mutex parkMu;
  std::vector<Poller*> parked;  // the last parked is woken first: its stack and cache are warm
  // Watches for handlers that leave nobody polling (monitor()).
  std::thread monitorThread;
  std::mutex monitorMu;
  std::condition_variable monitorCv;
  std::atomic<bool> monitorAsleep{false};
  bool monitorKicked = false;  // under monitorMu
  TaskGroup longLivedThreads;
  Ctx ctx = withCancel(Ctx());  // the parent of every request's context

  // The slots, by index; made under connMu, read without it.
  const std::uint32_t slotCount;
  std::unique_ptr<std::atomic<Slot*>[]> slots;
  std::atomic<std::uint32_t> highWater{0};

  std::mutex acceptMu;  // held while accepting, and to close the listener under no one's feet
  int listenFd = -1;

  std::mutex connMu;
  std::vector<std::unique_ptr<Slot>> owned;
  std::vector<std::uint32_t> freeSlots;  // room for every slot, so closing never allocates
  int open = 0;                          // connections, including the one being accepted
  bool listening = false;                // the listener is registered with epoll
  // At the limit with nothing to close: resumes when a connection closes or goes idle. Changed under
  // connMu; read without it where a stale value only costs a look.
  std::atomic<bool> acceptPaused{false};

  std::mutex idleMu;
  Slot* idleHead = nullptr;  // the oldest
  Slot* idleTail = nullptr;

  std::mutex dispatchMu;
  int busy = 0;  // handler slots in use
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue;  // a ring of (slot, token)
  std::size_t queueHead = 0, queueSize = 0;
  std::unordered_map<std::string, int> perUser;  // long-lived answers by user

  std::atomic<int> longLived{0};
  std::atomic<std::size_t> heldBytes{0};  // counted against limits.memoryBudget
  bool hold(std::size_t n) {
    if (heldBytes.fetch_add(n) + n <= limits.memoryBudget) return true;
    heldBytes.fetch_sub(n);
    return false;
  }
  void unhold(std::size_t n) { heldBytes.fetch_sub(n); }
  bool holdInput(Slot& s, bool mustFit);
  void dropInput(Slot& s);
  void writeLater(Slot& s, std::string rest, std::size_t held, bool closeAfter);
  void dropOutput(Slot& s);
  std::atomic<int> requests{0};  // requests past their head: queued or with a handler running

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> started;
  bool finished = false;
  bool joined = false;
  std::optional<Error> result;
  int port = 0;
};

// One request on its connection, and its response: read by the pool, run by a handler, answered.
struct HttpExchange {
  HttpExchange(HttpServerState& server, Slot& s) : srv(server), slot(&s), fd(s.fd) {
    req.x_ = this;
    res.x_ = this;
  }
  ~HttpExchange();

  void fillHead(const Slot& s, RequestParser& p);
  void appendBody(std::string_view bytes) { req.body_.append(bytes); }
  void expectBody(std::size_t n) { req.body_.reserve(n); }
  // The request may now have its context (made when the handler first asks for it).
  void begin() { begun = true; }
  void makeCtx();
  void endCtx() {
    if (ctxMade) ctx.cancel();
  }
  bool reserveBody(std::size_t n);
  std::string head(bool streaming);
  void sendAnswer(std::string& rest);
  bool startStreaming();
  bool sendBody(std::string_view bytes);
  void panic(std::string_view what);
  std::optional<Response::Taken> take();
  bool closeRequested() const {
    for (const auto& [k, v] : res.headers_.fields())
      if (equalFoldASCII(k, "Connection") && hasToken(v, "close")) return true;
    return false;
  }
  Duration stall() const { return longLivedAnswer ? srv.limits.streamWriteTimeout : srv.limits.writeTimeout; }

  HttpServerState& srv;
  Slot* slot;  // none once the handler took the connection over
  int fd;
  Request req;
  Response res;
  std::unique_ptr<RequestParser> parser;
  Ctx ctx;
  bool begun = false;
  bool ctxMade = false;
  int version = 11;
  bool headRequest = false;
  bool keepAlive = true;
  bool expectContinue = false;
  bool longLivedAnswer = false;  // runs on a thread of its own
  bool holdsLongLived = false;   // counted in the long-lived budget
  // Gives back the body's memory, the long-lived place and the user's place (once the handler has
  // returned).
  void givePlacesBack();
  bool counted = false;          // counted in the server's open requests
  std::size_t reserved = 0;      // body bytes counted in the budget
  std::string user;              // counted in this user's long-lived budget
  bool taken = false;            // the handler took the connection over
  bool closeAfter = false;       // close the connection after this response
  bool broken = false;           // the connection failed or the response was cut short
  bool stalled = false;          // the client stopped reading
  bool chunked = false;
  std::optional<std::uint64_t> declared;  // the length a streamed head announced
  std::uint64_t sent = 0;                 // body bytes sent after a streamed head
};

namespace httpd {

// Beast's parser fed from memory, filling the exchange's request as it goes.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(HttpExchange& x) : x_(x) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the route's limit is set once the head is admitted
  }

  std::string method, target;
  int version = 11;
  Headers fields;
  bool budgetExceeded = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       ErrorCode&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     ErrorCode&) override {
    fields.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, ErrorCode& ec) override {
    // A length given in the head was counted in the budget when the head was admitted; a chunked
    // body is counted as it comes.
    if (!content_length() && !x_.reserveBody(body.size())) {
      budgetExceeded = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    return append(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, ErrorCode& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t append(boost::beast::string_view body) {
    x_.appendBody({body.data(), body.size()});
    return body.size();
  }

  HttpExchange& x_;
};

}  // namespace httpd
}  // namespace wv
