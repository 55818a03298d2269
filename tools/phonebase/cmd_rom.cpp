// rom build MANIFEST OUT [--sign KEY [--cert CERT]] | inspect FILE|URL | install URL [--force]
//   | progress [--wait[=SECONDS]] [--draw X,Y,W,H] | trust add FILE | trust list | trust remove NAME
//
// build writes an image from a manifest (format in the README), streaming
// each piece, and replaces OUT only when the whole image was written; with
// --sign also OUT.sig (rom/romTrust.h). trust manages the phone's anchors.
// install runs the library's installer in this process while a second
// thread draws the five shared transfer objects, so the bar shows what any
// other process sees; progress draws the same objects for an install that
// runs elsewhere. Exit status of install and progress: 0 finished,
// 2 skipped, 1 failed (with the published error text); progress gives 3
// when no install has run on the phone.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileStream.h"
#include "kivFile.h"
#include "romImage.h"
#include "crypto/tlsLibrary.h"
#include "net/urlMask.h"
#include "rom/romTrust.h"
#include "romParser.h"
#include "romPlan.h"
#include "textMethod.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// A text of an image or a version file, for the terminal: control bytes
// shown as '?', so no text can move the cursor or redraw the table.
std::string shown(const char* lpszText) {
    // A null pointer becomes empty text. The cast to unsigned char matters where char is signed:
    // bytes from 0x80 up would be negative, count as below 0x20, and turn every UTF-8 letter into
    // '?'.
    std::string text = lpszText ? lpszText : "";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// ---------------------------------------------------------------------------
// The manifest

struct ManifestModule {
    // Filled from the manifest's keys, except for the three sizes, which cmdBuild sets once it has
    // measured the piece files.
    versionModule record;
    std::string pre, body, post; // workstation paths, "" for none
};

// The image's own keys fill the first members, and the keys after each "module" line fill the last
// entry of modules. Text members left empty mean that the key was not given.
struct Manifest {
    int protocol = 6;
    std::string device, oem, version;
    bool force = false;
    std::vector<ManifestModule> modules;
};

// '\r' counts as a blank, so a manifest with CRLF line ends reads the same. A line of nothing but
// blanks gives "", and "  a b \r" gives "a b".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The words are compared exactly, so "Yes" is refused. On false, out keeps its earlier value.
bool parseFlag(const std::string& value, bool& out) {
    if (value == "1" || value == "yes" || value == "true") {
        out = true;
        return true;
    }
    if (value == "0" || value == "no" || value == "false") {
        out = false;
        return true;
    }
    return false;
}

// "" on success, else the reason with its line number.
std::string readManifest(const std::string& path, Manifest& m) {
    // Read whole first: a folder or a device opens as a stream that reads
    // as empty, which would make an image of nothing.
    std::string text, error;
    if (!pbtool::readHostFile(path, text, &error))
        return error;
    // Parses line by line and stops at the first error. The only state is whether a module exists
    // yet: until then keys describe the image, afterwards the newest module.
    std::istringstream in(text);
    // Piece paths count from the manifest's folder, not from the current one. A manifest named
    // without a folder gives an empty path here, which leaves the piece paths as they are written.
    fs::path folder = fs::path(path).parent_path();
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        // "#" at the start or after a blank starts a comment.
        for (size_t i = 0; i < line.size(); i++)
            if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                // Only a '#' that starts a word cuts the line: "body a#b.bin # old" keeps "body
                // a#b.bin ", and trim takes the last blank.
                line.resize(i);
                break;
            }
        line = trim(line);
        if (line.empty())
            continue;
        // The key is the first word and the value is all the rest, so a value may hold blanks:
        // "version 1.0 beta" gives "1.0 beta". A line with one word has npos here, which makes the
        // whole line the key and the value empty.
        size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : trim(line.substr(sp));
        // Builds messages of the form "path:7: reason". It must be used within the round that made
        // it, because it refers to that line's number.
        auto bad = [&](const std::string& why) { return path + ":" + std::to_string(n) + ": " + why; };
        bool flag = false;
        if (key == "module") {
            // Tested before the module is added, so the list never passes the limit that an
            // image's block count has.
            if (m.modules.size() >= static_cast<size_t>(ROM_MAX_BLOCK_COUNT))
                return bad("more than 100 modules");
            if (value.size() > 32 || !romIsPlainModuleName(value.c_str()))
                return bad("a module name is one file name of at most 32 bytes: \"" + value + "\"");
            // The installer finds a module's record by its name.
            for (const ManifestModule& other : m.modules)
                if (value == static_cast<const char*>(other.record.sName))
                    return bad("a second module named \"" + value + "\"");
            // From here on modules is not empty, which sends each later key to the module branch
            // below.
            m.modules.emplace_back();
            m.modules.back().record.sName = value.c_str();
            continue;
        }
        // "version" and "force" exist in both places with different limits, so position alone
        // decides what they mean. There is no way back: "device" after a module line is an unknown
        // key.
        if (m.modules.empty()) {
            if (key == "protocol") {
                if (value != "1.0.0.5" && value != "1.0.0.6")
                    return bad("protocol is 1.0.0.5 or 1.0.0.6");
                m.protocol = value == "1.0.0.5" ? 5 : 6;
            } else if (key == "device" || key == "oem") {
                // The head gives each of these names a field of 8 bytes, so a longer one could not
                // be stored whole.
                if (value.size() > 8)
                    return bad(key + " has at most 8 bytes");
                (key == "device" ? m.device : m.oem) = value;
            } else if (key == "version") {
                // Not checked yet, because the form it needs depends on the protocol, and that
                // line may come later. The test after the loop does it.
                m.version = value;
            } else if (key == "force") {
                if (!parseFlag(value, m.force))
                    return bad("force is 0 or 1");
            } else {
                return bad("unknown key \"" + key + "\"");
            }
            continue;
        }
        // Taken anew for each line, since adding a module may move the vector's elements.
        ManifestModule& mod = m.modules.back();
        if (key == "version") {
            if (value.size() > 16)
                return bad("a module version has at most 16 bytes");
            mod.record.sVersion = value.c_str();
        } else if (key == "force" || key == "script") {
            if (!parseFlag(value, flag))
                return bad(key + " is 0 or 1");
            (key == "force" ? mod.record.bForce : mod.record.bScript) = flag ? 1 : 0;
        } else if (key == "extra") {
            char* end = nullptr;
            // Base 0 accepts decimal, 0x for hex and a leading 0 for octal: "0x10" is 16 and "010"
            // is 8. end shows whether the whole value was used, so "12k" is refused. Where
            // unsigned long has 64 bits, "-1" wraps to a value above the limit and is refused too.
            unsigned long v = strtoul(value.c_str(), &end, 0);
            if (value.empty() || *end != 0 || v > 0xFFFFFFFFul)
                return bad("extra is a 32-bit number");
            mod.record.nExtra = static_cast<uint32_t>(v);
        } else if (key == "pre" || key == "body" || key == "post") {
            // An absolute path in the manifest replaces the folder, by the rule of the path
            // operator '/'. Whether the file exists is not looked at until pieceSize.
            std::string file = (folder / value).string();
            (key == "pre" ? mod.pre : key == "body" ? mod.body : mod.post) = file;
        } else {
            return bad("unknown key \"" + key + "\"");
        }
    }
    if (m.protocol == 5) {
        unsigned a, b, c, d;
        char tail;
        if (sscanf(m.version.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
            c > 255 || d > 255)
            return path + ": protocol 1.0.0.5 needs a version a.b.c.d of numbers 0 to 255";
    } else if (m.version.size() > 16) {
        return path + ": the version has at most 16 bytes";
    }
    return "";
}

