// Bare loopback TCP sockets for the tests' raw server, one implementation
// file per platform (raw_socket_posix.cpp, raw_socket_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqtest::rawsock {

using Socket = std::intptr_t;
inline constexpr Socket kNone = -1;

// A listener on 127.0.0.1 with an ephemeral port (written to `port`); kNone on failure.
Socket Listen(int& port);
// The next connection within `wait_ms`; kNone when none came.
Socket Accept(Socket listener, int wait_ms);
// Bytes received within `wait_ms`: > 0 the count, 0 nothing yet, < 0 closed or failed.
int Receive(Socket s, char* buf, int size, int wait_ms);
// Sends all of `data`; false when the peer went away. Never raises a signal.
bool SendAll(Socket s, const char* data, size_t size);
void Close(Socket s);

}  // namespace vqtest::rawsock
