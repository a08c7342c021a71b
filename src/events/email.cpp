// The e-mail channel: one message over SMTP through libcurl.
//
// Port 465 is TLS from the first byte; any other port is a submission that switches to TLS when the
// server offers STARTTLS. The password goes only over TLS or to a loopback address, judged on the
// addresses the host resolves to (which are then the only ones dialled), never on the name. Sign-in is
// PLAIN only; with a user name set, a server that offers no sign-in fails the delivery before any
// message is sent (libcurl on its own would go on without one). Certificates are always checked.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "base/base64.h"
#include "base/files.h"
#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/outbound.h"
#include "base/random.h"
#include "base/text.h"
#include "core/settings.h"
#include "events/channels.h"
#include "events/notify.h"
#include "events/services.h"

namespace wv {

namespace {

constexpr std::size_t kMaxMailAttachment = 25u << 20;

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Every line ending as CRLF, as SMTP wants: a bare LF or CR never ends a line on one side only (and a
// lone "." after one can never end the data early).
std::string crlfLines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// Standard base64 in lines of 76 characters, each ended by CRLF.
std::string base64Lines(std::string_view data) {
  const std::string b = base64Encode(data);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  return out;
}

// What one SMTP session saw and decided, for libcurl's callbacks.
struct smtpSession {
  const Ctx* ctx = nullptr;
  bool needAuth = false;
  bool authSent = false;
  bool noAuth = false;  // MAIL FROM went out with a user name set and no sign-in before it
  std::optional<Error> refused;
  std::string_view message;
  std::size_t at = 0;
};

std::size_t readMessage(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* s = static_cast<smtpSession*>(ud);
  if (s->noAuth) return CURL_READFUNC_ABORT;
  std::size_t len = std::min(size * n, s->message.size() - s->at);
  std::copy_n(s->message.data() + s->at, len, buf);
  s->at += len;
  return len;
}

int watch(CURL*, curl_infotype type, char* data, std::size_t size, void* ud) {
  auto* s = static_cast<smtpSession*>(ud);
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string_view line(data, size);
  if (startsWithFoldASCII(line, "AUTH ")) s->authSent = true;
  if (startsWithFoldASCII(line, "MAIL FROM") && s->needAuth && !s->authSent) s->noAuth = true;
  return 0;
}

int progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<smtpSession*>(ud);
  return s->noAuth || s->ctx->done() ? 1 : 0;
}

curl_socket_t openSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  auto* s = static_cast<smtpSession*>(ud);
  if (auto st = checkOutboundAddr(&a->addr); !st) {
    if (!s->refused) s->refused = st.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

Status Notifier::email(const Channel& ch, const Notification& n) {
  std::string port = channelConf(ch, "port");
  if (port.empty()) port = "587";
  std::string host(trimSpaceASCII(channelConf(ch, "host")));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string to = channelConf(ch, "to");
  if (host.empty() || to.empty()) return fail("add the mail server and recipient");
  const std::string user = channelConf(ch, "username"), password = channelConf(ch, "password");
  std::string sender = channelConf(ch, "from");
  if (sender.empty()) sender = user;
  // These go into the message's header and the SMTP commands as they are.
  if (hasControl(sender) || hasControl(to)) return fail("the sender and recipient can't hold line breaks");
  if (hasControl(host) || host.find_first_of("/@ ") != std::string::npos) return fail("the mail server's name isn't valid");
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigitASCII) || std::stoi(port) < 1 ||
      std::stoi(port) > 65535)
    return fail("the mail server's port must be a number from 1 to 65535");
  std::vector<std::string> recipients;
  for (std::string_view rest = to; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string addr = envelopeAddress(rest.substr(0, comma));
    if (!addr.empty()) recipients.push_back(std::move(addr));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (recipients.empty()) return fail("add the mail server and recipient");

  // The message.
  const std::string boundary = randID(16);
  std::string msg = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary={}\r\n\r\n",
      sender, to, "=?UTF-8?B?" + base64Encode(n.Title) + "?=", boundary);
  std::string text = n.Body;
  if (std::string link = absURL(n.URL, false); !link.empty()) text += "\n\nOpen: " + link;
  msg += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + crlfLines(text) + "\r\n";
  if (auto media = mediaFile(true, n)) {
    std::string bytes;
    if (readWholeFile(media->path, bytes, kMaxMailAttachment)) {
      std::string name = media->path.substr(media->path.rfind('/') + 1);
      std::replace_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\' || c < 0x20; }, '_');
      msg += "--" + boundary + "\r\nContent-Type: " + media->type +
             "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
             "\"\r\n\r\n" + base64Lines(bytes);
    }
  }
  msg += "--" + boundary + "--\r\n";

