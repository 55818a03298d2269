// Helpers every command shares: messages, workstation paths, file forms,
// progress.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>

#include "kivBase.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace pbtool {

// Gives the commands their common ground: error messages, whole-file reading, path and text
// conversion, file type detection, trace output and progress display. Trace records from the
// library arrive in toolSink, which filters them by the chosen verbosity and prints them on
// stderr. Progress draws on the same stream through drawBar and endBar, so the bar's text and its
// mutex are shared: a trace wipes the bar, prints itself and puts the bar back. Verbosity has to
// be set before a Progress is constructed, because it reads the setting once.
int fail(const std::string& message) {
    fprintf(stderr, "phonebase: %s\n", message.c_str());
    return 1;
}

// Purely lexical, so the file need not exist and links are not followed. From /home/u/work,
// /home/u/a.xml becomes ../a.xml. When no relative form can be had, the path is returned as given.
std::string libraryPath(const std::string& hostPath) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return hostPath;
    fs::path rel = fs::absolute(hostPath, ec).lexically_normal().lexically_relative(cwd);
    if (ec || rel.empty())
        return hostPath;
    return rel.string();
}

// If the file cannot be opened, out is left untouched; if memory runs out, it is emptied. After a
// read error it may hold the part read so far, so use it only on true.
bool readHostFile(const std::string& path, std::string& out, std::string* pError) {
    std::string sError = unreadableFile(path);
    std::ifstream in;
    if (sError.empty()) {
        in.open(path, std::ios::binary);
        if (!in)
            sError = "cannot read " + path;
    }
    if (!sError.empty()) {
        if (pError != nullptr)
            *pError = sError;
        return false;
    }
    // Read in place, at the size the file has: a file larger than the
    // memory the tool may take is a failure to report, not an abort.
    try {
        out.clear();
        struct stat st;
        // The size is only a hint that avoids regrowth; the loop below reads to the real end even
        // if the file has changed since.
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
            out.reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        // The last, short read sets the fail state but still delivers bytes, hence the gcount
        // test. A file of 70000 bytes comes as 65536, then 4464 with a failed read, then 0, which
        // ends the loop.
        while (in.read(buf, sizeof buf) || in.gcount() > 0)
            out.append(buf, static_cast<size_t>(in.gcount()));
    } catch (const std::bad_alloc&) {
        out = std::string();
        if (pError != nullptr)
            *pError = "cannot read " + path + ": too large to hold in memory";
        return false;
    } catch (const std::length_error&) {
        out = std::string();
        if (pError != nullptr)
            *pError = "cannot read " + path + ": too large to hold in memory";
        return false;
    }
    if (in.bad() && pError != nullptr)
        *pError = "cannot read " + path + ": read error";
    return !in.bad();
}

