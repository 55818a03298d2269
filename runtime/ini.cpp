// INI documents kept as their lines, so a save changes only the lines that
// were set or added; the profile and registry functions on top. The file
// rules are described in kivIni.h.
#include "kivIni.h"
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

static const char* const kSource = "ini";


namespace {

// LINE_OTHER covers blank lines, comments and text without a usable key; these are kept and
// written back as they were. LINE_BAD_SECTION is a '[' without a ']'. It still ends the section
// above it, so keys below it belong to no section until the next good header.
enum lineKind { LINE_OTHER, LINE_SECTION, LINE_BAD_SECTION, LINE_KEY };

struct iniLine {
    std::string sText; // the line without its ending
    std::string sEol;  // "\n", "\r\n" or "" (last line without one)
    int nKind;
    size_t nStart;     // parsing starts here (after a byte-order mark)
    std::string sName; // section name or key, trimmed
    // Half-open range into sText with the blanks around the value left out; both ends are equal
    // for an empty value.
    size_t nValueBegin, nValueEnd;
};

// '\n' is not listed because lines are already split on it. '\r' is, so a stray carriage return at
// either end of a name or value is trimmed away.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s, size_t nBegin, size_t nEnd) {
    while (nBegin < nEnd && isBlank(s[nBegin]))
        nBegin++;
    while (nEnd > nBegin && isBlank(s[nEnd - 1]))
        nEnd--;
    return s.substr(nBegin, nEnd - nBegin);
}

// Folds only ASCII letters, so the result does not depend on the locale; other bytes, such as
// those of UTF-8 letters, must match exactly.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Derives kind, name and value range from sText alone, starting at nStart, which the caller must
// have set. Everything derived is reset first, so it can be run again on a line whose text
// changed.
void parseLine(iniLine& line) {
    const std::string& s = line.sText;
    line.nKind = LINE_OTHER;
    line.sName.clear();
    line.nValueBegin = line.nValueEnd = 0;
    size_t p = line.nStart;
    while (p < s.size() && isBlank(s[p]))
        p++;
    if (p == s.size() || s[p] == ';' || s[p] == '#')
        return;
    if (s[p] == '[') {
        size_t nClose = s.find(']', p + 1);
        if (nClose == std::string::npos) {
            line.nKind = LINE_BAD_SECTION;
            return;
        }
        // Whatever follows the first ']' is ignored for matching but stays in sText, so it
        // survives a save.
        line.nKind = LINE_SECTION;
        line.sName = trim(s, p + 1, nClose);
        return;
    }
    size_t nEq = s.find('=', p);
    if (nEq == std::string::npos)
        return;
    // The first '=' splits the line, so a value may contain more of them. A line such as "=x" has
    // no key and stays LINE_OTHER.
    std::string sKey = trim(s, p, nEq);
    if (sKey.empty())
        return;
    line.nKind = LINE_KEY;
    line.sName = sKey;
    // For "  Name = a b  " the '=' is at 7, so the range becomes 9 to 12 and the value is "a b". A
    // ';' after the '=' is not treated as a comment; it is part of the value.
    size_t b = nEq + 1, e = s.size();
    while (b < e && isBlank(s[b]))
        b++;
    while (e > b && isBlank(s[e - 1]))
        e--;
    line.nValueBegin = b;
    line.nValueEnd = e;
}

iniLine makeLine(const std::string& sText, const std::string& sEol) {
    iniLine line;
    line.sText = sText;
    line.sEol = sEol;
    line.nStart = 0;
    parseLine(line);
    return line;
}

bool hasLineBreak(const char* p) { return strchr(p, '\n') != NULL || strchr(p, '\r') != NULL; }

} // namespace

namespace KIV_FileHelper {

struct iniFile::impl {
    std::vector<iniLine> lines;

