// Dropping the bytes of modules that are not installed: read through, or
// over HTTP and HTTPS not fetched at all (a Range request).
#include "rom/romSkip.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/http_exchange.h"
#include "transfer/fileStreamInternal.h"
#include "urlInfo.h"

namespace romSkip {

namespace {

const int kTimeoutMs = 5000; // as the download manager opens HTTP streams

// Reads and drops nBytes of the stream without counting them; false when
// it ends first.
bool readThrough(pipeStream& stream, int64_t nBytes) {
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    while (nBytes > 0) {
        int nChunk = nBytes < 64 * 1024 ? static_cast<int>(nBytes) : 64 * 1024;
        int n = stream.ReadStream(buf.get(), 1, nChunk);
        if (n <= 0)
            return false;
        nBytes -= n;
    }
    return true;
}

// "bytes FIRST-LAST/TOTAL" of exactly the rest of the image from nFirst.
bool rangeFits(const char* lpszRange, int64_t nFirst, uint64_t nTotal) {
    if (lpszRange == nullptr)
        return false;
    unsigned long long a = 0, b = 0, t = 0;
    char tail = 0;
    if (sscanf(lpszRange, "bytes %llu-%llu/%llu%c", &a, &b, &t, &tail) != 3)
        return false;
    return a == static_cast<unsigned long long>(nFirst) && t == nTotal && b + 1 == t;
}

std::string validatorOf(const netHttp::exchange& ex) {
    const char* p = ex.header("etag");
    if (p == nullptr || *p == 0)
        p = ex.header("last-modified");
    return p ? p : "";
}

// The stream in place of the manager's, which is closed; the received
// count moves on by nSkip.
void adopt(fileDownload& download, pipeStream* pStream, const chStringA& sURL, int64_t nSkip) {
    download.AttachDownloadStream(pStream);
    download.m_strCurrentURL = sURL;
    download.m_nReceivedBytes += static_cast<int>(nSkip);
    download.UpdateReceivedBytes(download.m_nReceivedBytes);
}

// The whole image again on pStream: its head must be the one read before.
bool wholeImage(fileDownload& download, pipeStream* pStream, const chStringA& sURL, const imageStart& image,
                int64_t nTarget, int64_t nSkip) {
    std::unique_ptr<pipeStream> owned(pStream);
    std::string head(image.head.size(), '\0');
    if (head.empty() || pStream->ReadStream(&head[0], static_cast<int>(head.size()), 1) != 1 || head != image.head) {
        kivTrace(2, "Error the image changed while it was installed");
        return false;
    }
    if (!readThrough(*pStream, nTarget - static_cast<int64_t>(head.size())))
        return false;
    adopt(download, owned.release(), sURL, nSkip);
    return true;
}

} // namespace

bool skip(fileDownload& download, const imageStart& image, int64_t nAt, int64_t nSkip) {
    if (nSkip <= 0)
        return true;
    const chStringA sURL = download.GetCurrentURL();
    urlInfo url(sURL);
    const bool bTls = url.m_strScheme == "https";
    std::string validator =
        download.m_pCurrentStream ? fileStreamInternal::answerValidator(download.m_pCurrentStream) : std::string();
    if (nSkip < kRangeMinBytes || (!bTls && url.m_strScheme != "http") || validator.empty() || image.head.empty() ||
        static_cast<uint64_t>(nAt + nSkip) >= image.nTotal)
        return download.DownloadToNULL(static_cast<int>(nSkip)) != 0;

    const int64_t nTarget = nAt + nSkip;
    kivTrace(2, "Asking for the image from byte %" PRId64 " (%" PRId64 " bytes skipped)", nTarget, nSkip);
    // The open stream goes first: an HTTPS connection is one per process.
    download.CloseDownloadStream();
    netHttp::exchangeRequest request;
    char szRange[64];
    snprintf(szRange, sizeof(szRange), "Range: bytes=%" PRId64 "-\r\n", nTarget);
    request.sHeaders = szRange;
    request.bPartialOk = true;
    netHttp::exchange* pExchange = nullptr;
    pipeStream* pStream = fileStreamInternal::openExchangeStream(sURL, kTimeoutMs, bTls, request, &pExchange);
    if (pStream != nullptr && pExchange != nullptr) {
        std::string now = validatorOf(*pExchange);
        if (pExchange->status() == 206 && now == validator && rangeFits(pExchange->header("content-range"), nTarget, image.nTotal)) {
            adopt(download, pStream, sURL, nSkip);
            return true;
        }
        if (pExchange->status() == 200) {
            kivTrace(2, "The server sent the whole image");
            return wholeImage(download, pStream, sURL, image, nTarget, nSkip);
        }
        kivTrace(2, "The server's partial answer does not fit (validator %s, was %s): the whole image again",
                 now.c_str(), validator.c_str());
    }
    delete pStream;
    pStream = fileStreamInternal::openExchangeStream(sURL, kTimeoutMs, bTls, netHttp::exchangeRequest(), nullptr);
    if (pStream == nullptr)
        return false;
    return wholeImage(download, pStream, sURL, image, nTarget, nSkip);
}

} // namespace romSkip
