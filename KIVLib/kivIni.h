// The runtime's INI documents and profile readers.
//
// File rules (the same for documents, profiles and the registry):
// - "[name]" starts a section; the name is trimmed. Keys before the first
//   section belong to the section "". A line starting with '[' but without
//   ']' is kept, and ends the section before it: keys after it are found
//   under no section until the next good header.
// - "key=value": split at the first '=', so values may hold '='; white space
//   (blanks and tabs) around key and value is dropped. A value is taken as
//   it stands: no quotes are removed and ';' or '#' inside it is data.
// - Lines whose first non-blank character is ';' or '#' are comments; they,
//   blank lines and any line that is none of the above are kept.
// - Section and key names compare without case for ASCII letters; values
//   keep their case. A written key keeps the spelling already in the file.
// - When a key appears twice in a section, the first one counts (for
//   reading and for writing); a section that appears twice is one section.
// - Lines may end in LF or CRLF; a line the writer adds ends the way the
//   file's first line does (LF for a new file). A UTF-8 byte-order mark at
//   the start is kept and ignored.
// Saving writes every line it did not change byte for byte, in order,
// through kivReplaceFile (atomic: a failed save leaves the old file).
//
// The "registry" is the runtime's configuration store. Here it is the same
// INI format: kivGetRegistryString reads a file like kivGetProfileString,
// and kivSetRegistryString stores one value and rewrites the file
// atomically, serialised against other registry writers in every process.
//
// Paths are phone paths. None of these types is locked: one thread at a
// time per iniFile.
#pragma once

#include "_chString.h"
#include "kivBase.h"

namespace KIV_FileHelper {

using KIV_StringHelper::chStringA;

class KIV_API iniFile {
public:
    iniFile();
    // Loads lpszPath; see LoadFromFile.
    explicit iniFile(const char* lpszPath);
    ~iniFile();
    iniFile(const iniFile&) = delete;
    iniFile& operator=(const iniFile&) = delete;

    // Replaces the contents with the file. A missing file is an empty
    // document bound to that path (true), so values set on it create the
    // file on save. False, with an empty unbound document and a trace at
    // level 2, when the file exists but cannot be read.
    bool LoadFromFile(const char* lpszPath);
    // Replaces the contents with nLength bytes of text (-1: up to the NUL);
    // the document is then bound to no file.
    void LoadFromText(const char* lpszText, int nLength = -1);
    // The value of key in section, or lpszDefault ("" when null) when it is
    // missing. A key present with nothing after '=' gives "".
    chStringA GetTextValue(const char* lpszSection, const char* lpszKey, const char* lpszDefault) const;
    // Sets key in section, adding the section at the end and the key at the
    // end of its section when missing. Nonzero when stored; 0 for a null or
    // empty key, a key holding '=' or starting with '[', ';' or '#', a
    // section name holding ']', or a line break in any of the three (any of
    // which would change other lines of the file). White space around the
    // value is not kept by the file format.
    int SetTextValue(const char* lpszSection, const char* lpszKey, const char* lpszValue);
    // Writes to a phone path, or with nullptr to the file it was loaded
    // from. False when there is no such file or the write fails.
    bool SaveToFile(const char* lpszPath);
    // The document's bytes as SaveToFile would write them (as a C string:
    // cut at a NUL byte, which only SaveToFile keeps).
    chStringA ExportToText() const;
    // The phone path the document is bound to, "" if none.
    const chStringA& GetFileName() const { return m_sFileName; }

private:
    struct impl;
    impl* m_pImpl;
    chStringA m_sFileName;
};

} // namespace KIV_FileHelper

// Reads one value from an INI file at a phone path (loaded afresh each
// call); lpszDefault ("" when null) when the file or the key is missing.
KIV_API chStringA kivGetProfileString(const char* lpszFile, const char* lpszSection, const char* lpszKey,
                                      const char* lpszDefault);
// The value as an integer: "0x"/"0X" then hexadecimal, else decimal, with an
// optional sign, clamped to the int range; nDefault when the key is missing
// or its value does not start with a number.
KIV_API int kivGetProfileInt(const char* lpszFile, const char* lpszSection, const char* lpszKey, int nDefault);
// The configuration store: see the top of this header.
KIV_API chStringA kivGetRegistryString(const char* lpszFile, const char* lpszSection, const char* lpszKey,
                                       const char* lpszDefault);
// Nonzero when the value was stored and the file written.
KIV_API int kivSetRegistryString(const char* lpszFile, const char* lpszSection, const char* lpszKey,
                                 const char* lpszValue);