// The bytes of a piece file; -1 when it cannot be read.
long long pieceSize(const std::string& path) {
    // No path means a piece that is absent, which the image stores as size 0; this must stay apart
    // from -1, on which cmdBuild gives up. The error_code form keeps file_size from throwing.
    if (path.empty())
        return 0;
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(n);
}

// Copies exactly the nBytes that the head declares: a piece that cannot be
// read, or that has changed size since, would make a damaged image.
std::string writePiece(KIV_FileHelper::chFileStdio& out, const std::string& path, long long nBytes,
                       romTrust::hasher& digest) {
    // The digest is left untouched, so the caller's finish() then yields the digest of no bytes,
    // the same value that inspect computes for a piece of size 0.
    if (path.empty())
        return "";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read " + path;
    // Pieces pass through 64 KiB at a time, so their size does not decide how much memory a build
    // needs.
    std::vector<char> buf(1 << 16);
    while (nBytes > 0) {
        // Never asks for more than is still due, so a file that has grown cannot push extra bytes
        // into the image. A short read sets the stream's fail state, but gcount still tells how
        // many bytes came and those are used.
        in.read(buf.data(), static_cast<std::streamsize>(std::min<long long>(nBytes, buf.size())));
        int n = static_cast<int>(in.gcount());
        if (n <= 0)
            break;
        if (out.Write(buf.data(), 1, n) != n)
            return "cannot write the image";
        digest.update(buf.data(), static_cast<size_t>(n));
        nBytes -= n;
    }
    // A read error is told apart from a plain end of file here, since both leave the loop in the
    // same way.
    if (in.bad())
        return "cannot read " + path;
    // Bytes still due mean that the file has shrunk; a byte left to peek at means that it has
    // grown. Either would contradict the size already written in the head.
    if (nBytes != 0 || in.peek() != std::ifstream::traits_type::eof())
        return path + " changed while the image was built";
    return "";
}

