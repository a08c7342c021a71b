/*
 * Runs HTTP requests on libcurl and checks the destination against the outbound policy, first by
 * host and then by each address curl opens a socket for. Do parses the link, takes a pair of curl
 * handles for its origin from the pool, sets the options and drives the transfer until it or the
 * context ends. The callbacks share one Transfer on Do's stack, where they gather the reply and
 * note why they stopped it; Do looks at those notes before curl's own code. A pair returns to the
 * pool only after a transfer that ended with CURLE_OK and is destroyed otherwise.
 */
#include "base/httpclient.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/ctx.h"
#include "base/outbound.h"
#include "base/text.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

void globalInit() {
  // The static's initialiser runs once, and threads that arrive meanwhile wait until curl is
  // ready.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// A multi handle with its one easy handle. The multi handle owns the connection cache, so a pair that
// served a host keeps its kept-alive connection for the next request to that host; the multi handle
// also lets a cancelled context wake the wait at once (curl_multi_wakeup).
struct Handles {
  // Copies share the same two raw handles and nothing frees them by itself, so exactly one holder
  // must call destroy or hand the pair to Pool::give.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // scheme://host:port it last spoke to
  TimePoint idleSince{};

  void destroy() {
    // libcurl wants the easy handle gone before its multi handle, whose cleanup closes the cached
    // connections.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Idle pairs waiting for another request to the same origin: a camera polled twice a second keeps
// one connection (and one TLS session) instead of opening a new one each time. Bounded in count and
// idle time, so it never holds many descriptors.
class Pool {
 public:
  static constexpr std::size_t kMaxIdle = 64;
  static constexpr Duration kMaxIdleTime = 60s;

  // A pair leaves the list while it is in use, so two requests never drive the same handles. When
  // no pair fits, a new one is made outside the lock; either handle may then be null, which the
  // caller must check.
  Handles take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      expire();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->origin == origin) {
          // The copy must be made before erase, which invalidates the iterator.
          Handles h = *it;
          idle_.erase(it);
          return h;
        }
      }
    }
    Handles h;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    h.origin = origin;
    return h;
  }

  void give(Handles h) {
    curl_easy_reset(h.easy);  // options only: the connection stays in the multi handle's cache
    h.idleSince = Clock::now();
    // The pair pushed out is destroyed after the lock is released, so closing its connections does
    // not hold up other requests.
    std::optional<Handles> drop;
    {
      std::lock_guard lock(mu_);
      expire();
      // With 64 pairs idle the one at the front, the longest idle, makes room, and the count stays
      // at 64.
      if (idle_.size() >= kMaxIdle) {
        drop = idle_.front();
        idle_.erase(idle_.begin());
      }
      idle_.push_back(h);
    }
    if (drop) drop->destroy();
  }

 private:
  // Under mu_.
  void expire() {
    // No timer calls this, only take and give. A pair idle for more than 60 s therefore keeps its
    // descriptors until some request next begins or ends.
    auto now = Clock::now();
    std::erase_if(idle_, [&](Handles& h) {
      if (now - h.idleSince < kMaxIdleTime) return false;
      h.destroy();
      return true;
    });
  }

  std::mutex mu_;
  std::vector<Handles> idle_;  // oldest first
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: requests may still run while the process exits
  return *p;
}

// One exchange in flight: what the callbacks fill.
struct Transfer {
  static constexpr std::size_t kMaxHead = 256 << 10;  // all header lines of a reply together

  std::size_t maxBody = 0;
  bool publicOnly = false;
  // Never reset between heads, so interim replies count towards kMaxHead too.
  std::size_t headBytes = 0;
  // truncate is the caller's wish to keep the first maxBody bytes of a longer reply; truncated
  // says that it happened.
  bool truncate = false;
  bool truncated = false;
  bool tooLarge = false;
  CURL* easy = nullptr;
  const HttpBodySink* sink = nullptr;  // streams the body instead of res.body
  bool stopped = false;                // the sink ended the transfer
  std::optional<Error> refused;  // an address the outbound policy turned down
  HttpResponse res;
};

