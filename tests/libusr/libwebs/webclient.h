// A test's client of the web server on the loopback address: it talks from a
// thread of its own while the server's event loop runs on the caller's.
#ifndef TESTS_LIBUSR_LIBWEBS_WEBCLIENT_H
#define TESTS_LIBUSR_LIBWEBS_WEBCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <event2/event.h>

#include "orvtypes.h"

// A socket connected to 127.0.0.1:port, from the loopback address `from`
// when one is given, whose reads give up after timeoutSec; -1 when it does
// not connect.
inline int ConnectLoopback(u16 port, int timeoutSec = 5, const char* from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval timeout = {timeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (from != nullptr) {
        struct sockaddr_in local;
        memset(&local, 0, sizeof(local));
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes the connection (or a read
// gives up).
inline std::string ReadToClose(int fd)
{
    std::string answer;
    char block[4096];
    ssize_t n;
    while ((n = recv(fd, block, sizeof(block), 0)) > 0) {
        answer.append(block, static_cast<size_t>(n));
    }
    return answer;
}

// Sends the request on a fresh connection and returns the whole answer,
// while base's loop runs here; the loop stops when the client is done.
inline std::string ExchangeOnLoop(event_base* base, u16 port, const std::string& request, const char* from = nullptr)
{
    std::string answer;
    std::thread client([&] {
        int fd = ConnectLoopback(port, 5, from);
        if (fd >= 0) {
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                answer = ReadToClose(fd);
            }
            close(fd);
        }
        event_base_loopbreak(base);
    });
    event_base_dispatch(base);
    client.join();
    return answer;
}

#endif
