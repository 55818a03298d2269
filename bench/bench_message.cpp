// Message round trips against a plain Unix datagram round trip between the
// same two threads, measured in the same run. "x_raw" is each benchmark's
// time per round trip over the plain one's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kivMessage.h"

namespace {

// The receiver never tests for MSG_ECHO: it answers whatever needs a reply. It does compare
// MSG_PING and MSG_STOP, so the values must stay distinct.
enum { MSG_ECHO = 1, MSG_PING = 2, MSG_PONG = 3, MSG_STOP = 4 };


// A private phone root for the run.
struct BenchRoot {
    std::string path;
    BenchRoot() {
        char tmpl[] = "/tmp/pbbench.XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
            setenv("PHONEBASE_ROOT", tmpl, 1);
        }
    }
    ~BenchRoot() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};

// The receiving thread: replies to sends, answers a PING post with a PONG post.
struct Receiver {
    // Written by the receiving thread and read by the senders, hence atomic; 0 means the queue is
    // not ready.
    std::atomic<int> taskID{0};
    std::thread thread;
    Receiver() {
        thread = std::thread([this] {
            // Created inside the thread, because this thread is the one that waits on the queue
            // and whose task ID the senders address.
            chMessageQueue queue;
            if (!queue.Create("benchReceiver"))
                return;
            taskID = queue.GetTaskID();
            msgMessage msg;
            while (queue.WaitMessage(msg, -1) && msg.nMessage != MSG_STOP) {
                // The reply carries wParam back, so the sender gets a value that depends on its
                // message.
                if (msg.bNeedsReply)
                    queue.Reply(msg, static_cast<int>(msg.wParam));
                else if (msg.nMessage == MSG_PING)
                    msgPostMsgToThread(msg.nSenderTaskID, MSG_PONG, msg.wParam, 0);
            }
        });
        // Holds the constructor until the ID is published, so a benchmark can send as soon as its
        // Receiver exists.
        while (taskID == 0)
            std::this_thread::yield();
    }
    ~Receiver() {
        // MSG_STOP ends the loop above, and the join must follow: destroying a std::thread that is
        // still joinable terminates the program.
        msgPostMsgToThread(taskID, MSG_STOP, 0, 0);
        thread.join();
    }
};

// Time per iteration on the wall clock and in CPU time of the whole
// process (both threads): on a loaded machine the wall clock measures the
// scheduler, the CPU time what a round trip costs.
struct Span {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = processCpuNs();
    static double processCpuNs() {
        struct timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        // Seconds and nanoseconds joined into one number: 2 s and 500 ns give 2,000,000,500.
        return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    }
};
struct PerIteration {
    double wallNs = 0, cpuNs = 0;
};

// Call it after the loop and before any teardown, which would otherwise be counted. 3 ms over 1000
// iterations gives 3000 ns.
PerIteration nsPerIteration(const Span& start, benchmark::State& state) {
    double n = static_cast<double>(state.iterations());
    PerIteration r;
    r.wallNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start.wall).count() / n;
    r.cpuNs = (Span::processCpuNs() - start.cpu) / n;
    return r;
}

PerIteration s_rawNs; // the plain round trip, measured first

// The machine's one-minute load beside a figure: on a loaded machine the
// scheduler's wake-ups dominate both round trips and the ratio shrinks, so
// a figure means something only with its load.
void reportLoad(benchmark::State& state) {
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        state.counters["load1"] = load[0];
}

void reportRatio(benchmark::State& state, const PerIteration& ours, const PerIteration& peer) {
    // s_rawNs is still zero if a filter left the plain benchmark out; the counters are then
    // omitted. Otherwise 12,000 ns against 8,000 ns gives 1.5.
    if (peer.wallNs > 0) {
        state.counters["x_raw"] = ours.wallNs / peer.wallNs;
        state.counters["cpu_x_raw"] = ours.cpuNs / peer.cpuNs;
    }
}

