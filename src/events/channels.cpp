// The outside alert channels over HTTP: ntfy, Telegram, Pushover, Discord, Gotify, any webhook and
// Home Assistant's notify services. E-mail is in email.cpp.
//
// Every request goes through the notifier's one client: 30 seconds, certificates checked, no redirect
// followed (a token goes only to the address the owner typed), the outbound policy before each
// connection. Outside words reach headers only as encoded words, and multipart fields only as field
// contents under a random boundary, so nothing a camera name or a transcript holds changes a request.
#include "events/channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "base/base64.h"
#include "base/files.h"
#include "base/httpclient.h"
#include "base/multipart.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "events/notify.h"
#include "events/services.h"
#include "net/url.h"
#include "smarthome/homedevices.h"
#include "smarthome/hacall.h"

namespace wv {

namespace {

// The largest picture or animation a channel attaches; a larger file goes as text alone.
constexpr std::size_t kMaxAttachment = 32u << 20;

// An unset variable and an empty one both give the fallback. Trailing slashes go because callers
// append paths that begin with "/": "a/b//" becomes "a/b".
std::string fromEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string out = v && *v ? std::string(v) : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A text of slashes alone comes back empty, which ntfy then treats as no server set.
std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A path without a slash is returned whole; "/media/a.gif" has its last slash at 6 and gives
// "a.gif".
std::string baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The media file a channel attaches, read whole: animation preferred.
struct Attachment {
  std::string bytes;
  std::string type;
  std::string path;
};

// Gives nothing both when the alert has no media and when the file can't be read within
// kMaxAttachment, so the caller needs only one fallback: text alone.
std::optional<Attachment> attachmentOf(Notifier& nt, const Notification& n) {
  auto media = nt.mediaFile(true, n);
  if (!media) return std::nullopt;
  Attachment a{.type = media->type, .path = media->path};
  if (!readWholeFile(media->path, a.bytes, kMaxAttachment)) return std::nullopt;
  return a;
}

// The JSON keys are what the owner's receiver parses, so renaming one breaks it. No field is
// omitted when empty: a receiver finds all nine keys, with "" or 0 where the alert has no value.
struct WebhookBody {
  std::string Title, Body, Camera;
  int64_t EventID = 0;
  std::string Priority;
  int64_t TS = 0;
  std::string URL, Image, Gif;

