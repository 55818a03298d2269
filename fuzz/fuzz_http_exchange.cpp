// The HTTP exchange over a scripted transport: any answer (or two, for a
// 401 and its retry) and any request lines a caller might add. The answer
// head's headers, the status and the body must stay within what came and
// what was announced; lines that would split a request are never sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "net/http_exchange.h"

namespace {

class scriptTransport : public netTransport::transport {
public:
    scriptTransport(std::string answer, std::string* pSent) : m_answer(std::move(answer)), m_pSent(pSent) {}
    int send(const void* p, int n, const chTimeout&) override {
        m_pSent->append(static_cast<const char*>(p), static_cast<size_t>(n));
        return n;
    }
    int receive(void* p, int nMax, const chTimeout&) override {
        if (m_answer.empty())
            return 0;
        size_t n = m_answer.size() < static_cast<size_t>(nMax) ? m_answer.size() : static_cast<size_t>(nMax);
        memcpy(p, m_answer.data(), n);
        m_answer.erase(0, n);
        return static_cast<int>(n);
    }
    void close() override {}

private:
    std::string m_answer;
    std::string* m_pSent;
};

} // namespace

// Input: flags byte, request lines up to the first NUL, then the first
// answer up to "\0\0", then the retry's answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000)
        return 0;
    APDebugLevel = 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool bTls = data[0] & 1;
    bool bPartialOk = data[0] & 2;
    size_t nLinesEnd = input.find('\0');
    std::string lines = input.substr(0, nLinesEnd);
    std::string rest = nLinesEnd == std::string::npos ? "" : input.substr(nLinesEnd + 1);
    size_t nSplit = rest.find(std::string("\0\0", 2));
    std::string answers[2] = {rest.substr(0, nSplit), nSplit == std::string::npos ? "" : rest.substr(nSplit + 2)};

    std::string sent[2];
    int nConnects = 0;
    netHttp::connectFn connect = [&]() -> std::unique_ptr<netTransport::transport> {
        if (nConnects >= 2)
            return nullptr;
        int i = nConnects++;
        return std::unique_ptr<netTransport::transport>(new scriptTransport(answers[i], &sent[i]));
    };
    netHttp::exchangeRequest request;
    request.sHeaders = lines;
    request.bPartialOk = bPartialOk;
    netHttp::exchange ex;
    bool bOpen = ex.openWith(connect, "http://u:p@fuzz.test/f", 1000, bTls, request);
    if (!httpCommon::isCleanHeaderLines(lines.c_str()) && nConnects != 0)
        abort(); // a request that could split was sent
    for (const std::string& s : sent)
        if (!s.empty() && s.find("\r\n\r\n") != s.size() - 4)
            abort(); // exactly one head, ended once
    if (bOpen) {
        if (ex.status() != 200 && ex.status() != 206)
            abort();
        for (const auto& h : ex.head().headers)
            if (h.first.find_first_of("\r\n") != std::string::npos || h.second.find_first_of("\r\n") != std::string::npos)
                abort();
        long long nTotal = 0;
        char buf[1024];
        for (int n; (n = ex.read(buf, sizeof(buf), 100)) > 0;)
            nTotal += n;
        if (ex.contentLength() >= 0 && nTotal > ex.contentLength())
            abort();
    }
    return 0;
}
