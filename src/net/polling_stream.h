// A non-blocking socket as Beast's synchronous stream. A read or write that would block waits through
// `wait(fd, events)`, which gives an empty error code once the socket is ready, or the error the
// operation then ends with (timed out, aborted). Only the files that speak HTTP to the stream engine
// include this: it brings Asio in.
#pragma once

#include <poll.h>

#include <cstddef>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace wv {

template <class Wait>
class PollingStream {
 public:
  PollingStream(boost::asio::ip::tcp::socket& sock, Wait wait) : sock_(sock), wait_(std::move(wait)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return retry(POLLIN, ec, [&] { return sock_.read_some(b, ec); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return retry(POLLOUT, ec, [&] { return sock_.write_some(b, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 protected:
  Wait& wait() { return wait_; }

 private:
  template <class Op>
  std::size_t retry(short events, boost::system::error_code& ec, Op op) {
    for (;;) {
      std::size_t n = op();
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return n;
      if ((ec = wait_(sock_.native_handle(), events))) return 0;
    }
  }

  boost::asio::ip::tcp::socket& sock_;
  Wait wait_;
};

}  // namespace wv
