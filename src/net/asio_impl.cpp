// The one translation unit that compiles Asio and Beast. The whole library is built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so the files that use them
// include only declarations and templates, and their non-template code is compiled once, here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
// TLS under Asio (the Home Assistant session's wss links).
#include <boost/asio/ssl/impl/src.hpp>