    void Parse(const std::string& sData) {
        lines.clear();
        size_t nPos = 0;
        while (nPos < sData.size()) {
            size_t nLf = sData.find('\n', nPos);
            iniLine line;
            if (nLf == std::string::npos) {
                line.sText = sData.substr(nPos);
                nPos = sData.size();
            } else {
                size_t nEnd = nLf;
                // The nEnd > nPos test keeps an empty first line from reading before the start of
                // the data.
                if (nEnd > nPos && sData[nEnd - 1] == '\r') {
                    nEnd--;
                    line.sEol = "\r\n";
                } else {
                    line.sEol = "\n";
                }
                line.sText = sData.substr(nPos, nEnd - nPos);
                nPos = nLf + 1;
            }
            // A byte-order mark counts only on the first line. It stays in sText so that it is
            // saved again, and nStart skips it so that it does not become part of the first name.
            line.nStart = (lines.empty() && line.sText.compare(0, 3, "\xEF\xBB\xBF") == 0) ? 3 : 0;
            parseLine(line);
            lines.push_back(line);
        }
    }

    std::string Text() const {
        std::string s;
        for (const iniLine& line : lines) {
            s += line.sText;
            s += line.sEol;
        }
        return s;
    }

    // New lines follow the first line's ending; an empty document or a single unterminated line
    // gives "\n".
    std::string DefaultEol() const { return (!lines.empty() && !lines[0].sEol.empty()) ? lines[0].sEol : "\n"; }

    // Index of the first key line of sKey in sSection, -1 if none.
    int FindKey(const std::string& sSection, const std::string& sKey) const {
        // An empty section name means the keys before the first header. When a section appears in
        // several blocks all of them are searched, and the first matching key wins.
        bool bIn = sSection.empty();
        for (size_t i = 0; i < lines.size(); i++) {
            const iniLine& line = lines[i];
            if (line.nKind == LINE_SECTION)
                bIn = sameName(line.sName, sSection);
            else if (line.nKind == LINE_BAD_SECTION)
                bIn = false;
            else if (bIn && line.nKind == LINE_KEY && sameName(line.sName, sKey))
                return (int)i;
        }
        return -1;
    }

    // Where a new key of sSection goes: after the last key line of the
    // section's first block, or right after its header. -1 when the
    // section is missing.
    int InsertPoint(const std::string& sSection) const {
        size_t i = 0;
        if (!sSection.empty()) {
            while (i < lines.size() && !(lines[i].nKind == LINE_SECTION && sameName(lines[i].sName, sSection)))
                i++;
            if (i == lines.size())
                return -1;
            i++;
        }
        // With the lines "[a]", "x=1", "" and "[b]", a new key of "a" gets index 2: behind the
        // last key and before the blank line that separates the sections.
        int nAt = (int)i;
        for (; i < lines.size() && lines[i].nKind != LINE_SECTION && lines[i].nKind != LINE_BAD_SECTION; i++)
            if (lines[i].nKind == LINE_KEY)
                nAt = (int)i + 1;
        return nAt;
    }

