// How the server's listening socket is shared, per platform
// (listen_socket_posix.cpp, listen_socket_win32.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace alpaca {

// Before bind: a restarted server gets its port back at once, and no second
// server can take a port that one is listening on.
void PrepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace alpaca
