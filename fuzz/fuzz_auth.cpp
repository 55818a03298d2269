// Challenge parsing on arbitrary "www-authenticate" texts, then the answer
// for whatever was picked. The first byte picks the server or proxy half;
// the answer must be one well-formed header line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    bool bProxy = data[0] & 1;
    // a heap copy of exactly the text, so reading past its NUL is caught
    std::string header(reinterpret_cast<const char*>(data + 1), size - 1);
    char* text = strdup(header.c_str());
    if (text == nullptr)
        return 0;

    http_auth a;
    memset(&a, 0, sizeof(a));
    a.user = a.proxyuser = const_cast<char*>("user");
    a.passwd = a.proxypasswd = const_cast<char*>("secret");
    int r = Curl_input_auth(&a, bProxy, text);
    if (r < 0 || r > 4)
        abort();
    // a second challenge on the same record, as a stale retry would be
    if (r == 4 && (data[0] & 2))
        Curl_input_auth(&a, bProxy, text);
    int out = Curl_output_auth(&a, bProxy, "GET", "/file");
    char* line = bProxy ? a.proxyuserpwd : a.userpwd;
    if (out == 0 && line != nullptr) {
        size_t n = strlen(line);
        if (n < 2 || strcmp(line + n - 2, "\r\n") != 0)
            abort();
    }
    Curl_digest_cleanup_one(&a.digest);
    Curl_digest_cleanup_one(&a.proxydigest);
    free(a.userpwd);
    free(a.proxyuserpwd);
    free(text);
    return 0;
}