void reportRatio(benchmark::State& state, const PerIteration& ours) { reportRatio(state, ours, s_rawNs); }

void BM_PlainDatagramRoundTrip(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([&] {
        unsigned char buf[64];
        for (;;) {
            ssize_t n = recv(pair[1], buf, sizeof(buf), 0);
            // A one-byte datagram is the signal to stop, and an error, -1, ends the thread too.
            // The 36-byte records are sent back whole, as a datagram keeps its length.
            if (n <= 1)
                return;
            send(pair[1], buf, static_cast<size_t>(n), 0);
        }
    });
    unsigned char record[36] = {1, 2, 3};
    Span start;
    for (auto _ : state) {
        send(pair[0], record, sizeof(record), 0);
        benchmark::DoNotOptimize(recv(pair[0], record, sizeof(record), 0));
    }
    // Taken before the stop datagram and the join, so neither adds to the plain time the later
    // benchmarks divide by.
    s_rawNs = nsPerIteration(start, state);
    send(pair[0], record, 1, 0);
    // The thread still uses pair[1], so it must end before the sockets are closed.
    echo.join();
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_PlainDatagramRoundTrip);

void BM_SendRoundTrip(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    WPARAM n = 0;
    Span start;
    for (auto _ : state)
        benchmark::DoNotOptimize(msgSendMsgToThread(receiver.taskID, MSG_ECHO, ++n, 0));
    reportRatio(state, nsPerIteration(start, state));
}
BENCHMARK(BM_SendRoundTrip);

// kSenders threads at once against one receiver, in alternating blocks
// with the peer: the same threads on plain sockets, one bound receiving
// socket answering each sender's own bound socket. The ratio of the totals.
const int kSenders = 8;

void BM_Send8SendersVsPlainInterleaved(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    int hServer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "pbbench.%d", static_cast<int>(getpid()));
    socklen_t nAddr = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(addr.sun_path + 1));
    if (bind(hServer, reinterpret_cast<struct sockaddr*>(&addr), nAddr) != 0) {
        state.SkipWithError("bind");
        return;
    }
    std::thread echo([&] {
        unsigned char buf[64];
        for (;;) {
            struct sockaddr_un from;
            socklen_t nFrom = sizeof from;
            ssize_t n = recvfrom(hServer, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &nFrom);
            if (n <= 1)
                return;
            sendto(hServer, buf, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&from), nFrom);
        }
    });
    const int kBlock = 200;
    double aWall[2] = {0, 0}, aCpu[2] = {0, 0};
    for (auto _ : state) {
        for (int nWhich = 0; nWhich < 2; ++nWhich) {
            Span start;
            std::vector<std::thread> senders;
            for (int i = 0; i < kSenders; ++i)
                senders.emplace_back([&] {
                    if (nWhich == 1) {
                        for (int k = 0; k < kBlock; ++k)
                            benchmark::DoNotOptimize(msgSendMsgToThread(receiver.taskID, MSG_ECHO, 1, 0));
                        return;
                    }
                    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    struct sockaddr_un own;
                    memset(&own, 0, sizeof own);
                    own.sun_family = AF_UNIX;
                    bind(fd, reinterpret_cast<struct sockaddr*>(&own), sizeof(sa_family_t));
                    connect(fd, reinterpret_cast<struct sockaddr*>(&addr), nAddr);
                    unsigned char record[36] = {1, 2, 3};
                    for (int k = 0; k < kBlock; ++k) {
                        send(fd, record, sizeof record, 0);
                        recv(fd, record, sizeof record, 0);
                    }
                    close(fd);
                });
            for (auto& t : senders)
                t.join();
            aWall[nWhich] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start.wall).count();
            aCpu[nWhich] += Span::processCpuNs() - start.cpu;
        }
    }
    if (aWall[0] > 0) {
        state.counters["x_raw"] = aWall[1] / aWall[0];
        state.counters["cpu_x_raw"] = aCpu[1] / aCpu[0];
    }
    reportLoad(state);
    unsigned char stop = 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(fd, &stop, 1, 0, reinterpret_cast<struct sockaddr*>(&addr), nAddr);
    echo.join();
    close(fd);
    close(hServer);
}
BENCHMARK(BM_Send8SendersVsPlainInterleaved)->Unit(benchmark::kMillisecond);

