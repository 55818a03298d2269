// Network commands: the stand-in network service of a root, the root's
// named objects, and removing the root's system-wide block.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fileStream.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "kivText.h"
#include "networkServer.h"
#include "tool.h"

namespace {

// A background program is started, found again and stopped through a pid file, and the shared
// memory it fills is printed or removed. runningService decides for start, stop, status and reset
// alike whether that program is there, by checking the pid file against /proc, so no state is kept
// between two runs of the tool. start hands settings over as command words and takes the program's
// complaint back through a pipe. status, objects and reset work on the shared block itself, and
// code that walks shared lists takes the global lock first. reset stops the program before it
// removes the block.
const char* const kPidFile = "/rundata/netservice.pid"; // phone path

// Turns a path as the phone sees it into one this process can open. When kivHostPathBuf fails the
// result is "", which names no file: a later open or unlink then simply fails.
std::string hostPath(const char* lpszPhonePath) {
    char szHost[PATH_MAX];
    return kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) ? szHost : "";
}

// The service's pid from the pid file, when that process is alive and is
// the service (a stale file may name a reused pid); else 0.
int runningService() {
    // A pid file that is missing, or does not start with a number, fails the extraction and counts
    // as no service. The range test keeps 0 and negative numbers out, because kill() in
    // stopService would take those as process groups.
    std::ifstream in(hostPath(kPidFile));
    int pid = 0;
    if (!(in >> pid) || pid <= 0 || !kivIsValidProcessID(pid))
        return 0;
    // The kernel joins the words of cmdline with NUL bytes, so the whole file is read as binary
    // into a std::string. find() then searches past the NULs, where a C string search would end
    // after the first word.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string sCmd((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    return sCmd.find("phonebase-netservice") != std::string::npos ? pid : 0;
}

// The service is expected beside this tool: when /proc/self/exe points to /opt/bin/phonebase, the
// result is /opt/bin/phonebase-netservice.
std::string serviceProgram() {
    char szSelf[PATH_MAX];
    // readlink writes no terminating NUL, so the string below is built from the returned length
    // and not from the buffer alone.
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0)
        return "phonebase-netservice";
    std::string s(szSelf, static_cast<size_t>(n));
    size_t nSlash = s.rfind('/');
    // substr keeps the slash itself. Without any slash rfind gives npos, npos + 1 wraps to 0, and
    // the bare name remains.
    return s.substr(0, nSlash + 1) + "phonebase-netservice";
}

// Asks with SIGTERM and looks up to 100 times whether the process is gone, with a kivSleep(50)
// after each look that still finds it. It never goes on to SIGKILL: false means the process was
// still there at the last look, and the callers then keep the pid file and the shared block.
bool stopService(int pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (!kivIsValidProcessID(pid))
            return true;
        kivSleep(50);
    }
    return false;
}

