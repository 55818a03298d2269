#include <gtest/gtest.h>

#include <string>

#include "net/urlMask.h"
#include "urlInfo.h"

namespace {

struct UrlCase {
    const char* text;
    int result; // of fromText
    const char* scheme;
    const char* user;
    const char* pin;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
    int urlPort; // GetURLPort
    int valid;
    int file;
    const char* canonical; // toString
};

const UrlCase kCases[] = {
    // no scheme: http, the path keeps its "/"
    {"10.0.0.5/cfg/phone.xml", 1, "http", "", "", "10.0.0.5", -1, "/cfg/phone.xml", "", "", 80, 1, 1,
     "http://10.0.0.5/cfg/phone.xml"},
    {"tftp://boot.lan/rom.bin", 1, "tftp", "", "", "boot.lan", -1, "/rom.bin", "", "", 69, 1, 1,
     "tftp://boot.lan/rom.bin"},
    {"ftp://h/", 1, "ftp", "", "", "h", -1, "/", "", "", 21, 1, 0, "ftp://h/"},
    {"https://h:8443/a", 1, "https", "", "", "h", 8443, "/a", "", "", 8443, 1, 1, "https://h:8443/a"},
    {"https://h/a", 1, "https", "", "", "h", -1, "/a", "", "", 443, 1, 1, "https://h/a"},
    {"gopher://h/a", 1, "gopher", "", "", "h", -1, "/a", "", "", -1, 1, 1, "gopher://h/a"},
    // credentials; an empty pin is still written
    {"ftp://bob:s3cret@h:2121/up/", 1, "ftp", "bob", "s3cret", "h", 2121, "/up/", "", "", 2121, 1, 0,
     "ftp://bob:s3cret@h:2121/up/"},
    {"http://bob:@h/x", 1, "http", "bob", "", "h", -1, "/x", "", "", 80, 1, 1, "http://bob:@h/x"},
    {"http://bob@h/x", 0, "http", "", "", "", 0, "/x", "", "", 0, 0, 1, ""},
    // ports that fail
    {"http://h:8o/x", 0, "http", "", "", "h", 0, "/x", "", "", 0, 0, 1, ""},
    {"http://h:/x", 1, "http", "", "", "h", 0, "/x", "", "", 0, 0, 1, ""},
    {"http://h:65535/x", 1, "http", "", "", "h", 65535, "/x", "", "", 65535, 1, 1, "http://h:65535/x"},
    {"http://h:65616/x", 0, "http", "", "", "h", 0, "/x", "", "", 0, 0, 1, ""},
    {"http://h:99999999999999999999/x", 0, "http", "", "", "h", 0, "/x", "", "", 0, 0, 1, ""},
    // query and fragment; "#" without "?" stays in the path
    {"http://h/p?a=1&b=2#top", 1, "http", "", "", "h", -1, "/p", "a=1&b=2", "top", 80, 1, 1,
     "http://h/p?a=1&b=2#top"},
    {"http://h/p#top", 1, "http", "", "", "h", -1, "/p#top", "", "", 80, 1, 1, "http://h/p#top"},
    {"http://h/p?#f", 1, "http", "", "", "h", -1, "/p", "", "f", 80, 1, 1, "http://h/p#f"},
    // no path at all
    {"http://h:81", 1, "http", "", "", "h", 81, "", "", "", 81, 1, 0, "http://h:81"},
    // local files
    {"/tmp/rom.bin", 1, "file", "", "", "127.0.0.1", -1, "/tmp/rom.bin", "", "", 0, 1, 1,
     "file://127.0.0.1/tmp/rom.bin"},
    {"file:///tmp/rom.bin", 1, "file", "", "", "127.0.0.1", -1, "/tmp/rom.bin", "", "", 0, 1, 1,
     "file://127.0.0.1/tmp/rom.bin"},
    // what toString writes for a local file reads back as the same file
    {"file://127.0.0.1/tmp/rom.bin", 1, "file", "", "", "127.0.0.1", -1, "/tmp/rom.bin", "", "", 0, 1, 1,
     "file://127.0.0.1/tmp/rom.bin"},
    {"file://localhost/tmp/rom.bin", 1, "file", "", "", "127.0.0.1", -1, "/tmp/rom.bin", "", "", 0, 1, 1,
     "file://127.0.0.1/tmp/rom.bin"},
    // the local-file rule is case-sensitive: an ordinary address with no host
    {"FILE:///tmp/rom.bin", 1, "FILE", "", "", "", -1, "/tmp/rom.bin", "", "", -1, 0, 1, ""},
    // a "://" inside the query is not a scheme separator
    {"10.0.0.5/cgi?next=http://evil/x", 1, "http", "", "", "10.0.0.5", -1, "/cgi", "next=http://evil/x", "", 80,
     1, 1, "http://10.0.0.5/cgi?next=http://evil/x"},
};

TEST(UrlInfo, ParseTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        urlInfo url(nullptr);
        EXPECT_EQ(url.fromText(c.text), c.result);
        EXPECT_STREQ(url.m_strScheme, c.scheme);
        EXPECT_STREQ(url.m_strUser, c.user);
        EXPECT_STREQ(url.m_strPin, c.pin);
        EXPECT_STREQ(url.m_strHost, c.host);
        EXPECT_EQ(url.m_nPort, c.port);
        EXPECT_STREQ(url.m_strPath, c.path);
        EXPECT_STREQ(url.m_strQuery, c.query);
        EXPECT_STREQ(url.m_strFragment, c.fragment);
        EXPECT_EQ(url.GetURLPort(), c.urlPort);
        EXPECT_EQ(url.IsValidURL(), c.valid);
        EXPECT_EQ(url.IsURLFile(), c.file);
        EXPECT_STREQ(url.toString(), c.canonical);
        // what toString writes parses back to the same text
        if (c.valid) {
            urlInfo again(url.toString());
            EXPECT_STREQ(again.toString(), c.canonical);
        }
    }
}

