// The HTTP clients' URL parsers on any text: the strict one gives only its
// documented codes, anything it accepts the lenient one accepts too, and
// every text field of an accepted record is a C string.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    url_info strict;
    autop_err_info err{};
    int rc = http_parse_url_c(text.c_str(), &strict, &err);
    if (rc != 0 && rc != HTTP_ERR_NOMEM && rc != HTTP_ERR_SCHEME && rc != HTTP_ERR_PORT)
        abort();
    if (rc != 0)
        return 0;
    if (memchr(strict.scheme, '\0', sizeof(strict.scheme)) == nullptr || strict.host == nullptr ||
        strict.filename == nullptr)
        abort();
    if (strcmp(strict.scheme, "http") != 0 && strcmp(strict.scheme, "https") != 0)
        abort();
    url_info lenient;
    if (http_parse_url(text.c_str(), &lenient, nullptr) != 0)
        abort();
    url_info_free(&lenient);
    url_info_free(&strict);
    return 0;
}
