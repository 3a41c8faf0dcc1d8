/*
 * Opens, accepts, reads and writes blocking loopback TCP sockets with Winsock. Listen must come
 * first, as it is the call that starts the library; Accept then yields the connections that
 * Receive and SendAll use. Timed calls go through WSAPoll before they touch the socket.
 */
#include "support/raw_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vqtest::rawsock {

namespace {
bool Started() {
  // A static initialiser runs once, even with several threads, and its result is kept, so a failed
  // start is not tried again.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

bool Readable(Socket s, int wait_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  return WSAPoll(&p, 1, wait_ms) > 0;
}
}  // namespace

Socket Listen(int& port) {
  if (!Started()) return kNone;
  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return kNone;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(fd);
    return kNone;
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(fd);
}

Socket Accept(Socket listener, int wait_ms) {
  if (!Readable(listener, wait_ms)) return kNone;
  SOCKET fd = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return fd == INVALID_SOCKET ? kNone : static_cast<Socket>(fd);
}

int Receive(Socket s, char* buf, int size, int wait_ms) {
  if (!Readable(s, wait_ms)) return 0;
  int n = recv(static_cast<SOCKET>(s), buf, size, 0);
  // A close (0) and an error both become -1, since 0 tells the caller to try again.
  return n > 0 ? n : -1;
}

bool SendAll(Socket s, const char* data, size_t size) {
  while (size > 0) {
    // send takes an int length, so larger data goes out in pieces of at most 1 GiB; 3 GiB needs at
    // least three calls.
    int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    int n = send(static_cast<SOCKET>(s), data, chunk, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Close(Socket s) {
  if (s != kNone) closesocket(static_cast<SOCKET>(s));
}

}  // namespace vqtest::rawsock
