// The FTP stream.
#include <cstring>

#include "fileStream.h"
#include "fileStreamInternal.h"

namespace fileStreamInternal {

bool ftpIsCleanArgument(const char* lpszText, int nLength) {
    if (lpszText == nullptr)
        return true;
    if (nLength < 0)
        nLength = static_cast<int>(strlen(lpszText));
    for (int i = 0; i < nLength; ++i)
        if (lpszText[i] == '\r' || lpszText[i] == '\n' || lpszText[i] == '\0')
            return false;
    return true;
}

} // namespace fileStreamInternal

ftpStream::~ftpStream() {}

bool ftpStream::OpenStream(const char*, int, const char*, const char*, const char*) {
    kivTrace(2, "ftp: not available yet");
    return false;
}

int ftpStream::ReadStream(void*, int, int) { return 0; }

void ftpStream::CloseStream() { Close(); }
