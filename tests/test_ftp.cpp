// The FTP stream: reply parsing, real servers on loopback (vsftpd for
// anonymous transfers, pyftpdlib for logins; passive and active), and a
// scripted server for the replies real servers will not give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "transfer/fileStreamInternal.h"
#include "fileStream.h"
#include "kivSocket.h"
#include "phoneRoot.h"
#include "testBytes.h"
#include "traceCapture.h"
#include "transferPeers.h"

using namespace fileStreamInternal;

namespace {

// Items are one byte here, so the count ReadStream returns is also the number of bytes to append.
// The loop ends on zero and on a negative result alike, so callers learn of a failed transfer by
// comparing the bytes.
std::string readAll(pipeStream& stream) {
    std::string got;
    char buf[4096];
    int n;
    while ((n = stream.ReadStream(buf, 1, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// The server side of one scripted control connection.
struct ScriptedFtp {
    // Port 0 lets the system pick a free port, which port() then asks the listener for. Listening
    // starts in the constructor, so a client started afterwards finds the port open even before
    // accept() is called.
    ScriptedFtp() { listener.Listen(0, 5, "127.0.0.1"); }
    int port() const { return listener.GetPort(); }
    bool accept() { return listener.Accept(control, 5000); }
    void say(const std::string& text) { control.SendText(text.c_str()); }
    // The next command line without its CRLF; "" when none came.
    std::string command(int timeoutMs = 5000) {
        char line[4096];
        chTimeout t(timeoutMs);
        int n = control.ReceiveLine(line, sizeof(line), t);
        // A timeout, an error and a closed connection all come back as "". So does a bare CRLF,
        // since the loop below strips every line-end character.
        if (n <= 0)
            return std::string();
        std::string s(line, static_cast<size_t>(n));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // Plays the usual opening up to the reply to PASV, for a URL without user.
    void openingUpToPasv(const std::string& path, int size) {
        // A failed ASSERT leaves just this helper, which must return void for that reason; the
        // calling test runs on.
        ASSERT_TRUE(accept());
        say("220 ready\r\n");
        ASSERT_EQ(command(), "USER anonymous");
        say("230 in\r\n");
        ASSERT_EQ(command(), "TYPE I");
        say("200 binary\r\n");
        ASSERT_EQ(command(), "SIZE " + path);
        // This size is what the client expects to receive, so the bytes a test sends later must
        // add up to it unless a short transfer is the point.
        say("213 " + std::to_string(size) + "\r\n");
        ASSERT_EQ(command(), "PASV");
    }
    chSocketTCPServer listener;
    chSocketTCP control;
};

// A client on a thread of its own.
struct ClientRun {
    // Start it only after the ScriptedFtp exists, and declare it after the server and any
    // TraceCapture. Locals are destroyed in reverse order, so the client thread is then joined
    // while both are still there.
    ClientRun(int port, const char* user, const char* password, const std::string& path, int timeoutMs = 3000) {
        stream.SetReadTimeout(timeoutMs);
        std::string u = user ? user : "", p = password ? password : "";
        // Remembers whether a user was given at all, because the string u cannot tell null from
        // "". A null password, by contrast, is passed on as "".
        bool bUser = user != nullptr;
        // The capture copies port, bUser, u, p and path, so the thread does not depend on the
        // constructor's arguments. The members are reached through this, so the object must stay
        // where it is while the thread runs.
        thread = std::thread([=] {
            opened = stream.OpenStream("127.0.0.1", port, bUser ? u.c_str() : nullptr, p.c_str(), path.c_str());
            if (opened)
                got = readAll(stream);
        });
    }
    void join() {
        // Lets a test join early to read the results and the destructor call join() again; joining
        // a thread twice would throw.
        if (thread.joinable())
            thread.join();
    }
    // Destroying a std::thread that is still joinable ends the process, so the join must come
    // before the members go.
    ~ClientRun() { join(); }
    ftpStream stream;
    std::thread thread;
    // The client thread writes opened and got without a lock. Read them after join(), which makes
    // the writes visible.
    bool opened = false;
    std::string got;
};

// The port travels as two decimal bytes, high one first: 33780 becomes 131,244, since 131 * 256 +
// 244 = 33780.
std::string pasvReply(int a, int b, int c, int d, int port) {
    return "227 Entering Passive Mode (" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
           "," + std::to_string(d) + "," + std::to_string(port >> 8) + "," + std::to_string(port & 255) + ").\r\n";
}

} // namespace

// ---------------------------------------------------------------------------
// Replies

TEST(FtpReplies, FinalLinesCodesSizesAndPassiveNumbers) {
    struct {
        const char* line;
        bool final;
        int code;
    } lines[] = {
        {"220 ready\r\n", true, 220}, {"220-more\r\n", false, 220}, {"599 x", false, 599}, {"559 x", true, 559},
        {"600 x", false, 600},        {"260 x", false, 260},        {"220", false, 220},
        {" 220 x", false, -1},        {"22 x", false, -1},          {"2a0 x", false, -1},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.line);
        EXPECT_EQ(sockFTP::IsEndingRespond(l.line), l.final);
        EXPECT_EQ(ftpReplyCode(l.line), l.code);
    }
    EXPECT_EQ(ftpParseSize("213 12345\r\n"), 12345);
    // Zero is a real size and must stay distinct from -1, the result for a reply without a usable
    // size.
    EXPECT_EQ(ftpParseSize("213 0\r\n"), 0);
    // 99999999999 does not fit a 32-bit int; it has to give -1 and not a wrapped number.
    EXPECT_EQ(ftpParseSize("213 99999999999\r\n"), -1);
    EXPECT_EQ(ftpParseSize("550 SIZE not allowed in ASCII mode\r\n"), -1);
    EXPECT_EQ(ftpParseSize("213 \r\n"), -1);

    int n[6];
    ASSERT_TRUE(ftpParsePassive("227 Entering Passive Mode (127,0,0,1,131,244).\r\n", n));
    EXPECT_EQ(n[4] * 256 + n[5], 33780);
    // In order: a number above 255, five numbers in place of six, none, a negative one, no closing
    // bracket, a leading zero, a code other than 227, and an empty field.
    for (const char* bad : {"227 Entering (127,0,0,1,256,1)", "227 Entering (127,0,0,1,1)", "227 no numbers",
                            "227 (127,0,0,1,1,-1)", "227 (127,0,0,1,1,1", "227 (0127,0,0,1,1,1)",
                            "229 (127,0,0,1,1,1)", "227 (127,,0,1,1,1)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ftpParsePassive(bad, n));
    }
    EXPECT_TRUE(ftpIsCleanArgument("/a b/c.rom"));
    for (const char* bad : {"a\r\nDELE b", "a\nb", "a\rb"})
        EXPECT_FALSE(ftpIsCleanArgument(bad));
    // The explicit length 4 takes in the NUL and the c behind it. Measured as a C string, the
    // argument would end at "ab" and pass.
    EXPECT_FALSE(ftpIsCleanArgument("ab\0c", 4));
}

// ---------------------------------------------------------------------------
// Real servers

class FtpServers : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        docRoot = peerTempDir("ftproot");
        // 300000 bytes need at least 74 reads through the 4096-byte buffer of readAll, so joining
        // the pieces is tested too.
        bytes = randomBytes(300000, 9);
        ASSERT_TRUE(peerWriteFile(docRoot + "/f.bin", bytes));
        ASSERT_TRUE(peerWriteFile(docRoot + "/one.bin", "1"));
        ASSERT_TRUE(peerWriteFile(docRoot + "/empty.bin", ""));
        // Makes the files readable for every account whatever the umask, as the server may run
        // under another one.
        for (const char* name : {"/f.bin", "/one.bin", "/empty.bin"})
            chmod((docRoot + name).c_str(), 0644);
    }
    void TearDown() override { peerRemoveTree(docRoot); }
    // userInfo brings its own "@", as in "name:word@"; an empty string gives a URL without a user.
    std::string url(int port, const std::string& userInfo, const std::string& path) {
        return "ftp://" + userInfo + "127.0.0.1:" + std::to_string(port) + path;
    }
    PhoneRoot root;
    std::string docRoot;
    std::string bytes;
};

TEST_P(FtpServers, AnonymousRetrieval) {
    bool bPassive = GetParam();
    FtpdPeer server;
    FtpAccount anonymous;
    anonymous.user = "";
    ASSERT_TRUE(server.start(docRoot, bPassive, anonymous)) << server.error();
    ASSERT_TRUE(pathCreateDirectory("/tmp"));
    {
        fileDownload dl;
        urlInfo u(url(server.port(), "", "/f.bin").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(u)) << server.kind();
        // Success is reported as the byte count, 300000 here. A failed download gives 0, which the
        // cut-short test checks as false.
        EXPECT_EQ(dl.DownloadToFile("/tmp/f.bin"), static_cast<int>(bytes.size()));
        EXPECT_TRUE(root.read("/tmp/f.bin") == bytes);
    }
    {
        fileDownload dl;
        urlInfo u(url(server.port(), "", "/one.bin").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(u));
        chObjArray<unsigned char, false, 256> out;
        ASSERT_TRUE(dl.DownloadToByteArray(out, 1));
        EXPECT_EQ(out[0], '1');
    }
    // An empty file fails at the open just as an absent one does, so callers never get a stream
    // with nothing in it.
    for (const char* path : {"/empty.bin", "/absent.bin"}) {
        SCOPED_TRACE(path);
        fileDownload dl;
        urlInfo u(url(server.port(), "", path).c_str());
        EXPECT_FALSE(dl.OpenDownloadStream(u));
    }
}

TEST_P(FtpServers, LoginWithUserAndPassword) {
    bool bPassive = GetParam();
    FtpdPeer server;
    FtpAccount account;
    ASSERT_TRUE(server.start(docRoot, bPassive, account)) << server.error();
    // Capturing covers both the accepted and the refused login, so the search at the end sees the
    // traces of each.
    TraceCapture traces;
    {
        fileDownload dl;
        urlInfo u(url(server.port(), account.user + ":" + account.password + "@", "/f.bin").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(u)) << server.kind();
        // Shows that the ftp URL led to an ftpStream, and lets the test read from it directly
        // without a download call.
        ftpStream* stream = dynamic_cast<ftpStream*>(dl.m_pCurrentStream);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(readAll(*stream) == bytes);
    }
    fileDownload dl;
    urlInfo wrong(url(server.port(), account.user + ":not-the-password@", "/f.bin").c_str());
    EXPECT_FALSE(dl.OpenDownloadStream(wrong));
    // The password from the URL must not turn up in any trace text.
    for (const auto& r : traces.records)
        EXPECT_EQ(r.text.find(account.password), std::string::npos) << r.text;
}

// Runs every FtpServers test twice; the generator makes the names end in Passive or Active instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Modes, FtpServers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Passive" : "Active";
                         });

// ---------------------------------------------------------------------------
// Scripted server

TEST(FtpScripted, MultiLineRepliesEndAtTheirOwnCode) {
    ScriptedFtp server;
    ClientRun client(server.port(), "u", "p", "/x.rom");
    ASSERT_TRUE(server.accept());
    // The reply opened by "220-" ends at the fourth line. A client that stopped at the 230 line
    // would take the leftover "220 ready" as the answer to USER.
    server.say("220-Welcome\r\n 220 indented, not the end\r\n230 another code, not the end\r\n220 ready\r\n");
    EXPECT_EQ(server.command(), "USER u");
    server.say("331-Password\r\n331 please\r\n");
    EXPECT_EQ(server.command(), "PASS p");
    server.say("230 in\r\n");
    EXPECT_EQ(server.command(), "TYPE I");
    server.say("200 ok\r\n");
    EXPECT_EQ(server.command(), "SIZE /x.rom");
    server.say("213 3\r\n");
    EXPECT_EQ(server.command(), "PASV");
    chSocketTCPServer data;
    // The data listener must be up before the 227 reply names its port, or the client's connect
    // could be refused.
    data.Listen(0, 1, "127.0.0.1");
    server.say(pasvReply(127, 0, 0, 1, data.GetPort()));
    chSocketTCP conn;
    ASSERT_TRUE(data.Accept(conn, 5000));
    EXPECT_EQ(server.command(), "RETR /x.rom");
    server.say("150 here it comes\r\n");
    conn.SendText("abc");
    // The three bytes match the announced size. No 226 follows on the control connection, and the
    // transfer still counts as complete.
    conn.Close();
    client.join();
    EXPECT_TRUE(client.opened);
    EXPECT_EQ(client.got, "abc");
}

TEST(FtpScripted, UserAcceptedAloneOrAnonymousWithoutOne) {
    {
        ScriptedFtp server;
        // A password is supplied, yet the 230 after USER must keep it from being sent.
        ClientRun client(server.port(), "guest", "never-sent", "/x");
        ASSERT_TRUE(server.accept());
        server.say("220 ready\r\n");
        EXPECT_EQ(server.command(), "USER guest");
        server.say("230 no password needed\r\n");
        EXPECT_EQ(server.command(), "TYPE I"); // no PASS
        server.say("200 ok\r\n");
        EXPECT_EQ(server.command(), "SIZE /x");
        server.say("550 no\r\n");
    }
    {
        ScriptedFtp server;
        ClientRun client(server.port(), nullptr, nullptr, "/x");
        ASSERT_TRUE(server.accept());
        server.say("220 ready\r\n");
        EXPECT_EQ(server.command(), "USER anonymous");
        server.say("331 any password\r\n");
        EXPECT_EQ(server.command(), "PASS anonymous@");
        server.say("230 in\r\n");
        EXPECT_EQ(server.command(), "TYPE I");
        server.say("200 ok\r\n");
        EXPECT_EQ(server.command(), "SIZE /x");
        server.say("213 5\r\n");
        EXPECT_EQ(server.command(), "PASV");
        // Refusing PASV sends the client to active mode, so a PORT command comes next. Its last
        // two numbers vary from run to run, hence the prefix comparison.
        server.say("502 no passive\r\n");
        EXPECT_EQ(server.command().rfind("PORT 127,0,0,1,", 0), 0u);
        server.say("500 no active either\r\n");
        client.join();
        EXPECT_FALSE(client.opened);
    }
}

TEST(FtpScripted, RefusalsFailTheOpen) {
    struct Case {
        const char* name;
        // Plays the server's part after the connection is accepted. The commands read are mostly
        // ignored, since these cases are about how the client takes the replies.
        std::function<void(ScriptedFtp&)> play;
    } cases[] = {
        {"greeting other than 220", [](ScriptedFtp& s) { s.say("421 too many users\r\n"); }},
        {"user refused",
         [](ScriptedFtp& s) {
             s.say("220 ready\r\n");
             s.command();
             s.say("530 not you\r\n");
         }},
        {"password refused",
         [](ScriptedFtp& s) {
             s.say("220 ready\r\n");
             s.command();
             s.say("331 password\r\n");
             s.command();
             s.say("530 wrong\r\n");
         }},
        {"SIZE refused with 5xx: no data connection is asked for",
         [](ScriptedFtp& s) {
             s.say("220 ready\r\n");
             s.command();
             s.say("331 password\r\n");
             s.command();
             s.say("230 in\r\n");
             s.command();
             s.say("200 binary\r\n");
             s.command();
             s.say("550 SIZE not allowed\r\n");
             // A client that went on after the refused SIZE would send PASV within this time; ""
             // shows that it did not.
             EXPECT_EQ(s.command(300), "");
         }},
        {"reply line without end",
         [](ScriptedFtp& s) { s.say("220-" + std::string(5000, 'w') + "\r\n220 ready\r\n"); }},
        {"silence", [](ScriptedFtp&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtp server;
        // The shorter limit of 1000 keeps the silence case brief: the server holds the connection
        // open, so nothing but the client's own read timeout ends the wait.
        ClientRun client(server.port(), "u", "p", "/x", 1000);
        ASSERT_TRUE(server.accept());
        c.play(server);
        client.join();
        EXPECT_FALSE(client.opened);
    }
}

TEST(FtpScripted, PassiveConnectsToTheControlPeerWhateverTheReplyNames) {
    ScriptedFtp server;
    TraceCapture traces;
    ClientRun client(server.port(), nullptr, nullptr, "/x.rom");
    server.openingUpToPasv("/x.rom", 4);
    chSocketTCPServer data;
    ASSERT_TRUE(data.Listen(0, 1, "127.0.0.1"));
    // The address is made up but the port is real. Accept succeeds only if the client takes the
    // port from the reply and keeps the address it already uses for the control connection.
    server.say(pasvReply(10, 9, 8, 7, data.GetPort()));
    chSocketTCP conn;
    ASSERT_TRUE(data.Accept(conn, 5000));
    EXPECT_EQ(server.command(), "RETR /x.rom");
    server.say("150 ok\r\n");
    conn.SendText("data");
    conn.Close();
    client.join();
    EXPECT_EQ(client.got, "data");
    EXPECT_TRUE(traces.contains("ftp: 227 names 10.9.8.7, connecting to the control peer"));
}

TEST(FtpScripted, BadPassiveNumbersOrRetrRefused) {
    {
        ScriptedFtp server;
        TraceCapture traces;
        ClientRun client(server.port(), nullptr, nullptr, "/x");
        server.openingUpToPasv("/x", 4);
        // 300 does not fit a byte; worked out blindly, 300 * 256 + 2 = 76802 would lie beyond the
        // highest port, 65535.
        server.say("227 Entering Passive Mode (127,0,0,1,300,2).\r\n");
        client.join();
        EXPECT_FALSE(client.opened);
        EXPECT_TRUE(traces.contains("connect data pipe fail"));
    }
    {
        ScriptedFtp server;
        TraceCapture traces;
        ClientRun client(server.port(), nullptr, nullptr, "/x");
        server.openingUpToPasv("/x", 4);
        chSocketTCPServer data;
        data.Listen(0, 1, "127.0.0.1");
        server.say(pasvReply(127, 0, 0, 1, data.GetPort()));
        chSocketTCP conn;
        ASSERT_TRUE(data.Accept(conn, 5000));
        EXPECT_EQ(server.command(), "RETR /x");
        // The data connection already stands at this point, so the open has to fail on the reply
        // to RETR alone.
        server.say("550 gone meanwhile\r\n");
        client.join();
        EXPECT_FALSE(client.opened);
        EXPECT_TRUE(traces.contains("RETR fail"));
    }
}

TEST(FtpScripted, ActiveListensFirstAndTakesOnlyTheServer) {
    ScriptedFtp server;
    ClientRun client(server.port(), nullptr, nullptr, "/x");
    server.openingUpToPasv("/x", 5);
    server.say("502 no passive here\r\n");
    std::string port = server.command();
    int n[6];
    ASSERT_EQ(sscanf(port.c_str(), "PORT %d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]), 6) << port;
    // Packs the four address numbers into one comparison: 127 * 1000 + 0 + 0 + 1 = 127001 stands
    // for 127.0.0.1.
    EXPECT_EQ(n[0] * 1000 + n[1] * 100 + n[2] * 10 + n[3], 127001);
    int dataPort = n[4] * 256 + n[5];
    server.say("200 PORT ok\r\n");
    EXPECT_EQ(server.command(), "RETR /x");
    // A third party gets in first: it is turned away.
    int intruder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    ASSERT_EQ(bind(intruder, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7f000001);
    to.sin_port = htons(static_cast<uint16_t>(dataPort));
    // This connect succeeds because the client was listening before it sent PORT; the 150 reply
    // has not been sent yet.
    ASSERT_EQ(connect(intruder, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    (void)!write(intruder, "forged", 6);
    // Sent after the outsider is in the queue, so the client meets that connection first and has
    // to go on waiting for the next.
    server.say("150 connecting\r\n");
    chSocketTCP conn;
    ASSERT_TRUE(conn.Connect("127.0.0.1", dataPort, 5000));
    conn.SendText("right");
    conn.Close();
    client.join();
    // The outsider stays connected until the client is done, so it is turned away by its address
    // and not because it hung up.
    close(intruder);
    EXPECT_TRUE(client.opened);
    EXPECT_EQ(client.got, "right");
}

// A download of /img.rom (SIZE 10000) whose server sends 6000 bytes, then
// ends the retrieval as the case says. The counted read fails on any short
// transfer; the read to the end trusts only a 2xx closing reply after the
// data connection ended. A failure keeps the bytes in the file.
TEST(FtpScripted, ACutTransferFailsTheDownload) {
    auto closeThenSay = [](const char* reply) {
        return [reply](ScriptedFtp& server, chSocketTCP& data) {
            data.Close();
            server.say(reply);
        };
    };
    auto sayThenClose = [](const char* reply) {
        return [reply](ScriptedFtp& server, chSocketTCP& data) {
            server.say(reply);
            data.Close();
        };
    };
    struct Case {
        const char* name;
        std::function<void(ScriptedFtp&, chSocketTCP&)> ending;
        bool counted; // DownloadToFile(path, 10000), else DownloadToFile(path)
        bool ok;
    } cases[] = {
        {"421 mid-transfer, counted", sayThenClose("421 Service not available, closing control connection.\r\n"), true, false},
        {"226 though short, counted", sayThenClose("226 done (though it is not)\r\n"), true, false},
        {"226, to the end", closeThenSay("226 Transfer complete.\r\n"), false, true},
        {"226 before the data connection closes, to the end", sayThenClose("226 Transfer complete.\r\n"), false, true},
        {"a multi-line 226 in pieces, to the end",
         [](ScriptedFtp& server, chSocketTCP& data) {
             data.Close();
             server.say("226-Transfer complete.\r\n2");
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             server.say("26-6000 bytes.\r\n226 Goo");
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             server.say("dbye.\r\n");
         },
         false, true},
        {"426, to the end", closeThenSay("426 Connection closed; transfer aborted.\r\n"), false, false},
        {"451, to the end", closeThenSay("451 Local error in processing.\r\n"), false, false},
        {"no reply, to the end", closeThenSay(""), false, false},
        {"silent data connection, to the end", [](ScriptedFtp&, chSocketTCP&) {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRoot root;
        ASSERT_TRUE(pathCreateDirectory("/tmp"));
        ScriptedFtp server;
        std::thread play([&] {
            server.openingUpToPasv("/img.rom", 10000);
            chSocketTCPServer data;
            data.Listen(0, 1, "127.0.0.1");
            server.say(pasvReply(127, 0, 0, 1, data.GetPort()));
            chSocketTCP conn;
            data.Accept(conn, 5000);
            server.command();
            server.say("150 ok\r\n");
            conn.SendText(std::string(6000, 'd').c_str());
            c.ending(server, conn);
            server.command(4000); // QUIT, when the client says it
            server.control.Close();
        });
        fileDownload dl;
        urlInfo u(("ftp://127.0.0.1:" + std::to_string(server.port()) + "/img.rom").c_str());
        ASSERT_TRUE(dl.OpenDownloadStream(u));
        dl.m_pCurrentStream->SetReadTimeout(500);
        if (c.counted)
            EXPECT_EQ(dl.DownloadToFile("/tmp/img", 10000), c.ok);
        else
            EXPECT_EQ(dl.DownloadToFile("/tmp/img"), c.ok ? 6000 : 0);
        EXPECT_EQ(dl.m_eError == PIPE_ERROR_UNEXPECTED_END, !c.ok);
        EXPECT_EQ(root.read("/tmp/img"), std::string(6000, 'd'));
        dl.CloseDownloadStream();
        play.join();
    }
}

TEST(FtpScripted, LineBreaksInTheURLNeverReachTheServer) {
    ScriptedFtp server;
    ftpStream stream;
    EXPECT_FALSE(stream.OpenStream("127.0.0.1", server.port(), nullptr, nullptr, "/a\r\nDELE /b"));
    EXPECT_FALSE(stream.OpenStream("127.0.0.1", server.port(), "u\nSITE x", "p", "/a"));
    EXPECT_FALSE(stream.OpenStream("127.0.0.1", server.port(), "u", "p\rQUIT", "/a"));
    // A connection would wait in the listener's queue even though nobody had accepted it. Finding
    // none shows that all three opens failed before connecting.
    EXPECT_FALSE(server.listener.Accept(server.control, 200));

    // The same through the manager: the URL record keeps what is written.
    PhoneRoot root;
    fileDownload dl;
    urlInfo u(("ftp://127.0.0.1:" + std::to_string(server.port()) + "/a\r\nDELE /b").c_str());
    EXPECT_FALSE(dl.OpenDownloadStream(u));
    EXPECT_FALSE(server.listener.Accept(server.control, 200));
}

TEST(FtpScripted, CloseReadsTheClosingReplyAndSaysQuit) {
    ScriptedFtp server;
    ftpStream stream;
    std::thread play([&] {
        server.openingUpToPasv("/x", 100);
        chSocketTCPServer data;
        data.Listen(0, 1, "127.0.0.1");
        server.say(pasvReply(127, 0, 0, 1, data.GetPort()));
        chSocketTCP conn;
        data.Accept(conn, 5000);
        server.command();
        server.say("150 ok\r\n");
        // All 100 bytes are sent but the client reads just 10, so the close happens with the
        // transfer unfinished.
        conn.SendText(std::string(100, 'x').c_str());
        char c;
        // Holds back the 426 until the client has dropped the data connection, so that reply is
        // still unread when CloseStream turns to the control connection.
        conn.Receive(&c, 1, 1, 5000); // until the client closes
        server.say("426 aborted\r\n");
        EXPECT_EQ(server.command(), "QUIT");
        server.say("221 bye\r\n");
    });
    ASSERT_TRUE(stream.OpenStream("127.0.0.1", server.port(), nullptr, nullptr, "/x"));
    char buf[10];
    // Asks for one item of 10 bytes, so the result is 1 and not 10.
    EXPECT_EQ(stream.ReadStream(buf, 10, 1), 1);
    // Must run before the join: the script waits first for the data connection to close and then
    // for QUIT.
    stream.CloseStream();
    play.join();
    EXPECT_FALSE(stream.IsValid());
}
