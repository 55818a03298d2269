// The ROM installer.
//
// Map: pieces (fresh files under /tmp filled from the stream), the head
// reader, the decision, the module loop, the whole upgrade, scripts (the
// resume command is in romResume.h).
//
// Crash rule: between modules the version file describes exactly the
// modules installed so far. A module is recorded only after all its pieces
// were stored whole and its scripts ran, and the record is replaced
// atomically; whatever kills the installer, the next run (the resume
// script) skips what is recorded and redoes the rest.
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "transfer/fileStreamInternal.h"
#include "kivFile.h"
#include "kivProcess.h"
#include "romParser.h"
#include "romPlan.h"
#include "rom/romResume.h"
#include "rom/versionRecordInternal.h"

namespace {

const char* const kInstalledFile = "/mini-boot/version.xml";
const char* const kImageFile = "/tmp/version.xml";
const char* const kLogFolder = "/firmware/";
const char* const kLogFile = "/firmware/.rom.log";
const char* const kCheckScript = "/phone/scripts/check-new-rom.sh";
const char* const kResumeFolder = "/mini-boot/scripts/";
const char* const kResumeScript = "/mini-boot/scripts/upgrade-resume.sh";

typedef chObjArray<unsigned char, false, 256> byteArray;

// Pieces are copied, and their progress published, this many bytes at a
// time: a file stream then reads straight into the buffer, and a 64 MiB
// body costs a thousand reads and writes instead of sixteen thousand.
const int kPieceChunk = 64 * 1024;

// The upgrade log when it can be written, else null (scripts then write to
// wherever our own output goes: a script must run even without a log).
const char* scriptOutput() {
    return kivAppendLog(kLogFile, "", 0) ? kLogFile : nullptr;
}

// Stores the next nBytes of the stream as a fresh program file at the path
// (whatever was there is removed, never written through). True only when
// every byte arrived and was written; a short read publishes "failed" /
// "unexpected rom file end" as the download manager does. The bytes go
// through one fixed buffer (bounded memory whatever the piece's size), read
// and published a chunk at a time.
bool storePiece(fileDownload& download, const chStringA& sPath, int nBytes, chProgramFile& file) {
    if (!file.Create(sPath, 0700)) {
        kivTrace(2, "Open File Failed : [path = %s] %s", static_cast<const char*>(sPath), strerror(errno));
        return false;
    }
    if (download.m_pCurrentStream == nullptr)
        return false;
    std::unique_ptr<unsigned char[]> pBuffer(new (std::nothrow) unsigned char[kPieceChunk]);
    if (!pBuffer)
        return false;
    while (nBytes > 0) {
        int nChunk = nBytes < kPieceChunk ? nBytes : kPieceChunk;
        int n = download.m_pCurrentStream->ReadStream(pBuffer.get(), 1, nChunk);
        if (n <= 0) {
            int nErrno = errno;
            download.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_UNEXPECTED_END);
            kivTrace(2, "Broken at -%d bytes : %s", nBytes, strerror(nErrno));
            return false;
        }
        download.m_nReceivedBytes += n;
        download.UpdateReceivedBytes(download.m_nReceivedBytes);
        if (!file.Write(pBuffer.get(), n)) {
            kivTrace(2, "Write File Failed : [path = %s] %s", static_cast<const char*>(sPath), strerror(errno));
            return false;
        }
        nBytes -= n;
    }
    if (!file.Finish()) {
        kivTrace(2, "Write File Failed : [path = %s] %s", static_cast<const char*>(sPath), strerror(errno));
        return false;
    }
    return true;
}

// The image's description, written like a piece: /tmp is everybody's, so a
// link planted at the path is removed, never written through.
bool writeDescription(const versionDevice& image, const char* lpszPath) {
    KIV_FileHelper::xmlFile doc;
    if (lpszPath == nullptr || !versionRecordInternal::BuildDocument(image, doc))
        return false;
    chStringA sText = doc.ExportToText();
    chProgramFile file;
    return sText.GetLength() > 0 && file.Create(lpszPath, 0644) && file.Write(sText, sText.GetLength()) &&
           file.Finish();
}

// The image's names (a wildcard is not a name) and version into the
// installed record.
void recordHead(const versionDevice& image, localVersion& local) {
    if (!romIsWildcardName(image.sName))
        local.sName = image.sName;
    if (!romIsWildcardName(image.sOEM))
        local.sOEM = image.sOEM;
    local.versionDevice::sVersion = image.sVersion;
}

// The URL text for traces: its password masked.
chStringA tracedURL(const chStringA& sURL) {
    urlInfo url(sURL);
    return url.IsValidURL() ? fileStreamInternal::maskedURL(url) : chStringA("(not shown)");
}

} // namespace

