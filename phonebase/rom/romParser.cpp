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

// Runs a stored piece: the open file itself, so what runs is what was written.
bool runPiece(chProgramFile& file) {
    kivTrace(2, "Excuting %s ...", file.GetPath());
    return file.Run(nullptr, scriptOutput()) == 0;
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
// The decision

bool romParser::IsModuleNeedUpgrade() {
    if (bRomForce)
        return true;
    for (versionDevice::iterator it = objNewVersion.begin(); it != objNewVersion.end(); ++it) {
        if (it->bScript)
            continue;
        const versionModule* pInstalled = objLocalVersion.FindModule(it->sName);
        if (it->bForce || pInstalled == nullptr || pInstalled->sVersion != it->sVersion)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The modules

bool romParser::InstallRomFromPipe(int bForce) {
    pathCreateDirectory(kLogFolder);
    chStringA sLine;
    sLine.Format("upgrading to %s ....\n", static_cast<const char*>(objNewVersion.sVersion));
    kivAppendLog(kLogFile, static_cast<const char*>(sLine), sLine.GetLength());

    int64_t nPendingSkip = 0;
    int nScriptsRun = 0;
    for (versionDevice::iterator it = objNewVersion.begin(); it != objNewVersion.end(); ++it) {
        versionModule& module = *it;
        versionModule* pInstalled = objLocalVersion.FindModule(module.sName);
        if (!bForce && !bRomForce && !module.bForce && pInstalled != nullptr &&
            pInstalled->sVersion == module.sVersion) {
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
        if (module.nPreSize != 0) {
            chProgramFile pre;
            if (!storePiece(objDownload, chStringA(sBody) << ".pre", static_cast<int>(module.nPreSize), pre)) {
                objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
                return false;
            }
            objDownload.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
            runPiece(pre);
        }
        chProgramFile body;
        if (!storePiece(objDownload, sBody, static_cast<int>(module.nBodySize), body)) {
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
            return false;
        }
        if (module.bScript) {
            objDownload.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
            if (!runPiece(body) && nScriptsRun == 1) {
                objDownload.UpdateStatus(PIPE_STATUS_SKIPPED, PIPE_ERROR_NONE);
                return false;
            }
        }
        body.Close();
        if (module.nPostSize != 0) {
            chProgramFile post;
            if (!storePiece(objDownload, chStringA(sBody) << ".post", static_cast<int>(module.nPostSize), post)) {
                objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
                return false;
            }
            objDownload.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
            runPiece(post);
        }
        if (module.bScript)
            continue;
        if (pInstalled == nullptr)
            pInstalled = objLocalVersion.alloc_insert(objLocalVersion.end());
        if (pInstalled == nullptr) {
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
            return false;
        }
        *pInstalled = module;
        // A record that did not reach the file must not be reported as
        // installed: the resume redoes this module.
        if (!objLocalVersion.SaveToXMLFile(kInstalledFile)) {
            kivTrace(2, "Error save %s", kInstalledFile);
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
            return false;
        }
    }
    if (!romIsWildcardName(objNewVersion.sName))
        objLocalVersion.sName = objNewVersion.sName;
    if (!romIsWildcardName(objNewVersion.sOEM))
        objLocalVersion.sOEM = objNewVersion.sOEM;
    objLocalVersion.versionDevice::sVersion = objNewVersion.sVersion;
    if (!objLocalVersion.SaveToXMLFile(kInstalledFile)) {
        kivTrace(2, "Error save %s", kInstalledFile);
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
        return false;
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
        if (!bRomForce && (!romNameMatches(objNewVersion.sName, objLocalVersion.sName) ||
                           !romNameMatches(objNewVersion.sOEM, objLocalVersion.sOEM))) {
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
        if (!IsModuleNeedUpgrade()) {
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
