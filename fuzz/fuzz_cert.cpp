// Certificate texts from arbitrary bytes: the one-line name splitter, the
// two ASN.1 time parsers (the bytes as UTCTime and as GeneralizedTime), and
// ca_info on the bytes as a PEM file. The outputs must stay NUL-terminated
// inside their fields.
#include <openssl/asn1.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "http_client.h"
#include "kivBase.h"
#include "https.h"

static void quiet(void*, const kivTraceRecord&) {}

static std::string tempFile() {
    char dir[] = "/tmp/fuzz_cert.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    return std::string(dir) + "/cert.pem";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string s_file = tempFile();
    static bool s_bInit = (kivSetTraceSink(quiet, nullptr), unsetenv("PHONEBASE_ROOT"), APDebugLevel = 0, true);
    (void)s_bInit;

    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.c_str();
    char to[50] = "", by[50] = "";
    issuer_name_parse(&name[0], to, by);
    if (memchr(to, 0, sizeof(to)) == nullptr || memchr(by, 0, sizeof(by)) == nullptr)
        abort();

    // Exactly the input's bytes, no terminator: the parsers must stay inside.
    std::vector<unsigned char> bytes(data, data + size);
    for (int type : {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME}) {
        asn1_string_st t;
        t.length = static_cast<int>(bytes.size());
        t.type = type;
        t.data = bytes.empty() ? nullptr : bytes.data();
        t.flags = 0;
        char out[52];
        memset(out, 'x', sizeof(out));
        if (asn1_time_parse(&t, out) == 0 && memchr(out, 0, sizeof(out)) == nullptr)
            abort();
    }

    FILE* f = fopen(s_file.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    ca_cert_info info;
    if (ca_info(s_file.c_str(), &info) == 0 &&
        (memchr(info.issued_to, 0, 50) == nullptr || memchr(info.expires, 0, 52) == nullptr))
        abort();
    return 0;
}
