// The store of trusted certificates and the phone's server certificate.
//
//   - time texts: the ASN.1 UTCTime and GeneralizedTime parsers
//   - descriptions: issuer_name_parse, ca_info, ser_ca_info
//   - the trusted folder: ca_dir_info, install_ca, del_ca
//   - the server certificate: install_ser_ca
//
// Trusted certificates are named by their subject-name hash with a ".0"
// link, which is the name the TLS library's hashed-directory lookup opens
// when it looks for the issuer of a chain.
#include <sys/stat.h>

#include "crypto/tlsLibrary.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/https_internal.h"
#include "kivFile.h"

namespace {
// libssl and libcrypto, loaded at their first use (crypto/tlsLibrary.h).
const tlsLibrary::sslFunctions& tls() { return tlsLibrary::ssl(); }
} // namespace

const char* const kSource = "https";

using httpsInternal::hostPath;

namespace {

struct bioFree {
    void operator()(BIO* p) const { tls().BIO_free_all(p); }
};
struct x509Free {
    void operator()(X509* p) const { tls().X509_free(p); }
};
struct ctxFree {
    void operator()(SSL_CTX* p) const { tls().SSL_CTX_free(p); }
};
typedef std::unique_ptr<BIO, bioFree> bioPtr;
typedef std::unique_ptr<X509, x509Free> x509Ptr;

const char* const s_szMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// PEM readers must never ask for a password on a terminal: a key that
// needs one is simply not loadable here.
int noPassword(char*, int, int, void*) { return 0; }

bool allDigits(const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (!isdigit(p[i]))
            return false;
    return true;
}

int twoDigits(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Formats the parsed fields; -1 (and "Bad time value") for a bad month.
int formatTime(int nYear, const unsigned char* pMonth, const unsigned char* pRest, int nRest, bool bGMT,
               char* out) {
    int nMonth = twoDigits(pMonth);
    if (nMonth < 1 || nMonth > 12) {
        HTTPS_LOG(0, "Bad time value");
        return -1;
    }
    // pRest: day, hour, minute, then optional seconds.
    int nSecond = (nRest >= 8 && allDigits(pRest + 6, 2)) ? twoDigits(pRest + 6) : 0;
    snprintf(out, sizeof(ca_cert_info::expires), "%s %2d %02d:%02d:%02d %d%s", s_szMonth[nMonth - 1],
             twoDigits(pRest), twoDigits(pRest + 2), twoDigits(pRest + 4), nSecond, nYear, bGMT ? " GMT" : "");
    return 0;
}

enum loadResult {
    loadOK = 0,
    loadNoFile,  // the file could not be opened
    loadNoCert,  // it was read and holds no certificate
};

// The bytes of a file at a phone path, read through the runtime; false as
// for a file that cannot be read when there is no memory for them.
bool readPhoneFile(const char* lpszPath, std::string& sData) {
    KIV_FileHelper::chFileBytes bytes;
    if (lpszPath == nullptr || !kivDumpBinFile(lpszPath, bytes))
        return false;
    try {
        sData.assign(reinterpret_cast<const char*>(bytes.GetBuffer()), static_cast<size_t>(bytes.GetSize()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Reads the first PEM certificate of a file at a phone path. A file too
// large for the memory left is one that cannot be read.
loadResult loadCertificate(const char* lpszPath, x509Ptr& cert) {
    KIV_FileHelper::chFileBytes bytes;
    if (lpszPath == nullptr || !kivDumpBinFile(lpszPath, bytes))
        return loadNoFile;
    bioPtr bio(tls().BIO_new_mem_buf(bytes.GetBuffer(), bytes.GetSize()));
    if (!bio)
        return loadNoFile;
    cert.reset(tls().PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
    tls().ERR_clear_error();
    return cert ? loadOK : loadNoCert;
}

uint32_t subjectHash(X509* cert) { return static_cast<uint32_t>(tls().X509_subject_name_hash(cert)); }

std::string storeName(uint32_t nHash, const char* lpszSuffix) {
    char szName[64];
    snprintf(szName, sizeof(szName), HTTPS_CERT_DIR "/%08x%s", nHash, lpszSuffix);
    return szName;
}

// ca_info with the reason of a failure, so that the listing removes only
// files that were read and are not certificates (never one it could not open).
int describe(const char* lpszPath, ca_cert_info* info, loadResult* pReason) {
    *pReason = loadOK;
    if (info == nullptr)
        return -1;
    memset(info, 0, sizeof(*info));
    x509Ptr cert;
    *pReason = loadCertificate(lpszPath, cert);
    if (*pReason == loadNoFile) {
        HTTPS_LOG(0, "error\n");
        return -1;
    }
    if (*pReason == loadNoCert) {
        HTTPS_LOG(0, "unable to load certificate %s", lpszPath);
        return -1;
    }
    info->hash = subjectHash(cert.get());
    HTTPS_LOG(2, "hash:%x", info->hash);

    X509_NAME* pName = tls().X509_get_subject_name(cert.get());
    char* lpszName = pName ? tls().X509_NAME_oneline(pName, nullptr, 0) : nullptr;
    if (lpszName == nullptr) {
        HTTPS_LOG(0, "X509_get_issuer_name error\n");
        return -1;
    }
    HTTPS_LOG(2, "issuer:%s", lpszName);
    issuer_name_parse(lpszName, info->issued_to, info->issued_by);
    tls().OPENSSL_free(lpszName);

    const ASN1_TIME* pEnd = tls().X509_get0_notAfter(cert.get());
    if (pEnd != nullptr && asn1_time_parse(const_cast<ASN1_TIME*>(pEnd), info->expires) == 0)
        HTTPS_LOG(2, "date:%s", info->expires);
    return 0;
}

// The names of the trusted folder worth looking at, in byte order: regular
// files, without the ".0" links and hidden names (the temporaries of atomic
// writes start with ".").
bool listStore(std::vector<std::string>& names) {
    KIV_ListHelper::chObjList_dynamic<chStringA, 16> files;
    if (!kivListFiles(HTTPS_CERT_DIR, files)) {
        HTTPS_LOG(2, "mkdir /corvane/config/certs");
        pathCreateDirectory(HTTPS_CERT_DIR);
        if (!kivListFiles(HTTPS_CERT_DIR, files)) {
            HTTPS_LOG(0, "can not open /corvane/config/certs/ ");
            return false;
        }
    }
    for (auto it = files.begin(); it != files.end(); ++it) {
        const char* lpszName = *it;
        if (lpszName[0] != '.' && strstr(lpszName, ".0") == nullptr)
            names.push_back(lpszName);
    }
    return true;
}

// Whether PEM text holds a certificate or a revocation list: what a file
// of trusted certificates must hold.
bool holdsCertificateOrCrl(BIO* pBio) {
    STACK_OF(X509_INFO)* pItems = pBio ? tls().PEM_X509_INFO_read_bio(pBio, nullptr, noPassword, nullptr) : nullptr;
    bool bFound = false;
    for (int i = 0; pItems != nullptr && i < tls().sk_X509_INFO_num(pItems); ++i) {
        X509_INFO* pItem = static_cast<X509_INFO*>(tls().OPENSSL_sk_value(ossl_check_const_X509_INFO_sk_type(pItems), i));
        bFound = bFound || pItem->x509 != nullptr || pItem->crl != nullptr;
    }
    tls().sk_X509_INFO_pop_free(pItems, tls().X509_INFO_free);
    tls().ERR_clear_error();
    return bFound;
}

// Makes a folder when missing, logging as the store does.
bool ensureFolder(const char* lpszPhone, const char* lpszMkdirLog, const char* lpszFailLog) {
    std::string sHost = hostPath(lpszPhone);
    struct stat st;
    if (!sHost.empty() && stat(sHost.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    HTTPS_LOG(2, "%s", lpszMkdirLog);
    if (sHost.empty() || !pathCreateDirectory(lpszPhone) || stat(sHost.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        HTTPS_LOG(0, "%s", lpszFailLog);
        return false;
    }
    return true;
}

// False, with the reason logged, when libssl or libcrypto cannot be loaded:
// nothing of the store is read, changed or removed then.
bool tlsReady() {
    if (tls().bLoaded)
        return true;
    HTTPS_LOG(0, "%s", tls().why.c_str());
    return false;
}

} // namespace

namespace httpsInternal {

std::string hostPath(const char* lpszPhonePath) {
    char szHost[4096];
    if (!kivHostPathBuf(lpszPhonePath, szHost, sizeof(szHost)))
        return std::string();
    return szHost;
}

} // namespace httpsInternal

// ---------------------------------------------------------------------------
// Time texts

extern "C" PHONEBASE_API int asn1_utc_time_parse(ASN1_TIME* t, char* out) {
    if (t == nullptr || out == nullptr)
        return -1;
    const unsigned char* p = tls().ASN1_STRING_get0_data(t);
    int n = tls().ASN1_STRING_length(t);
    // YYMMDDhhmm[ss]
    if (p == nullptr || n < 10 || !allDigits(p, 10)) {
        HTTPS_LOG(0, "Bad time value");
        return -1;
    }
    int nYear = twoDigits(p);
    nYear += nYear < 50 ? 2000 : 1900;
    return formatTime(nYear, p + 2, p + 4, n - 4, p[n - 1] == 'Z', out);
}

extern "C" PHONEBASE_API int asn1_generalized_time_parse(ASN1_TIME* t, char* out) {
    if (t == nullptr || out == nullptr)
        return -1;
    const unsigned char* p = tls().ASN1_STRING_get0_data(t);
    int n = tls().ASN1_STRING_length(t);
    // YYYYMMDDhhmm[ss]
    if (p == nullptr || n < 12 || !allDigits(p, 12)) {
        HTTPS_LOG(0, "Bad time value");
        return -1;
    }
    return formatTime(twoDigits(p) * 100 + twoDigits(p + 2), p + 4, p + 6, n - 6, p[n - 1] == 'Z', out);
}

extern "C" PHONEBASE_API int asn1_time_parse(ASN1_TIME* t, char* out) {
    int nType = t != nullptr ? tls().ASN1_STRING_type(t) : 0;
    if (nType == V_ASN1_UTCTIME)
        return asn1_utc_time_parse(t, out);
    if (nType == V_ASN1_GENERALIZEDTIME)
        return asn1_generalized_time_parse(t, out);
    HTTPS_LOG(0, "Bad time value");
    return -1;
}

// ---------------------------------------------------------------------------
// Descriptions

extern "C" PHONEBASE_API int issuer_name_parse(char* name, char* issuedTo, char* issuedBy) {
    if (name == nullptr)
        return 0;
    // The fields are 50 bytes: at most 49 characters and the NUL.
    const char* p = strstr(name, "/CN=");
    if (p != nullptr && issuedTo != nullptr && sscanf(p + 4, "%49[^/]", issuedTo) == 1)
        HTTPS_LOG(2, "issued to:%s", issuedTo);
    p = strstr(name, "/O=");
    if (p != nullptr && issuedBy != nullptr && sscanf(p + 3, "%49[^/]", issuedBy) == 1)
        HTTPS_LOG(2, "issued by:%s", issuedBy);
    return 0;
}

extern "C" PHONEBASE_API int ca_info(const char* path, ca_cert_info* info) {
    if (!tlsReady())
        return -1;
    loadResult eReason;
    return describe(path, info, &eReason);
}

extern "C" PHONEBASE_API int ser_ca_info(char* out) {
    ca_cert_info info;
    int nResult = ca_info(HTTPS_SERVER_CERT, &info);
    if (nResult == 0 && out != nullptr) {
        memcpy(out, info.issued_to, 50);
        memcpy(out + 50, info.issued_by, 50);
        memcpy(out + 100, info.expires, 50);
    }
    return nResult;
}

// ---------------------------------------------------------------------------
// The trusted folder

extern "C" PHONEBASE_API int ca_dir_info(ca_dir_list* list) {
    if (list == nullptr)
        return -1;
    memset(list, 0, sizeof(*list));
    if (!tlsReady())
        return -1;
    std::vector<std::string> names;
    if (!listStore(names))
        return -1;
    for (const std::string& sName : names) {
        HTTPS_LOG(2, "find file:%s", sName.c_str());
        if (list->count >= CA_STORE_MAX) {
            HTTPS_LOG(0, "number of ca file is no less than 10!");
            break;
        }
        std::string sPath = HTTPS_CERT_DIR "/" + sName;
        ca_dir_entry& entry = list->entry[list->count];
        if (sPath.size() >= sizeof(entry.path)) {
            HTTPS_LOG(0, "name too long, skipped: %s", sName.c_str());
            continue;
        }
        loadResult eReason;
        if (describe(sPath.c_str(), &entry.info, &eReason) == 0) {
            memcpy(entry.path, sPath.c_str(), sPath.size() + 1);
            list->count++;
        } else {
            memset(&entry, 0, sizeof(entry));
            if (eReason == loadNoCert)
                del_ca(sPath.c_str());
        }
    }
    return 0;
}

extern "C" PHONEBASE_API int install_ca(const char* path) {
    if (!tlsReady())
        return -1;
    x509Ptr cert;
    loadResult eLoad = loadCertificate(path, cert);
    if (eLoad == loadNoFile) {
        HTTPS_LOG(0, "BIO_new_file error (%s)", path ? path : "");
        return -1;
    }
    if (eLoad == loadNoCert) {
        HTTPS_LOG(0, "unable to load certificate %s", path);
        return -1;
    }
    uint32_t nHash = subjectHash(cert.get());
    if (nHash == 0)
        return -1;
    HTTPS_LOG(2, "current issuer hash:%x", nHash);

    ca_dir_list list;
    if (ca_dir_info(&list) != 0)
        return -1;
    if (list.count >= CA_STORE_MAX) {
        HTTPS_LOG(0, "ca file is full");
        return -2;
    }
    for (int i = 0; i < list.count; ++i) {
        if (list.entry[i].info.hash == nHash) {
            HTTPS_LOG(0, "the ca file is exit");
            return -3;
        }
    }

    // Only the certificate itself goes in: a file that also holds a key or
    // further certificates must not bring them into the trusted folder.
    bioPtr mem(tls().BIO_new(tls().BIO_s_mem()));
    char* pData = nullptr;
    long nData = 0;
    if (!mem || tls().PEM_write_bio_X509(mem.get(), cert.get()) != 1 || (nData = tls().BIO_get_mem_data(mem.get(), &pData)) <= 0)
        return -1;
    std::string sFile = storeName(nHash, "");
    if (!kivReplaceFile(sFile.c_str(), pData, static_cast<int>(nData))) {
        HTTPS_LOG(0, "can not write %s", sFile.c_str());
        return -1;
    }
    char szTarget[16];
    snprintf(szTarget, sizeof(szTarget), "%08x", nHash);
    // Relative, so the link holds wherever the phone's root is mounted.
    if (!kivReplaceLink(storeName(nHash, ".0").c_str(), szTarget)) {
        HTTPS_LOG(0, "can not link %s", sFile.c_str());
        kivRemoveFile(sFile.c_str());
        return -1;
    }
    return 0;
}

extern "C" PHONEBASE_API int del_ca(const char* path) {
    if (!tlsReady())
        return -1;
    std::string sHost = hostPath(path);
    x509Ptr cert;
    loadResult eLoad = loadCertificate(path, cert);
    if (eLoad != loadOK) {
        if (eLoad == loadNoFile)
            HTTPS_LOG(0, "BIO_new_file error (%s)", path ? path : "");
        else
            HTTPS_LOG(0, "unable to load certificate %s", path);
        if (!sHost.empty())
            kivRemoveFile(path);
        return -1;
    }
    uint32_t nHash = subjectHash(cert.get());
    HTTPS_LOG(2, "hash:%x", nHash);
    if (nHash == 0) {
        kivRemoveFile(path);
        return -1;
    }
    // The link goes only when it leads to this file (or nowhere): removing a
    // copy kept elsewhere must not untrust the installed certificate.
    std::string sLinkPhone = storeName(nHash, ".0");
    std::string sLink = hostPath(sLinkPhone.c_str());
    struct stat stFile, stLink;
    bool bFile = stat(sHost.c_str(), &stFile) == 0;
    bool bLinkLeads = stat(sLink.c_str(), &stLink) == 0;
    kivRemoveFile(path);
    if (!bLinkLeads || (bFile && stFile.st_dev == stLink.st_dev && stFile.st_ino == stLink.st_ino))
        kivRemoveFile(sLinkPhone.c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// The server certificate

extern "C" PHONEBASE_API int install_ser_ca(const char* path) {
    if (!tlsReady() || tls().OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        HTTPS_LOG(0, "SSL_library_init error\n");
        return -5;
    }
    // Any method does: the context only checks that certificate and key pair.
    std::unique_ptr<SSL_CTX, ctxFree> ctx(tls().SSL_CTX_new(tls().TLS_method()));
    if (!ctx) {
        HTTPS_LOG(0, "SSL_CTX_new error\n");
        return -5;
    }
    tls().SSL_CTX_set_default_passwd_cb(ctx.get(), noPassword);
    // One read through the runtime; certificate and key come from those bytes.
    const char* lpszPath = path ? path : "";
    std::string sData;
    auto bioOfData = [&sData] { return bioPtr(tls().BIO_new_mem_buf(sData.data(), static_cast<int>(sData.size()))); };
    int nResult = 0;
    x509Ptr cert;
    if (!readPhoneFile(path, sData) || !holdsCertificateOrCrl(bioOfData().get())) {
        HTTPS_LOG(0, "can not open ca file:%s", lpszPath);
        nResult = -5;
    } else if (!(cert = x509Ptr(tls().PEM_read_bio_X509(bioOfData().get(), nullptr, noPassword, nullptr))) ||
               tls().SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
        HTTPS_LOG(0, "can not load public key from %s", lpszPath);
        nResult = -3;
    } else {
        EVP_PKEY* pKey = tls().PEM_read_bio_PrivateKey(bioOfData().get(), nullptr, noPassword, nullptr);
        if (pKey == nullptr) {
            HTTPS_LOG(0, "can not load private key from %s", lpszPath);
            nResult = -2;
        } else if (tls().SSL_CTX_use_PrivateKey(ctx.get(), pKey) != 1 || tls().SSL_CTX_check_private_key(ctx.get()) != 1) {
            // The library refuses a key of another certificate right here.
            HTTPS_LOG(0, "Private key does not match the certificate public key");
            nResult = -4;
        }
        tls().EVP_PKEY_free(pKey);
    }
    tls().ERR_clear_error();
    if (nResult != 0)
        return nResult;

    if (!ensureFolder(HTTPS_CERT_DIR "/", "mkdir /corvane/config/certs", "can not open /corvane/config/certs ") ||
        !ensureFolder(HTTPS_SERVER_DIR "/", "mkdir /corvane/config/certs/server",
                      "can not open /corvane/config/certs/server "))
        return -6;

    // The file holds the private key: it is created readable by its owner
    // only, from its first byte; an old one stays as it was when this fails.
    if (!kivReplaceFileMode(HTTPS_SERVER_CERT, sData.data(), static_cast<int>(sData.size()), 0600)) {
        HTTPS_LOG(0, "can not write %s", HTTPS_SERVER_CERT);
        return -6;
    }
    return 0;
}
