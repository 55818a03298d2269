// The URL record: parsing, default ports and the canonical text.
#include "urlInfo.h"

#include <strings.h>

#include <cstring>

#include "kivBase.h"

using namespace KIV_StringHelper;

// Splits an address text into scheme, user, pin, host, port, path, query and fragment, and builds
// the text again from them. The constructor hands its text to fromText, which settles the scheme,
// cuts the rest at its first '/' and passes the halves to parsePathQuaryFragment and
// parseUserPinHostPort. The port also carries the record's state: -1 means that the text named no
// port, 0 that the record is not usable, and IsValidURL, GetURLPort and toString go by that.
static const char szLocalHost[] = "127.0.0.1";

// The port starts at 0 because fromText returns early on a null or empty text; the record is then
// one that IsValidURL refuses.
urlInfo::urlInfo(const char* lpszURL) : m_nPort(0) {
    fromText(lpszURL);
}

urlInfo::~urlInfo() {}

// The text before "://" is a scheme only when it holds no path, query or
// fragment character; otherwise the "://" belongs to a later part (an
// address given as a query value) and the text has no scheme at all.
static const char* findSchemeEnd(const char* lpszURL) {
    const char* pSep = strstr(lpszURL, "://");
    if (pSep == nullptr)
        return nullptr;
    for (const char* p = lpszURL; p < pSep; ++p)
        if (*p == '/' || *p == '?' || *p == '#')
            return nullptr;
    return pSep;
}

// toString writes local files as "file://127.0.0.1/path"; reading that
// back must give "/path" again, not "127.0.0.1/path". "localhost" is the
// other name of the local host in file addresses (RFC 8089).
static const char* skipLocalHost(const char* lpszRest) {
    static const char* const s_localNames[] = {szLocalHost, "localhost"};
    for (const char* lpszName : s_localNames) {
        size_t n = strlen(lpszName);
        // The '/' must follow the name directly, so "localhost.lan/a" is left whole. The returned
        // pointer stays on that '/', which begins the path. Index n can be read because the n
        // characters before it matched.
        if (strncasecmp(lpszRest, lpszName, n) == 0 && lpszRest[n] == '/')
            return lpszRest + n;
    }
    return lpszRest;
}

int urlInfo::fromText(const char* lpszURL) {
    if (textEMPTY(lpszURL))
        return 0;
    if (lpszURL[0] == '/') {
        m_strScheme = "file";
        m_strHost = szLocalHost;
        m_nPort = -1;
        m_strPath = lpszURL;
        return 1;
    }
    const char* lpszRest = lpszURL;
    const char* pSchemeEnd = findSchemeEnd(lpszURL);
    if (pSchemeEnd != nullptr) {
        m_strScheme.CopyTextFrom(lpszURL, static_cast<int>(pSchemeEnd - lpszURL));
        lpszRest = pSchemeEnd + 3;
        // A file address has no authority to parse: all that follows the local host is the path,
        // with any '?' or '#' left in it.
        if (strcmp(m_strScheme, "file") == 0) {
            m_strHost = szLocalHost;
            m_nPort = -1;
            m_strPath = skipLocalHost(lpszRest);
            return 1;
        }
    } else {
        m_strScheme = "http";
    }

    const char* pSlash = strchr(lpszRest, '/');
    if (pSlash == nullptr)
        return parseUserPinHostPort(lpszRest);
    parsePathQuaryFragment(pSlash);
    // The authority is copied to get a text that ends before the '/': "h:81/a?b" gives "h:81" here
    // and "/a?b" to the path parser. The result is the authority's alone, since the path half
    // cannot fail.
    chStringA strAuthority(lpszRest, static_cast<int>(pSlash - lpszRest));
    return parseUserPinHostPort(strAuthority);
}