// Works in a fixed order: read the keys and the manifest, lay out the head, measure the pieces,
// check limits and name clashes, and only then open the output. Everything that can be refused
// early is refused before a file is created. After that an error is kept in a variable, so one
// place discards both outputs.
int cmdBuild(pbtool::Context& ctx) {
    std::vector<std::string> args;
    std::string keyFile, certFile;
    for (size_t i = 0; i < ctx.args.size(); i++) {
        const std::string& a = ctx.args[i];
        if ((a == "--sign" || a == "--cert") && i + 1 < ctx.args.size())
            (a == "--sign" ? keyFile : certFile) = ctx.args[++i];
        else if (a.compare(0, 2, "--") == 0 || args.size() == 2)
            return pbtool::usageError(ctx);
        else
            args.push_back(a);
    }
    // An option without a value fell through to the usage error above. A certificate makes sense
    // only along with a key, so --cert alone is refused.
    if (args.size() != 2 || (!certFile.empty() && keyFile.empty()))
        return pbtool::usageError(ctx);
    std::string keyPem, certPem;
    if (!keyFile.empty() && !pbtool::readHostFile(keyFile, keyPem))
        return pbtool::fail("cannot read " + keyFile);
    if (!certFile.empty() && !pbtool::readHostFile(certFile, certPem))
        return pbtool::fail("cannot read " + certFile);
    Manifest m;
    std::string error = readManifest(args[0], m);
    if (!error.empty())
        return pbtool::fail(error);

    // Laid out in the order that inspectStream reads: protocol 4 bytes, device 8, OEM 8, version,
    // flags 4, module count 4. With a version of 4 bytes that makes 32 bytes, with one of 16 bytes
    // 44. The zeros are added as single characters because a string literal would end at the first
    // of them.
    std::string head;
    head += '\1';
    head += '\0';
    head += '\0';
    head += static_cast<char>(m.protocol);
    char field[16];
    // The field is appended by its width and not as a C string, so a short name does not shift the
    // fields after it.
    romSetText(field, 8, m.device.c_str());
    head.append(field, 8);
    romSetText(field, 8, m.oem.c_str());
    head.append(field, 8);
    if (m.protocol == 5) {
        // The result needs no check: readManifest has already required four numbers of 0 to 255
        // for this protocol.
        unsigned a, b, c, d;
        sscanf(m.version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        head += static_cast<char>(a);
        head += static_cast<char>(b);
        head += static_cast<char>(c);
        head += static_cast<char>(d);
    } else {
        romSetText(field, 16, m.version.c_str());
        head.append(field, 16);
    }
    uint8_t word[4];
    // Both numbers are stored with the high byte first. The module count must stay the last 4
    // bytes before the module heads, since inspectStream takes it from there.
    romSetBE32(word, m.force ? ROM_FLAG_FORCE : 0);
    head.append(reinterpret_cast<char*>(word), 4);
    romSetBE32(word, static_cast<uint32_t>(m.modules.size()));
    head.append(reinterpret_cast<char*>(word), 4);
    // The installer counts in 32-bit signed bytes.
    long long total = static_cast<long long>(head.size());
    for (ManifestModule& mod : m.modules) {
        // Sizes are kept in 64 bits here and in total, so that the sum of large files cannot wrap
        // before it is compared with the limit.
        long long sizes[3] = {pieceSize(mod.pre), pieceSize(mod.body), pieceSize(mod.post)};
        const std::string* files[3] = {&mod.pre, &mod.body, &mod.post};
        for (int i = 0; i < 3; i++)
            if (sizes[i] < 0)
                return pbtool::fail("cannot read " + *files[i]);
        // The record's fields have 32 bits. Without the cap a file of 5 GiB would be stored as 1
        // GiB; with it the record is still wrong, but total adds up the real sizes, so the check
        // below refuses the image before the record is used.
        mod.record.nPreSize = static_cast<uint32_t>(std::min<long long>(sizes[0], UINT32_MAX));
        mod.record.nBodySize = static_cast<uint32_t>(std::min<long long>(sizes[1], UINT32_MAX));
        mod.record.nPostSize = static_cast<uint32_t>(std::min<long long>(sizes[2], UINT32_MAX));
        // Counts a module head by its constant while the bytes appended below are sizeof(mh), so
        // the two have to be equal for total to be the real length of the image.
        total += ROM_MODULE_HEAD_BYTES + sizes[0] + sizes[1] + sizes[2];
        romModuleHead mh;
        mh.FromModule(mod.record);
        head.append(reinterpret_cast<const char*>(&mh), sizeof(mh));
    }
    if (total > INT32_MAX)
        return pbtool::fail("the image would pass 2 GiB, more than the installer takes");

    // Neither the image nor its signature may land on a file it is made of.
    std::vector<std::string> inputs = {args[0], keyFile, certFile};
    for (const ManifestModule& mod : m.modules)
        inputs.insert(inputs.end(), {mod.pre, mod.body, mod.post});
    for (const std::string& in : inputs) {
        // Options not given and absent pieces are empty in this list and name no file.
        if (in.empty())
            continue;
        // The .sig name is an output only when the image is signed, so it is compared only then.
        std::string clash = pbtool::outputIsInput(in, args[1]);
        if (clash.empty() && !keyFile.empty())
            clash = pbtool::outputIsInput(in, args[1] + ".sig");
        if (!clash.empty())
            return pbtool::fail(clash);
    }
    KIV_FileHelper::chFileStdio out;
    std::string outPath = pbtool::libraryPath(args[1]);
    if (!out.Open(outPath.c_str(), KIV_FileHelper::chFileStdio::modeWrite))
        return pbtool::fail("cannot create " + args[1]);
    // The error is remembered rather than returned: the loops below do nothing once it is set, and
    // the output is dropped in one place.
    if (out.Write(head.data(), 1, static_cast<int>(head.size())) != static_cast<int>(head.size()))
        error = "cannot write the image";
    // The digests a signature covers, taken from the bytes as written.
    romTrust::imageDigests digests;
    // Covers the image head and all module heads, which are both in head by now. inspectSignature
    // hashes the same range, so the names, versions and sizes are signed along with the pieces.
    digests.head = romTrust::sha256(head.data(), head.size());
    romTrust::hasher digest;
    for (const ManifestModule& mod : m.modules) {
        // Goes through the pieces in the order pre, body, post, module by module. The readers find
        // a piece only by adding up the sizes before it, so this order is part of the format.
        const std::string* files[3] = {&mod.pre, &mod.body, &mod.post};
        const uint32_t sizes[3] = {mod.record.nPreSize, mod.record.nBodySize, mod.record.nPostSize};
        std::array<romTrust::digest, 3> pieces;
        for (int i = 0; i < 3 && error.empty(); i++) {
            // One hasher serves all pieces: finish() closes one piece and the next starts fresh.
            // It is called for absent pieces too, so that each module has exactly three digests.
            // After an error the remaining digests stay unset, which does no harm because nothing
            // is signed then.
            error = writePiece(out, *files[i], sizes[i], digest);
            pieces[i] = digest.finish();
        }
        digests.modules.push_back(pieces);
    }
    // OUT.sig is written beside OUT, each through its own temporary; OUT
    // is replaced first, and neither when the signature cannot be made.
    std::string sigText;
    // The message names the key file, and the certificate as well when one was given, because sign
    // may object to either.
    if (error.empty() && !keyPem.empty() && !romTrust::sign(digests, keyPem, certPem, sigText, error))
        error = (certPem.empty() ? keyFile : keyFile + ", " + certFile) + ": " + error;
    KIV_FileHelper::chFileStdio sigOut;
    std::string sigPath = pbtool::libraryPath(args[1] + ".sig");
    if (error.empty() && !sigText.empty() &&
        (!sigOut.Open(sigPath.c_str(), KIV_FileHelper::chFileStdio::modeWrite) ||
         sigOut.Write(sigText.data(), 1, static_cast<int>(sigText.size())) != static_cast<int>(sigText.size())))
        error = "cannot write " + args[1] + ".sig";
    // Nothing has replaced OUT up to this point, which is what allows the message to say that it
    // was left as it was.
    if (!error.empty()) {
        out.Discard();
        sigOut.Discard();
        return pbtool::fail(error + " (" + args[1] + " left as it was)");
    }
    // The new image takes its place only with this Close. If that fails, the signature is dropped
    // too, because it would belong to an image that is not there.
    if (!out.Close()) {
        sigOut.Discard();
        return pbtool::fail("cannot write " + args[1] + " (left as it was)");
    }
    // The image is already in place and is not taken back, so this message reports both facts
    // instead of "left as it was".
    if (!sigText.empty() && !sigOut.Close())
        return pbtool::fail("wrote " + args[1] + " but cannot write " + args[1] + ".sig");
    printf("%s: %zu modules, %lld bytes\n", args[1].c_str(), m.modules.size(), total);
    if (!sigText.empty())
        printf("%s.sig: signed with %s\n", args[1].c_str(), keyFile.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// inspect

// Reads exactly n bytes; false at the end of the data.
bool readExactly(pipeStream& stream, std::string& out, int n) {
    // A head without modules asks for 0 bytes. The answer is given here, since reading one item of
    // size 0 could not report one item read.
    if (n == 0)
        return true;
    std::string buf(static_cast<size_t>(n), '\0');
    // Asks for one item of n bytes rather than n items of one byte, so a partial read does not
    // count as success. out is extended only after that and is unchanged on failure.
    if (stream.ReadStream(&buf[0], n, 1) != 1)
        return false;
    out += buf;
    return true;
}

// An image's signature file as inspect found it.
struct SignatureSource {
    // Kept apart from bytes so that an empty signature file is not taken for a missing one: it is
    // parsed like any other.
    bool found = false;
    std::string bytes;
    std::string where; // for messages
};

// Reads a stream to its end (at most what a signature file may hold, and
// one byte more to tell a larger one).
std::string readAll(pipeStream& stream) {
    std::string bytes;
    char buf[4096];
    int n;
    // The size is tested before each read, so the result can pass the limit by at most one buffer
    // of 4096 bytes. That bounds the memory for an endless stream and still shows that the file is
    // too large.
    while (bytes.size() <= romTrust::kMaxFileBytes && (n = stream.ReadStream(buf, 1, sizeof(buf))) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    return bytes;
}

// The signature lines of inspect: who signed, whether this phone trusts
// it, and whether the head and every piece match (which reads the rest of
// the image). Returns the exit status: 1 when the signature is damaged or
// does not match the image.
// rom inspect --json: one object, printed once the image checked out.
bool s_bJsonInspect = false;
// The signature's lines are gathered here then, not printed.
std::vector<std::string>* s_pSignatureLines = nullptr;

// The attribute stands on a declaration of its own because GCC does not take it at this place in a
// definition. It lets the compiler check the arguments against the format as it does for printf.
void inspectLine(const char* lpszFormat, ...) __attribute__((format(printf, 1, 2)));
void inspectLine(const char* lpszFormat, ...) {
    char szLine[1024];
    va_list args;
    va_start(args, lpszFormat);
    // A line longer than the buffer is cut at 1023 bytes instead of overflowing it.
    vsnprintf(szLine, sizeof(szLine), lpszFormat, args);
    va_end(args);
    if (s_pSignatureLines == nullptr) {
        fputs(szLine, stdout);
        return;
    }
    // Collected lines become items of a JSON array, so the newline that callers write for the
    // terminal is taken off.
    std::string line = szLine;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    s_pSignatureLines->push_back(line);
}

// Expects the stream to stand on the first byte after the module heads. It judges trust first,
// then the head, then reads the pieces to the end. Without a signature it reads nothing, and the
// caller still has to go through the pieces itself.
int inspectSignature(pipeStream& stream, const std::string& head, const versionDevice& image,
                     const SignatureSource& source, const std::vector<romTrust::anchor>& anchors, int nAnchorFiles) {
    // An image without a signature is reported but is not an error of inspect, even on a phone
    // that would refuse it.
    if (!source.found) {
        inspectLine("signature none%s\n", nAnchorFiles > 0 ? " (this phone refuses unsigned images)" : "");
        return 0;
    }
    romTrust::signatureFile sig;
    std::string why;
    if (!romTrust::parse(source.bytes.data(), source.bytes.size(), sig, why)) {
        inspectLine("signature damaged: %s\n", why.c_str());
        return pbtool::fail(source.where + ": " + why);
    }
    // Trust and integrity are separate answers: a signer unknown to this phone is reported and the
    // digests are still compared, so inspect can succeed with a signature that is not trusted.
    romTrust::verdict v = romTrust::verify(sig, anchors);
    if (v.bTrusted)
        inspectLine("signature by %s, trusted by %s%s\n", shown(v.signer.c_str()).c_str(), romTrust::kKeysFolder,
               shown(v.anchorFile.c_str()).c_str());
    else
        inspectLine("signature by %s, not trusted on this phone: %s\n", shown(v.signer.c_str()).c_str(), v.why.c_str());
    // The number of modules must agree as well, because the loop below uses the image's index to
    // look into the signature's list.
    if (romTrust::sha256(head.data(), head.size()) != sig.digests.head ||
        sig.digests.modules.size() != static_cast<size_t>(image.size())) {
        inspectLine("digests   the signature is of another image\n");
        return pbtool::fail("the signature does not cover this image's head");
    }
    static const char* const kPieces[3] = {"pre", "body", "post"};
    std::vector<char> buf(1 << 16);
    romTrust::hasher digest;
    int nDiffer = 0;
    size_t i = 0;
    for (auto it = image.begin(); it != image.end(); ++it, ++i) {
        const uint32_t sizes[3] = {it->nPreSize, it->nBodySize, it->nPostSize};
        for (int k = 0; k < 3; k++) {
            // The sizes come from the decoded head and mark where one piece ends and the next
            // begins. Each request is at most 65536 bytes, so the cast to int loses nothing.
            for (uint32_t left = sizes[k]; left > 0;) {
                int n = stream.ReadStream(buf.data(), 1, static_cast<int>(std::min<uint32_t>(left, buf.size())));
                if (n <= 0) {
                    inspectLine("digests   the image ends inside module %zu's %s\n", i + 1, kPieces[k]);
                    return pbtool::fail("the image is cut off");
                }
                digest.update(buf.data(), static_cast<size_t>(n));
                left -= static_cast<uint32_t>(n);
            }
            // Called for pieces of size 0 too, just as the build does, which keeps the digests in
            // step with the pieces.
            if (digest.finish() != sig.digests.modules[i][k]) {
                inspectLine("digests   module %zu %s: the %s differs from the signature\n", i + 1,
                       shown(it->sName).c_str(), kPieces[k]);
                // A difference is counted and the loop goes on, so one run names each piece that
                // differs; a stream that ends early stops the loop above at once.
                nDiffer++;
            }
        }
    }
    if (nDiffer > 0)
        return pbtool::fail(std::to_string(nDiffer) + " piece(s) differ from the signature");
    inspectLine("digests   the head and all %d modules match\n", image.size());
    return 0;
}

// Reads the stream from its first byte and only forwards: protocol, head, module heads, then the
// pieces. bytes collects all but the pieces, as decoding and the head's digest both need it whole.
// Text output appears as it becomes known, while JSON waits until everything has been checked.
int inspectStream(pipeStream& stream, const std::string& what, const SignatureSource& signature) {
    // Read straight from the stream: the download manager would publish
    // byte counts over those of an install that may be running.
    std::string bytes;
    // The protocol comes first because it decides how long the rest of the head is.
    if (!readExactly(stream, bytes, ROM_PROTOCOL_BYTES))
        return pbtool::fail(what + ": too short for a ROM image");
    int32_t headBytes = romHeadBytes(reinterpret_cast<const uint8_t*>(bytes.data()));
    if (headBytes == 0)
        return pbtool::fail(what + ": unknown protocol " +
                            std::string(romDottedText(reinterpret_cast<const uint8_t*>(bytes.data()))));
    if (!readExactly(stream, bytes, headBytes))
        return pbtool::fail(what + ": the ROM head is cut off");
    // The module count is the last field of the head, so it is taken from the end of what has been
    // read, whichever protocol it is. A stored value from 0x80000000 up becomes negative and fails
    // the range check. That check must come before the count is multiplied below.
    int32_t count = static_cast<int32_t>(romGetBE32(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4));
    if (!romBlockCountValid(count))
        return pbtool::fail(what + ": block count " + std::to_string(count) + " is not 0 to 100");
    if (!readExactly(stream, bytes, ROM_MODULE_HEAD_BYTES * count))
        return pbtool::fail(what + ": the module heads are cut off");
    versionDevice image;
    int32_t romForce = 0;
    if (romDecodeImageHead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image, romForce) !=
        ROM_HEAD_OK)
        return pbtool::fail(what + ": damaged head");

    localVersion local;
    local.LoadFromXMLFile("/mini-boot/version.xml");
    // The installer's own decision, so the head and the rows say what an
    // install (without --force) does; on a phone with trust anchors with
    // what the signature says.
    std::vector<romTrust::anchor> anchors;
    int nAnchorFiles = romTrust::loadAnchors(anchors);
    romTrustInput trust;
    // Counts anchor files, not usable anchors: a phone whose only anchor file cannot be read still
    // demands a signature.
    trust.bAnchors = nAnchorFiles > 0;
    trust.bRefuseRollback = romRefuseRollbackSetting();
    romTrust::signatureFile sig;
    std::string why;
    // The order matters, since sig is filled only by a successful parse. The pieces are not part
    // of this answer because they have not been read yet; inspectSignature checks them afterwards.
    trust.bVerified = signature.found && romTrust::parse(signature.bytes.data(), signature.bytes.size(), sig, why) &&
                      romTrust::verify(sig, anchors).bTrusted &&
                      romTrust::sha256(bytes.data(), bytes.size()) == sig.digests.head &&
                      sig.digests.modules.size() == static_cast<size_t>(image.size());
    const romPlan plan = romMakePlan(image, romForce, local, 0, trust);
    // One name that is not a plain file name refuses the whole image, so this is settled before
    // any row is printed.
    bool plain = true;
    for (auto it = image.begin(); it != image.end(); ++it)
        plain = plain && romIsPlainModuleName(it->sName);
    const bool json = s_bJsonInspect;
    const unsigned long long declared = romTransferBytes(headBytes, image);
    std::string jsonHead, jsonModules;
    // The object is left open here: printJson later adds the signature and the modules and closes
    // it. The texts go to jsonText unfiltered, whereas the terminal branch passes them through
    // shown().
    if (json) {
        auto text = [](const chStringA& v) { return pbtool::jsonText(static_cast<const char*>(v)); };
        jsonHead = "{\"protocol\": \"1.0.0." + std::to_string(headBytes == ROM_HEAD_BYTES_1005 ? 5 : 6) +
                   "\", \"device\": " + text(image.sName) + ", \"oem\": " + text(image.sOEM) +
                   ", \"version\": " + text(image.sVersion) + ", \"force\": " + std::to_string(romForce) +
                   ", \"bytes\": " + std::to_string(declared) + ",\n \"installed\": {\"device\": " +
                   text(local.sName) + ", \"oem\": " + text(local.sOEM) + ", \"version\": " +
                   text(local.versionDevice::sVersion) + "}";
    } else {
        printf("protocol  %d.0.0.%d\n", 1, headBytes == ROM_HEAD_BYTES_1005 ? 5 : 6);
        printf("device    %s\noem       %s\nversion   %s\nforce     %d\n", shown(image.sName).c_str(),
               shown(image.sOEM).c_str(), shown(image.sVersion).c_str(), romForce);
        printf("bytes     %llu\n", declared);
        printf("installed %s:%s %s\n", shown(local.sName).c_str(), shown(local.sOEM).c_str(),
               shown(local.versionDevice::sVersion).c_str());
    }
    // Taken from the plan alone, so JSON readers need not search the outcome text for it.
    const bool rollback = plan.eVerdict == ROM_PLAN_ROLLBACK;
    std::string verdict;
    // The first match wins. The module names come before the plan, because a name that is refused
    // stops an image that the plan alone would install.
    if (!plain)
        verdict = "refused: a module name is not a plain file name";
    else if (plan.eVerdict == ROM_PLAN_UNVERIFIED)
        verdict = "refused: no trust anchor of this phone vouches for the image";
    else if (plan.eVerdict == ROM_PLAN_WRONG_DEVICE)
        verdict = "refused: the device or OEM name does not match (--force installs it)";
    else if (plan.eVerdict == ROM_PLAN_ROLLBACK)
        verdict = "refused: older than the installed firmware (" + shown(local.versionDevice::sVersion) + ")";
    else if (plan.eVerdict == ROM_PLAN_NOTHING_NEW)
        verdict = "skipped: every firmware module is installed at its version";
    else
        verdict = plan.bRunCheck ? "install (unless /phone/scripts/check-new-rom.sh refuses it)" : "install";
    if (json)
        jsonHead += ",\n \"outcome\": " + pbtool::jsonText(verdict) + ", \"rollback\": " +
                    (rollback ? "true" : "false");
    else
        printf("outcome   %s\n", verdict.c_str());
    if (!json)
        printf("%-3s %-32s %-16s %-8s %10s %10s %10s  %s\n", "#", "name", "version", "kind", "pre", "body", "post",
               "action");
    int i = 0;
    for (auto it = image.begin(); it != image.end(); ++it, ++i) {
        const versionModule& mod = *it;
        std::string action;
        // A bad name is marked on its own row. The other rows get "-" whenever the image as a
        // whole is refused or skipped, so plan.aActions is read only for a plan that installs.
        if (!romIsPlainModuleName(mod.sName)) {
            action = "refused: not a plain file name";
        } else if (!plain || plan.eVerdict != ROM_PLAN_INSTALL) {
            action = "-";
        } else if (plan.aActions[i] == ROM_ACTION_RUN) {
            action = "run";
        } else if (plan.aActions[i] == ROM_ACTION_SKIP) {
            action = "skip (same version)";
        } else {
            // Null when the phone has no module of that name; otherwise the row shows which
            // version would be replaced.
            const versionModule* p = romFindInstalled(local, mod.sName);
            action = p ? "install (installed " + shown(p->sVersion) + ")" : "install";
        }
        if (json)
            jsonModules += std::string(i ? ",\n" : "") + "  {\"name\": " +
                           pbtool::jsonText(static_cast<const char*>(mod.sName)) + ", \"version\": " +
                           pbtool::jsonText(static_cast<const char*>(mod.sVersion)) + ", \"kind\": \"" +
                           (mod.bScript ? "script" : "firmware") + "\", \"pre\": " + std::to_string(mod.nPreSize) +
                           ", \"body\": " + std::to_string(mod.nBodySize) + ", \"post\": " +
                           std::to_string(mod.nPostSize) + ", \"action\": " + pbtool::jsonText(action) + "}";
        else
            printf("%-3d %-32s %-16s %-8s %10u %10u %10u  %s\n", i + 1, shown(mod.sName).c_str(),
                   shown(mod.sVersion).c_str(), mod.bScript ? "script" : "firmware", mod.nPreSize, mod.nBodySize,
                   mod.nPostSize, action.c_str());
    }
    // The whole object is printed once every check below has passed.
    std::vector<std::string> signatureLines;
    // Points inspectLine at a local vector, so it has to be set back to null before this function
    // returns.
    s_pSignatureLines = json ? &signatureLines : nullptr;
    auto printJson = [&] {
        if (!json)
            return;
        std::string sig;
        for (size_t k = 0; k < signatureLines.size(); ++k)
            sig += std::string(k ? ", " : "") + pbtool::jsonText(signatureLines[k]);
        // Signature lines and module rows are already JSON text at this point and are only joined.
        printf("%s,\n \"signature\": [%s],\n \"modules\": [%s%s%s]}\n", jsonHead.c_str(), sig.c_str(),
               jsonModules.empty() ? "" : "\n", jsonModules.c_str(), jsonModules.empty() ? "" : "\n ");
    };
    int rc = inspectSignature(stream, bytes, image, signature, anchors, nAnchorFiles);
    s_pSignatureLines = nullptr;
    // On an error nothing is printed for JSON; the message of fail and the status are the whole
    // answer.
    if (rc != 0 || signature.found) {
        if (rc == 0)
            printJson();
        return rc; // a signature's digests read every piece
    }
    // The modules' bytes: an image cut short would fail half-way through.
    unsigned long long have = bytes.size();
    std::vector<char> buf(1 << 16);
    while (have < declared) {
        // Asks for no more than is missing, so bytes after the declared end are neither read nor
        // counted.
        int n = stream.ReadStream(buf.data(), 1, static_cast<int>(std::min<unsigned long long>(buf.size(), declared - have)));
        if (n <= 0)
            break;
        have += static_cast<unsigned long long>(n);
    }
    if (have < declared)
        return pbtool::fail(what + ": ends after " + std::to_string(have) + " bytes, before the modules it declares (" +
                            std::to_string(declared) + " bytes)");
    printJson();
    return 0;
}

// args[0] is used unchecked because the table of verbs requires exactly one argument.
int cmdInspect(pbtool::Context& ctx) {
    const std::vector<std::string>& args = ctx.args;
    s_bJsonInspect = ctx.bJson;
    const std::string& what = args[0];
    SignatureSource signature;
    // "://" alone decides between a file of the workstation and a URL.
    if (what.find("://") == std::string::npos) {
        signature.where = what + ".sig";
        // A signature that cannot be opened is treated as absent, and the image is inspected as
        // unsigned.
        localStream sigStream;
        if (sigStream.OpenStream(pbtool::libraryPath(signature.where).c_str())) {
            signature.found = true;
            signature.bytes = readAll(sigStream);
        }
        localStream stream;
        if (!stream.OpenStream(pbtool::libraryPath(what).c_str()))
            return pbtool::fail("cannot read " + what);
        return inspectStream(stream, what, signature);
    }
    urlInfo url(what.c_str());
    if (!url.IsValidURL())
        return pbtool::fail("not a URL: " + urlMask::maskedURL(what));
    // The signature first: an HTTPS stream is one per process.
    fileDownload download;
    urlInfo sigURL((what + ".sig").c_str());
    signature.where = "the signature";
    // A failed download of the signature also counts as none. Its stream is read whole and closed
    // before the image is opened, since both go through the same download object.
    if (sigURL.IsValidURL() && download.OpenDownloadStream(sigURL)) {
        signature.found = true;
        signature.bytes = readAll(*download.m_pCurrentStream);
        download.CloseDownloadStream();
    }
    if (!download.OpenDownloadStream(url))
        return pbtool::fail("cannot open the image");
    // Messages say "the image", so the URL as it was typed does not appear in them.
    return inspectStream(*download.m_pCurrentStream, "the image", signature);
}

// ---------------------------------------------------------------------------
// The transfer view, drawn from the shared objects

// rom progress --json: one JSON object per change on stdout, and no plain
// outcome line.
bool s_bJsonProgress = false;

// Turns snapshots of the transfer state into one of three outputs: JSON lines on stdout, a bar on
// a terminal, or occasional lines on stderr. It remembers what it showed last in order to leave
// out repeats. s_bJsonProgress has to be set before an object is made, because the choice of the
// bar is fixed in the constructor. end() belongs after the last draw.
class TransferView {
public:
    TransferView() : m_terminal(pbtool::barWanted() && !s_bJsonProgress) {}

    void draw(const pipeTransferState& s) {
        // A size of 1 or less is shown as unknown, 0, which also avoids dividing by it. 100LL
        // widens the product before it can overflow 32 bits, and min holds the result at 100 if
        // more arrives than was announced. 3 MiB of 8 MiB give 37.
        long long total = s.nFileSize > 1 ? s.nFileSize : 0;
        int percent = total ? static_cast<int>(std::min<long long>(100, s.nRecvSize * 100LL / total)) : 0;
        std::string status = s.szStatus;
        if (s_bJsonProgress) {
            std::string line = "{\"status\": " + pbtool::jsonText(status) + ", \"error\": " +
                               pbtool::jsonText(s.szError) + ", \"received\": " + std::to_string(s.nRecvSize) +
                               ", \"size\": " + std::to_string(total) + ", \"percent\": " + std::to_string(percent) +
                               ", \"server\": " + std::to_string(s.nServerID) +
                               ", \"running\": " + (s.bServerAlive ? "true" : "false") + "}";
            // The whole line is compared, so a change in one field is enough to print and an idle
            // transfer prints nothing. The flush lets a reader on a pipe see each change at once.
            if (line != m_lastJson) {
                printf("%s\n", line.c_str());
                fflush(stdout);
                m_lastJson = line;
            }
        } else if (m_terminal) {
            // The bar has 30 places and rounds down: 50 % fills 15, 99 % fills 29, and only 100 %
            // fills it all.
            int filled = percent * 30 / 100;
            char szLine[160];
            snprintf(szLine, sizeof(szLine), "[%-30s] %3d%%  %-11s %s / %s",
                     std::string(static_cast<size_t>(filled), '#').c_str(), percent, status.c_str(),
                     size(s.nRecvSize).c_str(), size(total).c_str());
            pbtool::drawBar(szLine);
            m_drawn = true;
        } else if (pbtool::verbosity() >= 0 && (status != m_lastStatus || percent / 10 != m_lastPercent / 10)) {
            // Without a terminal a line appears only for a new status or a new ten percent: 39 to
            // 40 prints, 40 to 41 does not.
            fprintf(stderr, "%s %d%% %lld/%lld\n", status.c_str(), percent, static_cast<long long>(s.nRecvSize), total);
        }
        m_lastStatus = status;
        m_lastPercent = percent;
    }
    void end() {
        // Does nothing if no bar was drawn, and m_drawn is cleared, so a second call is harmless.
        if (m_terminal && m_drawn)
            pbtool::endBar();
        m_drawn = false;
    }

private:
    static std::string size(long long n) {
        char text[32];
        // 1536 becomes "1.5 KiB" and 1023 stays "1023 B".
        if (n >= 1 << 20)
            snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1 << 20));
        else if (n >= 1024)
            snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024);
        else
            snprintf(text, sizeof text, "%lld B", n);
        return text;
    }
    bool m_terminal;
    bool m_drawn = false;
    std::string m_lastJson;
    std::string m_lastStatus;
    // Lies outside 0 to 100, so the first state always counts as a new ten percent.
    int m_lastPercent = -100;
};