// Fills curl's upload buffer from the request's body source.
std::size_t onSend(char* into, std::size_t size, std::size_t n, void* ud) {
  // The cast must name the exact type of HttpRequest::bodySource, whose address Do passes as a
  // void pointer; the compiler cannot check it.
  const auto& source = *static_cast<const std::function<std::optional<std::size_t>(char*, std::size_t)>*>(ud);
  auto got = source(into, size * n);
  // A source that returns no value aborts the transfer, while 0 tells curl that the body has
  // ended.
  return got ? *got : CURL_READFUNC_ABORT;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  // A return value other than len makes curl stop with a write error; tooLarge lets Do name the
  // real reason.
  if ((t->headBytes += len) > Transfer::kMaxHead) {
    t->tooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response head (after a 100 Continue, say)
    t->res.headers.clear();
    t->res.reason.clear();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found". A
    // status line without a second space leaves it empty.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) t->res.reason = trimSpaceASCII(line.substr(sp2 + 1));
    return len;
  }
  if (line.empty()) return len;
  // A line that starts with a blank continues the previous header's value and is joined to it with
  // one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t->res.headers.empty()) {  // folded line
    t->res.headers.back().second += ' ';
    t->res.headers.back().second += trimSpaceASCII(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimSpaceASCII(line.substr(colon + 1))));
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->sink) {
    // The status is fetched at the first piece so that the sink sees it along with the headers;
    // without a sink Do fills it in at the end.
    if (t->res.status == 0) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->res.status = static_cast<int>(status);
    }
    if ((*t->sink)(t->res, std::string_view(data, len))) return len;
    // curl reports this stop as a write error, and stopped makes Do treat it as a success.
    t->stopped = true;
    return 0;
  }
  // The body never grows beyond maxBody, so this cannot wrap. With maxBody 10 and 8 bytes held, a
  // piece of 5 has room for 2: those are kept when truncating, else the reply is too large.
  std::size_t room = t->maxBody - t->res.body.size();
  if (len <= room) {
    t->res.body.append(data, len);
    return len;
  }
  if (t->truncate) {
    t->res.body.append(data, room);
    t->truncated = true;
  } else {
    t->tooLarge = true;
  }
  return 0;  // anything but len ends the transfer
}

// Every address curl is about to connect to passes the outbound policy first.
curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  // Called once the name has been resolved, so a harmless-looking name that leads to a forbidden
  // address is caught here. The first refusal is kept for the error text, but Do reads it only
  // after a failed transfer: another address of the host may still connect.
  auto* t = static_cast<Transfer*>(ud);
  if (auto st = checkOutboundAddr(&a->addr); !st) {
    if (!t->refused) t->refused = st.error();
    return CURL_SOCKET_BAD;
  }
  if (t->publicOnly) {
    if (auto st = checkPublicAddr(&a->addr); !st) {
      if (!t->refused) t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort, so an ended context is also noticed while
  // curl_multi_perform is busy.
  return static_cast<const Ctx*>(ud)->done() ? 1 : 0;
}

std::string durationText(std::chrono::milliseconds d) {
  // 30000 ms reads "30s" and 1500 ms reads "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct UrlHandle {
  // Null when memory runs out, so users check u before they use it.
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* p = nullptr;
    // A missing part and an error both give an empty string. curl allocates the text, which is
    // copied and then released with curl_free.
    if (curl_url_get(u, what, &p, flags) != CURLUE_OK || !p) return {};
    std::string s(p);
    curl_free(p);
    return s;
  }
};

bool headerSafe(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. A line break would start a header of its own, and a NUL would cut the text
  // short where curl reads it as a C string.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The failure of a finished transfer in a few plain words.
std::string curlFailure(CURLcode code, CURL* easy, const char* errbuf, const HttpClient& c) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // curl reports a stall with the same code as the time limit; only its words tell them apart.
      if (c.stallTime.count() > 0 && std::string_view(errbuf).starts_with("Operation too slow"))
        return "stalled for " + durationText(c.stallTime);
      return "timed out after " + durationText(c.timeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no such host";
    case CURLE_COULDNT_CONNECT: {
      // curl has one code for a failed connection; the system's errno tells the causes apart.
      long osErr = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
      if (osErr == ECONNREFUSED) return "connection refused";
      if (osErr == ENETUNREACH) return "network is unreachable";
      if (osErr == EHOSTUNREACH) return "no route to host";
      return "could not connect";
    }
    case CURLE_FILESIZE_EXCEEDED:
      return "reply too large";
    case CURLE_GOT_NOTHING:
      return "connection closed without a reply";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "connection lost";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      // The TLS library's own words say which check failed; they hold no part of the link.
      if (errbuf[0]) return lowerASCII(errbuf);
      break;
    default:
      break;
  }
  return lowerASCII(curl_easy_strerror(code));
}

}  // namespace

const std::string& testCAFile() {
  // The environment is read at the first call and the answer is kept. The variable counts only in
  // loopback mode.
  static const std::string file = [] {
    const char* v = std::getenv("WV_TEST_CA");
    return v && *v && outboundMode() == OutboundMode::loopback ? std::string(v) : std::string();
  }();
  return file;
}

