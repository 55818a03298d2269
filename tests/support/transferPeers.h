// Peers of the TFTP and FTP stream tests, on loopback ports chosen at run
// time (the HTTP ones are in httpPeers.h, whose PeerBase they share):
//
//   TftpdPeer  tftpd-hpa in the foreground serving one folder; it needs
//              root to start and hands each transfer to user nobody
//   UdpRelay   a thread between a UDP client and server that drops,
//              duplicates and delays (so reorders) datagrams by a seeded
//              schedule
//   FtpdPeer   vsftpd in the foreground with a config of its own, anonymous
//              and one local-style login, passive and active; or pyftpdlib
//              (tests/scripts/ftp_server.py) where vsftpd cannot run
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpPeers.h"

// A loopback UDP port that was free a moment ago.
int peerFreeUdpPort();

class TftpdPeer : public PeerBase {
public:
    // Serves docRoot (world-readable files). False with error() set when
    // tftpd-hpa is missing or will not start (it needs root).
    bool start(const std::string& docRoot);
};

struct RelayCounts {
    int forwarded = 0;
    int dropped = 0;
    int duplicated = 0;
    int delayed = 0;
};

class UdpRelay {
public:
    // Every datagram in either direction is dropped with probability
    // dropPercent, sent twice with dupPercent, and held back up to maxDelayMs
    // with delayPercent; at most maxFaults faults in all, so a run stays short.
    struct Schedule {
        uint32_t seed = 1;
        int dropPercent = 0;
        int dupPercent = 0;
        int delayPercent = 0;
        int maxDelayMs = 200;
        int maxFaults = 1000000;
        int fixedDelayMs = 0; // every datagram, each way (a link's latency)
    };
    UdpRelay() = default;
    ~UdpRelay() { stop(); }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Listens on a loopback port and relays as a network does: each
    // transfer ID keeps an address of its own on the other side. A client's
    // datagrams to that port go to serverPort from a relay socket of that
    // client's own; each port the server answers from is met by a relay
    // socket of its own, so two server transfers (a duplicated request
    // starts a second) stay two transfer IDs to the client.
    bool start(int serverPort, const Schedule& schedule);
    void stop();
    int port() const { return m_port; }
    RelayCounts counts();

private:
    // A datagram arriving on fd leaves from outFd to the peer. A socket
    // toward the server (one per client address) has outFd -1 and the
    // client as peer: what arrives on it leaves from the socket that meets
    // its source, which has that socket as outFd and the source as peer.
    struct Link {
        int fd;
        int outFd;
        uint32_t peerIp; // network order
        uint16_t peerPort;
    };
    void run();
    int m_clientSide = -1; // socket the client talks to
    int m_port = 0;
    int m_serverPort = 0;
    Schedule m_schedule;
    std::vector<Link> m_links; // the run thread's own
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    RelayCounts m_counts;
};

struct FtpAccount {
    std::string user = "phone";
    std::string password = "pw-for-tests";
};

class FtpdPeer : public PeerBase {
public:
    // Serves docRoot to anonymous and to the account; with bPassive false
    // the server refuses PASV, so clients fall back to PORT.
    bool start(const std::string& docRoot, bool bPassive = true, const FtpAccount& account = FtpAccount());
    const std::string& kind() const { return m_kind; } // "vsftpd" or "pyftpdlib"

private:
    bool startVsftpd(const std::string& docRoot, bool bPassive);
    bool startPyftpdlib(const std::string& docRoot, bool bPassive, const FtpAccount& account);
    std::string m_kind;
};
