// HTTPS downloads of a 256 MiB file from nginx on loopback, each iteration
// against `curl --cacert -o` of the same file in the same run. The counter
// time_vs_curl is our time over curl's (1.0: as fast; 0.5: twice as fast),
// the inverse of a bytes_per_second ratio such as bench_http's.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "http_client.h"
#include "https.h"

namespace {

// A 64-bit type, so the byte total over the iterations cannot overflow: three of them make
// 805,306,368.
const long long kFileBytes = 256LL << 20;

struct Peer {
    std::string dir;
    std::string url;
    // Empty means the peer is usable. The constructor stops at the first failure and leaves its
    // reason here for againstCurl to report.
    std::string error;
    pid_t nginx = -1;

    // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname
    // then reads it back. The socket is closed so that nginx can bind the port.
    static int freePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        close(fd);
        return ntohs(a.sin_port);
    }
    // A connection that succeeds shows that nginx has opened its socket; it is closed at once
    // without a request.
    static bool listening(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    }
    // Keeps the failed command in error. A curl failure therefore also makes the next benchmark
    // skip, not just the current one.
    bool sh(const std::string& command) {
        if (system(command.c_str()) == 0)
            return true;
        error = "failed: " + command;
        return false;
    }

    Peer() {
        char tmpl[] = "/tmp/bench_https.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error = "mkdtemp";
            return;
        }
        // Set before any later step can fail, so the destructor removes the directory after a
        // partial setup as well.
        dir = tmpl;
        const std::string d = dir;
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            error = "nginx not installed";
            return;
        }
        // The steps are joined with &&, so one failure ends the chain. They make a CA, a server
        // certificate signed by it for the name localhost, and the random file, then copy the CA
        // to where the phone path /tmp/ca.pem leads.
        if (!sh("mkdir -p " + d + "/docs " + d + "/phone/tmp " + d + "/phone/corvane/config/certs && cd " + d +
                " && printf 'subjectAltName=DNS:localhost\\n' > ext && "
                "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=bench-ca "
                "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost "
                "2>/dev/null && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                "-days 30 -extfile ext 2>/dev/null && head -c " + std::to_string(kFileBytes) +
                " /dev/urandom > docs/big.bin && cp ca.pem phone/tmp/ca.pem"))
            return;
        int port = freePort();
        std::ofstream conf(d + "/nginx.conf");
        // Without daemon and master process, the forked child is itself the server, so its pid can
        // be signalled and waited for. The pid file, log and temporary paths stay in the private
        // directory.
        conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
             << "/error.log;\nevents { worker_connections 16; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << d << "/b;\n proxy_temp_path " << d << "/p;\n fastcgi_temp_path " << d
             << "/f;\n uwsgi_temp_path " << d << "/u;\n scgi_temp_path " << d << "/s;\n sendfile on;\n"
             << " server {\n  listen 127.0.0.1:" << port << " ssl;\n  root " << d << "/docs;\n  ssl_certificate "
             << d << "/srv.pem;\n  ssl_certificate_key " << d << "/srv.key;\n }\n}\n";
        // Flushes the file before the fork; nginx could otherwise read an incomplete
        // configuration.
        conf.close();
        nginx = fork();
        if (nginx == 0) {
            // A process group of its own lets the destructor signal nginx together with any
            // children.
            setpgid(0, 0);
            execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-e", (d + "/error.log").c_str(), "-c",
                  (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the parent's exit handlers and buffered
            // output, which the child has copies of.
            _exit(127);
        }
        // Up to 200 waits of 25 ms, about 5 seconds, and fewer once the port answers.
        for (int i = 0; i < 200 && !listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!listening(port)) {
            error = "nginx did not start";
            return;
        }
        url = "https://localhost:" + std::to_string(port) + "/big.bin";
        // Has to come before install_ca, whose argument is a phone path under this root.
        setenv("PHONEBASE_ROOT", (d + "/phone").c_str(), 1);
        APDebugLevel = 0;
        if (install_ca("/tmp/ca.pem") != 0)
            error = "install_ca failed";
    }
    ~Peer() {
        // The test matters: with -1, kill(nginx, ...) would signal every process the user may
        // signal.
        if (nginx > 0) {
            kill(-nginx, SIGTERM);
            // Reaches the child directly in case it has not yet entered its own group.
            kill(nginx, SIGTERM);
            waitpid(nginx, nullptr, 0);
        }
        if (!dir.empty())
            system(("rm -rf " + dir).c_str());
    }
    // Wall time of one curl download, with the start of the shell and of curl included; -1 marks a
    // failure.
    double curlSeconds() {
        auto t0 = std::chrono::steady_clock::now();
        if (!sh("curl -s --cacert " + dir + "/ca.pem -o " + dir + "/curl.bin " + url))
            return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

Peer& peer() {
    static Peer p;
    return p;
}

// Runs fetch per iteration, with a curl download of the same file beside it.
template <typename Fetch>
void againstCurl(benchmark::State& state, Fetch fetch) {
    Peer& p = peer();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    // The library's stdout lines (request heads) are not what is measured.
    fflush(stdout);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        // Curl's download is kept out of the library's own timing, so bytes_per_second covers
        // fetch alone.
        state.PauseTiming();
        double c = p.curlSeconds();
        state.ResumeTiming();
        // The library's timer gives no time for a single fetch, so a separate clock collects the
        // value for the ratio.
        auto t0 = std::chrono::steady_clock::now();
        bool ok = fetch(p);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok || c < 0) {
            state.SkipWithError("download failed");
            return;
        }
        ours += s;
        theirs += c;
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    // A ratio of totals, not a mean of ratios: 6 s of ours against 7.5 s of curl's gives 0.8.
    state.counters["time_vs_curl"] = theirs > 0 ? ours / theirs : 0;
}

void BM_https_recv_to_file(benchmark::State& state) {
    againstCurl(state, [](Peer& p) {
        http_proxy direct = {nullptr, 0};
        http_timeout t = {10, 10, 10};
        autop_err_info err{0, ""};
        // Success is 0 here but 1 for httpsDownloadToFile, so each lambda turns its own convention
        // into a bool.
        return https_recv_to_file(p.url.c_str(), direct, t, 0xFFFFFFFFu, "/tmp/ours.bin", &err) == 0;
    });
}

void BM_httpsDownloadToFile(benchmark::State& state) {
    againstCurl(state, [](Peer& p) { return httpsDownloadToFile(p.url.c_str(), 10000, "/tmp/ours.bin") == 1; });
}

} // namespace

// Three iterations mean six downloads of 256 MiB, since curl fetches the file beside each of ours.
BENCHMARK(BM_https_recv_to_file)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_httpsDownloadToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