// The three words with which an install ends. Any other status without a living server means that
// the install broke off.
bool isFinal(const std::string& status) { return status == "finished" || status == "skipped" || status == "failed"; }

// Prints the outcome, with why when it is known; the exit status.
int outcome(const pipeTransferState& s, const std::string& why = "") {
    // The status text alone chooses the exit status; JSON mode drops only the plain line. Whatever
    // is neither finished nor skipped is reported as a failure, with a substitute when no error
    // text was published.
    std::string status = s.szStatus;
    if (status == "finished") {
        if (!s_bJsonProgress)
            printf("finished\n");
        return 0;
    }
    if (status == "skipped") {
        if (!s_bJsonProgress)
            printf("skipped%s\n", why.empty() ? "" : (": " + why).c_str());
        return 2;
    }
    return pbtool::fail(std::string(s.szStatus) + ": " + (s.szError[0] ? s.szError : "no error text") +
                        (why.empty() ? "" : " (" + why + ")"));
}

// "name=version" of the installed modules.
std::set<std::string> installedModules() {
    // Name and version form one entry, so a module that was only updated counts as new when two of
    // these sets are compared.
    localVersion local;
    local.LoadFromXMLFile("/mini-boot/version.xml");
    std::set<std::string> modules;
    for (auto it = local.begin(); it != local.end(); ++it)
        modules.insert(std::string(it->sName) + "=" + std::string(it->sVersion));
    return modules;
}