// Follows links, so a link is judged by its target. Refusing anything but a regular file keeps
// readHostFile from blocking on a pipe with no writer.
std::string unreadableFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "cannot read " + path + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "cannot read " + path + ": it is a folder";
    if (!S_ISREG(st.st_mode))
        return "cannot read " + path + ": not a regular file";
    if (access(path.c_str(), R_OK) != 0)
        return "cannot read " + path + ": " + strerror(errno);
    return "";
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", c);
            out += sz;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A whole, shortest, non-surrogate sequence is kept as it is.
            int n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // The length test comes first, so a sequence cut off by the end of the text is not
            // read past it.
            bool bValid = n > 0 && i + n <= text.size();
            unsigned int code = n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
            for (int k = 1; bValid && k < n; ++k) {
                unsigned char d = static_cast<unsigned char>(text[i + k]);
                bValid = (d & 0xc0) == 0x80;
                code = (code << 6) | (d & 0x3f);
            }
            // Refuses codes written longer than needed, surrogates and values past 0x10FFFF: E0 80
            // 80 decodes to 0, below the 0x800 that three bytes start at.
            if (bValid)
                bValid = !(n == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) &&
                         !(n == 4 && (code < 0x10000 || code > 0x10ffff));
            if (bValid) {
                out.append(text, i, static_cast<size_t>(n));
                i += static_cast<size_t>(n);
            } else {
                // Only one byte is consumed, so decoding picks up again at the next byte and valid
                // text after a stray one is kept.
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// Uses lstat, so a link whose target is missing still counts as existing.
bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Null gives an empty string. Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
std::string shownText(const char* lpszText) {
    std::string text = lpszText ? lpszText : "";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// Compares device and inode rather than names, so hard links and symbolic links are caught too. An
// output that does not exist yet cannot be the input and gives "".
std::string outputIsInput(const std::string& in, const std::string& out) {
    struct stat a, b;
    if (stat(in.c_str(), &a) != 0 || stat(out.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return "";
    return "cannot write " + out + ": it is the input " + in;
}

namespace {

int s_verbosity = 0;
// Guards s_bar and the stderr writes that go with it, so a trace and a redraw cannot interleave.
std::mutex s_barMutex;
std::string s_bar; // the bar's line as last drawn; "" when none is shown

// The trace level shown by default: what PHONEBASE_TRACE asks, else none.
int defaultTraceLevel() {
    const char* s = getenv("PHONEBASE_TRACE");
    return s != nullptr && *s != 0 ? kivTraceLevel() : -1;
}

// The list belongs to whoever set it and must outlive its use here; set null before it is
// destroyed.
std::atomic<std::vector<std::string>*> s_pArgumentChecks{nullptr};

// "objParams.GetSize() >= 3" of the interpreter's source, in words.
bool argumentCheckText(const kivTraceRecord& r, std::string& text) {
    if (r.nKind != KIV_TRACE_ERROR || r.lpszFile == nullptr || strcmp(r.lpszFile, "callMethod") != 0)
        return false;
    const char* p = strstr(r.lpszText, "objParams.GetSize()");
    if (p == nullptr)
        return false;
    p += strlen("objParams.GetSize()");
    while (*p == ' ')
        ++p;
    std::string op;
    while (*p == '=' || *p == '<' || *p == '>' || *p == '!')
        op += *p++;
    int n = atoi(p);
    std::string want = op == "==" ? std::to_string(n) : op == ">=" ? std::to_string(n) + " or more"
                       : op == ">" ? std::to_string(n + 1) + " or more" : op + " " + std::to_string(n);
    text = "a method call has the wrong number of arguments (it takes " + want +
           "; phonebase methods lists them) and expanded to nothing";
    return true;
}

void toolSink(void*, const kivTraceRecord& r) {
    std::string sWords;
    std::vector<std::string>* pChecks = s_pArgumentChecks.load();
    if (pChecks != nullptr && argumentCheckText(r, sWords)) {
        pChecks->push_back(sWords);
        // With -v or more the check is collected and also printed as a trace.
        if (s_verbosity < 1)
            return;
    }
    // Verbosity -1, 1 and 2 map to trace levels -1, 2 and 99; 0 leaves it to the environment.
    // Errors and warnings need level 1 whatever their own level, other records need their level to
    // be within it.
    int level = s_verbosity < 0 ? -1 : s_verbosity == 0 ? defaultTraceLevel() : s_verbosity == 1 ? 2 : 99;
    bool bShown = r.nKind == KIV_TRACE_ERROR || r.nKind == KIV_TRACE_WARNING ? level >= 1 : r.nLevel <= level;
    if (!bShown)
        return;
    std::string text;
    if (r.nKind == KIV_TRACE_ERROR || r.nKind == KIV_TRACE_WARNING)
        text = std::string(r.nKind == KIV_TRACE_ERROR ? "check failed: " : "warning: ") +
               (r.lpszFile ? r.lpszFile : "?") + "(" + std::to_string(r.nLine) + "): " + r.lpszText;
    else
        text = r.lpszText;
    // The newline is added when printing, so those the record brings would leave blank lines.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::lock_guard<std::mutex> g(s_barMutex);
    // Returns to the line's start and erases it, so no remains of the bar stick out behind the
    // trace.
    if (!s_bar.empty())
        fputs("\r\033[K", stderr);
    fprintf(stderr, "%s\n", text.c_str());
    if (!s_bar.empty())
        fputs(s_bar.c_str(), stderr);
    fflush(stderr);
}

} // namespace

void collectArgumentChecks(std::vector<std::string>* pInto) { s_pArgumentChecks.store(pInto); }

int verbosity() { return s_verbosity; }
void setVerbosity(int level) { s_verbosity = level; }
void installTraceSink() { kivSetTraceSink(toolSink, nullptr); }

bool barWanted() { return s_verbosity >= 0 && isatty(STDERR_FILENO) != 0; }

void drawBar(const std::string& line) {
    std::lock_guard<std::mutex> g(s_barMutex);
    s_bar = "\r" + line;
    fputs(s_bar.c_str(), stderr);
    fflush(stderr);
}

// Without a bar on show it prints nothing, so calling it again adds no blank line.
void endBar() {
    std::lock_guard<std::mutex> g(s_barMutex);
    if (s_bar.empty())
        return;
    s_bar.clear();
    fputc('\n', stderr);
}

// When writing, the extension alone decides, since there is no content to look at yet. Only ASCII
// letters are folded, so the locale has no influence.
fileForm formOf(const std::string& hostPath, bool bReading) {
    std::string ext = fs::path(hostPath).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (ext == ".xml")
        return FORM_XML;
    if (ext == ".bin")
        return FORM_BIN;
    if (ext == ".vcf")
        return FORM_VCF;
    if (!bReading)
        return FORM_UNKNOWN;
    std::ifstream in(hostPath, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof(head));
    std::string first(head, static_cast<size_t>(in.gcount()));
    size_t start = first.find_first_not_of(" \t\r\n");
    // A file of nothing but blanks in its first 16 bytes is taken as binary; an empty or
    // unopenable one has no form.
    if (start == std::string::npos)
        return in.gcount() > 0 ? FORM_BIN : FORM_UNKNOWN;
    if (first[start] == '<')
        return FORM_XML;
    // The word is 11 characters of the 16 read, so it is recognised after at most 5 blanks.
    std::string word = first.substr(start, 11);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return word == "BEGIN:VCARD" ? FORM_VCF : FORM_BIN;
}

Progress::Progress(const std::string& label)
    : m_label(label), m_terminal(barWanted()), m_quiet(verbosity() < 0) {}

Progress::~Progress() { finish(); }

// Redraws only when the whole percent changes, so callers may call it for every block they handle.
void Progress::update(long long done, long long total) {
    if (total < 1) {
        if (m_terminal)
            drawBar(m_label + ": " + std::to_string(done) + " bytes");
        m_lastPercent = 0;
        return;
    }
    int percent = static_cast<int>(std::min<long long>(100, done * 100 / total));
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    if (m_terminal) {
        // The bar has 30 places: 45 of 200 is 22 percent and fills 6. snprintf cuts a long label
        // instead of overrunning the buffer.
        int filled = percent * 30 / 100;
        char szLine[160];
        snprintf(szLine, sizeof(szLine), "%s [%-30s] %3d%%", m_label.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(), percent);
        drawBar(szLine);
    } else if (!m_quiet && percent % 10 == 0) {
        fprintf(stderr, "%s: %d%%\n", m_label.c_str(), percent);
    }
}

// The destructor calls this too. The flag makes the second call do nothing, so it cannot end a bar
// that another Progress has drawn since.
void Progress::finish() {
    if (m_finished)
        return;
    m_finished = true;
    if (m_terminal)
        endBar();
}

} // namespace pbtool
