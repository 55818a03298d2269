// The parsed form of a transfer address:
//   scheme "://" [user ":" pin "@"] host [":" port] [path ["?" query] ["#" fragment]]
// with three shortcuts: a text starting with "/" is a local file, a text
// without a scheme is an http address, and "file" addresses always name the
// local host. Nothing is percent-decoded: fields hold the text as written.
#pragma once

#include "_chString.h"
#include "phonebaseApi.h"

class PHONEBASE_API urlInfo {
public:
    // Parses lpszURL (may be null); the result is not reported, ask IsValidURL.
    explicit urlInfo(const char* lpszURL = nullptr);
    ~urlInfo();

    // Parsing sets only the fields the text gives: a record reused for
    // several texts keeps an old path, query or fragment when the new text
    // has none (clear them first). 1 on success, 0 on failure; a null or
    // empty text fails and changes nothing.
    int fromText(const char* lpszURL);
    // The part between "://" and the first "/". 1 or 0.
    int parseUserPinHostPort(const char* lpszAuthority);
    // The text from the first "/" on; always 1.
    int parsePathQuaryFragment(const char* lpszPath);

    // The port to connect to: the stored one, else the scheme's default
    // (http 80, https 443, ftp 21, tftp 69, file 0, others -1).
    int GetURLPort() const;
    // 1 when scheme and host are set and the port did not fail to parse.
    int IsValidURL() const;
    // 1 when the path names a file: not empty and not ending in "/".
    int IsURLFile() const;
    // The canonical text, empty for an invalid record. It carries the pin:
    // never log it.
    chStringA toString() const;

    chStringA m_strScheme;   // as written, case kept
    chStringA m_strUser;
    chStringA m_strPin;      // password from the user-info part
    chStringA m_strHost;     // "127.0.0.1" for local files
    int m_nPort;             // as written; -1 none given, 0 failed to parse
    chStringA m_strPath;     // with its leading "/", empty when none
    chStringA m_strQuery;    // without the "?"
    chStringA m_strFragment; // without the "#"
};
