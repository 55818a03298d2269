// Message round trips against a plain Unix datagram round trip between the
// same two threads, measured in the same run. "x_raw" is each benchmark's
// time per round trip over the plain one's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kivMessage.h"

namespace {

enum { MSG_ECHO = 1, MSG_PING = 2, MSG_PONG = 3, MSG_STOP = 4 };

double s_rawNs = 0; // the plain round trip, measured first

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
    std::atomic<int> taskID{0};
    std::thread thread;
    Receiver() {
        thread = std::thread([this] {
            chMessageQueue queue;
            if (!queue.Create("benchReceiver"))
                return;
            taskID = queue.GetTaskID();
            msgMessage msg;
            while (queue.WaitMessage(msg, -1) && msg.nMessage != MSG_STOP) {
                if (msg.bNeedsReply)
                    queue.Reply(msg, static_cast<int>(msg.wParam));
                else if (msg.nMessage == MSG_PING)
                    msgPostMsgToThread(msg.nSenderTaskID, MSG_PONG, msg.wParam, 0);
            }
        });
        while (taskID == 0)
            std::this_thread::yield();
    }
    ~Receiver() {
        msgPostMsgToThread(taskID, MSG_STOP, 0, 0);
        thread.join();
    }
};

double nsPerIteration(std::chrono::steady_clock::time_point start, benchmark::State& state) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(state.iterations());
}

void reportRatio(benchmark::State& state, double ns) {
    if (s_rawNs > 0)
        state.counters["x_raw"] = ns / s_rawNs;
}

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
            if (n <= 1)
                return;
            send(pair[1], buf, static_cast<size_t>(n), 0);
        }
    });
    unsigned char record[36] = {1, 2, 3};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        send(pair[0], record, sizeof(record), 0);
        benchmark::DoNotOptimize(recv(pair[0], record, sizeof(record), 0));
    }
    s_rawNs = nsPerIteration(start, state);
    send(pair[0], record, 1, 0);
    echo.join();
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_PlainDatagramRoundTrip);

void BM_SendRoundTrip(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    WPARAM n = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(msgSendMsgToThread(receiver.taskID, MSG_ECHO, ++n, 0));
    reportRatio(state, nsPerIteration(start, state));
}
BENCHMARK(BM_SendRoundTrip);

void BM_SendExRoundTrip256(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    char extra[256] = "host.example";
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(msgSendMsgToThreadEx(receiver.taskID, MSG_ECHO, 1, 0, sizeof(extra), extra));
    reportRatio(state, nsPerIteration(start, state));
}
BENCHMARK(BM_SendExRoundTrip256);

void BM_PostRoundTrip(benchmark::State& state) {
    BenchRoot root;
    Receiver receiver;
    chMessageQueue own;
    if (!own.Create(nullptr)) {
        state.SkipWithError("queue");
        return;
    }
    msgMessage msg;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        msgPostMsgToThread(receiver.taskID, MSG_PING, 0, 0);
        benchmark::DoNotOptimize(own.WaitMessage(msg, 5000));
    }
    reportRatio(state, nsPerIteration(start, state));
}
BENCHMARK(BM_PostRoundTrip);

} // namespace
