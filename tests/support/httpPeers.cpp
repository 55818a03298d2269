/*
 * Runs real web servers, a proxy and Python scripts on the loopback address for tests, and makes
 * the files and certificates they need. A server's start finds the program, makes a temporary
 * directory, picks a port, writes a configuration with both and passes the command to launch,
 * which polls the port until it accepts or the process ends. ScriptPeer works the other way round:
 * the script prints its port, which is read from its captured stdout. m_logPath has to be set
 * before spawn, which sends the output there. Failures in the start functions go through fail, and
 * stop ends the process before it removes the directory.
 */
#include "httpPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool isExecutable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// Called by nftw for each entry. remove handles files and empty directories alike, and a nonzero
// result ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

} // namespace

std::string peerBinary(const std::string& name) {
    // These come before PATH because an ordinary user's PATH often lacks the sbin directories
    // where servers are installed.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (isExecutable(path))
            return path;
    }
    const char* path = getenv("PATH");
    std::string list = path != nullptr ? path : "";
    // Runs while i <= size so that the last entry, which has no colon after it, is handled like
    // the others. For "/a:/b" the entries start at 0 and 3, and i = 6 ends the loop.
    for (size_t i = 0; i <= list.size();) {
        size_t j = list.find(':', i);
        if (j == std::string::npos)
            j = list.size();
        std::string candidate = list.substr(i, j - i) + "/" + name;
        // j == i is an empty entry; it is skipped, as its candidate would otherwise be a file
        // directly under the root.
        if (j > i && isExecutable(candidate))
            return candidate;
        i = j + 1;
    }
    return "";
}

int peerFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
    // then tells which. Any failure leaves the result at 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // The socket has to be closed before a server can bind the same port.
    close(fd);
    return port;
}

bool peerWaitPort(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh socket for each try, because the state of a socket after a failed connect is not
        // portable. The peer sees the successful try as a connection that closes without a
        // request.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string peerTempDir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/pb-" + tag + "-XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable buffer with its own
    // terminator. The tag "nginx" with TMPDIR unset gives a pattern of /tmp/pb-nginx-XXXXXX.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    // mkdtemp creates the directory for its owner alone; a server that has switched to another
    // user must be able to enter it.
    chmod(buf.data(), 0755);
    return buf.data();
}

void peerRemoveTree(const std::string& path) {
    // FTW_DEPTH visits the contents before their directory, which remove needs to find empty.
    // FTW_PHYS does not follow symbolic links, so a link is removed and its target stays. 16
    // limits the descriptors held open. The empty path occurs when a start failed before it made a
    // directory.
    if (!path.empty())
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool peerWriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may fail to reach the file only at the close, so its result counts too.
    // fclose stands first so that it runs even after a short write.
    ok = fclose(f) == 0 && ok;
    // Sets the mode whatever the umask, so a server under another user can read the file.
    chmod(path.c_str(), 0644);
    return ok;
}

