// The load side of the web benchmark: keep-alive clients that each send one
// GET after another on their own connection for a fixed time, then print the
// requests answered per second and the 50th and 99th percentile of the time
// from sending a request to its whole answer.
//
//   bench_web_client HOST PORT PATH CLIENTS SECONDS USER:PASSWORD
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// steady_clock, so a change of the wall clock during the run can't move the deadline or stretch a
// measured latency.
typedef std::chrono::steady_clock Clock;

// Encodes each three input bytes as four six-bit digits, then pads a trailing one or two bytes
// with "==" or "="; for example "ab" skips the loop and takes the two-byte branch: three digits
// and one "=". Empty input gives an empty string.
std::string Base64(const std::string& in)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// HOST must be a dotted IPv4 address, since the text goes straight to inet_pton and a host name
// fails it; that and any socket or connect failure give -1, with the socket closed first.
int Connect(const char* host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one whole answer (head and a Content-Length body). Its status, or -1.
int ReadAnswer(int fd, std::string* pending)
{
    char block[65536];
    size_t headEnd;
    while ((headEnd = pending->find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0) {
            return -1;
        }
        pending->append(block, static_cast<size_t>(n));
    }
    // The status code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
    // 200.
    int status = atoi(pending->c_str() + 9);
    size_t length = 0;
    // Visits each header line after the status line: at is the CRLF before a line, so its name
    // starts at at + 2 and a value at at + 17, past the 15 characters of "Content-Length:".
    // Without that header the length stays 0 and only the head is consumed.
    for (size_t at = pending->find("\r\n"); at < headEnd; at = pending->find("\r\n", at + 2)) {
        if (strncasecmp(pending->c_str() + at + 2, "Content-Length:", 15) == 0) {
            length = strtoul(pending->c_str() + at + 17, nullptr, 10);
        }
    }
    size_t total = headEnd + 4 + length;
    while (pending->size() < total) {
        ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0) {
            return -1;
        }
        pending->append(block, static_cast<size_t>(n));
    }
    // Only this answer is erased, so bytes already read beyond it stay for the next call.
    pending->erase(0, total);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s HOST PORT PATH CLIENTS SECONDS USER:PASSWORD\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const int port = atoi(argv[2]);
    const std::string path = argv[3];
    const int clients = atoi(argv[4]);
    const double seconds = atof(argv[5]);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Basic " + Base64(argv[6]) + "\r\n\r\n";

    // One vector per client, sized before any thread starts, so each thread appends only to its
    // own slot and needs no lock.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> failures(0);
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is copied because the loop variable moves on while the thread runs; the rest is shared
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            int fd = Connect(host, port);
            std::string pending;
            while (fd >= 0 && Clock::now() < end) {
                Clock::time_point sent = Clock::now();
                // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of
                // raising SIGPIPE. A short send, a lost connection and any status other than 200
                // each count as one failure.
                if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
                    ReadAnswer(fd, &pending) != 200) {
                    failures++;
                    close(fd);
                    // Leftover bytes belong to the dropped connection and would be read as the
                    // start of the next answer. If the new Connect fails, fd is -1 and this client
                    // stops.
                    pending.clear();
                    fd = Connect(host, port);
                    continue;
                }
                latencies[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            if (fd >= 0) {
                close(fd);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::vector<double> all;
    for (const auto& one : latencies) {
        all.insert(all.end(), one.begin(), one.end());
    }
    if (all.empty()) {
        printf("%-28s clients %3d: no answer (%d failures)\n", path.c_str(), clients, failures.load());
        return 1;
    }
    std::sort(all.begin(), all.end());
    // Indices into the sorted samples: with 1000 answers p50 is element 500 and p99 element 990.
    double p50 = all[all.size() / 2];
    double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    // Throughput divides by the requested SECONDS, not by the time the threads actually ran.
    printf("%-28s clients %3d: %9.0f requests/s  p50 %7.3f ms  p99 %7.3f ms  (%zu answers, %d failures)\n",
           path.c_str(), clients, static_cast<double>(all.size()) / seconds, p50, p99, all.size(), failures.load());
    return 0;
}
