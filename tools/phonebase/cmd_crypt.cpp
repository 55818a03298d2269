// Checksum, cipher and password-file commands. FILE, IN and OUT are
// workstation paths; the library opens absolute paths inside the phone
// root, so each is handed to it relative to the current folder, which
// reaches the same file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "checksum.h"
#include "crypto/tlsLibrary.h"
#include "kivFile.h"
#include "password.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// 4 << 20 is 4,194,304 bytes, or 262,144 whole AES blocks. Any new value must stay a multiple of
// 16, or padding would land in the middle of the output.
const int kAesChunk = 4 << 20;

int cmdMd5(pbtool::Context& ctx) {
    if (ctx.args.size() != 1)
        return pbtool::usageError(ctx);
    const std::string& file = ctx.args[0];
    if (std::string sError = pbtool::unreadableFile(file); !sError.empty())
        return pbtool::fail(sError);
    chStringA digest = md5GetFileCheckSum(pbtool::libraryPath(file).c_str());
    if (digest.IsEmpty())
        return pbtool::fail("cannot read " + file);
    printf("%s  %s\n", static_cast<const char*>(digest), file.c_str());
    return fflush(stdout) == 0 ? 0 : pbtool::fail("cannot write the output");
}

// One line from stdin without its line ending; with echo off on a terminal.
bool readSecretLine(const char* lpszPrompt, std::string& line) {
    // With piped input there is no prompt and no change of terminal settings. The prompt goes to
    // stderr, so redirecting stdout neither hides it nor mixes it into the output.
    bool bTerminal = isatty(STDIN_FILENO);
    termios saved{};
    if (bTerminal) {
        fprintf(stderr, "%s", lpszPrompt);
        tcgetattr(STDIN_FILENO, &saved);
        // Only the echo bit is cleared in a copy; the untouched original is what restores the
        // terminal after the read. TCSAFLUSH also drops anything typed before the prompt.
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Fails only when the input ends before any character: a last line without a newline still
    // counts, and an empty line succeeds with an empty string.
    bool bGot = static_cast<bool>(std::getline(std::cin, line));
    if (bTerminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the cursor is moved to the next line here.
        fprintf(stderr, "\n");
    }
    // getline removes only the \n, so a line ending in \r\n would leave a \r that becomes part of
    // the key or password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return bGot;
}

// Turns two digits into one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. On a bad digit it
// returns false with the earlier bytes already written, so key is usable only after true.
bool parseKey(const std::string& hex, unsigned char key[16]) {
    if (hex.size() != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        unsigned int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = hex[static_cast<size_t>(2 * i + k)];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<unsigned int>(d);
        }
        key[i] = static_cast<unsigned char>(v);
    }
    return true;
}

int cmdAesDecrypt(pbtool::Context& ctx) {
    if (ctx.args.size() != 3)
        return pbtool::usageError(ctx);
    std::string keyText = ctx.args[0];
    if (keyText == "-" && !readSecretLine("Key (32 hex digits): ", keyText))
        return pbtool::fail("no key on stdin");
    unsigned char key[16];
    if (!parseKey(keyText, key))
        return pbtool::fail("the key must be 32 hex digits (AES-128)");
    const std::string& hostIn = ctx.args[1];
    const std::string& hostOut = ctx.args[2];
    if (std::string sError = pbtool::unreadableFile(hostIn); !sError.empty())
        return pbtool::fail(sError);
    if (std::string sError = pbtool::outputIsInput(hostIn, hostOut); !sError.empty())
        return pbtool::fail(sError);
    KIV_FileHelper::chFileStdio in;
    if (!in.Open(pbtool::libraryPath(hostIn).c_str(), KIV_FileHelper::chFileStdio::modeRead))
        return pbtool::fail("cannot read " + hostIn);
    // OUT is replaced only when every block was written.
    KIV_FileHelper::chFileStdio out;
    if (!out.Open(pbtool::libraryPath(hostOut).c_str(), KIV_FileHelper::chFileStdio::modeWrite))
        return pbtool::fail("cannot write " + hostOut);

    // Whole blocks of a few MiB, so memory stays the same for any size; a
    // multiple of 16 bytes, so only the last one is padded, as a decryption
    // of the whole file would pad it.
    KIV_FileHelper::chFileBytes bytes;
    if (!bytes.SetArraySize(kAesChunk))
        return pbtool::fail("out of memory");
    aesCrypt aes(key);
    memset(key, 0, sizeof(key));
    long long nRead = 0;
    for (;;) {
        if (bytes.GetSize() != kAesChunk)
            bytes.SetArraySize(kAesChunk);
        int n = in.Read(bytes.GetBuffer(), 1, kAesChunk);
        if (n <= 0)
            break;
        nRead += n;
        bytes.SetArraySize(n);
        aes.decrypt(bytes);
        if (out.Write(bytes.GetBuffer(), 1, bytes.GetSize()) != bytes.GetSize())
            break;
        if (n < kAesChunk)
            break;
    }
    int nSize = in.GetSize();
    if (nSize >= 0 && nRead != nSize) {
        out.Discard();
        return pbtool::fail("cannot read " + hostIn);
    }
    if (out.IsFailed() || !out.Close()) {
        out.Discard();
        return pbtool::fail("cannot write " + hostOut);
    }
    printf("decrypted %lld bytes into %s\n", nRead, hostOut.c_str());
    return 0;
}