std::string peerReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same result as an empty one.
    if (f == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

std::string peerReadFileWhenItHolds(const std::string& path, const std::string& needle, int ms) {
    std::string text = peerReadFile(path);
    // Counts sleeps rather than clock time: ms = 50 allows three, at 0, 20 and 40. An empty needle
    // returns the first read at once, and after the limit the text may still lack the needle, so
    // the caller has to check.
    for (int waited = 0; !needle.empty() && text.find(needle) == std::string::npos && waited < ms; waited += 20) {
        usleep(20 * 1000);
        text = peerReadFile(path);
    }
    return text;
}

int peerRun(const std::vector<std::string>& argv, std::string* output) {
    ChildOptions options;
    options.bCaptureStdout = true;
    options.bStderrToo = true;
    ChildProcess child;
    if (!child.start(argv, options))
        return -1;
    // Drained before the wait, so long output cannot block the program; a second is then enough
    // for it to exit.
    std::string text = child.readAll(120000);
    int status = child.wait(1000);
    // Filled in for a failing program as well, since callers put its text into their error
    // messages. It stays untouched when the child could not be started.
    if (output != nullptr)
        *output = text;
    // 128 and above stands for an end by signal, so 139 becomes -1, the same as a timeout.
    return status >= 0 && status < 128 ? status : -1;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

void PeerBase::stop() {
    // The process goes first because it still writes into the directory. With m_dir cleared, a
    // second stop finds neither a child nor a tree.
    m_process.stop();
    peerRemoveTree(m_dir);
    m_dir.clear();
}

// The result is false in every case, so callers can write return fail(...).
bool PeerBase::fail(const std::string& message) {
    m_error = message;
    std::string text = log();
    // Keeps the last 2000 bytes, where the cause usually stands: a log of 5000 is cut from offset
    // 3000.
    if (!text.empty())
        m_error += "\n" + text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    return false;
}

bool PeerBase::spawn(const std::vector<std::string>& argv, std::string* pPortLine) {
    ChildOptions options;
    options.logPath = m_logPath;
    options.bCaptureStdout = pPortLine != nullptr;
    options.bOwnGroup = true; // servers that fork workers take them along
    options.bNullStdin = true;
    if (!m_process.start(argv, options))
        return false;
    // The result is not checked here. After a timeout pPortLine holds whatever came, and the
    // caller judges it when it reads the port.
    if (pPortLine != nullptr)
        m_process.readLine(*pPortLine, 20000);
    return true;
}

bool PeerBase::launch(const std::vector<std::string>& argv, const std::string& tag) {
    if (!spawn(argv))
        return fail("cannot start " + argv[0]);
    // Each round may spend 100 ms in peerWaitPort, which makes about ten seconds in all.
    for (int waited = 0; waited < 10000; waited += 100) {
        if (peerWaitPort(m_port, 100))
            return true;
        // Asked after each failed round, so a server that rejects its configuration is reported at
        // once with its log instead of after the whole wait.
        if (exited())
            return fail(tag + " exited before listening");
    }
    return fail(tag + " did not listen on port " + std::to_string(m_port));
}

bool NginxPeer::start(const std::string& docRoot, const TlsFiles* tls) {
    std::string bin = peerBinary("nginx");
    if (bin.empty())
        return fail("nginx not installed");
    m_dir = peerTempDir("nginx");
    m_logPath = m_dir + "/error.log";
    m_port = peerFreePort();
    std::string d = m_dir;
    // With daemon and master_process off, nginx stays one foreground process, so the child started
    // here is the server itself. The temporary paths are set because the built-in ones may not be
    // writable for the user running the tests.
    std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log " + d + "/access.log;\n"
                       "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                       "  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                       "  scgi_temp_path " + d + "/scgi;\n"
                       "  default_type application/octet-stream;\n  sendfile on;\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + (tls ? " ssl" : "") + ";\n"
                       "    server_name localhost;\n    root " + docRoot + ";\n";
    // Without tls the same server block speaks plain HTTP; with it, the listen line above has also
    // gained ssl.
    if (tls != nullptr)
        conf += "    ssl_certificate " + tls->cert + ";\n    ssl_certificate_key " + tls->key + ";\n";
    conf += "  }\n}\n";
    if (!peerWriteFile(d + "/nginx.conf", conf))
        return fail("cannot write the nginx config");
    // -e names the log used before the configuration has been read, so early errors land where
    // fail looks.
    return launch({bin, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, "nginx");
}

bool ApachePeer::start(const std::string& docRoot, const ApacheAuth& auth) {
    std::string bin = peerBinary("apache2");
    // Distributions install the server under either name.
    if (bin.empty())
        bin = peerBinary("httpd");
    if (bin.empty())
        return fail("apache2 not installed");
    std::string htpasswd = peerBinary("htpasswd");
    std::string htdigest = peerBinary("htdigest");
    m_dir = peerTempDir("apache");
    m_logPath = m_dir + "/error.log";
    m_port = peerFreePort();
    std::string d = m_dir;
    std::string out;
    // -c creates the file and -b takes the password from the command line, so nothing prompts on a
    // terminal.
    if (htpasswd.empty() || peerRun({htpasswd, "-cb", d + "/htpasswd", auth.user, auth.password}, &out) != 0)
        return fail("cannot make the Basic password file: " + out);
    // htdigest reads the password twice from the terminal; the file format
    // is user:realm:MD5(user:realm:password), made here with openssl.
    std::string md5;
    std::string input = d + "/ha1.txt";
    // No newline at the end, because it would become part of the hashed bytes.
    peerWriteFile(input, auth.user + ":" + auth.digestRealm + ":" + auth.password);
    // With -r openssl prints the hash first and the file name after it, so the first 32 characters
    // are the MD5 in hex; shorter output cannot hold one.
    if (peerRun({peerBinary("openssl"), "dgst", "-md5", "-r", input}, &md5) != 0 || md5.size() < 32)
        return fail("cannot hash the Digest password: " + md5);
    // This file holds the password in plain text, while the server needs only the hash.
    unlink(input.c_str());
    peerWriteFile(d + "/htdigest", auth.user + ":" + auth.digestRealm + ":" + md5.substr(0, 32) + "\n");
    (void)htdigest;

    const std::string mods = "/usr/lib/apache2/modules/";
    std::string conf = "ServerRoot \"" + d + "\"\nDefaultRuntimeDir \"" + d + "\"\nPidFile \"" + d +
                       "/httpd.pid\"\nServerName localhost\nListen 127.0.0.1:" + std::to_string(m_port) + "\n";
    for (const char* m : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                          "auth_digest", "socache_shmcb"}) {
        std::string so = mods + "mod_" + m + ".so";
        // A module with no file here is left out, since LoadModule on a missing file would stop
        // the server; some builds have such modules compiled in. auth_basic gives "LoadModule
        // auth_basic_module" and the path of mod_auth_basic.so.
        if (access(so.c_str(), R_OK) == 0)
            conf += std::string("LoadModule ") + m + "_module " + so + "\n";
    }
    // Apache refuses to serve requests as root, and for any other user these lines have no use.
    if (geteuid() == 0)
        conf += "User nobody\nGroup nogroup\n";
    // The document root is open to all; only paths under /basic and /digest ask for a login, each
    // against its own password file made above. The realm written here must equal the one hashed
    // into the Digest file, or no password would match.
    conf += "ErrorLog \"" + d + "/error.log\"\nLogLevel info auth_digest:debug\n"
            "LogFormat \"%h \\\"%r\\\" %>s %b\" plain\nCustomLog \"" + d + "/access.log\" plain\n"
            "StartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n"
            "DocumentRoot \"" + docRoot + "\"\n"
            "<Directory \"" + docRoot + "\">\n  Require all granted\n</Directory>\n"
            "<Location /basic>\n  AuthType Basic\n  AuthName \"" + auth.basicRealm + "\"\n"
            "  AuthBasicProvider file\n  AuthUserFile \"" + d + "/htpasswd\"\n  Require valid-user\n</Location>\n"
            "<Location /digest>\n  AuthType Digest\n  AuthName \"" + auth.digestRealm + "\"\n"
            "  AuthDigestDomain /digest/\n  AuthDigestProvider file\n  AuthUserFile \"" + d + "/htdigest\"\n"
            "  AuthDigestAlgorithm " + auth.digestAlgorithm + "\n  AuthDigestQop auth\n  Require valid-user\n</Location>\n";
    if (!peerWriteFile(d + "/httpd.conf", conf))
        return fail("cannot write the apache config");
    // -DFOREGROUND keeps the server from detaching, so exited and stop act on the right process.
    return launch({bin, "-d", d, "-f", d + "/httpd.conf", "-DFOREGROUND"}, "apache2");
}

bool TinyproxyPeer::start() {
    std::string bin = peerBinary("tinyproxy");
    if (bin.empty())
        return fail("tinyproxy not installed");
    m_dir = peerTempDir("tinyproxy");
    m_logPath = m_dir + "/tinyproxy.log";
    m_port = peerFreePort();
    std::string conf = "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                       m_logPath + "\"\nLogLevel Connect\nPidFile \"" + m_dir +
                       "/tinyproxy.pid\"\nMaxClients 10\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    if (geteuid() == 0)
        conf += "User nobody\nGroup nogroup\n";
    if (!peerWriteFile(m_dir + "/tinyproxy.conf", conf))
        return fail("cannot write the tinyproxy config");
    // It opens its log after dropping to the unprivileged user.
    peerWriteFile(m_logPath, "");
    // Wider than the 0644 that peerWriteFile has just set, because the proxy's later user is not
    // the file's owner.
    chmod(m_logPath.c_str(), 0666);
    // -d keeps tinyproxy in the foreground as a child of this process.
    return launch({bin, "-d", "-c", m_dir + "/tinyproxy.conf"}, "tinyproxy");
}

bool ScriptPeer::start(const std::string& script, const std::vector<std::string>& args) {
    std::string python = peerBinary("python3");
    if (python.empty())
        return fail("python3 not installed");
    m_dir = peerTempDir("script");
    m_logPath = m_dir + "/script.log";
    std::vector<std::string> argv = {python, std::string(PHONEBASE_TEST_SOURCE_DIR) + "/scripts/" + script + ".py"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    // Passing a line makes spawn capture stdout and wait up to 20 seconds for it; stderr still
    // goes to the log.
    if (!spawn(argv, &line))
        return fail("cannot start " + script);
    // atoi yields 0 for an empty line or for text without a leading number, so the test below
    // covers a timeout, an early exit and an error message alike.
    m_port = atoi(line.c_str());
    if (m_port <= 0)
        return fail(script + " printed no port");
    return true;
}

bool makeTestCertificates(const std::string& dir, std::string& error) {
    std::string ssl = peerBinary("openssl");
    if (ssl.empty()) {
        error = "openssl not installed";
        return false;
    }
    std::string out;
    // Stores the message on failure, so the steps below need only return false. They stop at the
    // first failure, as later ones read the files of earlier ones.
    auto run = [&](const std::vector<std::string>& argv) {
        if (peerRun(argv, &out) == 0)
            return true;
        error = "openssl failed: " + out;
        return false;
    };
    auto p = [&](const std::string& name) { return dir + "/" + name; };
    // P-256 keys: RSA keys take seconds each in an emulated ARM guest.
    peerWriteFile(p("server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // This certificate is signed by the test CA but names another host, so only the host name
    // check can reject it for localhost.
    peerWriteFile(p("wronghost.ext"), "subjectAltName=DNS:other.example\n");
    // A minimal CA database for `openssl ca`, which alone sets explicit
    // validity dates (for the expired certificate).
    peerWriteFile(p("index.txt"), "");
    // The number, in hex, that openssl ca gives to the next certificate it signs; the command
    // needs this file and the index to exist.
    peerWriteFile(p("serial"), "1000\n");
    // The policy asks for nothing but a common name, which is all the subjects here have.
    // unique_subject=no lets one subject be signed more than once.
    peerWriteFile(p("ca.cnf"), "[ca]\ndefault_ca=test\n[test]\ndir=" + dir + "\ndatabase=" + p("index.txt") +
                                   "\nserial=" + p("serial") + "\nnew_certs_dir=" + dir +
                                   "\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                                   "[any]\ncommonName=supplied\n");
    // The CA comes first because the signing steps read its key and certificate. -nodes leaves the
    // key without a passphrase, so neither openssl nor a server prompts for one.
    if (!run({ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
              "-days", "3650", "-subj", "/CN=phonebase test CA"}))
        return false;
    struct Leaf {
        const char* name;
        const char* cn;
        const char* ext;
    };
    for (const Leaf& leaf : {Leaf{"server", "localhost", "server.ext"}, Leaf{"wronghost", "other.example", "wronghost.ext"}}) {
        std::string n = leaf.name;
        // Two commands for each leaf: the first makes the key and a request, the second has the CA
        // sign it and adds the host names from the extension file. "server" gives server.key,
        // server.csr and server.pem.
        if (!run({ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p(n + ".key"), "-out", p(n + ".csr"), "-subj",
                  std::string("/CN=") + leaf.cn}) ||
            !run({ssl, "x509", "-req", "-in", p(n + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                  "-CAcreateserial", "-out", p(n + ".pem"), "-days", "3650", "-extfile", p(leaf.ext)}))
            return false;
    }
    // Carries the right host names but is signed by its own key, so what a client can object to is
    // the missing trust.
    if (!run({ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("selfsigned.key"), "-out",
              p("selfsigned.pem"), "-days", "3650", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1"}))
        return false;
    if (!run({ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("expired.key"), "-out", p("expired.csr"),
              "-subj", "/CN=localhost"}) ||
        !run({ssl, "ca", "-batch", "-config", p("ca.cnf"), "-cert", p("ca.pem"), "-keyfile", p("ca.key"), "-in",
              p("expired.csr"), "-out", p("expired.pem"), "-startdate", "20200101000000Z", "-enddate",
              "20200102000000Z", "-extfile", p("server.ext"), "-notext"}))
        return false;
    // openssl creates key files for their owner only; this lets a server running as another user
    // read them.
    for (const char* key : {"ca.key", "server.key", "wronghost.key", "selfsigned.key", "expired.key"})
        chmod(p(key).c_str(), 0644);
    return true;
}
