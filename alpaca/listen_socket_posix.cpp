#include "alpaca/listen_socket.h"

namespace alpaca {

// SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; a port
// another socket listens on stays refused.
void PrepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace alpaca
