// Private to the library: what the stream files share, and the protocol
// parsers that tests and fuzz targets reach without the library exporting
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "_chString.h"
#include "fileStream.h"
#include "kivShare.h"

namespace netHttp {
struct exchangeRequest;
}

namespace fileStreamInternal {

// nSize * nCount when both are positive and the product fits an int; 0
// otherwise (nothing to deliver).
int wantedBytes(int nSize, int nCount);

// The URL's canonical text with its pin replaced by "***", for traces.
chStringA maskedURL(const urlInfo& url);

// One download scheme: the stream that fileDownload opens for it. Each
// entry is defined in its stream's file; the manager looks them up in one
// table (fileStream.cpp).
struct streamScheme {
    const char* lpszScheme; // compared case-sensitively
    int nDefaultPort;       // when the URL names none; 0: the scheme takes no port
    int nTimeoutMs;         // the read timeout the stream opens with
    // The open stream, owned by the caller; null when the open failed.
    pipeStream* (*open)(const urlInfo& url, int nPort, int nTimeoutMs);
};
extern const streamScheme kHttpsScheme; // fileStream_http.cpp
extern const streamScheme kHttpScheme;  // fileStream_http.cpp
extern const streamScheme kFtpScheme;   // fileStream_ftp.cpp
extern const streamScheme kTftpScheme;  // fileStream_tftp.cpp
extern const streamScheme kFileScheme;  // fileStream.cpp
// The entry of a scheme; null for one the manager does not speak.
const streamScheme* findStreamScheme(const char* lpszScheme);

// Opens a stream of class T with its OpenStream arguments; null (the
// stream destroyed) when the open fails.
template <class T, class... Args> pipeStream* openOrNull(int nTimeoutMs, Args... args) {
    T* p = new T;
    p->SetReadTimeout(nTimeoutMs);
    if (p->OpenStream(args...))
        return p;
    delete p;
    return nullptr;
}

// An HTTP (or with bTls HTTPS) GET with the request's extra lines as a
// stream the caller owns: null when the exchange failed. *ppExchange, when
// given, points at the stream's exchange (status, headers) for as long as
// the stream lives.
pipeStream* openExchangeStream(const char* lpszURL, int nTimeoutMs, bool bTls, const netHttp::exchangeRequest& request,
                               netHttp::exchange** ppExchange = nullptr);

// The validator of the answer an HTTP or HTTPS stream opened with: its
// ETag, else its Last-Modified; "" for other streams, for an answer with
// neither, or when it is no longer known (the last eight opens are).
std::string answerValidator(const pipeStream* pStream);

// Whether the stream stopped before the end its protocol marks (the last
// TFTP block, the end of an HTTP or HTTPS body as the download manager
// opens them, an FTP closing reply of 2xx): ReadStream gives 0 at an error
// or a time-out as it does at the end. False for streams that mark no end.
bool endedBeforeItsEnd(const pipeStream* pStream);

} // namespace fileStreamInternal

#include "transfer/fileStreamWire.h"
