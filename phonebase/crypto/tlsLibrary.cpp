// The tables of tlsLibrary.h: each is filled once, by the first thread
// that asks, from a copy that is only published whole.
#include "crypto/tlsLibrary.h"

#include <dlfcn.h>

#include <mutex>

#include "kivBase.h"

namespace tlsLibrary {

namespace {

template <class F>
bool resolve(void* pLibrary, const char* lpszSoname, const char* lpszName, F& slot, std::string& why) {
    void* p = findFunction(pLibrary, lpszSoname, lpszName, why);
    if (p == nullptr)
        return false;
    slot = reinterpret_cast<F>(p);
    return true;
}

// The && stops the lookups at the first failure, so why keeps the first missing name. With a null
// library bOK starts false, and the reason from dlopen stays.
#define PHONEBASE_TLS_RESOLVE(name) bOK = bOK && resolve(pLibrary, lpszSoname, #name, table.name, table.why);

bool fillCrypto(cryptoFunctions& table) {
    const char* lpszSoname = kCryptoLibrary;
    void* pLibrary = openLibrary(lpszSoname, table.why);
    bool bOK = pLibrary != nullptr;
    PHONEBASE_CRYPTO_FUNCTIONS(PHONEBASE_TLS_RESOLVE)
    return bOK;
}

bool fillSsl(sslFunctions& table) {
    // The table is passed as its cryptoFunctions base, so one sslFunctions also holds libcrypto's
    // pointers; if they fail, libssl is not opened.
    if (!fillCrypto(table))
        return false;
    const char* lpszSoname = kSslLibrary;
    void* pLibrary = openLibrary(lpszSoname, table.why);
    bool bOK = pLibrary != nullptr;
    PHONEBASE_SSL_FUNCTIONS(PHONEBASE_TLS_RESOLVE)
    return bOK;
}

bool fillCrypt(cryptFunctions& table) {
    const char* lpszSoname = kCryptLibrary;
    void* pLibrary = openLibrary(lpszSoname, table.why);
    bool bOK = pLibrary != nullptr;
    PHONEBASE_CRYPT_FUNCTIONS(PHONEBASE_TLS_RESOLVE)
    return bOK;
}

#undef PHONEBASE_TLS_RESOLVE

// A table either whole or all stand-ins, with the reason traced once.
template <class T>
void load(T& table, bool (*fill)(T&)) {
    // A failed fill may leave some real pointers in this local; only its why is copied out.
    T loaded;
    if (fill(loaded)) {
        table = loaded;
        table.bLoaded = true;
        return;
    }
    table.why = loaded.why;
    kivTrace(2, "Error %s", table.why.c_str());
}

} // namespace

void* openLibrary(const char* lpszSoname, std::string& why) {
    // RTLD_NOW binds the library's symbols here, so an unresolved one fails the load and not a
    // later call.
    void* p = dlopen(lpszSoname, RTLD_NOW | RTLD_LOCAL);
    if (p == nullptr) {
        // dlerror can return null, which must not be appended to a std::string.
        const char* lpszError = dlerror();
        why = std::string(lpszSoname) + " cannot be loaded: " + (lpszError ? lpszError : "not found");
    }
    return p;
}

void* findFunction(void* pLibrary, const char* lpszSoname, const char* lpszName, std::string& why) {
    dlerror();
    // With glibc a null handle is RTLD_DEFAULT, and dlsym would search the whole program instead
    // of failing.
    void* p = pLibrary != nullptr ? dlsym(pLibrary, lpszName) : nullptr;
    if (p == nullptr)
        why = std::string(lpszSoname) + " has no " + lpszName;
    return p;
}

// Never freed: a thread may still use a table while the process exits.
#define PHONEBASE_TLS_TABLE(type, fill)                                        \
    static type* s_pTable = nullptr;                                           \
    static std::once_flag s_once;                                              \
    std::call_once(s_once, [] {                                                \
        type* p = new type;                                                    \
        load<type>(*p, fill);                                                  \
        s_pTable = p;                                                          \
    });                                                                        \
    return *s_pTable;

// Each accessor has its own statics, so crypto() and ssl() fill separate tables. A failed load
// also completes call_once and is not tried again.
const cryptoFunctions& crypto() { PHONEBASE_TLS_TABLE(cryptoFunctions, fillCrypto) }
const sslFunctions& ssl() { PHONEBASE_TLS_TABLE(sslFunctions, fillSsl) }
const cryptFunctions& crypt() { PHONEBASE_TLS_TABLE(cryptFunctions, fillCrypt) }

#undef PHONEBASE_TLS_TABLE

} // namespace tlsLibrary
