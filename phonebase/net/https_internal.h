// Private to the library: what the HTTPS client shares with the certificate
// store and with the HTTPS stream of the download manager.
#pragma once

#include <string>

#include "net/http_log.h"
#include "https.h"

// Traces under the including file's kSource ("https" for both users).
#define HTTPS_LOG(threshold, ...) HTTP_LOG(kSource, threshold, __VA_ARGS__)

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

} // namespace httpsInternal
