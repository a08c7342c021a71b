// A small HTTPS listener for the stand-in camera (and the stand-in push service): a self-signed certificate made at start, one thread
// per connection, one request per connection (answered with "Connection: close"), and the same
// handlers the plain HTTP server runs, given a detached Request and Response. A connection that opens
// with plain HTTP instead of a handshake goes to the second handler (closed unanswered without one).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace wv::fake {

class TlsServer {
 public:
  // keepAlive: a connection serves requests until the client closes it (else one, then closed).
  TlsServer(Handler handler, Handler plain = {}, bool keepAlive = false);
  ~TlsServer();

  // Makes the key and certificate, binds 127.0.0.1:port (0: a free one) and listens.
  Status start(int port);
  int port() const;
  // The certificate in PEM form (it names 127.0.0.1), for clients that trust it.
  const std::string& certPEM() const;
  // Accepts until the process ends.
  void serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wv::fake
