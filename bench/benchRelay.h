// A TCP relay for the transfer benchmarks: between the installer and a
// server on loopback, counting what reached the installer's side and, when
// asked, passing it at a link's rate.
#pragma once

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on loopback to a port; counts what the client side
// acknowledged over every connection it carried, and with a rate passes
// at most that many bytes a second towards the client (a phone's link).
class CountingRelay {
public:
    explicit CountingRelay(int nTarget, double bytesPerSecond = 0) : m_nTarget(nTarget), m_rate(bytesPerSecond) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 8) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            abort();
        m_nPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    int port() const { return m_nPort; }
    // Bytes acknowledged by clients since the last take, of connections
    // that have ended.
    long long take() {
        std::lock_guard<std::mutex> g(m_mutex);
        long long n = m_nAcked;
        m_nAcked = 0;
        return n;
    }

private:
    void run() {
        std::vector<std::thread> workers;
        while (!m_stop) {
            pollfd p = {m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                continue;
            workers.emplace_back([this, c] { carry(c); });
        }
        for (std::thread& t : workers)
            t.join();
    }
    void carry(int client) {
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_nTarget));
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::vector<char> buf(64 * 1024);
            bool open[2] = {true, true};
            int fds[2] = {client, server};
            while (open[0] && open[1] && !m_stop) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, 100) <= 0)
                    continue;
                for (int i = 0; i < 2; i++) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t n = read(fds[i], buf.data(), buf.size());
                    if (n <= 0) {
                        open[i] = false;
                        continue;
                    }
                    if (i == 1 && m_rate > 0)
                        pace(static_cast<size_t>(n));
                    // Blocking writes: what the client does not take stays
                    // in nginx, as it would on a real link.
                    for (ssize_t done = 0; done < n;) {
                        ssize_t w = write(fds[1 - i], buf.data() + done, static_cast<size_t>(n - done));
                        if (w <= 0) {
                            open[1 - i] = false;
                            break;
                        }
                        done += w;
                    }
                }
            }
            // Give the last segments time to be acknowledged.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tcp_info info{};
            socklen_t n = sizeof info;
            if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &n) == 0) {
                std::lock_guard<std::mutex> g(m_mutex);
                m_nAcked += static_cast<long long>(info.tcpi_bytes_acked);
            }
        }
        close(server);
        close(client);
    }

    // Sleeps until n more bytes fit the rate since the connection's start.
    void pace(size_t n) {
        thread_local std::chrono::steady_clock::time_point start;
        thread_local double sent = 0;
        if (sent == 0)
            start = std::chrono::steady_clock::now();
        sent += static_cast<double>(n);
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(sent / m_rate)));
    }

    int m_nTarget;
    double m_rate;
    int m_listen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    long long m_nAcked = 0;
};