std::string_view HttpResponse::header(std::string_view name) const {
  // The first match wins, and a missing header looks the same as an empty one. The view points
  // into this response and must not outlive it.
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

std::string redactedURL(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut);
  std::size_t auth = head.find("://");
  if (auth == std::string_view::npos) return std::string(head);
  auth += 3;
  std::size_t authEnd = head.find('/', auth);
  std::string_view authority = head.substr(auth, authEnd == std::string_view::npos ? authEnd : authEnd - auth);
  // The last "@" is the divider, so a password with an "@" in it is removed whole.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(head);
  std::string out(head.substr(0, auth));
  out += head.substr(auth + at + 1);
  return out;
}

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) const {
  globalInit();
  // Errors carry this shortened link, so a password or a token in the query does not end up in
  // messages.
  const std::string shown = redactedURL(req.url);
  auto failWith = [&](std::string_view what) { return fail("{}: {}", shown, what); };
  if (auto e = ctx.err()) return fail(wrap(*e, "{}", shown));

  // The link is parsed once, here, and curl is handed the parsed form: the host the policy checks is
  // the host curl connects to.
  UrlHandle url;
  if (!url.u || curl_url_set(url.u, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) return failWith("invalid link");
  std::string scheme = lowerASCII(url.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return failWith("unsupported protocol scheme \"" + scheme + "\"");
  std::string host = url.part(CURLUPART_HOST);
  if (host.empty()) return failWith("no host in link");
  // This judges the host as written in the link; onOpenSocket later judges the addresses it
  // resolves to.
  if (auto st = checkOutbound(host); !st) return fail(wrap(st.error(), "{}", shown));
  if (publicOnly)
    if (auto st = checkPublicHost(host); !st) return fail(wrap(st.error(), "{}", shown));
  for (const auto& [k, v] : req.headers)
    if (k.empty() || !headerSafe(k) || !headerSafe(v) || k.find(':') != std::string::npos)
      return failWith("invalid header");
  if (req.method.empty() || !headerSafe(req.method) || req.method.find(' ') != std::string::npos)
    return failWith("invalid method");

  // An IPv6 host comes out of the parsed link in brackets, as "[::1]", while insecureHost may be
  // given with or without them, so both are compared bare.
  std::string bareHost = host;
  if (bareHost.size() >= 2 && bareHost.front() == '[' && bareHost.back() == ']')
    bareHost = bareHost.substr(1, bareHost.size() - 2);
  std::string wantInsecure = insecureHost;
  if (wantInsecure.size() >= 2 && wantInsecure.front() == '[' && wantInsecure.back() == ']')
    wantInsecure = wantInsecure.substr(1, wantInsecure.size() - 2);
  // An empty insecureHost matches nothing, so certificate checks stay on unless this very host was
  // named.
  const bool insecure = !wantInsecure.empty() && bareHost == wantInsecure;

  Handles h = pool().take(scheme + "://" + host + ":" + url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if (!h.multi || !h.easy) {
    h.destroy();
    return failWith("out of memory");
  }
  CURL* e = h.easy;
  Transfer t;
  t.maxBody = maxBody;
  t.publicOnly = publicOnly;
  t.truncate = truncateBody;
  t.easy = e;
  if (req.onBody) t.sink = &req.onBody;
  // curl keeps pointers to errbuf, t, ctx and the link, all of which end with this call. The
  // handles must therefore be reset by give or destroyed before it returns.
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_slist* headers = nullptr;
  // curl drops a header written "Name:" with nothing after it; "Name;" is how it sends one empty.
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip before a body
  // curl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

  curl_easy_setopt(e, CURLOPT_CURLU, url.u);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary 3xx reply. Followed by curl, it would lead to a host that
  // checkOutbound has not seen.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");    // never a proxy from the environment: the policy sees
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");  // the real peer
  // Keeps curl from using signals for its timeouts, which does not work in a process with threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (stallTime.count() > 0) {
    // A transfer slower than 1 byte a second for stallTime fails as a stall, so a long download
    // may go on as long as bytes keep coming.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTime.count()));
  }
  if (t.sink) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpBodyPiece));  // fewer, larger pieces
  } else if (!truncateBody) {
    // Lets curl refuse a reply by its announced length before reading the body; onBody counts the
    // bytes for replies that announce none. It is left out when truncating, where a long reply is
    // no error. With a sink, maxBody is not applied at all.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  // 2 demands that the certificate names the host; 0 skips that check.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  if (const std::string& ca = caFile.empty() ? testCAFile() : caFile; !ca.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    // Without a folder of certificates, only those in the given file are accepted.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  // curl calls onProgress only when this is off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  if (req.method == "HEAD") {
    // Tells curl that no body follows, whatever length the headers announce; it would otherwise
    // wait for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.bodySource) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onSend);
    curl_easy_setopt(e, CURLOPT_READDATA, &req.bodySource);
    // A streamed body cannot be rewound, so it never goes out on a pooled connection: curl would have
    // to send it again on a fresh one when the pooled one turns out closed.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // This changes only the method's name on the request line; whether a body is sent is decided
    // below.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A POST without a body still comes here, so that it goes out as a POST of length 0. A DELETE
    // without one sends no body at all.
    if (req.method == "POST" || !req.body.empty()) {
      // The size is given because the body may hold NUL bytes. curl does not copy the data, so
      // req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode code = CURLE_OK;
  bool finished = false;
  curl_multi_add_handle(h.multi, e);
  {
    CURLM* m = h.multi;
    // The callback runs on the thread that stops the context, and curl_multi_wakeup is the multi
    // call that curl allows from another thread. Leaving this block waits for a callback still
    // running, so the handle is not destroyed under it.
    std::stop_callback wake(ctx.stopToken(), [m] { curl_multi_wakeup(m); });
    const TimePoint deadline = ctx.deadline();
    while (!ctx.done()) {
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) break;
      int queued = 0;
      // The result is copied out at once, as the message does not survive the removal of the easy
      // handle.
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      // Nothing running and no message leaves finished false, which is reported below as "transfer
      // failed".
      if (finished || running == 0) break;
      int waitMs = 1000;
      if (deadline != TimePoint::max()) {
        // The cast rounds down, so 1 is added: with 0.4 ms left the wait is 1 ms instead of a busy
        // loop of zero waits. A deadline already past gives 0, and the wait is at most 1 s.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      curl_multi_poll(h.multi, nullptr, 0, waitMs, nullptr);
    }
  }
  // The easy handle must leave the multi handle before either is cleaned up or pooled; the
  // connection stays in the multi handle's cache.
  curl_multi_remove_handle(h.multi, e);

  // A write error is a success when onBody ended the transfer on purpose, because the body was cut
  // at maxBody or the sink had enough.
  if (finished && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && (t.truncated || t.stopped)))) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.res.status = static_cast<int>(status);
    if (code == CURLE_OK) {
      pool().give(std::move(h));
    } else {
      // The rest of the reply was never read, so this connection cannot carry another request.
      h.destroy();
    }
    return std::move(t.res);
  }
  std::string what;
  // The context comes first: a cancelled transfer would otherwise show up as curl's abort code or
  // as unfinished.
  if (auto ce = ctx.err()) {
    h.destroy();
    return fail(wrap(*ce, "{}", shown));
  }
  // curl itself would only say that it could not connect.
  if (t.refused) {
    h.destroy();
    return fail(wrap(*t.refused, "{}", shown));
  }
  if (t.tooLarge) {
    what = "reply too large";
  } else if (!finished) {
    what = "transfer failed";
  } else {
    // Reads the easy handle, so it has to come before destroy.
    what = curlFailure(code, e, errbuf, *this);
  }
  h.destroy();
  return failWith(what);
}