// The plain round trip and ours in alternating blocks of the same run, so
// the load of the machine falls on both alike; the ratio of the totals.
// range(0): 1 sends from a thread other than the main one.
void BM_SendVsPlainInterleaved(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([&] {
        unsigned char buf[64];
        for (;;) {
            ssize_t n = recv(pair[1], buf, sizeof(buf), 0);
            if (n <= 1)
                return;
            send(pair[1], buf, static_cast<size_t>(n), 0);
        }
    });
    const int kBlock = 200;
    double aWall[2] = {0, 0}, aCpu[2] = {0, 0};
    auto run = [&] {
        unsigned char record[36] = {1, 2, 3};
        for (auto _ : state) {
            for (int nWhich = 0; nWhich < 2; ++nWhich) {
                Span start;
                for (int i = 0; i < kBlock; ++i) {
                    if (nWhich == 0) {
                        send(pair[0], record, sizeof(record), 0);
                        benchmark::DoNotOptimize(recv(pair[0], record, sizeof(record), 0));
                    } else {
                        benchmark::DoNotOptimize(msgSendMsgToThread(receiver.taskID, MSG_ECHO, 1, 0));
                    }
                }
                aWall[nWhich] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start.wall).count();
                aCpu[nWhich] += Span::processCpuNs() - start.cpu;
            }
        }
    };
    if (state.range(0) == 1)
        std::thread(run).join();
    else
        run();
    if (aWall[0] > 0) {
        state.counters["x_raw"] = aWall[1] / aWall[0];
        state.counters["cpu_x_raw"] = aCpu[1] / aCpu[0];
    }
    reportLoad(state);
    unsigned char stop = 0;
    send(pair[0], &stop, 1, 0);
    echo.join();
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_SendVsPlainInterleaved)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A fixed number of sends in one iteration, for counting system calls:
// bench/send_syscalls.sh runs it under strace at two counts.
void BM_SendCount(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    for (auto _ : state)
        for (int64_t i = 0; i < state.range(0); ++i)
            benchmark::DoNotOptimize(msgSendMsgToThread(receiver.taskID, MSG_ECHO, 1, 0));
}
// One iteration, so that the argument alone sets the number of sends. Subtracting the two runs
// cancels the setup: 2100 and 4100 calls would mean 2 per send.
BENCHMARK(BM_SendCount)->Arg(1000)->Arg(2000)->Iterations(1);

void BM_SendExRoundTrip256(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    // The text fills the start and the rest is zero; sizeof sends the full 256 bytes. The plain
    // peer still carries 36, so the ratio includes the cost of the larger payload.
    char extra[256] = "host.example";
    Span start;
    for (auto _ : state)
        benchmark::DoNotOptimize(msgSendMsgToThreadEx(receiver.taskID, MSG_ECHO, 1, 0, sizeof(extra), extra));
    reportRatio(state, nsPerIteration(start, state));
}
BENCHMARK(BM_SendExRoundTrip256);

void BM_PostRoundTrip(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    // The receiver posts its PONG to the sender's task ID, so this thread needs a queue of its own
    // before the first PING.
    chMessageQueue own;
    if (!own.Create(nullptr)) {
        state.SkipWithError("queue");
        return;
    }
    msgMessage msg;
    Span start;
    for (auto _ : state) {
        // A post does not wait for an answer; the round trip is complete when WaitMessage returns
        // with the PONG.
        msgPostMsgToThread(receiver.taskID, MSG_PING, 0, 0);
        benchmark::DoNotOptimize(own.WaitMessage(msg, 5000));
    }
    reportRatio(state, nsPerIteration(start, state));
}
BENCHMARK(BM_PostRoundTrip);

} // namespace