romParser::romParser() : bRomForce(0) {}

romParser::~romParser() {}

// ---------------------------------------------------------------------------
// The head

bool romParser::LoadROMVersionToFile(const char* lpszPath) {
    objNewVersion.clear();
    bRomForce = 0;
    byteArray aProtocol;
    if (!objDownload.DownloadToByteArray(aProtocol, ROM_PROTOCOL_BYTES)) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
        kivTrace(2, "Error read ROM version");
        return false;
    }
    const uint8_t* pProtocol = aProtocol.GetBuffer();
    int32_t nHeadBytes = romHeadBytes(pProtocol);
    if (nHeadBytes == 0) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_PROTOCOL);
        kivTrace(2, "Unknow ROM protocal version %s", static_cast<const char*>(romDottedText(pProtocol)));
        return false;
    }
    byteArray aHead;
    if (!objDownload.DownloadToByteArray(aHead, nHeadBytes)) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
        kivTrace(2, "Error read ROM head");
        return false;
    }
    int32_t nBlockCount = 0;
    romDecodeHead(pProtocol, aHead.GetBuffer(), nHeadBytes, objNewVersion, bRomForce, nBlockCount);
    if (!romBlockCountValid(nBlockCount)) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
        kivTrace(2, "Error blockCount %d", nBlockCount);
        return false;
    }
    byteArray aModules;
    if (nBlockCount > 0 && !objDownload.DownloadToByteArray(aModules, ROM_MODULE_HEAD_BYTES * nBlockCount)) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
        kivTrace(2, "Error read module heads");
        return false;
    }
    kivTrace(2, "New device=%s::%s ver=%s force=%d", static_cast<const char*>(objNewVersion.sName),
             static_cast<const char*>(objNewVersion.sOEM), static_cast<const char*>(objNewVersion.sVersion),
             bRomForce);
    bool bPlainNames = true;
    for (int32_t i = 0; i < nBlockCount; ++i) {
        versionModule* pModule = objNewVersion.alloc_insert(objNewVersion.end());
        if (pModule == nullptr) {
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
            return false;
        }
        romDecodeModuleHead(aModules.GetBuffer() + i * ROM_MODULE_HEAD_BYTES, *pModule);
        if (pModule->bScript)
            kivTrace(2, "    script=%s", static_cast<const char*>(pModule->sName));
        else
            kivTrace(2, "    moudle=%s ver=%s force=%d", static_cast<const char*>(pModule->sName),
                     static_cast<const char*>(pModule->sVersion), pModule->bForce);
        // The name becomes one file name under /tmp.
        if (!romIsPlainModuleName(pModule->sName)) {
            kivTrace(2, "Error module name [%s]", static_cast<const char*>(pModule->sName));
            bPlainNames = false;
        }
    }
    if (!bPlainNames) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
        return false;
    }
    // Pieces, skips and the published counts are 32-bit signed: an image
    // past that is refused before anything of it is stored.
    uint64_t nTotal = romTransferBytes(nHeadBytes, objNewVersion);
    if (nTotal > static_cast<uint64_t>(INT32_MAX)) {
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_HEAD);
        kivTrace(2, "Error rom size %llu", static_cast<unsigned long long>(nTotal));
        return false;
    }
    objDownload.UpdateTotalBytes(static_cast<int>(nTotal));
    if (!writeDescription(objNewVersion, lpszPath))
        kivTrace(2, "Error write %s", lpszPath ? lpszPath : "");
    return true;
}

// ---------------------------------------------------------------------------
// The decision (romPlan.h, shared with the tool's inspect)

bool romParser::IsModuleNeedUpgrade() {
    return romMakePlan(objNewVersion, bRomForce, objLocalVersion, 0).bAnyNew;
}

// ---------------------------------------------------------------------------
// The modules

