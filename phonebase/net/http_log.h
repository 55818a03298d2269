// Private: the debug log of the HTTP and HTTPS clients. Lines go to syslog
// at LOG_DEBUG as "<source>(<line>): <text>", each gated by APDebugLevel.
// Tests include this header to capture the lines through the sink hook.
#pragma once

#include <cstdarg>

#include "http_client.h"

// Logs when APDebugLevel is above threshold. Does not evaluate the
// arguments otherwise.
#define HTTP_LOG(source, threshold, ...)                                  \
    do {                                                                  \
        if (APDebugLevel > (threshold))                                   \
            httpLogWrite(source, __LINE__, __VA_ARGS__);                  \
    } while (0)

// Formats and sends one line. Any text after "authorization:" (any case)
// up to the end of its line is masked before the line leaves, as a last
// guard; callers still leave such lines out themselves.
void httpLogWrite(const char* lpszSource, int nLine, const char* lpszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// Test hook: while a sink is set, every line goes to it (already masked,
// with the "<source>(<line>): " prefix) instead of syslog. Null restores
// syslog. Exported only for the suites; not part of the interface.
typedef void (*httpLogSinkFn)(void* pContext, int nPriority, const char* lpszLine);
PHONEBASE_API void httpLogSetSink(httpLogSinkFn pfnSink, void* pContext);
// What httpLogSetSink does, inside the library.
void httpLogUseSink(httpLogSinkFn pfnSink, void* pContext);

// The default receive limit in seconds (http_set_timeout; http_common.cpp).
int httpDefaultRecvSeconds();
void httpSetDefaultRecvSeconds(int nSeconds);