Result<HttpResponse> HttpClient::Get(const Ctx& ctx, std::string url) const {
  HttpRequest req;
  req.url = std::move(url);
  return Do(ctx, req);
}

Result<HttpResponse> HttpClient::Post(const Ctx& ctx, std::string url, std::string contentType,
                                      std::string body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  // With no type given, curl adds its own default for a POST body,
  // application/x-www-form-urlencoded.
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::move(contentType));
  req.body = std::move(body);
  return Do(ctx, req);
}

std::optional<std::string> resolveLink(std::string_view base, std::string_view ref) {
  UrlHandle from, to;
  const std::string b(base), r(ref);
  if (!from.u || !to.u || curl_url_set(from.u, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(to.u, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK ||
      curl_url_set(to.u, CURLUPART_URL, r.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // The handle from still holds the base, for this comparison. When the host changes, the user
  // name and password are cleared, so credentials meant for one host do not travel to another.
  if (!equalFoldASCII(from.part(CURLUPART_HOST), to.part(CURLUPART_HOST))) {
    curl_url_set(to.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(to.u, CURLUPART_PASSWORD, nullptr, 0);
  }
  std::string out = to.part(CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// Empty for a status not in the list, 200 included, so a caller must cope with having no text.
std::string_view statusReason(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return {};
  }
}

}  // namespace wv
