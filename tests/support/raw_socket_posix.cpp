/*
 * Opens, accepts, reads and writes loopback TCP sockets with POSIX calls. Listen gives the
 * listener from which Accept takes connections; Receive and SendAll work on those, and the caller
 * closes both kinds with Close. The sockets are blocking, so the timed calls poll first.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vqtest::rawsock {

namespace {
bool Readable(Socket s, int wait_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A closed peer also makes the socket readable, which lets Receive notice the close.
  return poll(&p, 1, wait_ms) > 0;
}
}  // namespace

Socket Listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return kNone;
  }
  // Port 0 let the system choose; getsockname has put its choice into addr.
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener, int wait_ms) {
  if (!Readable(listener, wait_ms)) return kNone;
  int fd = accept(static_cast<int>(listener), nullptr, nullptr);
  return fd < 0 ? kNone : fd;
}

int Receive(Socket s, char* buf, int size, int wait_ms) {
  if (!Readable(s, wait_ms)) return 0;
  ssize_t n = recv(static_cast<int>(s), buf, static_cast<size_t>(size), 0);
  // recv gives 0 at a close, which becomes -1 because 0 here means nothing yet.
  return n > 0 ? static_cast<int>(n) : -1;
}

bool SendAll(Socket s, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Close(Socket s) {
  if (s != kNone) close(static_cast<int>(s));
}

}  // namespace vqtest::rawsock