  static constexpr auto jsonFields() {
    using R = WebhookBody;
    return json::fields(json::field("title", &R::Title),     json::field("body", &R::Body),
                        json::field("camera", &R::Camera),   json::field("eventId", &R::EventID),
                        json::field("priority", &R::Priority), json::field("ts", &R::TS),
                        json::field("url", &R::URL),         json::field("image", &R::Image),
                        json::field("gif", &R::Gif));
  }
};

struct GotifyClick {
  std::string URL;
  static constexpr auto jsonFields() { return json::fields(json::field("url", &GotifyClick::URL)); }
};
struct GotifyNote {
  std::string BigImageURL;
  GotifyClick Click;
  static constexpr auto jsonFields() {
    return json::fields(json::field("bigImageUrl", &GotifyNote::BigImageURL), json::field("click", &GotifyNote::Click));
  }
};
// Without a note the key is left out and "extras" is written as an empty object.
struct GotifyExtras {
  std::optional<GotifyNote> Note;
  static constexpr auto jsonFields() {
    return json::fields(json::field("client::notification", &GotifyExtras::Note, json::omitEmpty));
  }
};
struct GotifyBody {
  std::string Title, Message;
  int Priority = 0;
  GotifyExtras Extras;
  static constexpr auto jsonFields() {
    using R = GotifyBody;
    return json::fields(json::field("title", &R::Title), json::field("message", &R::Message),
                        json::field("priority", &R::Priority), json::field("extras", &R::Extras));
  }
};

struct DiscordPayload {
  std::string Content;
  static constexpr auto jsonFields() { return json::fields(json::field("content", &DiscordPayload::Content)); }
};

// The link is carried twice because Home Assistant's phone apps read different keys: "url" on iOS,
// "clickAction" on Android.
struct HANotifyData {
  std::string Group, Tag, Image, URL, ClickAction;
  static constexpr auto jsonFields() {
    using R = HANotifyData;
    return json::fields(json::field("group", &R::Group), json::field("tag", &R::Tag),
                        json::field("image", &R::Image, json::omitEmpty), json::field("url", &R::URL, json::omitEmpty),
                        json::field("clickAction", &R::ClickAction, json::omitEmpty));
  }
};
struct HANotify {
  std::string Title, Message;
  HANotifyData Data;
  static constexpr auto jsonFields() {
    using R = HANotify;
    return json::fields(json::field("title", &R::Title), json::field("message", &R::Message),
                        json::field("data", &R::Data));
  }
};

}  // namespace

// ---- Shared pieces ----

std::string ntfyServiceURL() { return fromEnv("WV_NTFY_URL", "https://ntfy.sh"); }
std::string telegramAPIURL() { return fromEnv("WV_TELEGRAM_URL", "https://api.telegram.org"); }
std::string pushoverAPIURL() { return fromEnv("WV_PUSHOVER_URL", "https://api.pushover.net"); }

// A file that is missing, unreadable or larger than kMaxAttachment is left out without an error,
// and the form then holds the fields alone. Callers therefore pass an empty path for "no media"
// and need no second code path.
Multipart multipartBody(const std::map<std::string, std::string>& fields, std::string_view fileField,
                        std::string_view path, std::string_view fileType) {
  MultipartForm form;
  for (const auto& [name, value] : fields) form.field(name, value);
  std::string bytes;
  if (!path.empty() && readWholeFile(std::string(path), bytes, kMaxAttachment))
    form.file(fileField, baseName(path), fileType, bytes);
  Multipart m{.body = {}, .contentType = form.contentType()};
  m.body = form.finish();
  return m;
}

// Printable ASCII passes unchanged; anything else becomes base64 encoded words, so a line break in
// a title can't start a new header. Text that already contains "=?" is encoded too, or the
// receiver could decode it as an encoded word. For example, "Tür" becomes "=?UTF-8?B?VMO8cg==?=".
std::string headerText(std::string_view text) {
  bool plain = text.find("=?") == std::string_view::npos;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) plain = false;
  }
  if (plain) return std::string(text);
  // 45 bytes make 60 base64 characters: with "=?UTF-8?B?" and "?=" one word stays within 75.
  constexpr std::size_t kChunk = 45;
  std::string out;
  while (!text.empty()) {
    std::string_view piece = cutUTF8(text, kChunk);
    // Each pass must take at least one byte, or the loop would never end.
    if (piece.empty()) piece = text.substr(0, std::min(kChunk, text.size()));  // not UTF-8: cut where it stands
    // Decoders drop the space between neighbouring encoded words, so the pieces join again without
    // a gap.
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64Encode(piece) + "?=";
    text.remove_prefix(piece.size());
  }
  return out;
}

