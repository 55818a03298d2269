// Sockets on loopback: whole-item receives within a limit, connect limits,
// SIGPIPE safety, UDP source addresses, the poll-based set and addresses.
#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <set>
#include <netinet/in.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "exportedSymbols.h"
#include "kivMessage.h"
#include "kivSocket.h"

namespace {

// The table drives one check per row, and the rejected rows are near misses of the accepted form,
// so a parser as lenient as inet_addr would fail here. Null and the empty string count as invalid
// input, not as errors.
TEST(Socket, IPv4TextIsADottedQuadOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"10.1.2.3", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"256.1.1.1", false},   // part over 255
        {"1.2.3", false},       // three parts
        {"1.2.3.4.5", false},   // five parts
        {"1.2..4", false},      // empty part
        {"1.2.3.", false},
        {".1.2.3", false},
        {"01.2.3.4", false},    // leading zero: octal to inet_addr
        {"1.2.3.4 ", false},    // trailing blank
        {" 1.2.3.4", false},
        {"+1.2.3.4", false},
        {"1.2.3.0x4", false},
        {"1000.2.3.4", false},
        {"host.example", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sockIsValidIPv4(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(Socket, AddressParsesAndPrints) {
    chSocketAddr a;
    EXPECT_FALSE(a.IsValid());
    ASSERT_TRUE(a.FromText("192.168.1.20:8080"));
    // Host byte order, one byte per part: 192 is 0xc0, 168 is 0xa8, 1 is 0x01 and 20 is 0x14.
    // GetNetworkIP gives the same value in network order.
    EXPECT_EQ(a.GetIP(), 0xc0a80114u);
    EXPECT_EQ(a.GetNetworkIP(), htonl(0xc0a80114u));
    EXPECT_EQ(a.GetPort(), 8080);
    // Room for the longest text: 15 characters of address, a colon, 5 port digits and the
    // terminating NUL make 22.
    char text[22];
    // The result is the length without the NUL: 12 characters of address plus 5 for ":8080".
    EXPECT_EQ(a.ToText(text, sizeof(text)), 17);
    EXPECT_STREQ(text, "192.168.1.20:8080");
    EXPECT_EQ(a.ToText(text, 10), -1); // too small: refused, not cut
    EXPECT_STREQ(text, "");
    ASSERT_TRUE(a.FromText("10.0.0.1")); // the port stays
    EXPECT_EQ(a.GetPort(), 8080);

    // In turn: no port digits, a port one above 65535, a letter after the digits, three address
    // parts, a host name, and text longer than any address. FromText takes numbers only; resolving
    // a name such as "localhost" is left to the constructor checked below.
    for (const char* bad : {"10.0.0.1:", "10.0.0.1:65536", "10.0.0.1:8x", "10.0.0:80", "name:80",
                            "1.2.3.4.5.6.7.8.9:1"})
        EXPECT_FALSE(chSocketAddr().FromText(bad)) << bad;

    chSocketAddr b("127.0.0.1", 69);
    EXPECT_TRUE(b.IsValid());
    EXPECT_EQ(b, chSocketAddr(0x7f000001u, 69));
    EXPECT_NE(b, chSocketAddr(0x7f000001u, 70));
    EXPECT_TRUE(chSocketAddr("localhost", 80).IsValid());
    // 70000 does not fit in a 16-bit port, so the object stays invalid even though the address
    // itself is good.
    EXPECT_FALSE(chSocketAddr("127.0.0.1", 70000).IsValid());
}

// A connected pair on loopback: client and the server's accepted side.
struct Pair {
    chSocketTCPServer server;
    chSocketTCP client;
    chSocketTCP peer;
    // The order matters: Listen with port 0 lets the kernel choose a free port, which GetPort then
    // supplies to Connect. One thread is enough, because the kernel completes the handshake and
    // queues the connection before Accept is called. The checks are EXPECT since ASSERT macros
    // return from the function and cannot be used in a constructor.
    Pair() {
        EXPECT_TRUE(server.Listen(0, 5, "127.0.0.1"));
        EXPECT_GT(server.GetPort(), 0);
        EXPECT_TRUE(client.Connect("127.0.0.1", server.GetPort(), 2000));
        EXPECT_TRUE(server.Accept(peer, 2000));
    }
};

TEST(Socket, ReceiveDeliversWholeItemsAndKeepsTheRest) {
    Pair p;
    ASSERT_EQ(p.peer.SendText("abcdefg"), 7);
    char buf[16] = {};
    // 7 bytes on the way, 5 items of 2 wanted: 3 whole items when the
    // limit ends; the odd byte stays for the next call.
    EXPECT_EQ(p.client.Receive(buf, 2, 5, 200), 3);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    ASSERT_EQ(p.peer.SendText("hij"), 3);
    // The kept "g" and the new "hij" make up the one 4-byte item, so leftover bytes come first.
    EXPECT_EQ(p.client.Receive(buf, 4, 1, 1000), 1);
    EXPECT_EQ(std::string(buf, 4), "ghij");

    // Items that arrive in pieces are joined within one call.
    std::thread writer([&] {
        p.peer.SendText("12");
        kivSleep(50);
        p.peer.SendText("345678");
    });
    // "12" is only half an item, so the call has to go on waiting through the writer's pause until
    // all 8 bytes are in.
    EXPECT_EQ(p.client.Receive(buf, 4, 2, 2000), 2);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    writer.join();

    // At end of data: what is whole, then nothing.
    p.peer.SendText("xyz");
    p.peer.Close();
    // Three bytes in 2-byte items give one whole item, "xy". The close ends the wait early and "z"
    // is kept until a call asks for an item size it can fill.
    EXPECT_EQ(p.client.Receive(buf, 2, 4, 2000), 1);
    EXPECT_EQ(p.client.Receive(buf, 1, 4, 2000), 1); // the kept "z"
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(p.client.Receive(buf, 1, 4, 2000), 0);
    // Checked after the kept byte has been read and a further call has found nothing more.
    EXPECT_TRUE(p.client.IsPeerClosed());
}

TEST(Socket, ReceiveHonoursItsLimit) {
    Pair p;
    char buf[8];
    // Used as a stopwatch: a chTimeout made without a limit never expires but still measures
    // elapsed time.
    chTimeout clock;
    EXPECT_EQ(p.client.Receive(buf, 1, 1, 150), 0);
    // The lower bound sits 5 ms under the limit to allow for timer rounding; the upper one is wide
    // so that a busy machine does not fail the test.
    EXPECT_GE(clock.GetElapsed(), 145);
    EXPECT_LT(clock.GetElapsed(), 2000);
    // Receive reports an expired limit as 0 items, while ReceiveSome returns SOCK_TIMEOUT, which
    // keeps it apart from other results.
    EXPECT_EQ(p.client.ReceiveSome(buf, sizeof(buf), 50), SOCK_TIMEOUT);
    clock.Reset(-1);
    EXPECT_EQ(p.client.Receive(buf, 1, 1, 0), 0); // 0: nothing to wait for
    EXPECT_LT(clock.GetElapsed(), 100);
}

TEST(Socket, LinesAreCutAtLFAndLongLinesComeInPieces) {
    Pair p;
    p.peer.SendText("220 ready\r\n230-first\r\n230 last");
    char line[16];
    chTimeout t(2000);
    // The count includes the line end: 9 characters plus CR and LF make 11. The same chTimeout is
    // passed to several calls, so its 2 seconds cover them together and do not start afresh for
    // each.
    EXPECT_EQ(p.client.ReceiveLine(line, sizeof(line), t), 11);
    EXPECT_STREQ(line, "220 ready\r\n");
    EXPECT_EQ(p.client.ReceiveLine(line, sizeof(line), t), 11);
    EXPECT_STREQ(line, "230-first\r\n");
    chTimeout brief(100);
    // Timing out must not lose the partial line: "230 last" is returned whole once its LF arrives,
    // 9 characters with it.
    EXPECT_EQ(p.client.ReceiveLine(line, sizeof(line), brief), SOCK_TIMEOUT); // no LF yet
    p.peer.SendText("\n");
    EXPECT_EQ(p.client.ReceiveLine(line, sizeof(line), t), 9);
    EXPECT_STREQ(line, "230 last\n");

    p.peer.SendText("0123456789abcdefghij\n");
    // A size of 8 leaves room for 7 characters and the NUL. The remaining 14, LF included, fit the
    // full 16-byte buffer in the next call.
    EXPECT_EQ(p.client.ReceiveLine(line, 8, t), 7);
    EXPECT_STREQ(line, "0123456");
    EXPECT_EQ(p.client.ReceiveLine(line, sizeof(line), t), 14);
    EXPECT_STREQ(line, "789abcdefghij\n");
}

TEST(Socket, LargeTransfersArriveIntact) {
    Pair p;
    std::vector<unsigned char> data(3 * 1024 * 1024);
    // The i * 31 part repeats every 256 bytes; adding i >> 12 shifts the pattern every 4096 bytes,
    // so a lost, repeated or swapped block shows up in the final comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31 + (i >> 12));
    // Sending runs on its own thread because 3 MiB can exceed what the socket buffers hold, and
    // Send would then wait for a reader.
    std::thread writer([&] { EXPECT_EQ(p.peer.Send(data.data(), (int)data.size(), 10000), (int)data.size()); });
    std::vector<unsigned char> got(data.size());
    size_t done = 0;
    while (done < got.size()) {
        int items = p.client.Receive(got.data() + done, 1000, 100, 5000);
        // Nothing within 5 seconds means the transfer has stalled; leaving the loop lets the size
        // check after the join report it.
        if (items == 0)
            break;
        done += static_cast<size_t>(items) * 1000;
        // A full call may write 100000 bytes, so once less room than that is left the rest is
        // fetched as single bytes. With full calls, 31 of them deliver 3100000 of the 3145728
        // bytes and this call takes the last 45728.
        if (got.size() - done < 100000) {
            done += static_cast<size_t>(p.client.Receive(got.data() + done, 1, (int)(got.size() - done), 5000));
        }
    }
    writer.join();
    ASSERT_EQ(done, got.size());
    EXPECT_EQ(got, data);
}

TEST(Socket, SendToAClosedPeerFailsWithoutSIGPIPE) {
    Pair p;
    p.peer.Close();
    std::vector<char> chunk(65536, 'x');
    int result = 0;
    // The first sends may still succeed, since the kernel accepts data before the peer's reset
    // comes back. The loop therefore repeats until one fails.
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = p.client.Send(chunk.data(), (int)chunk.size(), 1000);
    EXPECT_EQ(result, -1); // and the test process is still here
}

TEST(Socket, SendGivesUpWhenThePeerStopsReading) {
    Pair p;
    // Nobody reads from p.peer, so the amount has to be larger than the socket buffers on both
    // sides can absorb; otherwise Send would succeed.
    std::vector<char> chunk(8 * 1024 * 1024, 'y');
    chTimeout clock;
    // Reaching the limit counts as failure even if part of the data has already gone out, so -1
    // says nothing about how much the peer got.
    EXPECT_EQ(p.client.Send(chunk.data(), (int)chunk.size(), 300), -1);
    EXPECT_LT(clock.GetElapsed(), 3000);
}

TEST(Socket, ConnectFailsFastWhenRefusedAndEndsWithItsLimitWhenUnanswered) {
    // A port nobody listens on: refused at once.
    int freePort;
    {
        // The inner block ends the listener's life before the connect below, leaving a port number
        // that was just free.
        chSocketTCPServer probe;
        ASSERT_TRUE(probe.Listen(0, 1, "127.0.0.1"));
        freePort = probe.GetPort();
    }
    chSocketTCP refused;
    chTimeout clock;
    EXPECT_FALSE(refused.Connect("127.0.0.1", freePort, 2000));
    EXPECT_LT(clock.GetElapsed(), 1000);

    // A listener whose backlog is full drops further SYNs: the connect
    // hangs, and must end when its limit does.
    chSocketTCPServer full;
    ASSERT_TRUE(full.Listen(0, 0, "127.0.0.1"));
    // Holds every client until the test ends, so connections that succeeded stay open while the
    // queue fills.
    std::vector<std::unique_ptr<chSocketTCP>> filler;
    bool hung = false;
    // The kernel may queue more connections than the backlog names, so clients are added until one
    // hangs, 8 at most.
    for (int i = 0; i < 8 && !hung; ++i) {
        filler.emplace_back(new chSocketTCP);
        clock.Reset(-1);
        bool ok = filler.back()->Connect("127.0.0.1", full.GetPort(), 300);
        hung = !ok;
        if (hung) {
            EXPECT_GE(clock.GetElapsed(), 290);
            EXPECT_LT(clock.GetElapsed(), 3000);
        }
    }
    EXPECT_TRUE(hung);
}

TEST(Socket, ServerAcceptEndsWithItsLimitAndAttachedSocketsWork) {
    chSocketTCPServer server;
    ASSERT_TRUE(server.Listen(0));
    chSocketTCP client;
    chTimeout clock;
    // Here client is only the object Accept would fill; nothing has connected yet, so the call has
    // to run into its limit.
    EXPECT_FALSE(server.Accept(client, 100));
    EXPECT_GE(clock.GetElapsed(), 95);

    // A blocking descriptor made elsewhere, adopted and given back.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
    sin.sin_addr.s_addr = htonl(0x7f000001u);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    chSocketTCP adopted;
    ASSERT_TRUE(adopted.Attach(fd));
    chSocketTCP accepted;
    ASSERT_TRUE(server.Accept(accepted, 1000));
    chSocketAddr local, remote;
    ASSERT_TRUE(adopted.GetLocalAddr(local));
    ASSERT_TRUE(accepted.GetPeerAddr(remote));
    // Both ends must agree: the local address of the connecting side is the peer address seen by
    // the accepting side.
    EXPECT_EQ(local, remote);
    accepted.SendText("ok");
    char buf[2];
    EXPECT_EQ(adopted.Receive(buf, 2, 1, 1000), 1);
    // Detach hands ownership back, which is why the test closes the descriptor itself afterwards.
    EXPECT_EQ(adopted.Detach(), fd);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // blocking again, as it came
    close(fd);
}

// The socket faults fail exactly the nth call of their kind, with the
// errno asked for, on a live loopback connection that goes on working.
TEST(Socket, FaultSwitchFailsTheNthConnectSendAndReceive) {
    Pair p;
    char buf[16] = {};
    kivFaultFailSocket(kivSocketSend, 2, EPIPE);
    EXPECT_EQ(p.client.SendText("a"), 1);
    // Cleared first so that the value checked afterwards must come from the failing call.
    errno = 0;
    EXPECT_EQ(p.client.SendText("b"), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(p.client.SendText("c"), 1);
    EXPECT_EQ(p.peer.Receive(buf, 1, 2, 2000), 2);
    // The failed "b" never reached the peer, and the sends around it did.
    EXPECT_EQ(std::string(buf, 2), "ac");

    // An errno of 0 selects the default for the kind of call: ECONNRESET for receives,
    // ECONNREFUSED for connects.
    kivFaultFailSocket(kivSocketReceive, 1, 0);
    ASSERT_EQ(p.peer.SendText("xy"), 2);
    errno = 0;
    EXPECT_EQ(p.client.ReceiveSome(buf, sizeof(buf), 2000), SOCK_ERROR);
    EXPECT_EQ(errno, ECONNRESET);
    // An injected error is not taken for the peer's close, and the bytes stay unread: the next
    // call still delivers "xy".
    EXPECT_FALSE(p.client.IsPeerClosed());
    EXPECT_EQ(p.client.Receive(buf, 2, 1, 2000), 1);
    EXPECT_EQ(std::string(buf, 2), "xy");

    kivFaultFailSocket(kivSocketConnect, 2, 0);
    chSocketTCP first, second, third;
    EXPECT_TRUE(first.Connect("127.0.0.1", p.server.GetPort(), 2000));
    errno = 0;
    EXPECT_FALSE(second.Connect("127.0.0.1", p.server.GetPort(), 2000));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(third.Connect("127.0.0.1", p.server.GetPort(), 2000));

    // Descriptors made elsewhere connect through the same switch.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(p.server.GetPort()));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    kivFaultFailSocket(kivSocketConnect, 1, ENETUNREACH);
    // This function returns the errno value itself, 0 meaning connected. The injected failure
    // leaves the descriptor unconnected and usable, so the second call succeeds on it.
    EXPECT_EQ(sockConnectDescriptor(fd, reinterpret_cast<struct sockaddr*>(&sin), 2000), ENETUNREACH);
    EXPECT_EQ(sockConnectDescriptor(fd, reinterpret_cast<struct sockaddr*>(&sin), 2000), 0);
    close(fd);

    // Datagrams too; nth 0 switches a seam off.
    chSocketUDP server, client;
    ASSERT_TRUE(server.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(client.Bind(0, "127.0.0.1"));
    chSocketAddr serverAddr;
    ASSERT_TRUE(server.GetLocalAddr(serverAddr));
    kivFaultFailSocket(kivSocketSend, 1, 0);
    EXPECT_EQ(client.SendTo("lost", 4, serverAddr), -1);
    EXPECT_EQ(client.SendTo("sent", 4, serverAddr), 4);
    kivFaultFailSocket(kivSocketReceive, 1, 0);
    // The fault strikes before the datagram is taken, so "sent" is still queued for the next call.
    EXPECT_EQ(server.ReceiveFrom(1000), SOCK_ERROR);
    EXPECT_EQ(server.ReceiveFrom(1000), 4);
    kivFaultFailSocket(kivSocketSend, 2, 0);
    // Had the switch stayed armed, the second of the two sends below would fail.
    kivFaultFailSocket(kivSocketSend, 0, 0);
    EXPECT_EQ(client.SendTo("one", 3, serverAddr), 3);
    EXPECT_EQ(client.SendTo("two", 3, serverAddr), 3);
}

TEST(Socket, UDPKeepsTheLastDatagramAndItsSource) {
    chSocketUDP server, client;
    ASSERT_TRUE(server.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(client.Bind(0, "127.0.0.1"));
    chSocketAddr serverAddr, clientAddr;
    ASSERT_TRUE(server.GetLocalAddr(serverAddr));
    ASSERT_TRUE(client.GetLocalAddr(clientAddr));

    EXPECT_EQ(client.SendTo("\x00\x01name", 6, serverAddr), 6);
    ASSERT_EQ(server.ReceiveFrom(1000), 6);
    // The data begins with a zero byte, so it is compared by length; a string comparison would
    // stop at once.
    EXPECT_EQ(memcmp(server.GetReceivedData(), "\x00\x01name", 6), 0);
    EXPECT_EQ(server.GetReceivedAddr(), clientAddr);

    EXPECT_EQ(client.SendTo("", 0, serverAddr), 0); // an empty datagram is one too
    // 0 is a valid length here, so a caller must tell an empty datagram from SOCK_TIMEOUT and
    // SOCK_ERROR.
    EXPECT_EQ(server.ReceiveFrom(1000), 0);

    EXPECT_EQ(server.SendTo("reply", 5, server.GetReceivedAddr()), 5);
    char buf[3];
    chSocketAddr from;
    EXPECT_EQ(client.ReceiveFrom(buf, sizeof(buf), &from, 1000), 3); // cut to the buffer
    EXPECT_EQ(client.GetReceivedLength(), 5);                         // kept whole
    EXPECT_EQ(from, serverAddr);

    chTimeout clock;
    EXPECT_EQ(server.ReceiveFrom(120), SOCK_TIMEOUT);
    EXPECT_GE(clock.GetElapsed(), 115);
    chSocketUDP closed;
    EXPECT_EQ(closed.ReceiveFrom(10), SOCK_ERROR);
}

TEST(Socket, SelectWaitsForReadableDescriptorsOfAnyNumber) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A descriptor above FD_SETSIZE, when the limits allow one.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    int high = -1;
    // Descriptor 1500 lies beyond the 1024 that an fd_set holds on Linux. Where the limit is too
    // low or dup2 fails, the test goes on with the plain pipe end.
    if (rl.rlim_cur > 2000)
        high = dup2(fds[0], 1500);
    int readFd = high >= 0 ? high : fds[0];

    chFD_SET set;
    ASSERT_TRUE(set.Set(readFd));
    chTimeout clock;
    EXPECT_EQ(set.readSelect(100), 0);
    EXPECT_GE(clock.GetElapsed(), 95);
    // After a wait IsSet tells readiness, not membership: the descriptor reads as not set here,
    // yet the next readSelect still watches it without another Set.
    EXPECT_FALSE(set.IsSet(readFd));
    ASSERT_EQ(write(fds[1], "k", 1), 1);
    EXPECT_EQ(set.readSelect(1000), 1);
    EXPECT_TRUE(set.IsSet(readFd));
    set.Clear(readFd);
    EXPECT_FALSE(set.IsSet(readFd));

    chFD_SET many;
    // The numbers need not be open descriptors, as this set is only filled and never waited on.
    for (int i = 0; i < chFD_SET::MAX_FDS; ++i)
        EXPECT_TRUE(many.Set(100 + i));
    EXPECT_FALSE(many.Set(1000)); // full: refused, never overflowed
    if (high >= 0)
        close(high);
    close(fds[0]);
    close(fds[1]);
}

TEST(Socket, TimeoutCountsDownOnTheMonotonicClock) {
    chTimeout unlimited;
    EXPECT_EQ(unlimited.GetRemaining(), -1);
    EXPECT_FALSE(unlimited.IsExpired());
    chTimeout t(100);
    int left = t.GetRemaining();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 100);
    kivSleep(120);
    // Once past its limit the remaining time stays at 0 and does not go negative, since -1 stands
    // for no limit.
    EXPECT_EQ(t.GetRemaining(), 0);
    EXPECT_TRUE(t.IsExpired());
    EXPECT_GE(t.GetElapsed(), 120);
    chTimeout zero(0);
    EXPECT_TRUE(zero.IsExpired());
}

// Each interface's address as the kernel lists it under /sys.
TEST(Socket, InterfaceMACIsTheKernelsAddress) {
    unsigned char mac[6];
    EXPECT_FALSE(sockGetInterfaceMAC("nosuch0", mac));
    EXPECT_FALSE(sockGetInterfaceMAC("", mac));
    // Linux interface names hold at most 15 characters, so 40 must be refused.
    EXPECT_FALSE(sockGetInterfaceMAC(std::string(40, 'e').c_str(), mac));
    std::ifstream list("/sys/class/net/lo/address");
    std::string expected;
    if (!(list >> expected))
        GTEST_SKIP() << "no /sys/class/net here";
    ASSERT_TRUE(sockGetInterfaceMAC("lo", mac));
    // Six pairs of hex digits, five colons and the NUL make 18.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_EQ(expected, text);
}

// The exported socket classes export their interface, not their helpers.
TEST(Socket, ExportsOnlyTheInterfaceMembers) {
    const void* pInLibrary = reinterpret_cast<const void*>(&sockIsValidIPv4);
    std::set<std::string> tcp = exportedMembers(pInLibrary, "chSocketTCP");
    if (tcp.empty())
        GTEST_SKIP() << "nm cannot read the library here";
    for (const char* lpszHelper : {"ReserveBuffer", "PushFront", "WaitReadable"})
        EXPECT_EQ(0u, tcp.count(lpszHelper)) << lpszHelper;
    // The positive checks show that the listing really names members; without them, the checks for
    // absent helpers could pass on a useless list.
    EXPECT_EQ(1u, tcp.count("ReceiveLine"));
    std::set<std::string> set = exportedMembers(pInLibrary, "chFD_SET");
    EXPECT_EQ(0u, set.count("Select"));
    EXPECT_EQ(1u, set.count("readSelect"));
}

} // namespace
