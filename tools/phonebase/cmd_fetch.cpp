// fetch URL [OUT]: downloads over HTTP or HTTPS through the library's own
// clients into a workstation file, with a progress bar when the server
// announces the size. The body is streamed, never held whole in memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "http_client.h"
#include "https.h"
#include "tool.h"

namespace {

const int kTimeoutSeconds = 30;
const int kBlock = 65536;

std::string defaultName(const std::string& url) {
    url_info parsed;
    std::string name;
    if (http_parse_url(url.c_str(), &parsed, nullptr) == 0) {
        std::string target = parsed.filename;
        target = target.substr(0, target.find_first_of("?#"));
        size_t slash = target.rfind('/');
        name = slash == std::string::npos ? target : target.substr(slash + 1);
        url_info_free(&parsed);
    }
    return name.empty() || name == "." || name == ".." ? "index.html" : name;
}

// Writes what a reader gives into out, with progress; "" on success.
template <typename ReadFn>
std::string copyBody(FILE* out, int total, pbtool::Progress& progress, ReadFn read) {
    std::string buffer(kBlock, '\0');
    long long done = 0;
    while (total < 0 || done < total) {
        int want = kBlock;
        if (total >= 0 && total - done < want)
            want = static_cast<int>(total - done);
        int n = read(&buffer[0], want);
        if (n <= 0)
            break;
        if (fwrite(buffer.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
            return "cannot write the output file";
        done += n;
        progress.update(done, total);
    }
    if (total >= 0 && done < total)
        return "the server sent " + std::to_string(done) + " of " + std::to_string(total) + " bytes";
    return "";
}

std::string fetchHttp(const std::string& url, FILE* out) {
    http_timeout t = {kTimeoutSeconds, kTimeoutSeconds, kTimeoutSeconds};
    url_info parsed;
    autop_err_info err{};
    if (http_parse_url(url.c_str(), &parsed, &err) < 0)
        return "cannot parse " + url;
    http_proxy none{nullptr, 0};
    char request[HTTP_REQUEST_SIZE];
    int sock = -1;
    int status = http_query("GET", none, parsed, "", 1, nullptr, 0, t, &sock, request);
    std::string error;
    int total = -1;
    if (status < 0) {
        error = "request failed (" + std::to_string(status) + ")";
    } else {
        int rc = http_respon_process(status, "GET", parsed, request, 0, &sock, t, 0xFFFFFFFFu, nullptr, nullptr,
                                     &total, &err);
        if (rc != 0)
            error = err.code != 0 ? std::string(err.desc) : "answer " + std::to_string(rc);
    }
    if (error.empty()) {
        pbtool::Progress progress("fetch");
        if (total < 0) // no length announced: the body is not read (HTTP client rule)
            total = 0;
        error = copyBody(out, total, progress, [&](char* buf, int n) { return http_read_buffer(sock, t, buf, n); });
        progress.finish();
    }
    if (sock >= 0)
        close(sock);
    url_info_free(&parsed);
    return error;
}

std::string fetchHttps(const std::string& url, FILE* out) {
    http_timeout t = {kTimeoutSeconds, kTimeoutSeconds, kTimeoutSeconds};
    http_proxy none{nullptr, 0};
    autop_err_info err{};
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    int sock = -1;
    if (https_connect_init(url.c_str(), none, nullptr, t, &ssl, &ctx, &sock, &err) != 0)
        return err.code != 0 ? std::string(err.desc) : "cannot connect";
    int total = -1, dataLen = 0;
    char* data = nullptr;
    int rc = https_respon_process(url.c_str(), none, t, 0xFFFFFFFFu, &ssl, &ctx, &sock, 0, &data, &dataLen, &total,
                                  &err);
    free(data);
    if (rc < 0)
        return err.code != 0 ? std::string(err.desc) : "answer " + std::to_string(rc);
    pbtool::Progress progress("fetch");
    // All but the last byte in blocks; the last one through
    // https_remain_to_ram, which also ends the connection.
    std::string error =
        total > 1 ? copyBody(out, total - 1, progress,
                             [&](char* buf, int n) { return https_read_buffer(ssl, sock, buf, n); })
                  : "";
    char last = 0;
    int got = https_remain_to_ram(ssl, ctx, sock, &last, 0, 1, &last, t, &err);
    if (error.empty() && total > 0) {
        if (got != 1)
            error = "the last byte did not arrive";
        else if (fwrite(&last, 1, 1, out) != 1)
            error = "cannot write the output file";
        else
            progress.update(total, total);
    }
    progress.finish();
    return error;
}

int cmdFetch(pbtool::Context& ctx) {
    if (ctx.args.empty() || ctx.args.size() > 2)
        return pbtool::fail("usage: phonebase fetch URL [OUT]");
    const std::string& url = ctx.args[0];
    bool https = strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!https && url.find("://") != std::string::npos && strncasecmp(url.c_str(), "http://", 7) != 0)
        return pbtool::fail("fetch speaks http:// and https:// only");
    std::string outPath = ctx.args.size() == 2 ? ctx.args[1] : defaultName(url);
    FILE* out = fopen(outPath.c_str(), "wb");
    if (out == nullptr)
        return pbtool::fail("cannot create " + outPath);
    std::string error = https ? fetchHttps(url, out) : fetchHttp(url, out);
    if (fclose(out) != 0 && error.empty())
        error = "cannot write the output file";
    if (!error.empty()) {
        unlink(outPath.c_str());
        return pbtool::fail(url + ": " + error);
    }
    printf("%s\n", outPath.c_str());
    return 0;
}

} // namespace

PBTOOL_COMMAND(s_fetch, "fetch", "URL [OUT]", "download a file over http or https", cmdFetch);
