// The upgrade text methods: who holds the ROM-server role, and installing
// an image from a URL. Both return their text and report nothing else;
// progress and errors are in the shared objects.
#include <cstring>

#include "fileStream.h"
#include "rom/romMethods.h"
#include "romParser.h"
#include "textmethod/methodCheck.h"
#include "urlInfo.h"

chStringA methodGetROMServer(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 0))
        return chStringA();
    pipeTransferState state;
    pipeReadTransferState(state);
    chStringA sText;
    sText.Format("%d", state.bServerAlive ? state.nServerID : 0);
    return sText;
}

chStringA methodInstallROMFile(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 2))
        return chStringA();
    urlInfo url(objParams[0]);
    if (!url.IsValidURL())
        return chStringA();
    int bForce = KIV_StringHelper::txtToi(static_cast<const char*>(objParams[1]));
    romParser parser;
    if (!parser.objDownload.OpenRomServer())
        return chStringA(); // another installer runs: its status stays in view
    // From here on this process owns the published status: every way out
    // publishes its end, so a watcher never reads an earlier run's.
    if (strchr(url.toString(), '"') != nullptr) {
        parser.objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_ROM_FILE);
        return chStringA();
    }
    if (!parser.objDownload.OpenDownloadStream(url))
        return chStringA(); // published "failed" / "fail connect to server"
    parser.ParserRomFile(bForce);
    return chStringA();
}