    // nAt must lie between 0 and the number of lines. Indexes at or after nAt that a caller still
    // holds are off by one afterwards.
    void Insert(int nAt, const std::string& sText) {
        std::string sEol = DefaultEol();
        // Only a last line can lack an ending; without one added here, the new text would run on
        // in the same line.
        if (nAt > 0 && lines[nAt - 1].sEol.empty())
            lines[nAt - 1].sEol = sEol;
        iniLine line = makeLine(sText, sEol);
        if (nAt == 0 && !lines.empty() && lines[0].nStart == 3) {
            // Keep the byte-order mark at the very start of the file.
            lines[0].sText.erase(0, 3);
            lines[0].nStart = 0;
            line.sText.insert(0, "\xEF\xBB\xBF");
            line.nStart = 3;
        } else if (nAt == 0 && line.sText.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            // A first line that itself starts with those bytes would lose
            // them to the mark rule; a mark in front keeps them.
            line.sText.insert(0, "\xEF\xBB\xBF");
            line.nStart = 3;
        }
        // The mark handling above may have shifted the text by three bytes, so the ranges of the
        // new line and of the old first line are worked out again.
        parseLine(line);
        if (nAt == 0 && !lines.empty())
            parseLine(lines[0]);
        lines.insert(lines.begin() + nAt, line);
    }
};

iniFile::iniFile() : m_pImpl(new impl) {}

iniFile::iniFile(const char* lpszPath) : m_pImpl(new impl) { LoadFromFile(lpszPath); }

iniFile::~iniFile() { delete m_pImpl; }

bool iniFile::LoadFromFile(const char* lpszPath) {
    // The path may be our own file name, which is cleared below.
    std::string sPath = lpszPath ? lpszPath : "";
    m_pImpl->lines.clear();
    m_sFileName.Clear();
    if (!kivCHECK(kSource, lpszPath != NULL))
        return false;
    std::string sData;
    int nErr = 0;
    if (!kivInternal::readWholeFile(sPath.c_str(), sData, nErr)) {
        if (nErr != ENOENT) {
            kivTrace(2, "ini: cannot read \"%s\": %s", sPath.c_str(), strerror(nErr));
            return false;
        }
    }
    // Each line costs far more than its bytes: a document of more lines
    // than the memory left is one that cannot be read (the profile readers
    // are C-style, an exception would end the process).
    try {
        m_pImpl->Parse(sData);
    } catch (const std::bad_alloc&) {
        std::vector<iniLine>().swap(m_pImpl->lines);
        kivTrace(2, "ini: cannot read \"%s\": %s", sPath.c_str(), strerror(ENOMEM));
        return false;
    }
    m_sFileName = sPath.c_str();
    return true;
}

void iniFile::LoadFromText(const char* lpszText, int nLength) {
    m_sFileName.Clear();
    if (!kivCHECK(kSource, lpszText != NULL)) {
        m_pImpl->lines.clear();
        return;
    }
    m_pImpl->Parse(std::string(lpszText, nLength < 0 ? strlen(lpszText) : (size_t)nLength));
}

chStringA iniFile::GetTextValue(const char* lpszSection, const char* lpszKey, const char* lpszDefault) const {
    if (!kivCHECK(kSource, lpszSection != NULL && lpszKey != NULL))
        return chStringA(lpszDefault);
    std::string sSection = lpszSection, sKey = lpszKey;
    sSection = trim(sSection, 0, sSection.size());
    sKey = trim(sKey, 0, sKey.size());
    int i = m_pImpl->FindKey(sSection, sKey);
    if (i < 0)
        return chStringA(lpszDefault);
    const iniLine& line = m_pImpl->lines[i];
    return chStringA(line.sText.data() + line.nValueBegin, (int)(line.nValueEnd - line.nValueBegin));
}

int iniFile::SetTextValue(const char* lpszSection, const char* lpszKey, const char* lpszValue) {
    if (!kivCHECK(kSource, lpszSection != NULL && lpszKey != NULL && lpszValue != NULL))
        return 0;
    std::string sSection = lpszSection, sKey = lpszKey;
    sSection = trim(sSection, 0, sSection.size());
    sKey = trim(sKey, 0, sKey.size());
    // Anything that would be read back as another line, key or section is
    // refused rather than written.
    if (sKey.empty() || sKey.find('=') != std::string::npos || sKey[0] == '[' || sKey[0] == ';' ||
        sKey[0] == '#' || hasLineBreak(lpszKey) || hasLineBreak(lpszSection) || hasLineBreak(lpszValue) ||
        sSection.find(']') != std::string::npos) {
        kivTrace(2, "ini: refused to set [%s] %s", lpszSection, lpszKey);
        return 0;
    }
    std::string sValue = lpszValue;
    int i = m_pImpl->FindKey(sSection, sKey);
    if (i >= 0) {
        iniLine& line = m_pImpl->lines[i];
        line.sText.replace(line.nValueBegin, line.nValueEnd - line.nValueBegin, sValue);
        parseLine(line);
        return 1;
    }
    int nAt = m_pImpl->InsertPoint(sSection);
    if (nAt < 0) {
        nAt = (int)m_pImpl->lines.size();
        m_pImpl->Insert(nAt++, "[" + sSection + "]");
    }
    m_pImpl->Insert(nAt, sKey + "=" + sValue);
    return 1;
}

bool iniFile::SaveToFile(const char* lpszPath) {
    const char* lpszTarget = lpszPath ? lpszPath : (const char*)m_sFileName;
    if (textEMPTY(lpszTarget)) {
        kivTrace(2, "ini: no file to save to");
        return false;
    }
    std::string sText = m_pImpl->Text();
    // kivReplaceFile takes the length as an int, so a longer text is refused before the cast could
    // cut it.
    if (sText.size() > (size_t)INT_MAX)
        return false;
    return kivReplaceFile(lpszTarget, sText.data(), (int)sText.size());
}

chStringA iniFile::ExportToText() const {
    std::string sText = m_pImpl->Text();
    return chStringA(sText.c_str(), (int)sText.size());
}

} // namespace KIV_FileHelper