// Why an install of this process ended as it did, from what it read.
std::string installReason(const pipeTransferState& s, romParser& parser, localVersion& before,
                          const std::set<std::string>& modulesBefore, int force) {
    std::string status = s.szStatus;
    if (status == "skipped") {
        // Makes the plan again from the version file as it was before the install, because the
        // file on the phone may have changed since. If that plan has something to install, the
        // skip must have another cause.
        if (romMakePlan(parser.objNewVersion, parser.bRomForce, before, force).eVerdict == ROM_PLAN_NOTHING_NEW)
            return "nothing to install";
        // Counts entries that were not there before: {a=1} before and {a=2, b=1} now give 2. None
        // at all means that the image was refused before any module was recorded.
        std::set<std::string> now = installedModules();
        size_t added = 0;
        for (const std::string& m : now)
            added += modulesBefore.count(m) == 0;
        if (added > 0)
            return "the image's first script module stopped it after " + std::to_string(added) +
                   " module(s) were installed";
        return "the image's check refused it";
    }
    if (status == "failed" && std::string(s.szError) == pipeErrorText(PIPE_ERROR_INVALID_DEVICE))
        return "the image is for " + shown(parser.objNewVersion.sName) + ":" + shown(parser.objNewVersion.sOEM) +
               ", the phone's /mini-boot/version.xml says " +
               (before.sName.IsEmpty() && before.sOEM.IsEmpty() ? std::string("nothing (no version file)")
                                                                 : shown(before.sName) + ":" + shown(before.sOEM)) +
               "; --force installs it anyway";
    if (status == "failed" && std::string(s.szError) == pipeErrorText(PIPE_ERROR_SCRIPT_FAILED))
        return "see /firmware/.rom.log; the next install resumes there";
    return "";
}

