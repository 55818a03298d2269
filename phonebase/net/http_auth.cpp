// HTTP authentication after RFC 2617 and the C helpers it uses.
//
//   helpers     case-blind comparison, tokenizer, printf family, base64 (RFC 4648), MD5
//   challenge   Curl_input_auth: "Basic" or "Digest" with its parameters
//   answer      Curl_output_auth / Curl_output_digest: the Authorization line
//
// Nothing here logs: the texts carry passwords, hashes of them and
// Authorization lines. Texts handed out are malloc'd; callers free them.
#include "http_auth.h"

#include <sys/random.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum.h"
#include "kivClock.h"

// ---------------------------------------------------------------------------
// Helpers

static int asciiLower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

extern "C" int Curl_raw_nequal(const char* first, const char* second, size_t n) {
    if (first == nullptr || second == nullptr)
        return 0;
    for (; n > 0; --n, ++first, ++second) {
        int a = asciiLower(static_cast<unsigned char>(*first));
        int b = asciiLower(static_cast<unsigned char>(*second));
        if (a != b)
            return 0;
        if (a == 0)
            break;
    }
    return 1;
}

extern "C" int Curl_raw_equal(const char* first, const char* second) {
    return Curl_raw_nequal(first, second, SIZE_MAX);
}

extern "C" char* Curl_strtok_r(char* ptr, const char* sep, char** end) {
    if (ptr == nullptr)
        ptr = end ? *end : nullptr;
    if (ptr == nullptr || sep == nullptr)
        return nullptr;
    ptr += strspn(ptr, sep);
    if (*ptr == 0) {
        *end = ptr;
        return nullptr;
    }
    char* token = ptr;
    ptr += strcspn(ptr, sep);
    if (*ptr) {
        *ptr = 0;
        *end = ptr + 1;
    } else {
        *end = ptr;
    }
    return token;
}

extern "C" int curl_mvsnprintf(char* buffer, size_t n, const char* format, va_list args) {
    if (buffer == nullptr || n == 0 || format == nullptr)
        return 0;
    int r = vsnprintf(buffer, n, format, args);
    if (r < 0) {
        buffer[0] = 0;
        return 0;
    }
    // what was written, not what would have been: callers advance by it
    return static_cast<size_t>(r) < n ? r : static_cast<int>(n - 1);
}

extern "C" int curl_msnprintf(char* buffer, size_t n, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = curl_mvsnprintf(buffer, n, format, args);
    va_end(args);
    return r;
}

extern "C" char* curl_mvaprintf(const char* format, va_list args) {
    if (format == nullptr)
        return nullptr;
    va_list measure;
    va_copy(measure, args);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0 || n == INT_MAX)
        return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr)
        return nullptr;
    vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    return text;
}

extern "C" char* curl_maprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = curl_mvaprintf(format, args);
    va_end(args);
    return text;
}

// RFC 4648 section 4: the standard alphabet with "=" padding.
static const char s_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