// Every message and trace that shows a URL hides its password this way,
// whether or not the URL parses.
TEST(UrlMask, Table) {
    static const struct {
        const char* text;
        const char* shown;
    } kMaskCases[] = {
        {"ftp://user:pass@host/fw.rom", "ftp://user:***@host/fw.rom"},
        {"http://user:pass@host:8080/a?b#c", "http://user:***@host:8080/a?b#c"},
        {"ftp://user@host/fw.rom", "ftp://user@host/fw.rom"},
        {"ftp://user:@host/fw.rom", "ftp://user:@host/fw.rom"},
        {"http://host/fw.rom", "http://host/fw.rom"},
        {"http://host/mail/a@b:c", "http://host/mail/a@b:c"},
        {"http://u:p@host:80/mail/a@b", "http://u:***@host:80/mail/a@b"},
        // "@" in the password: the last one ends it
        {"ftp://user:p@ss@host/fw.rom", "ftp://user:***@host/fw.rom"},
        {"ftp://user:p:a@host", "ftp://user:***@host"},
        // a raw "/" in the password of a text that does not parse
        {"ftp://u:s3/cret@h/x", "ftp://u:***@h/x"},
        {"http://user:pass@host?q=a@b", "http://user:***@host?q=a@b"},
        {"http://host:8080/login?user=a@b.com", "http://host:8080/login?user=a@b.com"},
        // "?" or "#" in the password: the record keeps them there, and its
        // text shows them raw
        {"http://u:p?w@h/x", "http://u:***@h/x"},
        {"http://u:p#w@h/x", "http://u:***@h/x"},
        {"http://u:p?w@h", "http://u:***@h"},
        {"http://u?s#r:pass@h/x", "http://u?s#r:***@h/x"},
        // a later "://" is no scheme when a path, query or fragment comes first
        {"u:p@h/x?next=http://y", "u:***@h/x?next=http://y"},
        // texts that do not parse keep the password hidden too
        {"ftp://user:pass@host:99999/fw.rom", "ftp://user:***@host:99999/fw.rom"},
        {"user:pass@host", "user:***@host"},
        {"ftp://user:pass@", "ftp://user:***@"},
        {"", ""},
    };
    for (const auto& c : kMaskCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlMask::maskedURL(c.text), c.shown);
    }
    // The record keeps a "?" in the password and writes it out raw.
    urlInfo record("http://u:p?w@h/x");
    EXPECT_STREQ(record.m_strPin, "p?w");
    EXPECT_EQ(urlMask::maskedURL(static_cast<const char*>(record.toString())), "http://u:***@h/x");
}

TEST(UrlInfo, NullOrEmptyTextChangesNothing) {
    urlInfo fresh(nullptr);
    EXPECT_EQ(fresh.IsValidURL(), 0);
    EXPECT_STREQ(fresh.toString(), "");
    urlInfo empty("");
    EXPECT_EQ(empty.IsValidURL(), 0);

    urlInfo url("http://u:p@h:81/a?q#f");
    EXPECT_EQ(url.fromText(nullptr), 0);
    EXPECT_EQ(url.fromText(""), 0);
    EXPECT_STREQ(url.toString(), "http://u:p@h:81/a?q#f");
}

// Reusing a record keeps what a later text does not set; the HTTP client
// clears query and fragment itself.
TEST(UrlInfo, ReusedRecordKeepsUnsetFields) {
    urlInfo url("http://h/a?q=1#frag");
    EXPECT_EQ(url.fromText("http://other"), 1);
    EXPECT_STREQ(url.m_strHost, "other");
    EXPECT_STREQ(url.m_strPath, "/a");
    EXPECT_STREQ(url.m_strQuery, "q=1");
    EXPECT_STREQ(url.m_strFragment, "frag");

    EXPECT_EQ(url.fromText("http://h2/b"), 1);
    EXPECT_STREQ(url.m_strPath, "/b");
    EXPECT_STREQ(url.m_strQuery, "q=1");

    // a failed user-info keeps user, pin and host, with the port failed
    urlInfo cred("ftp://u:p@h:21/x");
    EXPECT_EQ(cred.fromText("ftp://nocolon@other/y"), 0);
    EXPECT_STREQ(cred.m_strUser, "u");
    EXPECT_STREQ(cred.m_strPin, "p");
    EXPECT_STREQ(cred.m_strHost, "h");
    EXPECT_EQ(cred.m_nPort, 0);
    EXPECT_STREQ(cred.m_strPath, "/y");
    // and an address without user-info clears them
    EXPECT_EQ(cred.fromText("ftp://h/z"), 1);
    EXPECT_STREQ(cred.m_strUser, "");
    EXPECT_STREQ(cred.m_strPin, "");
}

TEST(UrlInfo, FirstSeparatorWins) {
    // the first "@" ends the user-info, the first ":" in it ends the user
    urlInfo url("ftp://a:b:c@h/x");
    EXPECT_STREQ(url.m_strUser, "a");
    EXPECT_STREQ(url.m_strPin, "b:c");
    EXPECT_STREQ(url.m_strHost, "h");
    // the first "?" ends the path, the first "#" after it the query
    urlInfo q("http://h/p?a?b#c#d");
    EXPECT_STREQ(q.m_strPath, "/p");
    EXPECT_STREQ(q.m_strQuery, "a?b");
    EXPECT_STREQ(q.m_strFragment, "c#d");
}

} // namespace