// Checks the words, starts the service program and waits for the process it started, then reports
// that one's exit status. Keys are not checked here: a word of the form KEY=VALUE is passed on as
// it is and the service decides, which is why its stderr has to be brought back.
int netStart(pbtool::Context& ctx) {
    if (int pid = runningService())
        return pbtool::fail("the network service already runs (pid " + std::to_string(pid) + ")");
    std::string sProgram = serviceProgram();
    // The pid file is passed as a phone path, not through hostPath. The user's words follow in the
    // order they were given.
    std::vector<std::string> words = {sProgram, "--daemon", "--pidfile", kPidFile};
    for (size_t i = 0; i < ctx.args.size(); ++i) {
        const std::string& a = ctx.args[i];
        if (a == "--config") {
            if (i + 1 == ctx.args.size())
                return pbtool::usageError(ctx);
            // The service reads it from its own folder: give it whole.
            std::string sError = pbtool::unreadableFile(ctx.args[i + 1]);
            // Checked before realpath so that an unreadable file gets the message that
            // unreadableFile words, and before the fork so that nothing has been started yet.
            if (!sError.empty())
                return pbtool::fail(sError);
            char szReal[PATH_MAX];
            if (realpath(ctx.args[i + 1].c_str(), szReal) == nullptr)
                return pbtool::fail("cannot read " + ctx.args[i + 1] + ": " + strerror(errno));
            words.push_back(a);
            words.push_back(szReal);
            // Skips the file name just consumed, which would otherwise be judged as a word of its
            // own. An empty word stops at the missing '=' below, before its first character is
            // looked at; "--config=x" fails on the leading '-', and "=x" on its empty key.
            ++i;
        } else if (a.find('=') == std::string::npos || a[0] == '-' || a[0] == '=') {
            return pbtool::usageError(ctx);
        } else {
            words.push_back(a);
        }
    }
    // The pointers lead into the strings of words, so words must not grow or change from here
    // until execv. execv finds the end of the list by the null pointer.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // The service's own complaint (a wrong key, an unreadable file) comes
    // back through a pipe and becomes the one line the user sees.
    int aPipe[2];
    // O_CLOEXEC closes both pipe ends in the started program. The copy that dup2 puts on stderr
    // does not inherit the flag, so stderr is the one way into the pipe that survives execv.
    if (pipe2(aPipe, O_CLOEXEC) != 0)
        return pbtool::fail(std::string("cannot start the network service: ") + strerror(errno));
    pid_t pid = fork();
    if (pid < 0) {
        close(aPipe[0]);
        close(aPipe[1]);
        return pbtool::fail("cannot start " + sProgram);
    }
    // Only a failed execv gets past that call. The message then goes into the pipe like one from
    // the service, and since stderr is unbuffered it is out before _exit. _exit rather than exit
    // keeps the child from flushing stdio buffers it copied from the parent. Status 127 takes the
    // general "did not start" branch below.
    if (pid == 0) {
        dup2(aPipe[1], STDERR_FILENO);
        execv(sProgram.c_str(), argv.data());
        fprintf(stderr, "cannot run %s: %s\n", sProgram.c_str(), strerror(errno));
        _exit(127);
    }
    // The parent gives up its own write end, or the pipe could never report an end of data while
    // this process reads it.
    close(aPipe[1]);
    int nStatus = 0;
    // A signal that interrupts the wait is no result: without the retry nStatus would stay 0 and
    // read as a successful start.
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    // The service in the background has its stderr on its log, so what is
    // in the pipe now is all the starter said.
    fcntl(aPipe[0], F_SETFL, O_NONBLOCK);
    std::string sSaid;
    char szBuf[4096];
    // With O_NONBLOCK an empty pipe that some process still holds open gives -1 instead of
    // blocking, so the loop ends both at the end of data and when nothing more is waiting.
    for (ssize_t n; (n = read(aPipe[0], szBuf, sizeof(szBuf))) > 0;)
        sSaid.append(szBuf, static_cast<size_t>(n));
    close(aPipe[0]);
    while (!sSaid.empty() && sSaid.back() == '\n')
        sSaid.pop_back();
    // Keeps the last line and drops the program's own prefix. "note\nphonebase-netservice: bad
    // key\n" loses its final newline, becomes "phonebase-netservice: bad key" and then "bad key".
    // With a single line rfind gives npos, and npos + 1 is 0, so the whole text stays.
    sSaid = sSaid.substr(sSaid.rfind('\n') + 1);
    if (sSaid.rfind("phonebase-netservice: ", 0) == 0)
        sSaid.erase(0, strlen("phonebase-netservice: "));
    // Status 2 is handed through as this command's own status: the comma operator prints the
    // message with fail and then returns 2 in place of fail's value.
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 2)
        return pbtool::fail("net start: " + sSaid), 2;
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        return pbtool::fail("the network service did not start: " +
                            (sSaid.empty() ? "see " + hostPath("/tmp/netservice.log") : sSaid));
    printf("network service running (pid %d)\n", runningService());
    return 0;
}

// Stopping what does not run counts as success, so the command can be repeated. When the process
// does not end, the pid file stays, and a later stop or status can still find it.
int netStop(pbtool::Context&) {
    int pid = runningService();
    if (pid == 0) {
        printf("the network service is not running\n");
        return 0;
    }
    if (!stopService(pid))
        return pbtool::fail("the network service (pid " + std::to_string(pid) + ") did not stop");
    unlink(hostPath(kPidFile).c_str());
    printf("network service stopped\n");
    return 0;
}

