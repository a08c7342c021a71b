// Stream links: which camera links the server accepts and hands to the stream engine, and how the
// secrets inside links are kept out of what the browser sees and what the log says.
//
// A stored link becomes part of the stream engine's configuration, and some of the engine's link forms
// start programs or pass text straight into an ffmpeg command line; so only camera schemes are
// accepted, and "ffmpeg:" only on this camera's own restream or a local capture device, with the
// options the engine documents and plain values.
//
// Masking: a link's password (user:password@) and the values of secret query parameters become
// "xxxxx" (maskURL); restoreURL puts the stored values back when the browser saves a link it got
// masked. redactLine does the same job for free text on its way into the log.
//
// Everything here is a pure function of its arguments, except the once-per-stream memory of
// skipBadStream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

struct Camera;  // core/camera.h

// What browsers get in place of a secret inside a link.
inline constexpr std::string_view kMaskToken = "xxxxx";

// Checks a link typed for a camera (main or sub). An empty link is valid.
Status validStreamURL(std::string_view cameraID, std::string_view link);

// Trims the camera's main link, sub link and address in place, then checks all three.
Status checkCameraURLs(Camera& cam);

// The stream engine's configuration leaves out a stored link that fails validStreamURL; this logs
// why, once per camera and stream kind ("main" or "sub") for the life of the process. Thread-safe.
void skipBadStream(std::string_view cameraID, std::string_view kind, const Error& err);

// Where a link's password sits: the bytes [start, end) between the first ":" of the user part and
// the last "@" of the authority. found is false when the link has no "://", no "@" in its authority
// or no ":" before it; a found password may be empty.
struct PasswordSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool found = false;
};
PasswordSpan urlPassword(std::string_view link);

// The link with a non-empty password and every non-empty secret parameter value replaced by "xxxxx".
std::string maskURL(std::string_view link);

// The link the browser sent (`next`) with its "xxxxx" placeholders filled from the stored link.
std::string restoreURL(std::string_view next, std::string_view stored);

// A line for the log with the password of every user:password@ link given as ":xxxxx" and every
// secret parameter value as "xxxxx".
std::string redactLine(std::string_view line);

// A camera address: a host name, an IPv4 address or an IPv6 address (bare or in brackets); no user,
// port, path or anything else.
bool validCameraHost(std::string_view host);

}  // namespace wv
