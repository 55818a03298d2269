// Certificate texts from arbitrary bytes: the one-line name splitter, the
// two ASN.1 time parsers (the bytes as UTCTime and as GeneralizedTime), and
// ca_info on the bytes as a PEM file. The outputs must stay NUL-terminated
// inside their fields.
#include <openssl/asn1.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "http_client.h"
#include "https.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The file lives in the run's own root, which goes with the process.
    fuzzSupport::phoneRoot("fuzz_cert");
    APDebugLevel = 0;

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

    fuzzSupport::writeInput("/cert.pem", data, size);
    ca_cert_info info;
    if (ca_info("/cert.pem", &info) == 0 &&
        (memchr(info.issued_to, 0, 50) == nullptr || memchr(info.expires, 0, 52) == nullptr))
        abort();
    return 0;
}