namespace {

// One line in the upgrade log for a script that did not exit with 0.
void logScriptFailure(const versionModule& module, const char* lpszPiece, const char* lpszPath, int nStatus) {
    chStringA sLine;
    if (nStatus == KIV_RUN_FAILED)
        sLine.Format("module %s: %s %s could not be run\n", static_cast<const char*>(module.sName), lpszPiece,
                     lpszPath);
    else
        sLine.Format("module %s: %s %s failed with exit status %d\n", static_cast<const char*>(module.sName),
                     lpszPiece, lpszPath, nStatus);
    kivTrace(2, "%.*s", sLine.GetLength() - 1, static_cast<const char*>(sLine));
    kivAppendLog(kLogFile, static_cast<const char*>(sLine), sLine.GetLength());
}

// /tmp is RAM on the phone: a module's pieces go once it is done or failed.
void removePieces(const chStringA& sBody) {
    kivRemoveFile(chStringA(sBody) << ".pre");
    kivRemoveFile(sBody);
    kivRemoveFile(chStringA(sBody) << ".post");
}

// Stores and runs a pre- or post-install script; false, logged, when it
// did not exit with 0.
bool runScript(fileDownload& download, const versionModule& module, const chStringA& sPath, int nBytes,
               const char* lpszPiece, bool& bStored) {
    chProgramFile file;
    bStored = storePiece(download, sPath, nBytes, file);
    if (!bStored)
        return false;
    download.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
    kivTrace(2, "Excuting %s ...", file.GetPath());
    int nStatus = file.Run(nullptr, scriptOutput());
    if (nStatus == 0)
        return true;
    logScriptFailure(module, lpszPiece, sPath, nStatus);
    return false;
}

} // namespace

bool romParser::InstallRomFromPipe(int bForce) {
    pathCreateDirectory(kLogFolder);
    chStringA sLine;
    sLine.Format("upgrading to %s ....\n", static_cast<const char*>(objNewVersion.sVersion));
    kivAppendLog(kLogFile, static_cast<const char*>(sLine), sLine.GetLength());

    const romPlan plan = romMakePlan(objNewVersion, bRomForce, objLocalVersion, bForce);
    // The image's head is saved with the last module recorded: one
    // replacement, so a kill between the two can never leave the modules
    // new and the device's version old (which the next run, finding every
    // module installed, would skip for good).
    int32_t nLastRecord = -1;
    for (int32_t i = 0; i < plan.nModules; ++i)
        if (plan.aActions[i] == ROM_ACTION_INSTALL)
            nLastRecord = i;
    bool bHeadSaved = false;

    int64_t nPendingSkip = 0;
    int nScriptsRun = 0;
    int32_t iModule = -1;
    for (versionDevice::iterator it = objNewVersion.begin(); it != objNewVersion.end(); ++it) {
        versionModule& module = *it;
        ++iModule;
        if (iModule >= plan.nModules)
            break;
        if (plan.aActions[iModule] == ROM_ACTION_SKIP) {
            kivTrace(2, "Skipping module %s for same version %s ...", static_cast<const char*>(module.sName),
                     static_cast<const char*>(module.sVersion));
            nPendingSkip += static_cast<int64_t>(module.nPreSize) + module.nBodySize + module.nPostSize;
            continue;
        }
        // The head reader refused images whose bytes pass INT32_MAX.
        if (nPendingSkip != 0) {
            if (!objDownload.DownloadToNULL(static_cast<int>(nPendingSkip))) {
                objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
                return false;
            }
            nPendingSkip = 0;
        }
        if (module.bScript)
            nScriptsRun++;
        else
            kivTrace(2, "Upgrading module %s to %s ...", static_cast<const char*>(module.sName),
                     static_cast<const char*>(module.sVersion));

        chStringA sBody = "/tmp/";
        sBody << module.sName;
        // A failed pre- or post-install script means the module is not
        // installed: it is not recorded, and the upgrade ends "failed" with
        // its resume script, so the next boot tries it again.
        bool bStored = true;
        if (module.nPreSize != 0 &&
            !runScript(objDownload, module, chStringA(sBody) << ".pre", static_cast<int>(module.nPreSize),
                       "pre-install script", bStored)) {
            removePieces(sBody);
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, bStored ? PIPE_ERROR_SCRIPT_FAILED : PIPE_ERROR_INVALID_BODY);
            return false;
        }
        {
            chProgramFile body;
            if (!storePiece(objDownload, sBody, static_cast<int>(module.nBodySize), body)) {
                removePieces(sBody);
                objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
                return false;
            }
            if (module.bScript) {
                objDownload.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
                kivTrace(2, "Excuting %s ...", body.GetPath());
                int nStatus = body.Run(nullptr, scriptOutput());
                if (nStatus != 0) {
                    logScriptFailure(module, "script", sBody, nStatus);
                    // The first script module run is the image's own check.
                    if (nScriptsRun == 1) {
                        removePieces(sBody);
                        objDownload.UpdateStatus(PIPE_STATUS_SKIPPED, PIPE_ERROR_NONE);
                        return false;
                    }
                }
            }
        }
        if (module.nPostSize != 0 &&
            !runScript(objDownload, module, chStringA(sBody) << ".post", static_cast<int>(module.nPostSize),
                       "post-install script", bStored)) {
            removePieces(sBody);
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, bStored ? PIPE_ERROR_SCRIPT_FAILED : PIPE_ERROR_INVALID_BODY);
            return false;
        }
        removePieces(sBody);
        if (module.bScript)
            continue;
        versionModule* pInstalled = romFindInstalled(objLocalVersion, module.sName);
        if (pInstalled == nullptr)
            pInstalled = objLocalVersion.alloc_insert(objLocalVersion.end());
        if (pInstalled == nullptr) {
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
            return false;
        }
        // Recorded as the file will hold it, so the next run finds it again.
        *pInstalled = module;
        pInstalled->sName = KIV_FileHelper::xmlWritableText(module.sName);
        pInstalled->sVersion = KIV_FileHelper::xmlWritableText(module.sVersion);
        if (iModule == nLastRecord) {
            recordHead(objNewVersion, objLocalVersion);
            bHeadSaved = true;
        }
        // A record that did not reach the file must not be reported as
        // installed: the resume redoes this module.
        if (!objLocalVersion.SaveToXMLFile(kInstalledFile)) {
            kivTrace(2, "Error save %s", kInstalledFile);
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
            return false;
        }
    }
    if (!bHeadSaved) {
        recordHead(objNewVersion, objLocalVersion);
        if (!objLocalVersion.SaveToXMLFile(kInstalledFile)) {
            kivTrace(2, "Error save %s", kInstalledFile);
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
            return false;
        }
    }
    objDownload.UpdateStatus(PIPE_STATUS_FINISHED, PIPE_ERROR_NONE);
    return true;
}

