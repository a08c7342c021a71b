// The Wyoming protocol's frames and connection, for the client in wyoming.cpp and its tests: events
// read and written over a buffered source, and one TCP connection to a speech server.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/files.h"
#include "smarthome/wyoming.h"

namespace wv {

struct wyEvent {
  std::string Type;
  nlohmann::json Data;  // an object, or null when the event carried none
  std::string Payload;
};

// Where frames go: one call per whole frame.
class WyWriter {
 public:
  virtual ~WyWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Where bytes come from: up to n bytes into buf, 0 at the end of the stream.
class WySource {
 public:
  virtual ~WySource() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A buffered reader over a source.
class WyReader {
 public:
  explicit WyReader(WySource& src, std::size_t size = 4096) : src_(src), buf_(size, '\0') {}
  // Up to and including the next line feed; more than limit bytes without one fails with "speech
  // server sent too much". The end of the stream gives kWyClosed.
  Result<std::string> readLine(std::size_t limit);
  // Exactly n bytes; the end of the stream first fails.
  Status readExact(char* out, std::size_t n);

 private:
  Status fill();
  WySource& src_;
  std::string buf_;
  std::size_t at_ = 0, end_ = 0;
};

// Writes one event; data is an object (empty or null: no data section). A write failure is returned as
// it stands.
Status wyWrite(WyWriter& w, std::string_view type, const nlohmann::json& data, std::string_view payload);
// Reads one event.
Result<wyEvent> wyRead(WyReader& r);

// One TCP connection to a speech server, closed when it goes. All reads and writes share one deadline.
class WyConn : public WyWriter, public WySource {
 public:
  WyConn(Fd fd, Ctx ctx, TimePoint deadline) : fd_(std::move(fd)), ctx_(std::move(ctx)), deadline_(deadline) {}
  Status write(std::string_view bytes) override;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Status waitFor(short events);
  Fd fd_;
  Ctx ctx_;
  TimePoint deadline_;
};

// Connects to "host:port", with an optional "tcp://" or "wyoming://" in front, through the outbound
// policy; 5 seconds to connect, then the context's deadline or 60 seconds for the whole exchange.
Result<std::unique_ptr<WyConn>> wyDial(const Ctx& ctx, std::string_view address);

}  // namespace wv