extern "C" size_t Curl_base64_encode(const char* input, size_t size, char** outptr) {
    if (outptr == nullptr)
        return 0;
    *outptr = nullptr;
    if (input == nullptr && size > 0)
        return 0;
    if (size > (SIZE_MAX - 1) / 4 * 3 - 2)
        return 0;
    size_t nOut = (size + 2) / 3 * 4;
    char* out = static_cast<char*>(malloc(nOut + 1));
    if (out == nullptr)
        return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    char* p = out;
    for (size_t i = 0; i < size; i += 3) {
        size_t nLeft = size - i;
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (nLeft > 1)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (nLeft > 2)
            v |= in[i + 2];
        *p++ = s_base64[(v >> 18) & 63];
        *p++ = s_base64[(v >> 12) & 63];
        *p++ = nLeft > 1 ? s_base64[(v >> 6) & 63] : '=';
        *p++ = nLeft > 2 ? s_base64[v & 63] : '=';
    }
    *p = 0;
    *outptr = out;
    return nOut;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

extern "C" void Curl_md5it(unsigned char* output, const unsigned char* input) {
    if (output == nullptr)
        return;
    const char* text = input ? reinterpret_cast<const char*>(input) : "";
    md5CheckSum md5;
    md5.addData(text, static_cast<int>(strlen(text)));
    // the checksum gives hex text; Digest wants the 16 bytes behind it
    chStringA strHex = md5.GetResult();
    const char* hex = strHex;
    if (strHex.GetLength() != 32) {
        memset(output, 0, 16);
        return;
    }
    for (int i = 0; i < 16; ++i)
        output[i] = static_cast<unsigned char>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
}

// Zeroes a text that held a password or a hash of one before freeing it.
static void freeSecret(char* text) {
    if (text == nullptr)
        return;
    volatile char* p = text;
    while (*p)
        *p++ = 0;
    free(text);
}

// ---------------------------------------------------------------------------
// Challenge

extern "C" void Curl_digest_cleanup_one(digest_data* d) {
    if (d == nullptr)
        return;
    char** texts[] = {&d->nonce, &d->cnonce, &d->realm, &d->opaque, &d->qop, &d->algorithm};
    for (char** t : texts) {
        free(*t);
        *t = nullptr;
    }
    d->nc = 0;
    d->algo = 0;
    d->stale = false;
}

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
static const char* skipBlanks(const char* p) {
    while (isBlank(*p))
        ++p;
    return p;
}

// One parameter: a name of 1 to 255 characters up to "=", then a quoted
// value, or a bare value up to CR, LF or ",". Values are kept to 1023
// characters, but the scan always moves past the whole value, so an
// over-long one cannot be read again as further parameters.
enum { AUTH_MAX_NAME = 255, AUTH_MAX_VALUE = 1023 };

struct authParam {
    char szName[AUTH_MAX_NAME + 1];
    char szValue[AUTH_MAX_VALUE + 1];
};

static void keepValue(authParam& param, const char* p, size_t n) {
    if (n > AUTH_MAX_VALUE)
        n = AUTH_MAX_VALUE;
    memcpy(param.szValue, p, n);
    param.szValue[n] = 0;
}

// Fills param and returns the position after the value; null when no
// parameter starts at p.
static const char* scanParam(const char* p, authParam& param) {
    size_t nName = strcspn(p, "=");
    if (nName == 0 || nName > AUTH_MAX_NAME || p[nName] != '=')
        return nullptr;
    memcpy(param.szName, p, nName);
    param.szName[nName] = 0;
    const char* v = p + nName + 1;
    if (*v == '"') {
        size_t n = strcspn(v + 1, "\"");
        if (n > 0) {
            keepValue(param, v + 1, n);
            const char* q = v + 1 + n;
            return *q == '"' ? q + 1 : q; // an unclosed quote runs to the end
        }
    }
    size_t n = strcspn(v, "\r\n,");
    if (n == 0)
        return nullptr;
    keepValue(param, v, n);
    if (strcmp(param.szValue, "\"\"") == 0)
        param.szValue[0] = 0;
    return v + n;
}

// Replaces *slot with a copy of value; false when out of memory.
static bool storeText(char** slot, const char* value) {
    char* copy = strdup(value);
    if (copy == nullptr)
        return false;
    free(*slot);
    *slot = copy;
    return true;
}

// Picks "auth" before "auth-int" from a list such as "auth,auth-int"; list
// items may carry white space around them (RFC 2617's #rule).
static const char* pickQop(const char* value) {
    char buf[AUTH_MAX_VALUE + 1];
    snprintf(buf, sizeof(buf), "%s", value);
    bool bAuth = false, bAuthInt = false;
    char* save = nullptr;
    for (char* t = Curl_strtok_r(buf, ", \t", &save); t; t = Curl_strtok_r(nullptr, ", \t", &save)) {
        if (Curl_raw_equal(t, "auth"))
            bAuth = true;
        else if (Curl_raw_equal(t, "auth-int"))
            bAuthInt = true;
    }
    return bAuth ? "auth" : (bAuthInt ? "auth-int" : nullptr);
}

extern "C" int Curl_input_auth(http_auth* a, bool proxy, const char* header) {
    if (a == nullptr)
        return CURLAUTH_INPUT_NONE;
    digest_data* d = proxy ? &a->proxydigest : &a->digest;
    auth_state* state = proxy ? &a->authproxy : &a->authhost;
    state->picked = 0;
    if (header == nullptr)
        return CURLAUTH_INPUT_NONE;
    const char* p = skipBlanks(header);

    if (Curl_raw_nequal(p, "Basic", 5)) {
        state->picked = 1;
        return CURLAUTH_INPUT_OK;
    }
    if (!Curl_raw_nequal(p, "Digest", 6))
        return CURLAUTH_INPUT_NONE;

    state->picked = 2;
    bool bHadNonce = d->nonce != nullptr;
    Curl_digest_cleanup_one(d);
    p += 6;

    authParam param;
    for (;;) {
        p = skipBlanks(p);
        const char* pNext = scanParam(p, param);
        if (pNext == nullptr)
            break;
        const char* name = param.szName;
        const char* value = param.szValue;
        if (Curl_raw_equal(name, "nonce")) {
            if (!storeText(&d->nonce, value))
                return CURLAUTH_INPUT_NOMEM;
        } else if (Curl_raw_equal(name, "stale")) {
            if (Curl_raw_equal(value, "true")) {
                d->stale = true;
                d->nc = 1;
            }
        } else if (Curl_raw_equal(name, "realm")) {
            if (!storeText(&d->realm, value))
                return CURLAUTH_INPUT_NOMEM;
        } else if (Curl_raw_equal(name, "opaque")) {
            if (!storeText(&d->opaque, value))
                return CURLAUTH_INPUT_NOMEM;
        } else if (Curl_raw_equal(name, "qop")) {
            const char* qop = pickQop(value);
            if (qop && !storeText(&d->qop, qop))
                return CURLAUTH_INPUT_NOMEM;
        } else if (Curl_raw_equal(name, "algorithm")) {
            if (!storeText(&d->algorithm, value))
                return CURLAUTH_INPUT_NOMEM;
            if (Curl_raw_equal(value, "MD5-sess"))
                d->algo = 1;
            else if (Curl_raw_equal(value, "MD5"))
                d->algo = 0;
            else
                return CURLAUTH_INPUT_BADALGO;
        }
        p = skipBlanks(pNext);
        if (*p == ',')
            ++p;
    }

    if (bHadNonce && !d->stale)
        return CURLAUTH_INPUT_BAD;
    return d->nonce ? CURLAUTH_INPUT_OK : CURLAUTH_INPUT_BAD;
}

// ---------------------------------------------------------------------------
// Answer

static int outputBasic(http_auth* a, bool proxy) {
    char** line = proxy ? &a->proxyuserpwd : &a->userpwd;
    const char* user = proxy ? a->proxyuser : a->user;
    const char* passwd = proxy ? a->proxypasswd : a->passwd;
    freeSecret(*line);
    *line = nullptr;

    char credentials[512];
    int n = snprintf(credentials, sizeof(credentials), "%s:%s", user ? user : "", passwd ? passwd : "");
    // cut credentials would only be refused by the server; say so here
    bool bFits = n >= 0 && static_cast<size_t>(n) < sizeof(credentials);
    char* encoded = nullptr;
    if (bFits)
        Curl_base64_encode(credentials, static_cast<size_t>(n), &encoded);
    volatile char* wipe = credentials;
    for (size_t i = 0; i < sizeof(credentials); ++i)
        wipe[i] = 0;
    if (encoded == nullptr)
        return CURLAUTH_OUTPUT_NOMEM;
    *line = curl_maprintf("%sAuthorization: Basic %s\r\n", proxy ? "Proxy-" : "", encoded);
    freeSecret(encoded);
    return *line ? CURLAUTH_OUTPUT_OK : CURLAUTH_OUTPUT_NOMEM;
}

// Lower-case hex MD5 of a text into 33 bytes.
static void md5Hex(const char* text, char hex[33]) {
    unsigned char digest[16];
    Curl_md5it(digest, reinterpret_cast<const unsigned char*>(text));
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    volatile unsigned char* wipe = digest;
    for (int i = 0; i < 16; ++i)
        wipe[i] = 0;
}

// RFC 2617 section 4.9: the cnonce lets the client vary what it hashes, so
// it must not be guessable. The kernel's generator gives 12 bytes; a kernel
// too old for it leaves the clock as the only source.
static char* makeCnonce() {
    unsigned char random[12];
    ssize_t n = getrandom(random, sizeof(random), GRND_NONBLOCK);
    char* cnonce = nullptr;
    if (n == static_cast<ssize_t>(sizeof(random))) {
        Curl_base64_encode(reinterpret_cast<const char*>(random), sizeof(random), &cnonce);
    } else {
        char szTime[7];
        snprintf(szTime, sizeof(szTime), "%06lld", static_cast<long long>(kivTime()));
        Curl_base64_encode(szTime, strlen(szTime), &cnonce);
    }
    return cnonce;
}

extern "C" int Curl_output_digest(http_auth* a, bool proxy, const char* method, const char* uri) {
    if (a == nullptr)
        return CURLAUTH_OUTPUT_NOMEM;
    digest_data* d = proxy ? &a->proxydigest : &a->digest;
    auth_state* state = proxy ? &a->authproxy : &a->authhost;
    char** line = proxy ? &a->proxyuserpwd : &a->userpwd;
    const char* user = proxy ? a->proxyuser : a->user;
    const char* passwd = proxy ? a->proxypasswd : a->passwd;
    if (user == nullptr)
        user = "";
    if (passwd == nullptr)
        passwd = "";
    if (method == nullptr)
        method = "";
    if (uri == nullptr)
        uri = "";
    freeSecret(*line);
    *line = nullptr;

    if (d->nonce == nullptr) {
        state->done = false;
        return CURLAUTH_OUTPUT_OK;
    }
    state->done = true;
    if (d->nc == 0)
        d->nc = 1;
    if (d->cnonce == nullptr || d->cnonce[0] == 0) {
        free(d->cnonce);
        d->cnonce = makeCnonce();
        if (d->cnonce == nullptr)
            return CURLAUTH_OUTPUT_NOMEM;
    }
    // a challenge without realm is answered with an empty one
    const char* realm = d->realm ? d->realm : "";

    char ha1[33], ha2[33], response[33];
    char* text = curl_maprintf("%s:%s:%s", user, realm, passwd);
    if (text == nullptr)
        return CURLAUTH_OUTPUT_NOMEM;
    md5Hex(text, ha1);
    freeSecret(text);
    if (d->algo == 1) {
        text = curl_maprintf("%s:%s:%s", ha1, d->nonce, d->cnonce);
        if (text == nullptr)
            return CURLAUTH_OUTPUT_NOMEM;
        md5Hex(text, ha1);
        freeSecret(text);
    }
    // qop "auth-int" would hash the entity body into A2; requests here carry
    // none that is hashed, so A2 is method and uri for both qop values
    text = curl_maprintf("%s:%s", method, uri);
    if (text == nullptr)
        return CURLAUTH_OUTPUT_NOMEM;
    md5Hex(text, ha2);
    free(text);

    if (d->qop)
        text = curl_maprintf("%s:%s:%08x:%s:%s:%s", ha1, d->nonce, static_cast<unsigned>(d->nc), d->cnonce,
                             d->qop, ha2);
    else
        text = curl_maprintf("%s:%s:%s", ha1, d->nonce, ha2);
    volatile char* wipe = ha1;
    for (size_t i = 0; i < sizeof(ha1); ++i)
        wipe[i] = 0;
    if (text == nullptr)
        return CURLAUTH_OUTPUT_NOMEM;
    md5Hex(text, response);
    freeSecret(text);

    const char* prefix = proxy ? "Proxy-" : "";
    char* out;
    if (d->qop) {
        out = curl_maprintf("%sAuthorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                            "cnonce=\"%s\", nc=%08x, qop=\"%s\", response=\"%s\"",
                            prefix, user, realm, d->nonce, uri, d->cnonce, static_cast<unsigned>(d->nc), d->qop,
                            response);
        if (strcmp(d->qop, "auth") == 0)
            d->nc++;
    } else {
        out = curl_maprintf("%sAuthorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                            "response=\"%s\"",
                            prefix, user, realm, d->nonce, uri, response);
    }
    if (out && d->opaque) {
        char* longer = curl_maprintf("%s, opaque=\"%s\"", out, d->opaque);
        free(out);
        out = longer;
    }
    if (out && d->algorithm) {
        char* longer = curl_maprintf("%s, algorithm=\"%s\"", out, d->algorithm);
        free(out);
        out = longer;
    }
    if (out) {
        char* longer = curl_maprintf("%s\r\n", out);
        free(out);
        out = longer;
    }
    if (out == nullptr)
        return CURLAUTH_OUTPUT_NOMEM;
    *line = out;
    return CURLAUTH_OUTPUT_OK;
}

extern "C" int Curl_output_auth(http_auth* a, bool proxy, const char* method, const char* uri) {
    if (a == nullptr)
        return CURLAUTH_OUTPUT_NOTPICKED;
    switch ((proxy ? a->authproxy : a->authhost).picked) {
    case 1:
        return outputBasic(a, proxy);
    case 2:
        return Curl_output_digest(a, proxy, method, uri);
    default:
        return CURLAUTH_OUTPUT_NOTPICKED;
    }
}
