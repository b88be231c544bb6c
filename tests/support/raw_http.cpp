/*
 * A plain-socket client for loopback servers. connect_to opens a TCP connection with a 60-second
 * receive timeout. raw_exchange writes the request, then reads until EOF, an error or the timeout.
 * raw_reset sends part of a request and aborts the connection with a reset.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qelm::test {

namespace {

// 16 << 20 bytes is 16 MiB.
constexpr std::size_t max_answer_bytes = std::size_t{16} << 20;

// Answers -1 when the socket or the connect fails; a socket that failed to connect is closed
// first.
int connect_to(int port, bool v6) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        // The port is cut to 16 bits and put in network byte order.
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // recv gives up after 60 s of silence, so a server that never closes cannot hang the test;
    // recv then fails and the read loop ends.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

std::string raw_exchange(int port, std::string_view request, bool v6, bool half_close) {
    int fd = connect_to(port, v6);
    if (fd < 0) return {};
    std::size_t done = 0;
    while (done < request.size()) {
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        // A failed send stops the sending but not the reading, so whatever answer comes is still
        // returned.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // SHUT_WR sends FIN, so a server that reads to EOF sees the request end.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is EOF and a negative value is an error or the timeout; either ends the answer.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The pages under test are small; an answer that runs on is a fault, not a reason to fill memory.
        if (out.size() > max_answer_bytes) {
            ADD_FAILURE() << "the server on port " << port << " answered more than " << max_answer_bytes << " bytes";
            break;
        }
    }
    ::close(fd);
    return out;
}

void raw_reset(int port) {
    int fd = connect_to(port, false);
    if (fd < 0) return;
    // Linger on with a zero timeout makes close discard and send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::send(fd, "GET /", 5, MSG_NOSIGNAL);
    ::close(fd);
}

}  // namespace qelm::test
