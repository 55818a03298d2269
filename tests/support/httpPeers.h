// Real servers for the transfer tests, started on loopback ports chosen at
// run time, each in a temporary folder of its own (config, logs, pid file),
// never touching /etc or system services, and stopped by the destructor.
//
//   NginxPeer     static files over HTTP, or HTTPS with a given cert/key
//   ApachePeer    Basic and Digest authentication (mod_auth_basic/digest)
//   TinyproxyPeer a forwarding HTTP proxy
//   ScriptPeer    tests/scripts/<name>.py: misbehaving servers
//   makeTestCertificates  a CA and server certificates made by openssl
//
// A start() that fails leaves the reason in error(); tests skip only when
// peerBinary() cannot find the server at all.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "childProcess.h"

// Full path of a server program ("" when absent): /usr/sbin, /usr/bin,
// /sbin, /bin, then PATH.
std::string peerBinary(const std::string& name);
// A loopback port that was free a moment ago.
int peerFreePort();
// Waits until something accepts on 127.0.0.1:port.
bool peerWaitPort(int port, int timeoutMs);
// A new world-readable temporary folder (servers may drop to another user).
std::string peerTempDir(const std::string& tag);
void peerRemoveTree(const std::string& path);
bool peerWriteFile(const std::string& path, const std::string& bytes);
std::string peerReadFile(const std::string& path);
// The file's text once it holds `needle`, or as it is after `ms`: servers
// write their logs after the answer has gone out.
std::string peerReadFileWhenItHolds(const std::string& path, const std::string& needle, int ms = 3000);
// Runs a command (argv) to completion (within two minutes); its exit code,
// -1 when it cannot run or was killed. output gets stdout and stderr.
int peerRun(const std::vector<std::string>& argv, std::string* output = nullptr);

// Common part of the peers: the folder, the port, the process.
class PeerBase {
public:
    PeerBase() = default;
    virtual ~PeerBase() { stop(); }
    PeerBase(const PeerBase&) = delete;
    PeerBase& operator=(const PeerBase&) = delete;

    void stop();
    int port() const { return m_port; }
    const std::string& dir() const { return m_dir; }
    const std::string& error() const { return m_error; }
    // The server's log text (error log, or the script's output).
    std::string log(const std::string& waitFor = "") const { return peerReadFileWhenItHolds(m_logPath, waitFor); }

protected:
    bool fail(const std::string& message);
    bool launch(const std::vector<std::string>& argv, const std::string& tag);
    // Starts the server in a process group of its own, its output in the
    // log (but for the first line of stdout with pPortLine: the port it
    // prints once it listens, waited for up to 20 s).
    bool spawn(const std::vector<std::string>& argv, std::string* pPortLine = nullptr);
    // Whether the server has ended (reaped).
    bool exited() { return m_process.wait(0) != -1 || !m_process.running(); }
    std::string m_dir;
    std::string m_logPath;
    std::string m_error;
    int m_port = 0;
    ChildProcess m_process;
};

struct TlsFiles {
    std::string cert; // PEM certificate (chain) path
    std::string key;  // PEM private key path
};

class NginxPeer : public PeerBase {
public:
    // Serves docRoot; over TLS when tls is given.
    bool start(const std::string& docRoot, const TlsFiles* tls = nullptr);
    std::string accessLog(const std::string& waitFor = "") const {
        return peerReadFileWhenItHolds(m_dir + "/access.log", waitFor);
    }
};

struct ApacheAuth {
    std::string user = "alice";
    std::string password = "s3cr3t-pw";
    std::string basicRealm = "basic-realm";
    std::string digestRealm = "digest-realm";
    std::string digestAlgorithm = "MD5"; // or "MD5-sess"
};

// docRoot/basic/ is protected by Basic, docRoot/digest/ by Digest (qop auth).
class ApachePeer : public PeerBase {
public:
    bool start(const std::string& docRoot, const ApacheAuth& auth);
    std::string accessLog(const std::string& waitFor = "") const {
        return peerReadFileWhenItHolds(m_dir + "/access.log", waitFor);
    }
};

class TinyproxyPeer : public PeerBase {
public:
    bool start();
};

// python3 tests/scripts/<script>.py <args...>; the script prints its port
// on the first line of its output.
class ScriptPeer : public PeerBase {
public:
    bool start(const std::string& script, const std::vector<std::string>& args);
};

// Certificates under dir: ca.pem/ca.key, server.pem/.key (CN and SAN
// localhost, SAN IP 127.0.0.1, signed by the CA), wronghost.pem/.key (signed
// by the CA, names other.example only), selfsigned.pem/.key, expired.pem/.key
// (signed by the CA, valid 2020-01-01..2020-01-02).
bool makeTestCertificates(const std::string& dir, std::string& error);
