// The runtime's core: the trace sink behind every check and trace, and the
// character classes. The formatter is in format.cpp.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <langinfo.h>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>

#include "_chString.h"
#include "forkSafe.h"
#include "kivBase.h"

// Turns failed checks, warnings and formatted traces into records and hands each to one sink, the
// installed function or a default that writes to stderr. The sink and its context are guarded by
// one mutex, taken both to install and to deliver, so a report cannot pair a new function with an
// old context. Trace levels are compared in the default sink only; an installed sink also gets the
// records above the level. The character functions at the end are plain ASCII range tests that
// ignore the locale.
const char szNULL[4] = {0, 0, 0, 0};
const unsigned short wszNULL[2] = {0, 0};

// ---------------------------------------------------------------------------
// Trace sink

namespace {

// A child forked while another thread reported takes a lock of its own
// instead of waiting for good at its first report; the sink is two words
// that a child keeps as they were.
struct sinkTag {
    static void dropped() {}
};
kivInternal::forkSafeMutex<sinkTag> s_sinkMutex;
kivTraceSinkFn g_pfnSink = nullptr;
void* g_pSinkContext = nullptr;

// Unset, empty or non-numeric text gives 2, and digits followed by other text still count. The
// result is held within 0..99: "5x" gives 5, "-3" gives 0 and "250" gives 99.
int readTraceLevel() {
    const char* s = getenv("PHONEBASE_TRACE");
    if (s == nullptr || *s == 0)
        return 2;
    char* end = nullptr;
    long n = strtol(s, &end, 10);
    if (end == s)
        return 2;
    return static_cast<int>(n < 0 ? 0 : (n > 99 ? 99 : n));
}

void stderrSink(const kivTraceRecord& r) {
    switch (r.nKind) {
    case KIV_TRACE_ERROR:
        fprintf(stderr, "check failed: %s(%d): %s\n", r.lpszFile ? r.lpszFile : "?", r.nLine, r.lpszText);
        break;
    case KIV_TRACE_WARNING:
        fprintf(stderr, "warning: %s(%d): %s\n", r.lpszFile ? r.lpszFile : "?", r.nLine, r.lpszText);
        break;
    default: {
        // With the default level of 2, the level 3 records from tracePrintf stop here. Errors and
        // warnings are printed whatever the level.
        if (r.nLevel > kivTraceLevel())
            return;
        size_t n = strlen(r.lpszText);
        fprintf(stderr, "%s%s", r.lpszText, (n > 0 && r.lpszText[n - 1] == '\n') ? "" : "\n");
        break;
    }
    }
}

void deliver(const kivTraceRecord& r) {
    int savedErrno = errno; // reporting must not disturb the caller's errno
    {
        // Held through the sink call, so reports from several threads come out one after another.
        std::lock_guard<kivInternal::forkSafeMutex<sinkTag>> g(s_sinkMutex);
        if (g_pfnSink)
            g_pfnSink(g_pSinkContext, r);
        else
            stderrSink(r);
    }
    errno = savedErrno;
}

void deliverFormatted(int nKind, int nLevel, const char* lpszFormat, va_list args) {
    char buffer[2048];
    int n = chVsprintf(buffer, sizeof buffer, lpszFormat, args);
    // A failed format still delivers a record, with empty text.
    if (n < 0)
        buffer[0] = 0;
    // The text points into this stack buffer, so a sink that keeps it must copy it before
    // returning.
    kivTraceRecord r{nKind, nLevel, nullptr, 0, buffer};
    deliver(r);
}

} // namespace

void kivSetTraceSink(kivTraceSinkFn pfnSink, void* pContext) {
    std::lock_guard<kivInternal::forkSafeMutex<sinkTag>> g(s_sinkMutex);
    g_pfnSink = pfnSink;
    g_pSinkContext = pContext;
}

int kivTraceLevel() {
    // The environment is read at the first call only; later changes to it have no effect.
    static const int nLevel = readTraceLevel();
    return nLevel;
}

bool kivErrorMessage(bool bCondition, const char* lpszFile, int nLine, const char* lpszText) {
    if (!bCondition) {
        // A null text becomes "" because the default sink passes it to %s and strlen; a null file
        // name may stay and prints as "?".
        kivTraceRecord r{KIV_TRACE_ERROR, 0, lpszFile, nLine, lpszText ? lpszText : ""};
        deliver(r);
    }
    return bCondition;
}

bool kivWarningMessage(bool bCondition, const char* lpszFile, int nLine, const char* lpszText) {
    if (!bCondition) {
        kivTraceRecord r{KIV_TRACE_WARNING, 0, lpszFile, nLine, lpszText ? lpszText : ""};
        deliver(r);
    }
    return bCondition;
}

void kivTraceV(int nLevel, const char* lpszFormat, va_list args) {
    deliverFormatted(KIV_TRACE_TRACE, nLevel, lpszFormat, args);
}

void kivTrace(int nLevel, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    deliverFormatted(KIV_TRACE_TRACE, nLevel, lpszFormat, args);
    va_end(args);
}

void tracePrintf(const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    deliverFormatted(KIV_TRACE_PRINT, 3, lpszFormat, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Characters: see kivBase.h for why no byte is a lead or trail byte.

bool chIsLeadbyte(char) { return false; }
bool chIsTrailbyte(const char*, const char*) { return false; }
bool chIsWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool chIsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool chIsDigit(int c) { return c >= '0' && c <= '9'; }
// Values outside a..z, negative ones included, come back unchanged.
int chUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
int chLower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