int cmdPasswd(pbtool::Context& ctx) {
    bool bCheck = !ctx.args.empty() && ctx.args[0] == "--check";
    size_t first = bCheck ? 1 : 0;
    if (ctx.args.size() != first + 2)
        return pbtool::usageError(ctx);
    const std::string& file = ctx.args[first];
    const std::string& user = ctx.args[first + 1];
    std::string path = pbtool::libraryPath(file);
    if (pbtool::pathExists(file) || bCheck) {
        if (std::string sError = pbtool::unreadableFile(file); !sError.empty())
            return pbtool::fail(sError);
    }

    std::string password;
    if (!readSecretLine("Password: ", password))
        return pbtool::fail("no password on stdin");
    // Without the system's crypt no password can be set or checked: say so,
    // never "unchanged" or "wrong".
    if (!tlsLibrary::crypt().bLoaded)
        return pbtool::fail("passwords cannot be hashed: " + tlsLibrary::crypt().why);
    // A crypt without the traditional method (one built for strong hashes
    // only) loads but refuses every such hash.
    if (filePassword::GetEncryptedText("", "ab").IsEmpty())
        return pbtool::fail(std::string("passwords cannot be hashed: ") + tlsLibrary::kCryptLibrary +
                            " refuses the traditional DES crypt");
    filePassword table(path.c_str());
    if (bCheck) {
        bool bRight = table.IsRightUserPassword(user.c_str(), password.c_str());
        printf("%s\n", bRight ? "password ok" : "wrong user or password");
        return bRight ? 0 : 1;
    }
    if (user.find(':') != std::string::npos || user.find('\n') != std::string::npos || user.empty())
        return pbtool::fail("a user name must not be empty nor hold ':'");
    // The table drops a line that is no user's when it saves: FILE must be
    // a password file through and through, or it would lose that line.
    if (pbtool::pathExists(file)) {
        std::string text, error;
        if (!pbtool::readHostFile(file, text, &error))
            return pbtool::fail(error);
        size_t start = 0;
        for (int n = 1; start < text.size(); n++) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (line.find(':') == std::string::npos)
                return pbtool::fail(file + ":" + std::to_string(n) +
                                    ": not USER:PASSWORD, so not a password file (nothing written)");
            start = end == std::string::npos ? text.size() : end + 1;
        }
    }
    if (isatty(STDIN_FILENO)) {
        std::string again;
        if (!readSecretLine("Again: ", again) || again != password)
            return pbtool::fail("the passwords differ");
    }
    // False both when USER already has this password and when it cannot be
    // stored (no hash, no memory): only the first is "unchanged".
    if (!table.SetUserPassword(user.c_str(), password.c_str())) {
        if (!table.IsRightUserPassword(user.c_str(), password.c_str()))
            return pbtool::fail("the password of " + user + " cannot be hashed (nothing written)");
        printf("password unchanged\n");
        return 0;
    }
    if (!table.SaveToFile(path.c_str()))
        return pbtool::fail("cannot write " + file);
    printf("password set for %s\n", user.c_str());
    return 0;
}

} // namespace

PBTOOL_COMMAND(s_md5, "md5", "FILE", "print the MD5 digest of a file", cmdMd5);
PBTOOL_COMMAND(s_aesDecrypt, "aes-decrypt", "KEYHEX|- IN OUT", "decrypt IN into OUT with AES-128 (ECB)", cmdAesDecrypt,
               nullptr,
               "KEYHEX is the key as 32 hex digits; - reads it from stdin instead, so it stays\n"
               "off the command line. IN is padded with spaces to whole 16-byte blocks and\n"
               "nothing is removed afterwards. OUT is replaced only when the whole file was\n"
               "decrypted; it is written in blocks, so any size takes the same memory.\n");
PBTOOL_COMMAND(s_passwd, "passwd", "[--check] FILE USER", "set, or with --check test, a password in a password file",
               cmdPasswd, nullptr,
               "The password is read from stdin (twice, without echo, on a terminal), never\n"
               "from the command line. --check exits 0 when it is USER's password, 1 if not.\n");
