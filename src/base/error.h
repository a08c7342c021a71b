// Error and Result: how every operation of the system reports failure.
//
// An Error is a plain sentence meant to be shown to people as it stands ("camera not found",
// "migration 8: no such table: x"). Wrapping puts a prefix in front of a cause and keeps the cause's
// code, so "is this a cancellation?" can still be asked after any number of wraps. Nothing is thrown
// across our own interfaces: exceptions from libraries are caught at the boundary and turned into Errors.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace wv {

// The few failures that callers tell apart by kind rather than by text.
enum class Errc : unsigned char {
  none,
  canceled,          // "context canceled"
  deadlineExceeded,  // "context deadline exceeded"
  busy,              // a bounded pool or queue is full: try again shortly
  notFound,          // a file or folder that is not there
  limit,             // a quota of the caller is used up: refused until they free some of it
  aiLimit,           // today's limit of AI questions is used up: refused until the next day
  noFootage,         // the recording of a moment is not indexed yet: try again later
  tooSmall,          // a subject too small to be told apart from others: kept for a closer look
  planLimit,         // a subscription plan's usage limit is reached: its broker refuses until then
  planAuth,          // a subscription plan's sign-in is lost: nothing works until the owner signs in again
};

class Error {
 public:
  explicit Error(std::string message, Errc code = Errc::none)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Errc code() const { return code_; }
  bool is(Errc c) const { return code_ == c; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  Errc code_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// errorf("camera {} not found", id): an Error with a formatted message.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// fail(...): the same, ready to return from a function giving a Result.
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(errorf(f, std::forward<Args>(args)...));
}

// wrap(cause, "migration {}", 8): "migration 8: <cause>", keeping the cause's code.
template <class... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(), cause.code());
}

}  // namespace wv

// The message as it stands. Copied straight to the output: going through fmt::format_to here would
// instantiate fmt's whole formatting engine in every file that formats an error (seconds of compile
// time each).
template <>
struct fmt::formatter<wv::Error> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const wv::Error& e, format_context& ctx) const {
    const std::string& m = e.message();
    return std::copy(m.begin(), m.end(), ctx.out());
  }
};
