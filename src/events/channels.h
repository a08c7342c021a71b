// The pieces the outside alert channels share (events/channels.cpp, events/email.cpp): the services'
// built-in addresses, multipart form bodies, and the encodings that keep outside words (camera names,
// number plates, AI descriptions) from changing a request's shape.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace wv {

struct Channel;  // core/settings.h

// The published addresses of the services a channel needs no server for. Each can be replaced by an
// environment variable (tests point them at loopback stand-ins): WV_NTFY_URL, WV_TELEGRAM_URL,
// WV_PUSHOVER_URL. No trailing "/".
std::string ntfyServiceURL();
std::string telegramAPIURL();
std::string pushoverAPIURL();

// A multipart/form-data body: every field as a plain form field, then, when path is not empty and the
// file reads, one file part under fileField with the file's base name and the given content type (a
// file that does not read is left out). The content type carries the body's fresh boundary.
struct Multipart {
  std::string body;
  std::string contentType;
};
Multipart multipartBody(const std::map<std::string, std::string>& fields, std::string_view fileField,
                        std::string_view path, std::string_view fileType);

// A header value that can carry any text: the text itself when it is printable ASCII, else RFC 2047
// encoded words ("=?UTF-8?B?...?=", each at most 75 characters, split between whole characters and
// joined by spaces), so no CR, LF or other control byte ever reaches the header.
std::string headerText(std::string_view text);

// The text with the specials of Telegram's Markdown ("_", "*", "`", "[") escaped by a backslash, so a
// camera or person's name never opens an entity that breaks the message.
std::string telegramEscape(std::string_view text);

// Whether an e-mail password may go in clear to these resolved addresses: only when every one is a
// loopback address (127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6).
bool clearPasswordAllowed(const std::vector<const sockaddr*>& addrs);

// The e-mail address inside "Name <addr>", else the text trimmed: what the SMTP envelope carries.
std::string envelopeAddress(std::string_view text);

// A channel setting by key; empty when the channel has none.
std::string channelConf(const Channel& ch, const char* key);

}  // namespace wv
