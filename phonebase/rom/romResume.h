// Private to the library: the resume script's command, where the tests
// reach it.
#pragma once

#include <cstring>

#include "_chString.h"

namespace romParserInternal {

// The command that resumes an install of lpszURL: the boot program with one
// argument, the installROMFile call, quoted first as a text-method
// parameter and then for the shell, so that no character of the URL
// changes the command. Empty for a URL holding a double quote, which the
// installer refuses.
inline KIV_StringHelper::chStringA ResumeCommand(const char* lpszURL, int bForce) {
    if (lpszURL == nullptr || strchr(lpszURL, '"') != nullptr)
        return KIV_StringHelper::chStringA();
    // A text-method parameter in double quotes: a backslash escapes the next
    // character, and control characters travel as escapes so the script
    // stays on one line.
    KIV_StringHelper::chStringA sCall = "installROMFile(\"";
    for (const char* p = lpszURL; *p; ++p) {
        switch (*p) {
        case '\\': sCall += "\\\\"; break;
        case '\n': sCall += "\\n"; break;
        case '\r': sCall += "\\r"; break;
        case '\t': sCall += "\\t"; break;
        case '\f': sCall += "\\f"; break;
        case '\v': sCall += "\\v"; break;
        default: sCall += *p; break;
        }
    }
    KIV_StringHelper::chStringA sForce;
    sForce.Format("\", %d)", bForce);
    sCall += sForce;
    // Then one word for the shell: inside single quotes nothing is special
    // but the single quote itself, which closes, is escaped and reopens.
    KIV_StringHelper::chStringA sCommand = "/mini-boot/bin/idleBox.exx";
    sCommand += " '";
    for (const char* p = sCall; *p; ++p) {
        if (*p == '\'')
            sCommand += "'\\''";
        else
            sCommand += *p;
    }
    sCommand += "'";
    return sCommand;
}

} // namespace romParserInternal
