// Private to the library: what the HTTPS client shares with the certificate
// store and with the HTTPS stream of the download manager.
#pragma once

#include <string>

#include "net/http_log.h"
#include "https.h"

#define HTTPS_SOURCE "https"
#define HTTPS_LOG(threshold, ...) HTTP_LOG(HTTPS_SOURCE, threshold, __VA_ARGS__)

// Phone paths of the store.
#define HTTPS_CERT_DIR "/corvane/config/certs"
#define HTTPS_SERVER_DIR "/corvane/config/certs/server"
#define HTTPS_SERVER_CERT "/corvane/config/certs/server/WebServer.pem"
#define HTTPS_SETTING_FILE "/corvane/config/Setting/Setting.cfg"

namespace httpsInternal {

// Host path of a phone path; "" when it does not map.
std::string hostPath(const char* lpszPhonePath);

// Ends a connection: frees the object, then the context, closes the socket;
// every variable given is reset (null, -1). Any pointer may be null.
void endConnection(SSL** ppSSL, SSL_CTX** ppCTX, int* pSock);

// The process-wide connection behind the HTTPS stream. The stream code owns
// it while a stream is open: one HTTPS stream per process.
struct processConnection {
    SSL* pSSL;
    SSL_CTX* pCTX;
    int nSocket; // -1 when absent
};
processConnection& sharedConnection();

// The stream's open: TLS connection without proxy into the shared triple,
// head of the answer read, body left on the connection. The limits are
// timeoutMs / 1000 seconds. True when open and no error was recorded; on
// failure nothing stays open. An open shared connection is ended first.
bool openSharedConnection(const char* lpszURL, int nTimeoutMs);
// One read of up to nBytes from the shared connection: the count, 0 at the
// end, on time-out or when nothing is open.
int readSharedConnection(char* pBuffer, int nBytes);
// Ends the shared connection when one is open.
void closeSharedConnection();

} // namespace httpsInternal
