// Helpers every command shares: messages, workstation paths, file forms,
// progress.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool.h"

namespace fs = std::filesystem;

namespace pbtool {

int fail(const std::string& message) {
    fprintf(stderr, "phonebase: %s\n", message.c_str());
    return 1;
}

std::string libraryPath(const std::string& hostPath) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return hostPath;
    // Works on the text of the path alone, so the file need not exist and links are not followed.
    // From /home/u, /home/u/a.xml becomes a.xml and /srv/a.xml becomes ../../srv/a.xml.
    fs::path rel = fs::absolute(hostPath, ec).lexically_normal().lexically_relative(cwd);
    if (ec || rel.empty())
        return hostPath;
    return rel.string();
}

bool readHostFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    // An empty file sets the fail bit on ss, not on in, so it counts as read and gives an empty
    // string.
    return !in.bad();
}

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
    // A file to be written may not exist yet, so there are no bytes to judge by.
    if (!bReading)
        return FORM_UNKNOWN;
    std::ifstream in(hostPath, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof(head));
    std::string first(head, static_cast<size_t>(in.gcount()));
    size_t start = first.find_first_not_of(" \t\r\n");
    // Nothing but white space in the first 16 bytes counts as binary; an empty or unreadable file
    // has no form.
    if (start == std::string::npos)
        return in.gcount() > 0 ? FORM_BIN : FORM_UNKNOWN;
    if (first[start] == '<')
        return FORM_XML;
    std::string word = first.substr(start, 11);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return word == "BEGIN:VCARD" ? FORM_VCF : FORM_BIN;
}

// The bar goes to stderr, so that is the stream tested; redirecting stdout does not change it.
Progress::Progress(const std::string& label) : m_label(label), m_terminal(isatty(STDERR_FILENO) != 0) {}

Progress::~Progress() { finish(); }

void Progress::update(long long done, long long total) {
    if (total < 1) {
        if (m_terminal)
            fprintf(stderr, "\r%s: %lld bytes", m_label.c_str(), done);
        // Marks that something was shown, so that finish ends the line.
        m_lastPercent = 0;
        return;
    }
    int percent = static_cast<int>(std::min<long long>(100, done * 100 / total));
    // Callers may update as often as they like: output appears only when the whole percentage
    // changes.
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    if (m_terminal) {
        // The bar is 30 characters wide, so 50% draws 15 marks.
        int filled = percent * 30 / 100;
        fprintf(stderr, "\r%s [%-30s] %3d%%", m_label.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                percent);
    } else if (percent % 10 == 0) {
        fprintf(stderr, "%s: %d%%\n", m_label.c_str(), percent);
    }
}

void Progress::finish() {
    // The destructor calls this again after an explicit finish; the flag keeps the newline from
    // being printed twice.
    if (m_finished)
        return;
    m_finished = true;
    if (m_terminal && m_lastPercent >= 0)
        fprintf(stderr, "\n");
}

} // namespace pbtool
