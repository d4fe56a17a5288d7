#include <winsock2.h>

#include "alpaca/listen_socket.h"

namespace alpaca {

// Windows' SO_REUSEADDR would let a second server bind a port that one
// listens on and take its connections; SO_EXCLUSIVEADDRUSE refuses that,
// while a restart still binds past connections in TIME_WAIT.
void PrepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  const BOOL on = TRUE;
  if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
    ec.assign(WSAGetLastError(), boost::system::system_category());
  }
}

}  // namespace alpaca