int urlInfo::parsePathQuaryFragment(const char* lpszPath) {
    if (lpszPath == nullptr)
        return 1;
    const char* pQuery = strchr(lpszPath, '?');
    if (pQuery == nullptr) {
        m_strPath = lpszPath;
        return 1;
    }
    m_strPath.CopyTextFrom(lpszPath, static_cast<int>(pQuery - lpszPath));
    ++pQuery;
    // "/a?b=1#c" gives path "/a", query "b=1" and fragment "c". The '#' is looked for only behind
    // a '?'; without a query it stays in the path.
    const char* pFragment = strchr(pQuery, '#');
    if (pFragment == nullptr) {
        m_strQuery = pQuery;
        return 1;
    }
    m_strQuery.CopyTextFrom(pQuery, static_cast<int>(pFragment - pQuery));
    m_strFragment = pFragment + 1;
    return 1;
}

// Decimal digits only, and no more than a 16-bit port: the transfer
// records hold the port in 16 bits, so 65616 would silently become 80.
static bool parsePort(const char* p, int& nPort) {
    int nValue = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        nValue = nValue * 10 + (*p - '0');
        // Tested after each digit, so nValue never passes 655359 and a long run of digits cannot
        // overflow it. nPort is written only on success; an empty text gives 0.
        if (nValue > 65535)
            return false;
    }
    nPort = nValue;
    return true;
}

int urlInfo::parseUserPinHostPort(const char* lpszAuthority) {
    m_nPort = 0;
    if (lpszAuthority == nullptr)
        return 0;
    const char* lpszHostPort = lpszAuthority;
    const char* pAt = strchr(lpszAuthority, '@');
    if (pAt != nullptr) {
        // The search ends at the '@', so the ':' of a port is not taken for the user's. In
        // "bob:12@h:80" the ':' is at 3 and the '@' at 6, which gives a pin of 6 - 3 - 1 = 2
        // characters.
        const char* pColon = static_cast<const char*>(memchr(lpszAuthority, ':', pAt - lpszAuthority));
        if (pColon == nullptr) {
            kivTrace(2, "urlInfo: user-info without ':'");
            return 0;
        }
        m_strUser.CopyTextFrom(lpszAuthority, static_cast<int>(pColon - lpszAuthority));
        m_strPin.CopyTextFrom(pColon + 1, static_cast<int>(pAt - pColon - 1));
        lpszHostPort = pAt + 1;
    } else {
        m_strUser.Clear();
        m_strPin.Clear();
    }

    const char* pColon = strchr(lpszHostPort, ':');
    if (pColon == nullptr) {
        m_strHost = lpszHostPort;
        m_nPort = -1;
        return 1;
    }
    m_strHost.CopyTextFrom(lpszHostPort, static_cast<int>(pColon - lpszHostPort));
    if (!parsePort(pColon + 1, m_nPort)) {
        m_nPort = 0;
        kivTrace(2, "urlInfo: bad port in address of host %s", static_cast<const char*>(m_strHost));
        return 0;
    }
    return 1;
}

int urlInfo::GetURLPort() const {
    if (m_nPort != -1)
        return m_nPort;
    static const struct {
        const char* lpszScheme;
        int nPort;
    } s_defaultPorts[] = {
        {"http", 80}, {"https", 443}, {"ftp", 21}, {"tftp", 69}, {"file", 0},
    };
    // Reached only when the text named no port; a scheme outside the table gives -1.
    for (const auto& d : s_defaultPorts)
        if (strcmp(m_strScheme, d.lpszScheme) == 0)
            return d.nPort;
    return -1;
}

int urlInfo::IsValidURL() const {
    return !m_strScheme.IsEmpty() && !m_strHost.IsEmpty() && m_nPort != 0;
}

int urlInfo::IsURLFile() const {
    int nLength = m_strPath.GetLength();
    // The length is tested first, so an empty path never reads index -1.
    return nLength > 0 && static_cast<const char*>(m_strPath)[nLength - 1] != '/';
}

chStringA urlInfo::toString() const {
    chStringA strText;
    if (!IsValidURL())
        return strText;
    strText << m_strScheme << "://";
    if (!m_strUser.IsEmpty())
        strText << m_strUser << ":" << m_strPin << "@";
    strText << m_strHost;
    if (m_nPort != -1)
        strText << ":" << KIV_StringHelper::toString(m_nPort);
    strText << m_strPath;
    if (!m_strQuery.IsEmpty())
        strText << "?" << m_strQuery;
    if (!m_strFragment.IsEmpty())
        strText << "#" << m_strFragment;
    return strText;
}