// The service and the shared block are looked at separately: the first line is printed even if no
// block exists, and a block is shown even if no service runs. A missing block makes the command
// fail after that first line.
int netStatus(pbtool::Context&) {
    int pid = runningService();
    if (pid)
        printf("network service: running (pid %d)\n", pid);
    else
        printf("network service: not running\n");
    networkInfo* p = netGetNetworkInfo();
    if (p == NULL)
        return pbtool::fail("no system-wide block for this root");
    // A task id other than 0 for which no message queue is found is marked, because the id alone
    // does not show that something still listens behind it.
    printf("task id:   %d%s\n", p->nNetworkTaskID,
           p->nNetworkTaskID && !FindMessageQueueByTaskID(p->nNetworkTaskID) ? " (no queue)" : "");
    printf("cable:     %s\n", p->bCableConnected ? "connected" : "unplugged");
    printf("status:    %d%s\n", p->nNetworkStatus, p->nNetworkStatus == 2 ? " (up)" : "");
    printf("type:      %d\n", p->nNetworkType);
    printf("error:     %d\n", p->nErrorCode);
    printf("mac:       %s\n", netGetMACText(':'));
    printf("ip:        %s\n", static_cast<const char*>(addr2String(p->addrLocalIPv4)));
    printf("netmask:   %s\n", static_cast<const char*>(addr2String(p->addrWanNetmask)));
    printf("gateway:   %s\n", static_cast<const char*>(addr2String(p->addrWanGateway)));
    printf("dns:       %s %s\n", static_cast<const char*>(addr2String(p->addrWanPrimaryDNS)),
           static_cast<const char*>(addr2String(p->addrWanSecondaryDNS)));
    printf("local time %s, zone %d s, adjust %d s\n", p->bTrustedLocalTime ? "set" : "not set", p->nTimeZoneSeconds,
           p->nTimeAdjustSeconds);
    // Without a list the "host tasks" line is left out and status still succeeds. With one, the
    // lock must be held for the whole walk, since other processes share the list; it is released
    // at the end of this block. An entry's second value marks it as busy.
    hostTaskList* pList = getTaskList();
    if (pList != NULL) {
        chGlobalLock lock;
        if (!lock.IsLocked())
            return pbtool::fail("cannot take the root's global lock");
        printf("host tasks:");
        for (auto it = pList->begin(); it != pList->end(); ++it)
            printf(" %d%s%s", it->first, it->second ? "(busy)" : "", kivIsValidTaskID(it->first) ? "" : "(dead)");
        printf("%s\n", pList->empty() ? " none" : "");
    }
    return 0;
}

// The two numbers after each function are the least and the most arguments it takes; -1 leaves
// start open, because it accepts as many KEY=VALUE words as wanted.
const pbtool::Subcommand s_netVerbs[] = {
    {"start", "[--config FILE] [KEY=VALUE...]", "start the root's stand-in network service", netStart, 0, -1},
    {"stop", "", "stop the root's network service", netStop, 0, 0},
    {"status", "", "the service and the network status it shares", netStatus, 0, 0},
    PBTOOL_SUBCOMMANDS_END,
};

// Text when the object holds one NUL-terminated text of printable
// characters in valid UTF-8 (and zeros after it), bytes in hex otherwise:
// a binary object printed raw would garble the terminal.
std::string describe(const unsigned char* p, int nSize) {
    // The scan stops at the first NUL, at the end of the object, or at a character that is not
    // printable. chUTF8Word gets the bytes that remain, so a sequence cut off by the object's end
    // is not read past it.
    const char* pText = reinterpret_cast<const char*>(p);
    int nText = 0;
    while (nText < nSize && p[nText] != 0) {
        int nLength = 0;
        unsigned int nCode = chUTF8Word(pText + nText, nSize - nText, &nLength);
        if (nLength < 1 || nCode == kivREPLACEMENT_CHARACTER || nCode < 0x20 || nCode == 0x7f ||
            (nCode >= 0x80 && nCode < 0xa0))
            break;
        nText += nLength;
    }
    // A scan that broke off stands on a byte that is not zero, so the same loop that checks the
    // padding also rejects it. "hi\0\0" gives "hi" in quotes; "hi\0x" fails at the 'x' and is
    // shown as 68 69 00 78. An object that is empty or starts with NUL is never text.
    bool bText = nText > 0;
    for (int i = nText; bText && i < nSize; ++i)
        bText = p[i] == 0;
    if (bText)
        return "\"" + std::string(pText, static_cast<size_t>(nText)) + "\"";
    std::string s;
    // At most 128 bytes are shown in groups of four, with the full size after them when some were
    // left out. szByte holds the longest piece, two blanks and two digits with the NUL, in 5 of
    // its 8 bytes.
    const int kShown = 128;
    char szByte[8];
    for (int i = 0; i < nSize && i < kShown; ++i) {
        snprintf(szByte, sizeof(szByte), "%s%.2x", i == 0 ? "" : (i % 4 == 0 ? "  " : " "), p[i]);
        s += szByte;
    }
    if (nSize > kShown)
        s += " ... (" + std::to_string(nSize) + " bytes)";
    return s;
}