// The library publishes a file:// image it cannot open as "fail connect to
// server"; the user is told what is wrong with the file. "" when it is
// not a local image or nothing is wrong with it.
std::string missingImage(const pipeTransferState& s, const urlInfo& url, const std::string& root) {
    // Only this status with this error on a file URL is examined; all other cases keep the
    // published text.
    if (std::string(s.szStatus) != "failed" || std::string(s.szError) != pipeErrorText(PIPE_ERROR_CONNECT_SERVER) ||
        strcasecmp(url.m_strScheme, "file") != 0)
        return "";
    const std::string path = static_cast<const char*>(url.m_strPath);
    const std::string why = "cannot read the image " + shown(path.c_str()) + " in the phone root: ";
    struct stat st;
    // The URL holds a phone path, so the root is put in front to reach the same file from here.
    // Existence, folder and read permission are tested in that order, and the first that fails
    // words the message.
    if (stat((root + path).c_str(), &st) != 0)
        return why + strerror(errno);
    if (S_ISDIR(st.st_mode))
        return why + "it is a folder";
    if (access((root + path).c_str(), R_OK) != 0)
        return why + strerror(errno);
    return "";
}

// Runs the installer on this thread while a second one draws what is published. Success is not
// taken from return values: at the end the shared state is read once more and decides message and
// exit status, as it would for another process.
int cmdInstall(pbtool::Context& ctx) {
    const std::vector<std::string>& args = ctx.args;
    std::string target;
    int force = 0;
    // --force may stand before or after the URL; a second word of any other kind is a usage error.
    for (const std::string& a : args) {
        if (a == "--force")
            force = 1;
        else if (target.empty())
            target = a;
        else
            return pbtool::usageError(ctx);
    }
    if (target.empty())
        return pbtool::usageError(ctx);
    urlInfo url(target.c_str());
    if (!url.IsValidURL())
        return pbtool::fail("not a URL: " + urlMask::maskedURL(target));

    romParser parser;
    // Claims the installer role before anything else is read, so the version file loaded next is
    // not the half-finished state of another install.
    if (!parser.objDownload.OpenRomServer())
        return pbtool::fail(std::string("failed: ") + pipeErrorText(PIPE_ERROR_ANOTHER_INSTANCE));
    // Both copies must be taken before the parser runs, since installReason compares them with
    // what the install left behind.
    localVersion before;
    before.LoadFromXMLFile("/mini-boot/version.xml");
    const std::set<std::string> modulesBefore = installedModules();
    // The drawer sleeps on the condition, so the end wakes it at once.
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    TransferView view;
    std::thread drawer([&] {
        pipeTransferState s;
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            // The mutex guards only stop. It is released while drawing, so the main thread does
            // not wait for a slow terminal to set the flag.
            guard.unlock();
            if (pipeReadTransferState(s))
                view.draw(s);
            guard.lock();
            // Redraws every 100 ms until stop is set. The predicate is checked under the mutex, so
            // a notify that comes while the thread is drawing is not lost.
            wake.wait_for(guard, std::chrono::milliseconds(100), [&] { return stop; });
        }
    });
    // A failure at this step is published like one of the installer's own, so it takes the same
    // way to the user. When OpenDownloadStream fails there is nothing to do here, because the
    // message comes from the shared state below.
    if (strchr(url.toString(), '"') != nullptr)
        parser.objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_ROM_FILE);
    else if (parser.objDownload.OpenDownloadStream(url))
        parser.ParserRomFile(force);
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_all();
    // view has no lock of its own, so the main thread may use it only after the drawer has ended.
    drawer.join();
    // Read and drawn once more, because the drawer may have ended before it saw the final state.
    pipeTransferState s;
    pipeReadTransferState(s);
    view.draw(s);
    view.end();
    // Asked before outcome, as its message about the file takes the place of the published one.
    const std::string missing = missingImage(s, url, ctx.root);
    if (!missing.empty())
        return pbtool::fail("failed: " + missing);
    return outcome(s, installReason(s, parser, before, modulesBefore, force));
}

