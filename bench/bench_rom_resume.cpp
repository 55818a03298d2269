// A resumed install over HTTP: a 64 MiB image of 8 modules from nginx on
// a phone whose install broke at 90% (the first 7 modules recorded). The
// bytes fetched on the resume are counted where they reach the phone: a
// relay between the installer and nginx reads, for each connection, how
// many bytes the installer's side acknowledged (TCP_INFO), and nginx's own
// log gives what it handed to its sockets. "fetched_x" is the relay's count
// over the bytes of the unfinished module and the head (the least a resume
// can fetch); "server_x" nginx's count over the same. The resume's time is
// measured against curl fetching those same bytes with a range request
// (curl_ms), rounds alternating which goes first; medians and ranges.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchRoot.h"
#include "benchRelay.h"
#include "childProcess.h"
#include "fileStream.h"
#include "httpPeers.h"
#include "kivFile.h"
#include "romParser.h"

namespace {

const int kModules = 8;
const int kModuleBytes = 8 << 20;

void putBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(v >> shift);
}

// nginx's body_bytes_sent over the access log's lines from line nFrom on.
long long sentSince(const std::string& log, size_t& nLines) {
    long long total = 0;
    size_t n = 0, i = 0;
    while (i < log.size()) {
        size_t j = log.find('\n', i);
        if (j == std::string::npos)
            break;
        std::string line = log.substr(i, j - i);
        if (n++ >= nLines) {
            size_t q = line.find("\" ");
            if (q != std::string::npos)
                total += std::atoll(line.c_str() + line.find(' ', q + 2) + 1);
        }
        i = j + 1;
    }
    nLines = n;
    return total;
}

struct BenchResume {
    std::string root, docs, versionXml;
    long long nIdeal = 0; // the unfinished module and the head
    NginxPeer nginx;
    std::unique_ptr<CountingRelay> relay;
    bool ok = false;

    BenchResume() {
        root = makeBenchRoot("romresume");
        setenv("PHONEBASE_TRACE", "0", 1);
        docs = peerTempDir("romresume-docs");
        std::string head = {1, 0, 0, 6};
        head += std::string("VP480\0\0\0kivtel\0\0", 16);
        head += std::string("2.0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
        putBE32(head, 0);
        putBE32(head, kModules);
        versionXml = "<rom name=\"VP480\" OEM=\"kivtel\" version=\"1.0\">";
        for (int i = 0; i < kModules; i++) {
            std::string name = "part" + std::to_string(i);
            head += name + std::string(32 - name.size(), '\0');
            head += std::string("2.0", 3) + std::string(13, '\0');
            for (uint32_t v : {0u, 0u, 0u, static_cast<uint32_t>(kModuleBytes), 0u})
                putBE32(head, v);
            // A break at 90%: inside the last module.
            if (i < kModules - 1)
                versionXml += "<module name=\"" + name + "\" version=\"2.0\"/>";
        }
        versionXml += "</rom>";
        std::string image = head;
        image.resize(head.size() + static_cast<size_t>(kModules) * kModuleBytes);
        for (size_t i = head.size(); i < image.size(); i += 4096)
            image[i] = static_cast<char>(i >> 12);
        nIdeal = static_cast<long long>(head.size()) + kModuleBytes;
        if (!pathCreateDirectory("/tmp") || !pathCreateDirectory("/mini-boot") ||
            !peerWriteFile(docs + "/img.rom", image))
            abort();
        if (peerBinary("nginx").empty() || !nginx.start(docs))
            return;
        relay.reset(new CountingRelay(nginx.port()));
        ok = true;
    }
    ~BenchResume() {
        relay.reset();
        nginx.stop();
        peerRemoveTree(docs);
        std::system(("rm -rf '" + root + "'").c_str());
    }

    // The resume: its time in ms, -1 when it did not finish.
    double resume() {
        kivWriteBinFile("/mini-boot/version.xml", versionXml.data(), static_cast<int>(versionXml.size()));
        auto start = std::chrono::steady_clock::now();
        romParser parser;
        urlInfo url(("http://127.0.0.1:" + std::to_string(relay->port()) + "/img.rom").c_str());
        bool done = parser.objDownload.OpenRomServer() && parser.objDownload.OpenDownloadStream(url) &&
                    parser.ParserRomFile(0);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return done ? ms : -1;
    }
    // curl fetching the same bytes: the head, then the last module.
    double curl() {
        std::string base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/img.rom";
        std::string out = root + "/tmp/curl.out";
        long long first = static_cast<long long>(kModules - 1) * kModuleBytes + (nIdeal - kModuleBytes);
        auto start = std::chrono::steady_clock::now();
        bool done = peerRun({"/usr/bin/curl", "-sf", "-r", "0-" + std::to_string(nIdeal - kModuleBytes - 1), "-o", out,
                             base}) == 0 &&
                    peerRun({"/usr/bin/curl", "-sf", "-r", std::to_string(first) + "-", "-o", out, base}) == 0;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return done ? ms : -1;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void report(benchmark::State& state, const char* name, const std::vector<double>& v) {
    state.counters[name] = median(v);
    state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
}

void BM_ResumeAtNinetyPercent(benchmark::State& state) {
    static BenchResume b;
    if (!b.ok) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    std::vector<double> fetched, sent, resumeMs, curlMs;
    size_t nLines = 0;
    sentSince(b.nginx.accessLog(), nLines);
    b.relay->take();
    int round = 0;
    for (auto _ : state) {
        bool curlFirst = round++ % 2 == 1;
        double c = curlFirst ? b.curl() : 0;
        double r = b.resume();
        if (!curlFirst)
            c = b.curl();
        if (r < 0 || c < 0) {
            state.SkipWithError("the resume or curl failed");
            break;
        }
        // Ours only: curl went to nginx directly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fetched.push_back(static_cast<double>(b.relay->take()) / static_cast<double>(b.nIdeal));
        std::string log = b.nginx.accessLog();
        long long all = sentSince(log, nLines);
        long long curlBytes = b.nIdeal; // curl's two ranges
        sent.push_back(static_cast<double>(all - curlBytes) / static_cast<double>(b.nIdeal));
        resumeMs.push_back(r);
        curlMs.push_back(c);
    }
    if (fetched.empty())
        return;
    report(state, "fetched_x", fetched);
    report(state, "server_x", sent);
    report(state, "resume_ms", resumeMs);
    report(state, "curl_ms", curlMs);
    state.counters["ideal_bytes"] = static_cast<double>(b.nIdeal);
}

} // namespace

BENCHMARK(BM_ResumeAtNinetyPercent)->Iterations(7)->Unit(benchmark::kMillisecond);