  // Where it goes: the host's addresses, each allowed by the outbound policy, and only those dialled.
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string address = shownHost + ":" + port;
  if (auto st = checkOutbound(host); !st) return fail(wrap(st.error(), "mail to {}", address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found)
    return fail("mail to {}: no such host", address);
  std::unique_ptr<addrinfo, AddrInfoFree> addrs(found);
  std::vector<const sockaddr*> resolved;
  std::string pinned;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (auto st = checkOutboundAddr(a->ai_addr); !st) return fail(wrap(st.error(), "mail to {}", address));
    resolved.push_back(a->ai_addr);
    if (!pinned.empty()) pinned += ",";
    pinned += a->ai_family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip);
  }
  if (resolved.empty()) return fail("mail to {}: no such host", address);
  const bool implicitTLS = port == "465";
  const bool clearOK = clearPasswordAllowed(resolved);

  CURL* e = curl_easy_init();
  if (!e) return fail("mail to {}: out of memory", address);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(e, curl_easy_cleanup);
  curl_slist* rcpt = nullptr;
  for (const auto& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcptList(rcpt, curl_slist_free_all);
  // A name is pinned to the addresses just checked, so libcurl dials no other. An address literal is
  // never looked up by libcurl, and its pin could not be written anyway: libcurl 7.88 reads the host
  // of an entry up to its first ":".
  in6_addr literal{};
  const bool isLiteral = inet_pton(AF_INET, host.c_str(), &literal) == 1 || inet_pton(AF_INET6, host.c_str(), &literal) == 1;
  curl_slist* pin = isLiteral ? nullptr : curl_slist_append(nullptr, (host + ":" + port + ":" + pinned).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinList(pin, curl_slist_free_all);

  const Ctx ctx = app_ ? app_->tasks().ctx() : Ctx();
  smtpSession s{.ctx = &ctx, .needAuth = !user.empty(), .message = msg};
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string url = (implicitTLS ? "smtps://" : "smtp://") + address;
  const std::string from = "<" + envelopeAddress(sender) + ">";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (pin) curl_easy_setopt(e, CURLOPT_RESOLVE, pin);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(client_->timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const std::string& ca = client_->caFile.empty() ? testCAFile() : client_->caFile; !ca.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Over a plain connection the password needs a loopback peer; elsewhere STARTTLS must happen first.
  if (!implicitTLS)
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(!user.empty() && !clearOK ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (!user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt);
  if (implicitTLS) curl_easy_setopt(e, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);  // a refused recipient stops nothing
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(e, CURLOPT_READDATA, &s);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // the debug callback watches the commands; it prints nothing
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, watch);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &s);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OK) return {};
  if (s.noAuth) return fail("mail to {}: the server offers no sign-in, so the user name and password can't be used", address);
  if (s.refused) return fail(wrap(*s.refused, "mail to {}", address));
  if (auto ce = ctx.err()) return fail(wrap(*ce, "mail to {}", address));
  if (code == CURLE_USE_SSL_FAILED)
    return fail("mail to {}: the server offers no encryption, so the password can't be sent", address);
  if (code == CURLE_OPERATION_TIMEDOUT) return fail("mail to {}: timed out", address);
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return fail("mail to {}: {}", address, why);
}

}  // namespace wv
