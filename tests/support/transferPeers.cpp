/*
 * Runs the far end of TFTP and FTP transfers for tests: server processes on loopback, and a UDP
 * relay that injects faults between a client and a server. The server classes look for their
 * program, set a folder, a log path and a port, spawn the process, and on failure return false
 * with a reason through fail(). The relay's thread owns its links and its queue of held datagrams,
 * so stop() joins the thread before it closes any socket, and start() calls stop() first so that
 * one relay can be started again. While the thread runs, the counts are shared under a mutex and
 * the stop flag is atomic.
 */
#include "transferPeers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Returns a loopback datagram socket that the caller must close, or -1. With port 0 the kernel
// picks a free port, so getsockname has to read the address back before *pPort can be set. On
// failure *pPort keeps its old value.
int boundUdp(int port, int* pPort) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    if (pPort != nullptr)
        *pPort = ntohs(addr.sin_port);
    return fd;
}

// True once the server answers a read request (with anything: an error
// for the missing file is the expected answer).
bool tftpAnswers(int port, int timeoutMs) {
    int fd = boundUdp(0, nullptr);
    if (fd < 0)
        return false;
    // A read request: a two-byte opcode of 1, the file name, a zero, then the mode. sizeof also
    // counts the literal's closing zero, which ends the mode string, so 2 + 9 + 1 + 5 + 1 = 18
    // bytes go out.
    static const char kProbe[] = "\0\1__probe__\0octet";
    sockaddr_in to = loopback(port);
    sendto(fd, kProbe, sizeof(kProbe), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p = {fd, POLLIN, 0};
    bool bAnswered = poll(&p, 1, timeoutMs) == 1;
    close(fd);
    return bAnswered;
}

// Taken from the steady clock, so a change of the wall clock cannot stretch or cut a deadline or a
// datagram's due time.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The port is not reserved: its socket is closed before the caller gets the number. Returns 0 when
// no socket could be bound.
int peerFreeUdpPort() {
    int port = 0;
    int fd = boundUdp(0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

// ---------------------------------------------------------------------------
// tftpd-hpa

bool TftpdPeer::start(const std::string& docRoot) {
    std::string bin = peerBinary("in.tftpd");
    if (bin.empty())
        return fail("tftpd-hpa not installed");
    // It always sets the groups of its transfer user, which needs root.
    if (geteuid() != 0)
        return fail("tftpd-hpa needs root to start");
    m_dir = peerTempDir("tftpd");
    m_logPath = m_dir + "/tftpd.log";
    m_port = peerFreeUdpPort();
    std::vector<std::string> argv = {bin, "--foreground", "--address", "127.0.0.1:" + std::to_string(m_port),
                                     "--secure", "--user", "nobody", "--verbose", docRoot};
    if (!spawn(argv))
        return fail("cannot start in.tftpd");
    // Each probe makes the server fork a child that answers it: under an
    // emulated CPU that takes longer than a short wait, and probes sent
    // faster than they are answered only add children. The wait grows.
    const int64_t nEnd = nowMs() + 30000;
    // The waits run 100, 200, 400, 800, 1600, then 3000 ms each. The deadline is checked only
    // before a probe, so the last one may end up to 3 seconds after it.
    for (int nWait = 100; nowMs() < nEnd; nWait = std::min(nWait * 2, 3000)) {
        if (tftpAnswers(m_port, nWait))
            return true;
        // Checked after each unanswered probe, so a server that died is reported at once instead
        // of after the full 30 seconds.
        if (exited())
            return fail("in.tftpd exited at start");
    }
    return fail("in.tftpd did not answer on port " + std::to_string(m_port));
}

// ---------------------------------------------------------------------------
// UDP relay

bool UdpRelay::start(int serverPort, const Schedule& schedule) {
    stop();
    m_schedule = schedule;
    m_serverPort = serverPort;
    m_clientSide = boundUdp(0, &m_port);
    if (m_clientSide < 0)
        return false;
    // stop() above left the flag set. It has to be cleared before the thread starts, or run()
    // would leave its loop at once.
    m_stop = false;
    m_thread = std::thread(&UdpRelay::run, this);
    return true;
}

// The order matters: run() uses the links and sockets without a lock, so they may be closed only
// after the join. run() never sleeps more than 20 ms in poll, so the join is short. A second call
// finds nothing to join or close, which lets both start() and the destructor call it.
void UdpRelay::stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (const Link& link : m_links)
        close(link.fd);
    m_links.clear();
    if (m_clientSide >= 0) {
        close(m_clientSide);
        m_clientSide = -1;
    }
}

RelayCounts UdpRelay::counts() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_counts;
}

// One turn of the loop sends what is due, sleeps until the next due time or an arrival, then reads
// one datagram from each readable socket and queues, drops or doubles it. Nothing is sent on
// directly: even an undelayed datagram passes through the queue and leaves on the next turn.
void UdpRelay::run() {
    struct Pending {
        int64_t due;
        int outFd;
        sockaddr_in to;
        std::string bytes;
    };
    std::mt19937 rng(m_schedule.seed);
    // Rolls run from 0 to 99, so a test of roll < 25 hits 25 times in 100, a percentage of 0 never
    // hits and 100 always does.
    std::uniform_int_distribution<int> percent(0, 99);
    // The upper bound may not be below the lower one, so a maxDelayMs of 0 or less becomes a delay
    // of exactly 1 ms.
    std::uniform_int_distribution<int> delay(1, m_schedule.maxDelayMs > 0 ? m_schedule.maxDelayMs : 1);
    std::vector<Pending> pending;
    const sockaddr_in server = loopback(m_serverPort);
    // Finds the link for this outFd and peer, or binds a new socket for it; null when that fails.
    // The result points into m_links, so it is valid only until the next push_back.
    auto linkTo = [this](int outFd, const sockaddr_in& peer) -> const Link* {
        for (const Link& link : m_links)
            if (link.outFd == outFd && link.peerIp == peer.sin_addr.s_addr && link.peerPort == peer.sin_port)
                return &link;
        int fd = boundUdp(0, nullptr);
        if (fd < 0)
            return nullptr;
        m_links.push_back({fd, outFd, peer.sin_addr.s_addr, peer.sin_port});
        return &m_links.back();
    };
    auto peerOf = [](const Link& link) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = link.peerIp;
        addr.sin_port = link.peerPort;
        return addr;
    };
    int faults = 0;
    while (!m_stop) {
        int64_t now = nowMs();
        // Deliver what is due, in due order (so a held datagram may land
        // after a later one).
        for (;;) {
            // An index equal to the size means nothing is due. The strict comparison lets the
            // earlier entry win a tie, so datagrams with equal due times leave in the order they
            // arrived.
            size_t best = pending.size();
            for (size_t i = 0; i < pending.size(); ++i)
                if (pending[i].due <= now && (best == pending.size() || pending[i].due < pending[best].due))
                    best = i;
            if (best == pending.size())
                break;
            Pending p = pending[best];
            pending.erase(pending.begin() + static_cast<long>(best));
            sendto(p.outFd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof(p.to));
        }
        // The cap of 20 ms bounds how long a stop request goes unseen. A datagram due in 5 ms
        // shortens the sleep to 5, and one already overdue to 0.
        int timeout = 20;
        for (const auto& p : pending)
            timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(0, p.due - now)));
        // Index 0 is the client side and index i is m_links[i - 1]. Links added while the results
        // are handled go to the end, so this mapping holds, and they are polled from the next turn
        // on.
        std::vector<pollfd> fds = {{m_clientSide, POLLIN, 0}};
        for (const Link& link : m_links)
            fds.push_back({link.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            // Where it goes is fixed now, by where it was sent: a held
            // datagram still reaches the address it was sent to.
            int outFd = -1;
            sockaddr_in to{};
            if (i == 0) {
                // A request: to the server's own port, from this client's socket.
                const Link* pToServer = linkTo(-1, from);
                if (pToServer != nullptr) {
                    outFd = pToServer->fd;
                    to = server;
                }
            } else {
                // A copy, because linkTo below may grow m_links and move its elements while the
                // link is still needed.
                Link link = m_links[i - 1];
                if (link.outFd >= 0) {
                    outFd = link.outFd; // client to a server transfer ID
                    to = peerOf(link);
                } else {
                    // Say client C has socket a toward the server, and the server answers a from
                    // port T. This makes socket b with outFd a and peer T, and the answer leaves
                    // from b to C. When C writes to b, the branch above sends it from a to T.
                    const Link* pMeet = linkTo(link.fd, from); // a server transfer ID to the client
                    if (pMeet != nullptr) {
                        outFd = pMeet->fd;
                        to = peerOf(link);
                    }
                }
            }
            if (outFd < 0)
                continue;
            std::lock_guard<std::mutex> g(m_mutex);
            bool bFaultsLeft = faults < m_schedule.maxFaults;
            // Drawn even when no faults are left or the percentage is 0, so the use of random
            // numbers does not depend on those settings.
            int roll = percent(rng);
            if (bFaultsLeft && roll < m_schedule.dropPercent) {
                ++faults;
                ++m_counts.dropped;
                continue;
            }
            Pending p = {nowMs() + m_schedule.fixedDelayMs, outFd, to, std::string(buf, static_cast<size_t>(n))};
            roll = percent(rng);
            if (bFaultsLeft && roll < m_schedule.delayPercent) {
                ++faults;
                ++m_counts.delayed;
                p.due += delay(rng);
            }
            pending.push_back(p);
            // Counts a datagram once however often it is sent, so the number queued for sending is
            // forwarded plus duplicated.
            ++m_counts.forwarded;
            roll = percent(rng);
            if (bFaultsLeft && roll < m_schedule.dupPercent) {
                ++faults;
                ++m_counts.duplicated;
                // p.due already holds any delay given to the first copy, so the second one is due
                // at least 1 ms after it.
                p.due += delay(rng);
                pending.push_back(p);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// FTP servers

bool FtpdPeer::start(const std::string& docRoot, bool bPassive, const FtpAccount& account) {
    // vsftpd logs in system accounts only, so a named account takes pyftpdlib.
    if (!account.user.empty() && account.user != "anonymous")
        return startPyftpdlib(docRoot, bPassive, account);
    if (startVsftpd(docRoot, bPassive))
        return true;
    // Saved before m_error is cleared, so that when both servers fail the message gives both
    // reasons.
    std::string why = m_error;
    stop();
    m_error.clear();
    if (startPyftpdlib(docRoot, bPassive, account))
        return true;
    return fail(why + "; " + m_error);
}

bool FtpdPeer::startVsftpd(const std::string& docRoot, bool bPassive) {
    std::string bin = peerBinary("vsftpd");
    if (bin.empty())
        return fail("vsftpd not installed");
    // Anonymous sessions run as the package's "ftp" user; vsftpd must start
    // as root to switch to it.
    if (geteuid() != 0 || getpwnam("ftp") == nullptr)
        return fail("vsftpd needs root and the ftp user");
    m_kind = "vsftpd";
    m_dir = peerTempDir("vsftpd");
    m_logPath = m_dir + "/vsftpd.log";
    m_port = peerFreePort();
    std::string conf = "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(m_port) +
                       "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" + docRoot +
                       "\nlocal_enable=NO\nwrite_enable=NO\npasv_enable=" + (bPassive ? "YES" : "NO") +
                       "\nport_enable=YES\nconnect_from_port_20=NO\nsecure_chroot_dir=" + m_dir +
                       "/empty\nxferlog_enable=YES\nxferlog_std_format=NO\nvsftpd_log_file=" + m_dir +
                       "/xfer.log\nseccomp_sandbox=NO\nnopriv_user=nobody\nftp_username=ftp\n"
                       "pam_service_name=vsftpd\nuse_sendfile=YES\n";
    // The config names this empty folder as secure_chroot_dir, so it must exist before vsftpd is
    // launched.
    if (!peerWriteFile(m_dir + "/vsftpd.conf", conf) || mkdir((m_dir + "/empty").c_str(), 0755) != 0)
        return fail("cannot write the vsftpd config");
    return launch({bin, m_dir + "/vsftpd.conf"}, "vsftpd");
}

bool FtpdPeer::startPyftpdlib(const std::string& docRoot, bool bPassive, const FtpAccount& account) {
    // Debian's module lives with Debian's interpreter.
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0 ||
        peerRun({python, "-c", "import pyftpdlib"}) != 0)
        return fail("python3-pyftpdlib not installed");
    m_kind = "pyftpdlib";
    m_dir = peerTempDir("pyftpd");
    m_logPath = m_dir + "/ftpd.log";
    std::vector<std::string> argv = {python, std::string(PHONEBASE_TEST_SOURCE_DIR) + "/scripts/ftp_server.py",
                                     docRoot, account.user, account.password, bPassive ? "passive" : "active"};
    std::string line;
    if (!spawn(argv, &line))
        return fail("cannot start ftp_server.py");
    // The script prints its port as its first line. atoi gives 0 for a line with no number, which
    // the next test turns into a failure that shows the log.
    m_port = atoi(line.c_str());
    if (m_port <= 0)
        return fail("ftp_server.py printed no port: " + peerReadFile(m_logPath));
    return true;
}
