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

#define FILESTREAM_SOURCE "fileStream"

namespace fileStreamInternal {

// nSize * nCount when both are positive and the product fits an int; 0
// otherwise (nothing to deliver).
int wantedBytes(int nSize, int nCount);

// The URL's canonical text with its pin replaced by "***", for traces.
chStringA maskedURL(const urlInfo& url);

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

} // namespace fileStreamInternal

#include "transfer/fileStreamWire.h"