// Text when printable, hex otherwise; --json: an array of {name, size,
// hex, and text when it is one}.
int cmdObjects(pbtool::Context& ctx) {
    if (!ctx.args.empty())
        return pbtool::usageError(ctx);
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    if (!manager.IsValid())
        return pbtool::fail("no system-wide block for this root");
    chGlobalLock lock;
    if (!lock.IsLocked())
        return pbtool::fail("cannot take the root's global lock");
    // The count and the indexes hold only while the lock is kept. An index that yields no object
    // is skipped rather than ending the list.
    int nCount = manager.GetNamedObjectCount();
    // Copied under the lock, printed after it: a slow reader of stdout
    // must not hold every program of the root.
    std::string sOut;
    for (int i = 0; i < nCount; ++i) {
        chNamedObjectInfo info;
        if (!manager.GetNamedObjectAt(i, info))
            continue;
        const unsigned char* p = static_cast<const unsigned char*>(info.pData);
        std::string sShown = describe(p, info.nSize);
        if (ctx.bJson) {
            // The JSON hex covers the whole object, unlike describe, which cuts its hex at 128
            // bytes.
            std::string sHex;
            char szByte[4];
            for (int k = 0; k < info.nSize; ++k) {
                snprintf(szByte, sizeof(szByte), "%.2x", p[k]);
                sHex += szByte;
            }
            // The comma depends on sOut being filled, not on the index, so a skipped object leaves
            // no stray comma. describe puts a quote first only for text, as hex starts with a
            // digit or is empty; that quote decides whether "text" is written. Both quotes are cut
            // off before jsonText adds its own.
            sOut += std::string(sOut.empty() ? "" : ",\n") + " {\"name\": " + pbtool::jsonText(info.szName) +
                    ", \"size\": " + std::to_string(info.nSize) + ", \"hex\": \"" + sHex + "\"" +
                    (sShown[0] == '"' ? ", \"text\": " + pbtool::jsonText(sShown.substr(1, sShown.size() - 2)) : "") +
                    "}";
        } else {
            char szLine[64];
            snprintf(szLine, sizeof(szLine), "%-24s %6d  ", info.szName, info.nSize);
            sOut += szLine + sShown + "\n";
        }
    }
    lock.Unlock();
    if (ctx.bJson)
        printf("[%s%s%s]\n", sOut.empty() ? "" : "\n", sOut.c_str(), sOut.empty() ? "" : "\n");
    else if (sOut.empty())
        printf("no named objects\n");
    else
        printf("%-24s %6s  %s\n%s", "NAME", "SIZE", "VALUE", sOut.c_str());
    return 0;
}

// The order matters: a running install refuses everything, then the service is stopped, and only
// then is the block removed. A service that does not stop ends the command with the block still in
// place.
int cmdReset(pbtool::Context& ctx) {
    if (!ctx.args.empty())
        return pbtool::usageError(ctx);
    // A live installer keeps its role in this block: with a new one, a
    // second installer could start beside it.
    pipeTransferState install;
    if (pipeReadTransferState(install) && install.bServerAlive)
        return pbtool::fail("a firmware install is running (pid " + std::to_string(install.nServerID) +
                            "): the system-wide block stays");
    // A service left running would keep writing into the removed block.
    if (int pid = runningService()) {
        if (!stopService(pid))
            return pbtool::fail("the network service (pid " + std::to_string(pid) + ") did not stop");
        unlink(hostPath(kPidFile).c_str());
        printf("network service stopped\n");
    }
    // Having nothing to remove is no error: both answers exit with 0.
    if (kivShareRemoveBlock())
        printf("system-wide block removed\n");
    else
        printf("no system-wide block to remove\n");
    return 0;
}

} // namespace

// This text is the only place here that names the keys. netStart does not know them, so a key
// added to the service needs a line here but no change to the argument check.
const char* const kNetDetails =
    "The settings (a --config file of \"key = value\" lines, '#' comments, under\n"
    "KEY=VALUE pairs that win) fill the root's \"networkInfo\":\n"
    "  cable status type error conflict autoupgrade   numbers (cable 1, status 2: up)\n"
    "  ip netmask gateway dns1 dns2                   IPv4 addresses\n"
    "  mac                                            aa:bb:cc:dd:ee:ff\n"
    "  used           addresses, comma-separated, reported as taken\n"
    "  resolver       system (the root's /etc/hosts, then the system's) or hosts\n"
    "  lookup-delay   milliseconds a host task waits before answering\n"
    "  silent, silent-tasks   1: do not answer messages, host tasks\n"
    "An unknown key or an unreadable file fails the start. The service logs to\n"
    "the root's /tmp/netservice.log.\n";

PBTOOL_COMMAND(s_net, "net", "", "the root's stand-in network service", nullptr, s_netVerbs, kNetDetails);
PBTOOL_COMMAND(s_objects, "objects", "[--json]", "list the root's named shared objects", cmdObjects, nullptr, nullptr,
               true);
PBTOOL_COMMAND(s_reset, "reset", "", "remove the root's system-wide block (not during a firmware install)", cmdReset);
