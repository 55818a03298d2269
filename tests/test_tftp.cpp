// The TFTP stream: the packets on the wire, tftpd-hpa on loopback (directly
// and through a relay that drops, duplicates and delays by a seeded
// schedule), and a scripted server for what tftpd-hpa will not do (stray
// transfer IDs, duplicates, errors, bad packets, silence).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "transfer/fileStreamInternal.h"
#include "fileStream.h"
#include "kivSocket.h"
#include "phoneRoot.h"
#include "testBytes.h"
#include "traceCapture.h"
#include "transferPeers.h"

using namespace fileStreamInternal;

namespace {

// Builds TFTP datagrams by hand and checks how tftpStream and fileDownload turn them into file
// bytes. In the scripted tests the test thread plays the server through Endpoint sockets, one
// taking the request and another answering from its own port, while a ClientRun usually opens and
// reads on a second thread. Each side waits for the other's packet, so the order of sends and
// receives is the script itself. The client's results are read after join, since no lock guards
// them. The TftpdTest cases use a real daemon instead and are skipped where it cannot run.
std::string be16(int n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// Opcode 3 is data, and both numbers go high byte first: dataPacket(1, "a") is the bytes 0 3 0 1
// and then a. Fewer than 512 data bytes mark the last block, so the length chosen by a test also
// decides whether the client expects more.
std::string dataPacket(int block, const std::string& bytes) { return be16(3) + be16(block) + bytes; }
std::string ackPacket(int block) { return be16(4) + be16(block); }

// One UDP endpoint of a scripted server.
struct Endpoint {
    // Binding to port 0 lets the system pick a free port, so endpoints do not collide with each
    // other or with other programs. The port has to be read back because clients must be told
    // where to send.
    Endpoint() {
        sock.Bind(0, "127.0.0.1");
        chSocketAddr a;
        sock.GetLocalAddr(a);
        port = a.GetPort();
    }
    // The next datagram within the limit ("" and from invalid on time-out).
    std::string receive(int timeoutMs = 3000) {
        int n = sock.ReceiveFrom(timeoutMs);
        if (n < 0) {
            // Clearing the address keeps a later send to from from reaching the sender of an
            // earlier datagram.
            from = chSocketAddr();
            return std::string();
        }
        from = sock.GetReceivedAddr();
        // The length is given explicitly because TFTP packets contain NULs, already in the high
        // byte of the opcode.
        return std::string(reinterpret_cast<const char*>(sock.GetReceivedData()), static_cast<size_t>(n));
    }
    // The datagram leaves from this endpoint's own port. That source port is the transfer ID the
    // client sees, so the endpoint used for sending decides whom the client takes it to be.
    void send(const std::string& bytes, const chSocketAddr& to) { sock.SendTo(bytes.data(), int(bytes.size()), to); }
    chSocketUDP sock;
    int port = 0;
    chSocketAddr from;
};

// A client on a thread of its own: opens and reads everything in chunks of
// `chunk` items of 1 byte.
struct ClientRun {
    ClientRun(int port, const std::string& name, int timeoutMs = 10000, int chunk = 4096) {
        // The thread is started in the constructor body, when all members exist; opened and got
        // are declared after thread, and a start in the initialiser list could use them too early.
        // The lambda copies port, name, timeoutMs and chunk, so temporary arguments are fine, but
        // it reaches the members through this, so the object must stay in place until the thread
        // ends.
        thread = std::thread([=] {
            opened = stream.OpenStream("127.0.0.1", port, name.c_str(), timeoutMs);
            if (!opened)
                return;
            std::string buf(static_cast<size_t>(chunk), '\0');
            int n;
            // Items are 1 byte long, so the returned item count is also the byte count. The loop
            // ends the same way after a complete file and after a broken transfer; the tests tell
            // them apart by what is in got.
            while ((n = stream.ReadStream(&buf[0], 1, chunk)) > 0)
                got.append(buf, 0, static_cast<size_t>(n));
        });
    }
    void join() {
        if (thread.joinable())
            thread.join();
    }
    // A failed ASSERT leaves the test before its own join. Destroying a std::thread that is still
    // joinable would end the whole process, so the wait happens here; after an earlier join it
    // does nothing.
    ~ClientRun() { join(); }
    tftpStream stream;
    std::thread thread;
    bool opened = false;
    std::string got;
};

std::string plainRrq(const std::string& name) {
    return be16(1) + name + std::string(1, '\0') + "octet" + std::string(1, '\0');
}
// What the stream asks by default: block size 1468 and the transfer size.
std::string rrq(const std::string& name) {
    return plainRrq(name) + std::string("blksize\0" "1468\0" "tsize\0" "0\0", 21);
}

} // namespace

// ---------------------------------------------------------------------------
// Packets

TEST(TftpPackets, RequestAckAndErrorBytes) {
    uint8_t buf[tftpStream::TFTP_REQUEST_SIZE];
    int n = tftpBuildReadRequest("dir/image.rom", buf, sizeof(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), plainRrq("dir/image.rom"));
    std::string longest(1015, 'n');
    n = tftpBuildReadRequest(longest.c_str(), buf, sizeof(buf));
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(tftpBuildReadRequest(std::string(1016, 'n').c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(tftpBuildAck(0xfffe, buf), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), ackPacket(0xfffe));
    n = tftpBuildError(5, "Unknown transfer ID", buf, sizeof(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), be16(5) + be16(5) + "Unknown transfer ID" + '\0');
}

TEST(TftpPackets, ParsingKeepsWithinTheDatagram) {
    tftpPacket p;
    const uint8_t shortOne[] = {0, 3, 0};
    EXPECT_FALSE(tftpParsePacket(shortOne, 3, p));
    // Four bytes are a complete data packet with no data. It must be accepted, because it is how a
    // file whose size is a multiple of 512 ends.
    const uint8_t empty[] = {0, 3, 0, 1};
    ASSERT_TRUE(tftpParsePacket(empty, 4, p));
    EXPECT_EQ(p.nOpcode, 3);
    EXPECT_EQ(p.nBlock, 1);
    EXPECT_EQ(p.nDataLength, 0);
    const uint8_t error[] = {0, 5, 0, 1, 'n', 'o', 0, 'x', 'y'};
    ASSERT_TRUE(tftpParsePacket(error, sizeof(error), p));
    EXPECT_EQ(p.nDataLength, 2); // up to the NUL
    // The array has no NUL after "no", so the length must come from the datagram size; searching
    // on for a NUL would read past its end.
    const uint8_t unterminated[] = {0, 5, 0, 1, 'n', 'o'};
    ASSERT_TRUE(tftpParsePacket(unterminated, sizeof(unterminated), p));
    EXPECT_EQ(p.nDataLength, 2);
}

// ---------------------------------------------------------------------------
// tftpd-hpa

class TftpdTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on a
    // started server.
    void SetUp() override {
        if (peerBinary("in.tftpd").empty())
            GTEST_SKIP() << "tftpd-hpa not installed";
        if (geteuid() != 0)
            GTEST_SKIP() << "tftpd-hpa needs root to start";
        docRoot = peerTempDir("tftproot");
        ASSERT_TRUE(server.start(docRoot)) << server.error();
    }
    void TearDown() override { peerRemoveTree(docRoot); }
    // A failed ASSERT inside this helper leaves only the helper, not the calling test. The test is
    // still marked as failed.
    void put(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(peerWriteFile(docRoot + "/" + name, bytes));
        // The daemon may serve files as another user, so the file is made readable for all
        // whatever the umask left.
        chmod((docRoot + "/" + name).c_str(), 0644);
    }
    PhoneRoot root;
    std::string docRoot;
    TftpdPeer server;
};

TEST_F(TftpdTest, FilesOfEverySizeArriveWhole) {
    // The download goes to /tmp under the phone root, and that folder must exist before the file
    // can be created.
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    // The sizes lie around the 512-byte block. 511 fits in one short block, while 512 and 1536
    // fill whole blocks and need an empty one to end the transfer. Size 0 is just that empty
    // block.
    for (size_t size : {0u, 1u, 511u, 512u, 513u, 1536u, 70000u}) {
        SCOPED_TRACE(size);
        std::string bytes = randomBytes(size, static_cast<uint32_t>(size));
        put("f.bin", bytes);
        fileDownload dl;
        urlInfo url(("tftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(url));
        EXPECT_EQ(dl.DownloadToFile("/tmp/got"), static_cast<int>(size));
        // Comparing inside EXPECT_TRUE keeps a failure from printing up to 70000 random bytes.
        EXPECT_TRUE(root.read("/tmp/got") == bytes);
    }
}

TEST_F(TftpdTest, BlockNumbersWrapPast65535) {
    // 65536 full blocks, then one of 512 and one of 188 bytes, make 65538 blocks. After number
    // 65535 come 0, 1 and 2, so the numbers of the first two blocks return with other data and
    // must not be taken as duplicates.
    std::string bytes = randomBytes(65536u * 512u + 700u, 65536);
    put("wrap.bin", bytes);
    tftpStream stream;
    ASSERT_TRUE(stream.OpenStream("127.0.0.1", server.port(), "wrap.bin", 10000));
    std::string got;
    got.reserve(bytes.size());
    char buf[4096];
    int n;
    while ((n = stream.ReadStream(buf, 1, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

TEST_F(TftpdTest, ItemsAreWholeAndTheRestStaysBuffered) {
    // On the wire these are blocks of 512, 512 and 276 bytes, none a multiple of the 300-byte
    // items, so items have to be put together across blocks.
    std::string bytes = randomBytes(1300, 7);
    put("items.bin", bytes);
    tftpStream stream;
    ASSERT_TRUE(stream.OpenStream("127.0.0.1", server.port(), "items.bin", 10000));
    char buf[1300];
    EXPECT_EQ(stream.ReadStream(buf, 300, 3), 3); // 900 of 1024 fetched so far
    EXPECT_EQ(std::string(buf, 900), bytes.substr(0, 900));
    EXPECT_EQ(stream.ReadStream(buf, 300, 3), 1); // 400 left: one item
    EXPECT_EQ(std::string(buf, 300), bytes.substr(900, 300));
    // The 100 bytes that do not fill an item are neither returned nor lost; the next call fetches
    // them as items of 1 byte.
    EXPECT_EQ(stream.ReadStream(buf, 300, 1), 0); // 100 bytes are no item
    EXPECT_EQ(stream.ReadStream(buf, 1, 300), 100);
    EXPECT_EQ(std::string(buf, 100), bytes.substr(1200));
    EXPECT_EQ(stream.ReadStream(buf, 0, 10), 0);
}

TEST_F(TftpdTest, MissingFileFailsTheOpen) {
    TraceCapture traces;
    fileDownload dl;
    urlInfo url(("tftp://127.0.0.1:" + std::to_string(server.port()) + "/absent.bin").c_str());
    EXPECT_FALSE(dl.OpenDownloadStream(url));
    // The number in this trace is the opcode of the answer, 5 for an error packet, not the error
    // code inside it. The text must match the trace letter for letter.
    EXPECT_TRUE(traces.contains("Repley code = 5"));
}

TEST_F(TftpdTest, FaultyRelayStillDeliversEveryByte) {
    std::string bytes = randomBytes(64 * 1024 + 100, 3);
    put("relay.bin", bytes);
    // A fixed seed makes the fault schedule repeatable, so a failing run can be repeated with the
    // seed shown by SCOPED_TRACE.
    for (uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        UdpRelay relay;
        UdpRelay::Schedule schedule;
        schedule.seed = seed;
        schedule.dropPercent = 3;
        schedule.dupPercent = 4;
        schedule.delayPercent = 4;
        // The longest delay stays below the client's first wait of 1000 ms, so a delayed packet by
        // itself arrives before the client sends again.
        schedule.maxDelayMs = 300;
        schedule.maxFaults = 8;
        ASSERT_TRUE(relay.start(server.port(), schedule));
        tftpStream stream;
        std::string got;
        if (stream.OpenStream("127.0.0.1", relay.port(), "relay.bin", 10000)) {
            char buf[4096];
            int n;
            while ((n = stream.ReadStream(buf, 1, sizeof(buf))) > 0)
                got.append(buf, static_cast<size_t>(n));
        }
        // The stream is closed before the counts are taken, so the client no longer adds traffic
        // to them. If the open failed, got is empty and the comparison below reports it.
        stream.CloseStream();
        RelayCounts c = relay.counts();
        relay.stop();
        EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size();
        // Without a single fault the run would show nothing about recovery, so a schedule that did
        // no harm counts as a failure.
        EXPECT_GT(c.dropped + c.duplicated + c.delayed, 0);
    }
}

// The options as tftpd-hpa grants them: 1468-byte blocks (sizes around
// them arrive whole) and the size, published as the total at the open.
TEST_F(TftpdTest, OptionsGiveBigBlocksAndTheTotalFromTheFirstPacket) {
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    for (size_t size : {0u, 1467u, 1468u, 1469u, 3 * 1468u, 100000u}) {
        SCOPED_TRACE(size);
        std::string bytes = randomBytes(size, static_cast<uint32_t>(size) + 7);
        put("o.bin", bytes);
        TraceCapture traces;
        fileDownload dl;
        ASSERT_TRUE(dl.OpenRomServer());
        urlInfo url(("tftp://127.0.0.1:" + std::to_string(server.port()) + "/o.bin").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(url));
        pipeTransferState state;
        ASSERT_TRUE(pipeReadTransferState(state));
        EXPECT_EQ(static_cast<int>(size), state.nFileSize);
        EXPECT_EQ(dl.DownloadToFile("/tmp/got"), static_cast<int>(size));
        EXPECT_TRUE(root.read("/tmp/got") == bytes);
        EXPECT_TRUE(traces.contains("tftp: blksize 1468, windowsize 1, tsize " + std::to_string(size)));
    }
}

// ---------------------------------------------------------------------------
// Scripted server

TEST(TftpScripted, LocksToTheFirstTransferIDAndRefusesStrays) {
    // Three sockets give three ports: the one the request goes to, the one that answers it and a
    // stranger.
    Endpoint listen, transfer, stray;
    // 512 bytes keep the transfer open for a second block; 100 bytes end it.
    std::string block1 = randomBytes(512, 1), block2 = randomBytes(100, 2);
    TraceCapture traces;
    ClientRun client(listen.port, "dir/a.rom");
    ASSERT_EQ(listen.receive(), rrq("dir/a.rom"));
    // Copied because each receive on listen replaces from, and the one near the end of the test
    // clears it on time-out.
    chSocketAddr clientAddr = listen.from;
    // Block 1 from another port than the one asked: the server's transfer ID.
    transfer.send(dataPacket(1, block1), clientAddr);
    // The acknowledgement arrives at the answering port, so the client has already moved its
    // destination away from the request port.
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    // A stray with the next block number is answered and not taken.
    stray.send(dataPacket(2, "forged"), clientAddr);
    EXPECT_EQ(stray.receive(), be16(5) + be16(5) + "Unknown transfer ID" + '\0');
    transfer.send(dataPacket(2, block2), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(2)); // the final block is acknowledged
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_TRUE(client.got == block1 + block2);
    // Nothing went to the port the request went to.
    EXPECT_EQ(listen.receive(200), "");
    EXPECT_TRUE(traces.contains("file end"));
}

TEST(TftpScripted, DuplicateBlockIsAcknowledgedAgain) {
    Endpoint listen, transfer;
    std::string block1 = randomBytes(512, 3);
    TraceCapture traces;
    ClientRun client(listen.port, "dup.bin");
    ASSERT_EQ(listen.receive(), rrq("dup.bin"));
    chSocketAddr clientAddr = listen.from;
    transfer.send(dataPacket(1, block1), clientAddr);
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    transfer.send(dataPacket(1, block1), clientAddr);
    // A server that missed the first acknowledgement would send block 1 again until it gets one,
    // so the duplicate must be answered though its data is dropped.
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    EXPECT_TRUE(traces.contains("Received unexpert clip index 1 at 2"));
    // Block 1 was full, so an empty block 2 is needed to end the file.
    transfer.send(dataPacket(2, ""), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(2));
    client.join();
    EXPECT_TRUE(client.got == block1);
}

// Duplicates and stale blocks use up no retries and are answered at most
// once each block: four copies of block 1 and a stale block 0 while block 2
// is awaited bring one more ACK 1, nothing else.
TEST(TftpScripted, DuplicatesNeitherEndTheTransferNorMultiply) {
    Endpoint listen, transfer;
    std::string block1 = randomBytes(512, 5), block2 = randomBytes(10, 6);
    ClientRun client(listen.port, "dups.bin");
    ASSERT_EQ(listen.receive(), rrq("dups.bin"));
    chSocketAddr clientAddr = listen.from;
    transfer.send(dataPacket(1, block1), clientAddr);
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    for (int i = 0; i < 4; ++i)
        transfer.send(dataPacket(1, block1), clientAddr);
    transfer.send(dataPacket(0, "stale"), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(1));
    EXPECT_EQ(transfer.receive(300), ""); // no answer to the other copies
    transfer.send(dataPacket(2, block2), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(2));
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_TRUE(client.got == block1 + block2);
}

// A server that refuses the options (ERROR 8) is asked again without them,
// from a new port; one that grants what was not asked is refused.
TEST(TftpScripted, RefusedOptionsFallBackToPlainRequests) {
    Endpoint listen, transfer;
    std::string block1 = randomBytes(100, 8);
    ClientRun client(listen.port, "plain.bin");
    ASSERT_EQ(listen.receive(), rrq("plain.bin"));
    chSocketAddr first = listen.from;
    transfer.send(be16(5) + be16(8) + "no options" + '\0', first);
    ASSERT_EQ(listen.receive(), plainRrq("plain.bin"));
    EXPECT_NE(first.GetPort(), listen.from.GetPort());
    transfer.send(dataPacket(1, block1), listen.from);
    EXPECT_EQ(transfer.receive(), ackPacket(1));
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_TRUE(client.got == block1);

    Endpoint listen2, transfer2;
    ClientRun greedy(listen2.port, "greedy.bin");
    ASSERT_EQ(listen2.receive(), rrq("greedy.bin"));
    transfer2.send(be16(6) + std::string("blksize\0" "9000\0", 13), listen2.from);
    EXPECT_EQ(transfer2.receive(), be16(5) + be16(8) + "Options not as asked" + '\0');
    greedy.join();
    EXPECT_FALSE(greedy.opened);
}

// With a window (setting TftpWindowSize), the last block of each window is
// acknowledged; a block lost inside one brings the ACK of the last block in
// order, once, and the server goes on from there (RFC 7440).
TEST(TftpScripted, WindowsAreAcknowledgedOnceAndALossRewinds) {
    PhoneRoot root;
    root.write("/corvane/config/Setting/Setting.cfg", "[Transfer]\nTftpWindowSize=4\n");
    Endpoint listen, transfer;
    std::vector<std::string> blocks;
    for (int i = 0; i < 6; ++i)
        blocks.push_back(randomBytes(16, 20 + i));
    blocks.push_back("tail");
    std::string whole;
    for (const std::string& b : blocks)
        whole += b;
    ClientRun client(listen.port, "win.bin");
    ASSERT_EQ(listen.receive(), plainRrq("win.bin") + std::string("blksize\0" "1468\0" "tsize\0" "0\0"
                                                                 "windowsize\0" "4\0", 34));
    chSocketAddr clientAddr = listen.from;
    transfer.send(be16(6) + std::string("blksize\0" "16\0" "windowsize\0" "4\0" "tsize\0" "100\0", 34), clientAddr);
    ASSERT_EQ(transfer.receive(), ackPacket(0));
    for (int b = 1; b <= 4; ++b)
        transfer.send(dataPacket(b, blocks[b - 1]), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(4)); // one ACK for the window
    transfer.send(dataPacket(5, blocks[4]), clientAddr);
    transfer.send(dataPacket(7, blocks[6]), clientAddr); // block 6 lost
    EXPECT_EQ(transfer.receive(), ackPacket(5));
    EXPECT_EQ(transfer.receive(300), "");
    transfer.send(dataPacket(6, blocks[5]), clientAddr);
    transfer.send(dataPacket(7, blocks[6]), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(7)); // the last block
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_TRUE(client.got == whole);
}

// An OACK that comes again (our ACK 0 lost, or the network repeated it) is
// answered with ACK 0 again, as a repeated block is; a copy the network
// held back until data came is stale: ignored, unanswered, and the transfer
// goes on (it once ended it with "Repley code = 6" and a short file).
TEST(TftpScripted, RepeatedOackIsAcknowledgedAgain) {
    Endpoint listen, transfer;
    std::string block1 = randomBytes(1468, 30), block2 = randomBytes(100, 31);
    const std::string oack = be16(6) + std::string("blksize\0" "1468\0" "tsize\0" "1568\0", 24);
    TraceCapture traces;
    ClientRun client(listen.port, "oack.bin");
    ASSERT_EQ(listen.receive(), rrq("oack.bin"));
    chSocketAddr clientAddr = listen.from;
    transfer.send(oack, clientAddr);
    ASSERT_EQ(transfer.receive(), ackPacket(0));
    transfer.send(oack, clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(0));
    transfer.send(dataPacket(1, block1), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(1));
    transfer.send(oack, clientAddr); // held back past block 1
    EXPECT_EQ(transfer.receive(300), "");
    transfer.send(dataPacket(2, block2), clientAddr);
    EXPECT_EQ(transfer.receive(), ackPacket(2));
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_TRUE(client.got == block1 + block2);
    EXPECT_FALSE(traces.contains("Repley code"));
}

TEST(TftpScripted, ErrorPacketEndsTheTransferWithWhatCame) {
    Endpoint listen, transfer;
    std::string block1 = randomBytes(512, 4);
    TraceCapture traces;
    // The chunk of 1000 is larger than the 512 bytes that arrive, so a read already waiting for
    // more must still hand over what it has when the error ends the transfer.
    ClientRun client(listen.port, "err.bin", 10000, 1000);
    ASSERT_EQ(listen.receive(), rrq("err.bin"));
    transfer.send(dataPacket(1, block1), listen.from);
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    transfer.send(be16(5) + be16(3) + "Disk full" + '\0', transfer.from);
    client.join();
    EXPECT_TRUE(client.got == block1);
    EXPECT_EQ(transfer.receive(300), ""); // the transfer is over: no more ACKs
    EXPECT_TRUE(traces.contains("Repley code = 5"));
}

// Through the manager, the read to the end of a transfer that an error
// ended is a failed download, not a shorter file.
TEST(TftpScripted, AnErrorBeforeTheLastBlockFailsTheReadToTheEnd) {
    PhoneRoot root;
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    Endpoint listen;
    std::string block1 = randomBytes(512, 4);
    std::thread server([&] {
        listen.receive();
        Endpoint transfer;
        transfer.send(dataPacket(1, block1), listen.from);
        transfer.receive();
        transfer.send(be16(5) + be16(3) + "Disk full" + '\0', transfer.from);
    });
    fileDownload dl;
    urlInfo url(("tftp://127.0.0.1:" + std::to_string(listen.port) + "/err.bin").c_str());
    ASSERT_TRUE(dl.OpenDownloadStream(url));
    EXPECT_EQ(dl.DownloadToFile("/tmp/got"), 0);
    server.join();
    EXPECT_EQ(dl.m_eStatus, PIPE_STATUS_FAILED);
    EXPECT_EQ(dl.m_eError, PIPE_ERROR_UNEXPECTED_END);
    EXPECT_TRUE(root.read("/tmp/got") == block1);
}

TEST(TftpScripted, BadFirstAnswersFailTheOpen) {
    struct Case {
        const char* name;
        std::string answer;
        const char* trace;
        std::string reply; // what the client sends back, "" for nothing
    } cases[] = {
        {"datagram of 3 bytes", std::string("\0\3\0", 3), "Receive length less 4 bytes",
         be16(5) + be16(4) + "Illegal TFTP operation" + '\0'},
        {"acknowledgement instead of data", ackPacket(1), "Repley code = 4",
         be16(5) + be16(4) + "Illegal TFTP operation" + '\0'},
        {"error", be16(5) + be16(1) + "File not found" + '\0', "Repley code = 5", ""},
        {"block over 512 bytes", dataPacket(1, std::string(513, 'x')), "tftp: block 1 of 513 bytes",
         be16(5) + be16(4) + "Illegal TFTP operation" + '\0'},
    };
    // Each row gets its own sockets, capture and client, so a late packet or trace from one row
    // cannot pass for the result of another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint listen, transfer;
        TraceCapture traces;
        ClientRun client(listen.port, "x");
        ASSERT_EQ(listen.receive(), rrq("x"));
        transfer.send(c.answer, listen.from);
        // Where no reply is expected the wait is short, as it has to run out in full. An error
        // packet is not answered with another error, which is why that row expects silence.
        EXPECT_EQ(transfer.receive(c.reply.empty() ? 300 : 3000), c.reply);
        client.join();
        EXPECT_FALSE(client.opened);
        EXPECT_TRUE(traces.contains(c.trace));
    }
}

TEST(TftpScripted, SilenceIsRetriedWithDoubledWaitsThenFails) {
    Endpoint listen;
    TraceCapture traces;
    auto start = std::chrono::steady_clock::now();
    ClientRun client(listen.port, "quiet", 3000);
    EXPECT_EQ(listen.receive(), rrq("quiet"));
    // Nothing has arrived that could be acknowledged, so the request itself is repeated.
    EXPECT_EQ(listen.receive(), rrq("quiet")); // after 1000 ms
    client.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(client.opened);
    EXPECT_EQ(listen.receive(300), ""); // a 4000 ms wait would pass the 3000 ms limit
    EXPECT_TRUE(traces.contains("Receive 1000ms timeout at 1.."));
    EXPECT_TRUE(traces.contains("Receive 2000ms timeout at 1.."));
    // The waits add up to 1000 + 2000 = 3000 ms; the bound allows 100 ms for rounding.
    EXPECT_GE(ms, 2900);
}

TEST(TftpScripted, LostAckIsSentAgain) {
    Endpoint listen, transfer;
    std::string block1 = randomBytes(512, 5);
    ClientRun client(listen.port, "lost");
    ASSERT_EQ(listen.receive(), rrq("lost"));
    transfer.send(dataPacket(1, block1), listen.from);
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    // Block 2 is "lost": the client sends its ACK again after its wait.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(transfer.receive(), ackPacket(1));
    // The wait starts again at 1000 ms after a block has come in, and 900 leaves some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    transfer.send(dataPacket(2, "end"), transfer.from);
    EXPECT_EQ(transfer.receive(), ackPacket(2));
    client.join();
    EXPECT_TRUE(client.got == block1 + "end");
}

TEST(TftpScripted, EmptyFileOpensAndDeliversNothing) {
    Endpoint listen, transfer;
    ClientRun client(listen.port, "empty");
    ASSERT_EQ(listen.receive(), rrq("empty"));
    // Block 1 with no data is the first and the last block at once. It is still acknowledged, and
    // the open succeeds, which tells an empty file from a missing one.
    transfer.send(dataPacket(1, ""), listen.from);
    EXPECT_EQ(transfer.receive(), ackPacket(1));
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_EQ(client.got, "");
}

TEST(TftpScripted, RequestsThatAreNeverSent) {
    Endpoint listen;
    tftpStream stream;
    // 999 ms is shorter than the first wait of 1000 ms, so the open fails before sending. A limit
    // of 1000 is enough, as the last client of this test shows.
    EXPECT_FALSE(stream.OpenStream("127.0.0.1", listen.port, "x", 999));
    EXPECT_FALSE(stream.OpenStream("127.0.0.1", listen.port, std::string(1016, 'n').c_str(), 10000));
    // The .invalid ending is reserved and has no addresses, so this open fails at the name lookup.
    EXPECT_FALSE(stream.OpenStream("no-such-host.invalid", 69, "x", 10000));
    EXPECT_EQ(listen.receive(300), "");
    // 1015 characters still go out.
    ClientRun client(listen.port, std::string(1015, 'n'), 1000);
    EXPECT_EQ(listen.receive().size(), 1024u);
}

TEST(TftpScripted, ClosingEarlyTellsTheServer) {
    Endpoint listen, transfer;
    tftpStream stream;
    // OpenStream returns only after the first block has come, so the answer has to be sent from
    // another thread. That block is full, which leaves the transfer unfinished when the stream is
    // closed.
    std::thread server([&] {
        listen.receive();
        transfer.send(dataPacket(1, std::string(512, 'a')), listen.from);
    });
    ASSERT_TRUE(stream.OpenStream("127.0.0.1", listen.port, "big", 10000));
    // The join comes before this thread uses transfer, so the two threads do not use the socket at
    // once.
    server.join();
    stream.CloseStream();
    EXPECT_EQ(transfer.receive(), be16(5) + be16(0) + "transfer cancelled" + '\0');
    char c;
    EXPECT_EQ(stream.ReadStream(&c, 1, 1), 1); // what came is still there
}

TEST(TftpScripted, ManagerAsksForThePathWithoutItsSlash) {
    PhoneRoot root;
    Endpoint listen;
    std::string request;
    std::thread server([&] {
        // Written on the server thread and compared only after the join below.
        request = listen.receive();
        Endpoint transfer;
        transfer.send(dataPacket(1, "tiny"), listen.from);
        // Waiting for the acknowledgement keeps the local socket open until the client has
        // answered; "tiny" is shorter than 512 bytes, so that ends the transfer.
        transfer.receive();
    });
    fileDownload dl;
    urlInfo url(("tftp://127.0.0.1:" + std::to_string(listen.port) + "/images/x.rom").c_str());
    ASSERT_TRUE(dl.OpenDownloadStream(url));
    server.join();
    chObjArray<unsigned char, false, 256> out;
    ASSERT_TRUE(dl.DownloadToByteArray(out, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.GetBuffer()), 4), "tiny");
    // The URL path is /images/x.rom, but the name in the request has no leading slash.
    EXPECT_EQ(request, rrq("images/x.rom"));
}
