#pragma once
// A bare TCP client for servers under test: sends bytes as they are and reads the answer
// until the server closes the connection.
#include <string>
#include <string_view>

namespace qelm::test {

// Connects to the loopback address of the family (127.0.0.1 or ::1), sends `request`
// (nothing when empty), optionally half-closes, and answers everything read until EOF
// (empty when the connection failed); past 16 MiB the test fails and the reading stops.
std::string raw_exchange(int port, std::string_view request, bool v6 = false, bool half_close = false);

// Connects and closes at once with a reset, like a browser's abandoned preconnect.
void raw_reset(int port);

}  // namespace qelm::test