// "X,Y,W,H" of a bar on the phone's screen.
bool parseBar(const std::string& text, std::string& call) {
    int x, y, w, h;
    char tail;
    // The trailing %c rejects anything after the fourth number. x and y may be negative, but a bar
    // needs a width and a height above 0.
    if (sscanf(text.c_str(), "%d,%d,%d,%d%c", &x, &y, &w, &h, &tail) != 4 || w <= 0 || h <= 0)
        return false;
    // The call is put together from the parsed numbers, never from the argument's own text:
    // "10,20,200,8" becomes "drawProgress(10, 20, 200, 8)".
    call = "drawProgress(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(w) + ", " +
           std::to_string(h) + ")";
    return true;
}

// Only reads the shared state and never changes the transfer. It optionally waits for a start,
// then draws until the server is gone, and last turns the final state into an exit status.
int cmdProgress(pbtool::Context& ctx) {
    const std::vector<std::string>& args = ctx.args;
    s_bJsonProgress = ctx.bJson;
    bool wait = false;
    int waitSeconds = 30;
    std::string drawCall;
    for (size_t i = 0; i < args.size(); i++) {
        char tail;
        if (args[i] == "--wait")
            wait = true;
        else if (args[i].rfind("--wait=", 0) == 0 && sscanf(args[i].c_str() + 7, "%d%c", &waitSeconds, &tail) == 1 &&
                 waitSeconds >= 0 && waitSeconds <= 24 * 3600)
            wait = true;
        else if (args[i] == "--draw" && i + 1 < args.size() && parseBar(args[i + 1], drawCall))
            i++;
        else
            return pbtool::usageError(ctx);
    }
    pipeTransferState s;
    // --wait: an install that has not started yet is waited for (30 s, or
    // the seconds given). One
    // that started and ended between two looks counts too: the objects then
    // name another server or another status than at the start.
    // Without one, the objects still hold the last install's outcome, which
    // is not this one's.
    pipeTransferState first;
    // This snapshot is what "changed" is measured against, so it must be taken before the first
    // look in the loop.
    pipeReadTransferState(first);
    bool started = !wait;
    // The steady clock keeps the limit right even if the system time is set meanwhile, as can
    // happen during a boot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (!started) {
        // The deadline is tested only after a look that found nothing, so even --wait=0 looks
        // once.
        if (pipeReadTransferState(s) &&
            (s.bServerAlive || s.nServerID != first.nServerID || strcmp(s.szStatus, first.szStatus) != 0))
            started = true;
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!started)
        return pbtool::fail("no install started within " + std::to_string(waitSeconds) + " s");
    // --draw: the boot screen's bar, drawn by the text method as a boot
    // script would.
    auto drawScreen = [&] {
        if (!drawCall.empty())
            call_text_method(drawCall.c_str());
    };
    TransferView view;
    for (;;) {
        // Draws first and tests for the end afterwards, so the last state of an install that has
        // ended is drawn as well, once.
        if (!pipeReadTransferState(s))
            return pbtool::fail("no system-wide block for this phone root");
        if (s.szStatus[0] == 0 && !s.bServerAlive)
            break; // nothing to draw: no install has run
        view.draw(s);
        drawScreen();
        if (!s.bServerAlive)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    view.end();
    // The loop ends only when no server is alive. A server id with a status that is not final
    // therefore means that the process went away in the middle, and this is checked before the
    // empty status, which would otherwise read as "no install has run".
    if (s.nServerID != 0 && !isFinal(s.szStatus))
        return pbtool::fail(std::string("failed: ") + pipeErrorText(PIPE_ERROR_SERVER_CRASHED));
    if (s.szStatus[0] == 0) {
        if (!s_bJsonProgress)
            printf("no install has run\n");
        return 3;
    }
    return outcome(s);
}

// ---------------------------------------------------------------------------
// trust: the phone's anchors in /mini-boot/keys/

