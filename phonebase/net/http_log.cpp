// The syslog writer behind HTTP_LOG, with the suites' sink.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

#include "forkSafe.h"
#include "net/http_log.h"

namespace {

// A child forked while another thread wrote a line (a sink or syslog can
// take their time) takes a fresh lock; the sink's two words stay.
struct sinkTag {
    static void dropped() {}
};
kivInternal::forkSafeMutex<sinkTag> s_sinkMutex;
httpLogSinkFn s_pfnSink = nullptr;
void* s_pSinkContext = nullptr;

// Masks the value of every "authorization:" header in the text.
void maskAuthorization(char* lpszText) {
    static const char kName[] = "authorization:";
    const size_t nName = sizeof(kName) - 1;
    for (char* p = lpszText; *p;) {
        if (strncasecmp(p, kName, nName) != 0) {
            ++p;
            continue;
        }
        char* pValue = p + nName;
        char* pEnd = pValue + strcspn(pValue, "\r\n");
        if (pEnd - pValue >= 4) {
            memcpy(pValue, " ***", 4);
            memmove(pValue + 4, pEnd, strlen(pEnd) + 1);
            p = pValue + 4;
        } else {
            // Also a name that ends the text: never step past its NUL.
            memset(pValue, '*', static_cast<size_t>(pEnd - pValue));
            p = pEnd;
        }
    }
}

} // namespace

void httpLogWrite(const char* lpszSource, int nLine, const char* lpszFormat, ...) {
    char szLine[2048];
    int nPrefix = snprintf(szLine, sizeof(szLine), "%s(%d): ", lpszSource, nLine);
    if (nPrefix < 0 || nPrefix >= static_cast<int>(sizeof(szLine)))
        return;
    va_list args;
    va_start(args, lpszFormat);
    vsnprintf(szLine + nPrefix, sizeof(szLine) - static_cast<size_t>(nPrefix), lpszFormat, args);
    va_end(args);
    maskAuthorization(szLine);

    std::lock_guard<kivInternal::forkSafeMutex<sinkTag>> guard(s_sinkMutex);
    if (s_pfnSink != nullptr)
        s_pfnSink(s_pSinkContext, LOG_DEBUG, szLine);
    else
        syslog(LOG_DEBUG, "%s", szLine);
}

void httpLogUseSink(httpLogSinkFn pfnSink, void* pContext) {
    std::lock_guard<kivInternal::forkSafeMutex<sinkTag>> guard(s_sinkMutex);
    s_pfnSink = pfnSink;
    s_pSinkContext = pContext;
}
