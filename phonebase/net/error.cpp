// The error record and debug level shared by the HTTP and HTTPS clients:
// autop_err, set_debug_level (the writer behind HTTP_LOG is http_log.cpp).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

#include "net/http_log.h"

const char* const kSource = "error";

PHONEBASE_API int APDebugLevel = 5;

PHONEBASE_API void httpLogSetSink(httpLogSinkFn pfnSink, void* pContext) { httpLogUseSink(pfnSink, pContext); }

extern "C" PHONEBASE_API void autop_err(int code, const char* desc, autop_err_info* err) {
    if (err != nullptr) {
        err->code = code;
        snprintf(err->desc, sizeof(err->desc), "%s", desc != nullptr ? desc : "");
    }
    HTTP_LOG(kSource, 0, "Errcode=0x%04x, desc:%s \n", static_cast<unsigned>(code), desc != nullptr ? desc : "");
}

extern "C" PHONEBASE_API void set_debug_level(int level) {
    if (level < 6)
        APDebugLevel = level;
    HTTP_LOG(kSource, 2, "APDebugLevel = %d)\n", APDebugLevel);
}