// ---------------------------------------------------------------------------
// The whole upgrade

bool romParser::ParserRomFile(int bForce) {
    const chStringA sURL = objDownload.GetCurrentURL();
    // The resume script could not carry it: refused before anything starts.
    if (strchr(sURL, '"') != nullptr) {
        kivTrace(2, "Error URL holds a double quote");
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_ROM_FILE);
        return false;
    }
    objDownload.UpdateStatus(PIPE_STATUS_DOWNLOADING, PIPE_ERROR_NONE);
    pathCreateDirectory("/tmp/");
    objLocalVersion.LoadFromXMLFile(kInstalledFile);
    if (!LoadROMVersionToFile(kImageFile))
        return false;

    if (!bForce) {
        const romPlan plan = romMakePlan(objNewVersion, bRomForce, objLocalVersion, bForce);
        if (plan.eVerdict == ROM_PLAN_WRONG_DEVICE) {
            kivTrace(2, "Name [%s:%s] not match [%s:%s]", static_cast<const char*>(objNewVersion.sName),
                     static_cast<const char*>(objNewVersion.sOEM), static_cast<const char*>(objLocalVersion.sName),
                     static_cast<const char*>(objLocalVersion.sOEM));
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_DEVICE);
            return false;
        }
        if (pathFileExist(kCheckScript) && kivRunProgram(kCheckScript, nullptr, nullptr) != 0) {
            objDownload.UpdateStatus(PIPE_STATUS_SKIPPED, PIPE_ERROR_NONE);
            return false;
        }
        if (plan.eVerdict == ROM_PLAN_NOTHING_NEW) {
            objDownload.UpdateStatus(PIPE_STATUS_SKIPPED, PIPE_ERROR_NONE);
            kivRemoveFile(kResumeScript);
            return false;
        }
    }

    // Without its resume script an interrupted upgrade could not be taken
    // up again at boot: nothing is installed then.
    chStringA sCommand = sURL.GetLength() > 0 ? romParserInternal::ResumeCommand(sURL, bForce) : chStringA();
    if (!pathCreateDirectory(kResumeFolder) ||
        !kivReplaceFileMode(kResumeScript, static_cast<const char*>(sCommand), sCommand.GetLength(), 0700)) {
        kivTrace(2, "Error write %s for %s", kResumeScript, static_cast<const char*>(tracedURL(sURL)));
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_OPEN_LOCAL_FILE);
        return false;
    }

    InstallRomFromPipe(bForce);
    if (objDownload.m_eStatus != PIPE_STATUS_FAILED)
        kivRemoveFile(kResumeScript);
    return objDownload.m_eStatus == PIPE_STATUS_FINISHED;
}

// ---------------------------------------------------------------------------
// Scripts

bool romParser::ExcuteFile(const char* lpszPath) {
    kivTrace(2, "Excuting %s ...", lpszPath ? lpszPath : "");
    if (lpszPath == nullptr || !kivAddExecutePermission(lpszPath))
        return false;
    return kivRunProgram(lpszPath, nullptr, scriptOutput()) == 0;
}