// An anchor's name is one plain file name in the keys folder.
bool plainAnchorName(const std::string& name) {
    // The leading dot rule covers "." and ".." along with hidden files, and the slash rule keeps
    // the name inside the folder. 255 bytes is the usual limit for one file name.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name.size() <= 255 &&
           std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

int cmdTrust(pbtool::Context& ctx) {
    const std::vector<std::string>& args = ctx.args;
    const std::string verb = args[0];
    // Written without a leading slash, because joining an absolute path would replace the root
    // instead of extending it.
    const std::string folder = (fs::path(ctx.root) / "mini-boot/keys").string();
    if (verb == "list" && args.size() == 1) {
        std::vector<romTrust::anchor> anchors;
        std::vector<std::string> unreadable;
        int nFiles = romTrust::loadAnchors(anchors, &unreadable);
        // This depends on the number of files, not on readable anchors: files that cannot be used
        // still make the phone refuse images, so they must not lead to this message.
        if (nFiles == 0) {
            printf("no trust anchors: images install unverified\n");
            return 0;
        }
        // Without libcrypto no anchor can be read: that is no fault of the
        // files, which list would otherwise call unreadable.
        if (!tlsLibrary::crypto().bLoaded)
            return pbtool::fail("the anchors cannot be read (every image is refused): " + tlsLibrary::crypto().why);
        for (const romTrust::anchor& a : anchors)
            printf("%-24s %-11s %s\n", shown(a.file.c_str()).c_str(), a.kind.c_str(), shown(a.who.c_str()).c_str());
        for (const std::string& name : unreadable)
            printf("%-24s %-11s %s\n", shown(name.c_str()).c_str(), "unreadable",
                   "not a certificate or public key: verifies nothing");
        // loadAnchors did not return 0, yet there is no name to show: the folder itself could not
        // be read.
        if (anchors.empty() && unreadable.empty())
            printf("%s cannot be read as a folder: every image is refused\n", romTrust::kKeysFolder);
        return 0;
    }
    if (verb == "add" && args.size() == 2) {
        std::string pem, why;
        if (!pbtool::readHostFile(args[1], pem))
            return pbtool::fail("cannot read " + args[1]);
        romTrust::anchor a;
        // Parsed before anything is written, so a file that is no anchor never reaches the folder.
        // a.pem then holds what will be stored, which need not be all of the file.
        if (!romTrust::readAnchor(pem, a, why))
            return pbtool::fail(args[1] + ": " + why);
        // The anchor keeps the last part of the path as its name. A path that ends in a slash has
        // none and is refused by the check.
        std::string name = fs::path(args[1]).filename().string();
        if (!plainAnchorName(name))
            return pbtool::fail(args[1] + ": not a name for the keys folder");
        fs::path target = fs::path(folder) / name;
        std::string old;
        // Compared with a.pem, the text that add itself writes, so adding the same file again
        // succeeds and changes nothing. An anchor with other content is never overwritten.
        if (pbtool::readHostFile(target.string(), old)) {
            if (old == a.pem) {
                printf("%s: already trusted\n", name.c_str());
                return 0;
            }
            return pbtool::fail(std::string(romTrust::kKeysFolder) + name +
                                " holds another anchor: remove it first, or add the file under another name");
        }
        // The error is not looked at here: if the folder is missing afterwards, writing the file
        // fails and gives the message.
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Only the certificate or public key: never a private key beside it.
        if (!pbtool::replaceRootFile(target.string(), a.pem, 0644, why))
            return pbtool::fail(why);
        printf("trusted %s: %s %s\n", name.c_str(), a.kind.c_str(), shown(a.who.c_str()).c_str());
        return 0;
    }
    if (verb == "remove" && args.size() == 2) {
        const std::string& name = args[1];
        std::error_code ec;
        fs::path target = fs::path(folder) / name;
        // Whatever list names goes, a link too (never its target): each
        // entry but a folder makes the phone verify.
        const fs::file_status st = fs::symlink_status(target, ec);
        // symlink_status does not follow a link, so a link whose target is gone still exists here
        // and can be removed. The name is checked before the removal, which keeps "../x" from
        // reaching a file outside the folder.
        if (!plainAnchorName(name) || !fs::exists(st) || fs::is_directory(st))
            return pbtool::fail("no anchor " + std::string(romTrust::kKeysFolder) + shown(name.c_str()));
        // remove returns false without an error when the file has vanished since the check, so
        // both answers are tested.
        if (!fs::remove(target, ec) || ec)
            return pbtool::fail("cannot remove " + target.string() + ": " + ec.message());
        printf("removed %s\n", name.c_str());
        return 0;
    }
    return pbtool::usageError(ctx);
}

// The numbers are the least and the most words after the verb: build takes 2 names and up to 4
// words for --sign and --cert, and progress at most --wait, --draw and its value. Functions that
// read args[0] unchecked rely on the minimum of 1. The final true stands on the verbs that accept
// --json.
const pbtool::Subcommand s_verbs[] = {
    {"build", "MANIFEST OUT [--sign KEY.pem [--cert CERT.pem]]", "build a ROM image from a manifest, signed with --sign",
     cmdBuild, 2, 6},
    {"inspect", "[--json] FILE|URL", "show a ROM image's head, modules and signature", cmdInspect, 1, 1, true},
    {"install", "URL [--force]", "install a ROM image into the phone root", cmdInstall, 1, 2},
    {"progress", "[--wait[=SECONDS]] [--draw X,Y,W,H] [--json]", "the transfer progress another process publishes",
     cmdProgress, 0, 3, true},
    {"trust", "add FILE | list | remove NAME", "the certificates and public keys that may sign images", cmdTrust, 1,
     2},
    PBTOOL_SUBCOMMANDS_END,
};

} // namespace

const char* const kRomHelp =
    "A manifest for `rom build` is lines of KEY VALUE; '#' at the start of a\n"
    "line or after a blank starts a comment; piece files are relative to the\n"
    "manifest; two modules of one name are refused. Before the first `module`\n"
    "line the keys describe the image:\n"
    "  protocol 1.0.0.6 (or 1.0.0.5)   device NAME (8 bytes, * any)\n"
    "  oem NAME (8 bytes, * any)       version TEXT (16 bytes)\n"
    "  force 0|1 (install whatever is installed)\n"
    "after a `module NAME` line (a plain file name, 32 bytes) that module's:\n"
    "  version TEXT (16 bytes)   force 0|1   script 0|1 (a body to run, never\n"
    "  recorded)   extra N   pre FILE   body FILE   post FILE (each optional)\n"
    "\n"
    "URL: file:///PATH (a phone path under the root), tftp://, ftp://, http://\n"
    "or https://.\n"
    "\n"
    "Exit status of install and progress: 0 finished, 1 failed (the published\n"
    "error text on stderr), 2 skipped (nothing newer, or the check script\n"
    "refused), 3 (progress) no install has run; progress --wait fails when no\n"
    "install starts in time. progress --json prints one JSON object per change\n"
    "(status, error, received, size, percent, server, running) instead of the\n"
    "bar and the outcome line. inspect exits 1 for a damaged image or signature;\n"
    "inspect --json prints the head, the outcome, the signature's lines and the\n"
    "modules as one object, once the whole image was read.\n";

PBTOOL_COMMAND(s_rom, "rom", "", "build, inspect and install ROM images", nullptr, s_verbs, kRomHelp);
