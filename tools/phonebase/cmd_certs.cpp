// The certificate store of the phone: list, install and remove trusted
// certificates, install the phone's own server certificate. FILE is a
// workstation path; the library opens absolute paths inside the phone root,
// so it is handed over relative to the current folder, which reaches the
// same file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "crypto/tlsLibrary.h"
#include "https.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

// The trailing slash matters: cmdRemove appends the eight-digit name directly and compares the
// result with the paths in the store listing.
const char kStore[] = "/corvane/config/certs/";

// Without libssl and libcrypto no certificate can be read: say so, rather
// than blame the user's file or the store. 0 when they are there.
int tlsMissing() {
    // Every command here calls this first and stops on a non-zero result, which then becomes its
    // own return value.
    const tlsLibrary::sslFunctions& tls = tlsLibrary::ssl();
    return tls.bLoaded ? 0 : pbtool::fail("certificates cannot be read: " + tls.why);
}

// Accepts exactly eight hex digits in either case, the shape "%08x" gives a hash: "0A1B2C3D"
// passes, "ca.pem" does not. The cast is needed because isxdigit is undefined for negative char
// values.
bool isStoreName(const std::string& s) {
    if (s.size() != 8)
        return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

int cmdList(pbtool::Context& ctx) {
    if (int nMissing = tlsMissing())
        return nMissing;
    ca_dir_list list;
    if (ca_dir_info(&list) != 0)
        return pbtool::fail("cannot read the certificate store");
    // Three fixed fields of 50 bytes: issued to at 0, issued by at 50, expiry at 100. Both output
    // forms limit each read to 50 bytes, so a field that fills its space does not run into the
    // next one or past the end.
    char server[150];
    // When this is false the buffer is never read; the output says null or "none" instead.
    bool bServer = ser_ca_info(server) == 0;
    if (ctx.bJson) {
        printf("{\"max\": %d, \"trusted\": [", CA_STORE_MAX);
        for (int i = 0; i < list.count; ++i) {
            const ca_dir_entry& e = list.entry[i];
            char szHash[16];
            // Padded with zeros to the store name's length, so hash 0x1a2b is shown as 00001a2b
            // and can be given to the remove command as it stands.
            snprintf(szHash, sizeof(szHash), "%08x", e.info.hash);
            printf("%s\n  {\"hash\": \"%s\", \"issued_to\": %s, \"issued_by\": %s, \"expires\": %s}", i ? "," : "",
                   szHash, pbtool::jsonText(e.info.issued_to).c_str(), pbtool::jsonText(e.info.issued_by).c_str(),
                   pbtool::jsonText(e.info.expires).c_str());
        }
        // With no entries the array closes on the same line as "[]"; otherwise the bracket gets a
        // line of its own.
        printf("%s],\n \"server\": ", list.count ? "\n " : "");
        // The first branch ends in two braces, one for the server object and one for the whole
        // document; the null branch needs only the outer one.
        if (bServer)
            printf("{\"issued_to\": %s, \"issued_by\": %s, \"expires\": %s}}\n",
                   pbtool::jsonText(std::string(server, strnlen(server, 50))).c_str(),
                   pbtool::jsonText(std::string(server + 50, strnlen(server + 50, 50))).c_str(),
                   pbtool::jsonText(std::string(server + 100, strnlen(server + 100, 50))).c_str());
        else
            printf("null}\n");
        return 0;
    }
    printf("trusted certificates: %d of %d\n", list.count, CA_STORE_MAX);
    if (list.count > 0)
        printf("  %-8s  %-30s  %-24s  %s\n", "HASH", "ISSUED TO", "ISSUED BY", "EXPIRES");
    for (int i = 0; i < list.count; ++i) {
        const ca_dir_entry& e = list.entry[i];
        printf("  %08x  %-30s  %-24s  %s\n", e.info.hash, e.info.issued_to, e.info.issued_by, e.info.expires);
    }
    if (bServer)
        printf("server certificate: %.50s  %.50s  expires %.50s\n", server, server + 50, server + 100);
    else
        printf("server certificate: none\n");
    return 0;
}

int cmdInstall(pbtool::Context& ctx) {
    if (int nMissing = tlsMissing())
        return nMissing;
    const std::string& file = ctx.args[0];
    if (std::string sError = pbtool::unreadableFile(file); !sError.empty())
        return pbtool::fail(sError);
    std::string path = pbtool::libraryPath(file);
    ca_cert_info info;
    switch (install_ca(path.c_str())) {
    case 0:
        // install_ca returns only a status, so the file is read again for the hash and subject.
        // The hash printed is the name the remove command takes.
        ca_info(path.c_str(), &info);
        printf("installed %08x  %s\n", info.hash, info.issued_to);
        return 0;
    case -2:
        return pbtool::fail("the store is full (" + std::to_string(CA_STORE_MAX) + " certificates); remove one first");
    case -3:
        return pbtool::fail("a certificate with this subject is already installed");
    default:
        return pbtool::fail(file + " holds no readable PEM certificate");
    }
}

// FILE: a store name as `certs list` shows it, or a certificate file whose
// installed copy is to go.
int cmdRemove(pbtool::Context& ctx) {
    if (int nMissing = tlsMissing())
        return nMissing;
    const std::string& file = ctx.args[0];
    std::string name = file;
    // Eight hex digits are always taken as a store name, even if a file of that name exists.
    // Writing such a file as "./deadbeef" makes it ten characters long, so it is read as a
    // certificate file.
    if (!isStoreName(name)) {
        if (!pbtool::unreadableFile(file).empty())
            return pbtool::fail(file + " is neither an installed certificate nor a readable file");
        ca_cert_info info;
        if (ca_info(pbtool::libraryPath(file).c_str(), &info) != 0)
            return pbtool::fail(file + " holds no readable PEM certificate");
        char buf[16];
        // The file serves only to find the hash; from here on both kinds of argument follow the
        // same path.
        snprintf(buf, sizeof(buf), "%08x", info.hash);
        name = buf;
    }
    // "%08x" writes lower-case digits and the comparison below is exact, so a typed "0A1B2C3D" has
    // to become "0a1b2c3d".
    for (char& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ca_dir_list list;
    if (ca_dir_info(&list) != 0)
        return pbtool::fail("cannot read the certificate store");
    std::string installed = kStore + name;
    for (int i = 0; i < list.count; ++i) {
        // Deletion is tied to the listing: del_ca is called only for a path the store itself
        // reported, and a name not found there ends in the message below the loop.
        if (installed == list.entry[i].path) {
            if (del_ca(installed.c_str()) != 0)
                return pbtool::fail("cannot remove " + name);
            // The listing was taken before the deletion, so the subject is still at hand for the
            // message.
            printf("removed %s  %s\n", name.c_str(), list.entry[i].info.issued_to);
            return 0;
        }
    }
    return pbtool::fail("no installed certificate " + name);
}

int cmdServer(pbtool::Context& ctx) {
    if (int nMissing = tlsMissing())
        return nMissing;
    const std::string& file = ctx.args[0];
    if (std::string sError = pbtool::unreadableFile(file); !sError.empty())
        return pbtool::fail(sError);
    // These codes are separate from those of install_ca: -2 means a full store there, but a
    // missing or locked private key here. Codes without a case of their own get the general
    // message.
    switch (install_ser_ca(pbtool::libraryPath(file).c_str())) {
    case 0:
        printf("server certificate installed\n");
        return 0;
    case -2:
        return pbtool::fail(file + " holds no private key (or one that needs a password)");
    case -3:
        return pbtool::fail(file + " holds no certificate");
    case -4:
        return pbtool::fail("the private key in " + file + " does not belong to its certificate");
    case -6:
        return pbtool::fail("cannot write the server certificate into the phone");
    default:
        return pbtool::fail(file + " holds no readable PEM certificate");
    }
}

// The handlers that read args[0] rely on the 1, 1 in their rows, as they do not check the size
// themselves. Only list looks at bJson, and only its row ends in true.
const pbtool::Subcommand s_verbs[] = {
    {"list", "[--json]", "list the trusted certificates and the server certificate", cmdList, 0, 0, true},
    {"install", "FILE", "trust the PEM certificate in FILE", cmdInstall, 1, 1},
    {"remove", "NAME|FILE", "remove a trusted certificate (its name in the list, or its file)", cmdRemove, 1, 1},
    {"server", "FILE", "install the phone's server certificate and key from a PEM file", cmdServer, 1, 1},
    PBTOOL_SUBCOMMANDS_END,
};

} // namespace

PBTOOL_COMMAND(s_certs, "certs", "", "the phone's trusted and server certificates", nullptr, s_verbs);