// ---------------------------------------------------------------------------
// Profiles and the registry

using KIV_FileHelper::iniFile;

chStringA kivGetProfileString(const char* lpszFile, const char* lpszSection, const char* lpszKey,
                              const char* lpszDefault) {
    if (!kivCHECK(kSource, lpszFile != NULL))
        return chStringA(lpszDefault);
    iniFile file(lpszFile);
    return file.GetTextValue(lpszSection, lpszKey, lpszDefault);
}

// Reads an optional sign, then decimal or 0x digits, and stops at the first other character:
// "12abc" gives 12 and "-0x10" gives -16. "0x" alone has no digits and gives the default.
int kivGetProfileInt(const char* lpszFile, const char* lpszSection, const char* lpszKey, int nDefault) {
    // A missing key and an empty value both hold no digits: the default.
    chStringA sValue = kivGetProfileString(lpszFile, lpszSection, lpszKey, "");
    const char* p = sValue;
    bool bNegative = false;
    if (*p == '+' || *p == '-')
        bNegative = *p++ == '-';
    int nBase = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        nBase = 16;
        p += 2;
    }
    long long nValue = 0;
    bool bDigits = false;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (nBase == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (nBase == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        bDigits = true;
        // Once the value is past 2147483648 further digits are skipped, so the long long cannot
        // overflow and the clamps below still see a value out of range. The + 1 allows for the
        // magnitude of INT_MIN. "99999999999" stops at 9999999999 and returns INT_MAX.
        if (nValue <= (long long)INT_MAX + 1)
            nValue = nValue * nBase + d;
    }
    if (!bDigits)
        return nDefault;
    if (bNegative)
        nValue = -nValue;
    if (nValue > INT_MAX)
        return INT_MAX;
    if (nValue < INT_MIN)
        return INT_MIN;
    return (int)nValue;
}

chStringA kivGetRegistryString(const char* lpszFile, const char* lpszSection, const char* lpszKey,
                               const char* lpszDefault) {
    return kivGetProfileString(lpszFile, lpszSection, lpszKey, lpszDefault);
}

namespace {

// Holds an exclusive lock on the folder of a phone path while it lives, so
// read-modify-write cycles of registry writers (threads or processes) on
// files of that folder never lose each other's values.
class folderLock {
public:
    explicit folderLock(const char* lpszPhonePath) : m_fd(-1) {
        char szHost[4096];
        if (!kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)) || szHost[0] == '\0')
            return;
        std::string sHost = szHost;
        size_t nSlash = sHost.rfind('/');
        // "dir/a.ini" locks "dir", "/a.ini" locks "/", and a bare "a.ini" locks the current
        // folder. Locking the folder also works while the file itself does not exist yet.
        std::string sFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : sHost.substr(0, nSlash);
        // Each lock opens its own descriptor, which is what makes flock exclude other threads of
        // the same process too. O_CLOEXEC keeps a program started meanwhile from inheriting the
        // descriptor and holding the lock longer.
        m_fd = ::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        // flock waits until the lock is free; a signal can interrupt that wait, which only means
        // trying again.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~folderLock() {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd;
};

} // namespace

int kivSetRegistryString(const char* lpszFile, const char* lpszSection, const char* lpszKey, const char* lpszValue) {
    if (!kivCHECK(kSource, lpszFile != NULL))
        return 0;
    folderLock lock(lpszFile);
    if (!lock.IsHeld()) {
        kivTrace(2, "ini: no folder for \"%s\"", lpszFile);
        return 0;
    }
    iniFile file;
    if (!file.LoadFromFile(lpszFile))
        return 0;
    if (!file.SetTextValue(lpszSection, lpszKey, lpszValue))
        return 0;
    return file.SaveToFile(NULL) ? 1 : 0;
}