// Puts a backslash before the four characters that open markup in Telegram's "Markdown" mode, the
// parse_mode that telegram sends. An unpaired marker would make Telegram refuse the whole message:
// "front_door" goes as "front\_door".
std::string telegramEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_' || c == '*' || c == '`' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

// True only when every address is loopback. A single other address refuses, since the connection
// might use that one; an empty list, a null entry and an unknown family refuse as well.
bool clearPasswordAllowed(const std::vector<const sockaddr*>& addrs) {
  if (addrs.empty()) return false;
  for (const sockaddr* a : addrs) {
    if (!a) return false;
    if (a->sa_family == AF_INET) {
      // In host order the first octet is the top byte: 0x7f000001 >> 24 is 127, so the whole 127
      // block counts as loopback.
      if ((ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) != 127) return false;
    } else if (a->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&v6)) continue;
      // An IPv4-mapped address keeps its four IPv4 octets in bytes 12 to 15, so byte 12 is the one
      // compared with 127.
      if (!IN6_IS_ADDR_V4MAPPED(&v6) || v6.s6_addr[12] != 127) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Takes what stands between the last "<" and the ">" after it, so "Door < box >" gives "box".
// Searching from the right lets a display name hold a "<" of its own. Without a closed pair the
// whole text is used, trimmed.
std::string envelopeAddress(std::string_view text) {
  std::size_t open = text.rfind('<');
  if (open != std::string_view::npos) {
    std::size_t close = text.find('>', open);
    if (close != std::string_view::npos) return std::string(trimSpaceASCII(text.substr(open + 1, close - open - 1)));
  }
  return std::string(trimSpaceASCII(text));
}

// ---- post ----

Status Notifier::post(const HttpRequest& req) {
  // A notifier without services still posts, under a default context instead of the application's,
  // which is what otherwise lets a shutdown end the request.
  const Ctx ctx = app_ ? app_->tasks().ctx() : Ctx();
  auto res = client_->Do(ctx, req);
  if (!res) return fail(res.error());
  // Redirects aren't followed, so a 3xx answer arrives here and counts as a failure like 4xx and
  // 5xx.
  if (res->status < 300) return {};
  std::string status = std::to_string(res->status);
  if (!res->reason.empty()) status += " " + res->reason;
  // Services often explain a refusal in the body, so up to 300 bytes of it join the error, as in
  // "400 Bad Request: chat not found". The limit keeps a long error page out of the message.
  std::string_view excerpt = trimSpaceASCII(cutUTF8(res->body, 300));
  if (excerpt.empty()) return fail(status);
  return fail("{}: {}", status, excerpt);
}

// ---- The channels ----

Status Notifier::ntfy(const Channel& ch, const Notification& n) {
  // An empty server setting means the default service; a topic has no default, so an empty one
  // fails before anything is sent.
  std::string server = withoutTrailingSlash(channelConf(ch, "server"));
  if (server.empty()) server = ntfyServiceURL();
  const std::string topic = channelConf(ch, "topic");
  if (topic.empty()) return fail("add a topic");

  HttpRequest req;
  req.method = "PUT";
  req.url = server + "/" + urlEscape(topic, UrlPart::pathSegment);
  req.headers.emplace_back("Title", headerText(n.Title));
  // The request has one body. With an attachment the file takes it and the alert's text moves to
  // the "Message" header, where headerText also encodes its line breaks; without one the text
  // itself is the body.
  if (auto file = attachmentOf(*this, n)) {
    req.body = std::move(file->bytes);
    req.headers.emplace_back("Message", headerText(n.Body));
    req.headers.emplace_back("Filename", file->type == "image/gif" ? "alert.gif" : "alert.jpg");
    req.headers.emplace_back("Content-Type", file->type);
  } else {
    req.body = n.Body;
    req.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  if (std::string link = absURL(n.URL, false); !link.empty()) req.headers.emplace_back("Click", headerText(link));
  // 5 is ntfy's highest priority. Other alerts send no header and get the server's default.
  if (n.Priority == "high") req.headers.emplace_back("Priority", "5");
  req.headers.emplace_back("Tags", "rotating_light");
  // The token is optional: with none set, no Authorization header is sent, as for a topic open to
  // everyone.
  if (std::string token = channelConf(ch, "token"); !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return post(req);
}

// The method, the file field and the text field must agree: a GIF uses sendAnimation with
// "animation", another picture sendPhoto with "photo", and no media sendMessage with no file.
Status Notifier::telegram(const Channel& ch, const Notification& n) {
  const std::string token = channelConf(ch, "token"), chat = channelConf(ch, "chatId");
  if (token.empty() || chat.empty()) return fail("add the bot token and chat ID");
  std::string text = "*" + telegramEscape(n.Title) + "*\n" + telegramEscape(n.Body);
  if (std::string link = absURL(n.URL, false); !link.empty()) text += "\n" + telegramEscape(link);

  auto media = mediaFile(true, n);
  // A picture that is gone would leave a sendPhoto without its photo: the text goes alone then.
  struct stat st {};
  if (media && (::stat(media->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) media.reset();
  std::string method = "sendMessage", field;
  if (media) {
    const bool gif = media->type == "image/gif";
    method = gif ? "sendAnimation" : "sendPhoto";
    field = gif ? "animation" : "photo";
  }
  std::map<std::string, std::string> fields{{"parse_mode", "Markdown"}, {"chat_id", chat}};
  // Telegram reads the words of a media message from "caption" and those of a plain one from
  // "text".
  fields[media ? "caption" : "text"] = std::move(text);
  Multipart body = multipartBody(fields, field, media ? media->path : std::string(), media ? media->type : std::string());

  HttpRequest req;
  req.method = "POST";
  // Telegram expects the token in the path, directly after "/bot"; it is escaped as a single
  // segment.
  req.url = telegramAPIURL() + "/bot" + urlEscape(token, UrlPart::pathSegment) + "/" + method;
  req.headers.emplace_back("Content-Type", body.contentType);
  req.body = std::move(body.body);
  return post(req);
}

// The token and user key aren't checked here: when one is missing, Pushover's refusal comes back
// as the error from post.
Status Notifier::pushover(const Channel& ch, const Notification& n) {
  std::map<std::string, std::string> fields{
      {"token", channelConf(ch, "token")}, {"user", channelConf(ch, "user")}, {"title", n.Title}, {"message", n.Body}};
  // 1 is Pushover's high priority, which passes the user's quiet hours; without the field a
  // message has normal priority.
  if (n.Priority == "high") fields["priority"] = "1";
  if (std::string link = absURL(n.URL, false); !link.empty()) fields["url"] = link;
  auto media = mediaFile(true, n);
  Multipart body = multipartBody(fields, "attachment", media ? media->path : std::string(),
                                 media ? media->type : std::string());
  HttpRequest req;
  req.method = "POST";
  req.url = pushoverAPIURL() + "/1/messages.json";
  req.headers.emplace_back("Content-Type", body.contentType);
  req.body = std::move(body.body);
  return post(req);
}

Status Notifier::discord(const Channel& ch, const Notification& n) {
  const std::string hook = channelConf(ch, "webhook");
  if (hook.empty()) return fail("add the webhook link");
  std::string content = "**" + n.Title + "**\n" + n.Body;
  if (std::string link = absURL(n.URL, false); !link.empty()) content += "\n" + link;
  auto media = mediaFile(true, n);
  // Discord takes the message as JSON inside the "payload_json" form field, so that a file can
  // travel beside it in "files[0]". The JSON encoder escapes quotes and line breaks in the
  // content.
  Multipart body = multipartBody({{"payload_json", json::encode(DiscordPayload{content})}}, "files[0]",
                                 media ? media->path : std::string(), media ? media->type : std::string());
  HttpRequest req;
  req.method = "POST";
  req.url = hook;
  req.headers.emplace_back("Content-Type", body.contentType);
  req.body = std::move(body.body);
  return post(req);
}

// Uploads nothing: the picture goes as a link that the Gotify client fetches itself. When absURL
// gives no picture link, Note stays unset.
Status Notifier::gotify(const Channel& ch, const Notification& n) {
  const std::string server = withoutTrailingSlash(channelConf(ch, "server"));
  GotifyBody b{.Title = n.Title, .Message = n.Body, .Priority = n.Priority == "high" ? 8 : 5};
  if (std::string picture = absURL(n.Image, true); !picture.empty())
    b.Extras.Note = GotifyNote{.BigImageURL = picture, .Click = {absURL(n.URL, false)}};
  HttpRequest req;
  req.method = "POST";
  // Escaping keeps a "&" or "#" in the token from ending the parameter early.
  req.url = server + "/message?token=" + escapeQuery(channelConf(ch, "token"));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::encode(b);
  return post(req);
}

Status Notifier::webhook(const Channel& ch, const Notification& n) {
  WebhookBody b{.Title = n.Title,
                .Body = n.Body,
                .Camera = n.Camera,
                .EventID = n.EventID,
                .Priority = n.Priority,
                .TS = n.TS,
                .URL = absURL(n.URL, false),
                .Image = absURL(n.Image, true),
                .Gif = absURL(n.Gif, true)};
  HttpRequest req;
  req.method = "POST";
  req.url = channelConf(ch, "url");
  req.headers.emplace_back("Content-Type", "application/json");
  // The setting is the complete header value, scheme included; unlike in ntfy, no "Bearer " is put
  // before it.
  if (std::string auth = channelConf(ch, "authHeader"); !auth.empty()) req.headers.emplace_back("Authorization", auth);
  req.body = json::encode(b);
  return post(req);
}

Status Notifier::homeAssistant(const Channel& ch, const Notification& n) {
  std::string service = channelConf(ch, "service");
  if (service.empty()) service = "notify";
  // The owner may enter the service with or without its domain: "notify.phone" loses its first 7
  // characters and becomes "phone". The domain is passed separately in the call below.
  if (service.starts_with("notify.")) service.erase(0, 7);
  const std::string link = absURL(n.URL, false);
  HANotify data{.Title = n.Title,
                .Message = n.Body,
                .Data = {.Group = "wardvale",
                         .Tag = "cam-" + n.Camera,
                         .Image = absURL(n.Image, true),
                         .URL = link,
                         .ClickAction = link}};
  const json::Raw body{json::encode(data)};
  // The device manager makes the call when there is one; otherwise the call goes out directly with
  // the stored Home Assistant settings. The check for app_ must stay before that direct call,
  // which reads both tasks and settings from it.
  if (app_ && app_->devices) return app_->devices->HACallService("notify", service, body);
  if (!app_) return fail("Home Assistant isn't connected (Settings › Smart home)");
  return haCallService(app_->tasks().ctx(), app_->Settings()->HomeAssistant, "notify", service, body);
}

// A missing key and an empty value look the same to the channels, which is why they test only for
// empty. The lookup uses find because the channel is const and must not gain keys.
std::string channelConf(const Channel& ch, const char* key) {
  auto it = ch.Config.find(key);
  return it == ch.Config.end() ? std::string() : it->second;
}

}  // namespace wv
