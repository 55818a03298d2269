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
#include <string>
#include <vector>

#include "transfer/fileStreamInternal.h"
#include "kivFile.h"
#include "kivProcess.h"
#include "romParser.h"
#include "romPlan.h"
#include "rom/romResume.h"
#include "rom/romSkip.h"
#include "rom/romTrust.h"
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
// body costs a thousand reads and writes instead of sixteen thousand. A
// local file goes in larger blocks: a quarter of the calls, and still a
// block that the processor's cache holds between the read and the write
// (the kernel's file-to-file copy is slower here for a piece that does not
// start on a page, as pieces after a head never do).
const int kPieceChunk = 64 * 1024;
const int kLocalPieceChunk = 256 * 1024;

// The upgrade log when it can be written, else null (scripts then write to
// wherever our own output goes: a script must run even without a log).
const char* scriptOutput() {
    return kivAppendLog(kLogFile, "", 0) ? kLogFile : nullptr;
}

enum pieceResult { kPieceStored, kPieceBroken, kPieceForged };

// Stores the next nBytes of the stream as a fresh program file at the path
// (whatever was there is removed, never written through). kPieceStored only
// when every byte arrived and was written; a short read publishes "failed" /
// "unexpected rom file end" as the download manager does. The bytes go
// through one fixed buffer (bounded memory whatever the piece's size), read
// and published a chunk at a time. With pExpected the bytes are hashed as
// written, so what is compared is what the file holds: a piece of another
// digest is removed and kPieceForged returned.
pieceResult storePiece(fileDownload& download, const chStringA& sPath, int nBytes, chProgramFile& file,
                       const romTrust::digest* pExpected) {
    if (!file.Create(sPath, 0700)) {
        kivTrace(2, "Open File Failed : [path = %s] %s", static_cast<const char*>(sPath), strerror(errno));
        return kPieceBroken;
    }
    if (download.m_pCurrentStream == nullptr)
        return kPieceBroken;
    localStream* pLocal = dynamic_cast<localStream*>(download.m_pCurrentStream);
    const int nStep = pLocal != nullptr ? kLocalPieceChunk : kPieceChunk;
    // A local piece is copied at memory speed, where taking the file's
    // blocks one write at a time costs a third of the copy: its room is
    // set aside at once, as much as the image still holds (a head that
    // claims more takes no more).
    if (pLocal != nullptr) {
        int nSize = pLocal->GetSize(), nAt = pLocal->Tell();
        if (nSize >= 0 && nAt >= 0 && nAt < nSize)
            file.Reserve(nBytes < nSize - nAt ? nBytes : nSize - nAt);
    }
    std::unique_ptr<unsigned char[]> pBuffer(new (std::nothrow) unsigned char[nStep]);
    if (!pBuffer)
        return kPieceBroken;
    // Only a signed piece is hashed: an unsigned install never loads libcrypto.
    std::unique_ptr<romTrust::hasher> pDigest(pExpected != nullptr ? new (std::nothrow) romTrust::hasher : nullptr);
    if (pExpected != nullptr && !pDigest)
        return kPieceBroken;
    while (nBytes > 0) {
        int nChunk = nBytes < nStep ? nBytes : nStep;
        int n = download.m_pCurrentStream->ReadStream(pBuffer.get(), 1, nChunk);
        if (n <= 0) {
            int nErrno = errno;
            download.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_UNEXPECTED_END);
            kivTrace(2, "Broken at -%d bytes : %s", nBytes, strerror(nErrno));
            return kPieceBroken;
        }
        download.m_nReceivedBytes += n;
        download.UpdateReceivedBytes(download.m_nReceivedBytes);
        if (!file.Write(pBuffer.get(), n)) {
            kivTrace(2, "Write File Failed : [path = %s] %s", static_cast<const char*>(sPath), strerror(errno));
            return kPieceBroken;
        }
        if (pDigest)
            pDigest->update(pBuffer.get(), static_cast<size_t>(n));
        nBytes -= n;
    }
    if (!file.Finish()) {
        kivTrace(2, "Write File Failed : [path = %s] %s", static_cast<const char*>(sPath), strerror(errno));
        return kPieceBroken;
    }
    if (pDigest && pDigest->finish() != *pExpected) {
        kivTrace(2, "Error %s does not match its signature", static_cast<const char*>(sPath));
        file.Close();
        kivRemoveFile(sPath);
        return kPieceForged;
    }
    return kPieceStored;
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

// Runs a stored piece: the open file itself, so what runs is what was
// written. Its exit status (KIV_RUN_FAILED when it could not run).
int runPiece(chProgramFile& file) {
    kivTrace(2, "Excuting %s ...", file.GetPath());
    return file.Run(nullptr, scriptOutput());
}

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

// /tmp is RAM on the phone: a module's pieces go once it is done or failed,
// and a power cut takes them anyway (a piece left over is cleared before
// its name is written again), so their folder is not flushed.
void removePieces(const chStringA& sBody) {
    kivRemoveScratchFile(chStringA(sBody) << ".pre");
    kivRemoveScratchFile(sBody);
    kivRemoveScratchFile(chStringA(sBody) << ".post");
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

// What ParserRomFile learned of the image's signature, for the head reader
// and the module loop that it calls on the same parser and thread (the
// parser's layout is the interface's, so this cannot live in it).
struct imageCheck {
    const romParser* pParser = nullptr;
    bool bAnchors = false;  // the phone verifies images
    bool bVerified = false; // sig is trusted by one of the phone's anchors
    romTrust::signatureFile sig;
    romSkip::imageStart start; // the head as read, for a resumed download
};
thread_local imageCheck* t_pCheck = nullptr;

imageCheck* checkOf(const romParser* pParser) {
    return t_pCheck != nullptr && t_pCheck->pParser == pParser ? t_pCheck : nullptr;
}

class checkScope {
public:
    explicit checkScope(imageCheck& check) : m_pSaved(t_pCheck) { t_pCheck = &check; }
    ~checkScope() { t_pCheck = m_pSaved; }
    checkScope(const checkScope&) = delete;
    checkScope& operator=(const checkScope&) = delete;

private:
    imageCheck* m_pSaved;
};

bool refuse(fileDownload& download, PIPE_ERROR_ID eError) {
    download.UpdateStatus(PIPE_STATUS_FAILED, eError);
    return false;
}

// Fetches URL + ".sig" through a stream of the image's own kind and checks
// it against the anchors; the image's stream is closed first (an HTTPS
// stream is one per process) and opened again afterwards. False, with the
// failure published, when the image must not be read further.
bool fetchSignature(fileDownload& download, const chStringA& sURL, const std::vector<romTrust::anchor>& anchors,
                    imageCheck& check) {
    if (sURL.GetLength() == 0) {
        kivTrace(2, "Error no URL to fetch the image's signature from");
        return refuse(download, PIPE_ERROR_SIGNATURE_MISSING);
    }
    urlInfo imageURL(sURL);
    urlInfo sigURL(chStringA(sURL) << ".sig");
    download.CloseDownloadStream();
    if (!sigURL.IsValidURL() || !download.OpenDownloadStream(sigURL)) {
        kivTrace(2, "Error no signature at %s.sig", static_cast<const char*>(tracedURL(sURL)));
        return refuse(download, PIPE_ERROR_SIGNATURE_MISSING);
    }
    std::string bytes;
    char buf[4096];
    int n;
    while (bytes.size() <= romTrust::kMaxFileBytes && (n = download.m_pCurrentStream->ReadStream(buf, 1, sizeof(buf))) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    download.CloseDownloadStream();
    std::string why;
    if (!romTrust::parse(bytes.data(), bytes.size(), check.sig, why)) {
        kivTrace(2, "Error signature: %s", why.c_str());
        return refuse(download, PIPE_ERROR_SIGNATURE_INVALID);
    }
    romTrust::verdict v = romTrust::verify(check.sig, anchors);
    if (!v.bTrusted) {
        kivTrace(2, "Error signature by %s: %s", v.signer.c_str(), v.why.c_str());
        return refuse(download, PIPE_ERROR_SIGNATURE_UNTRUSTED);
    }
    kivTrace(2, "Image signed by %s, trusted by %s%s", v.signer.c_str(), romTrust::kKeysFolder, v.anchorFile.c_str());
    check.bVerified = true;
    if (!download.OpenDownloadStream(imageURL))
        return false; // published "failed" / "fail connect to server"
    download.UpdateStatus(PIPE_STATUS_DOWNLOADING, PIPE_ERROR_NONE);
    return true;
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
    // A signature covers the head as it came, byte for byte.
    imageCheck* pCheck = checkOf(this);
    if (pCheck != nullptr) {
        std::string& head = pCheck->start.head;
        head.assign(reinterpret_cast<const char*>(aProtocol.GetBuffer()), static_cast<size_t>(aProtocol.GetSize()));
        head.append(reinterpret_cast<const char*>(aHead.GetBuffer()), static_cast<size_t>(aHead.GetSize()));
        if (nBlockCount > 0)
            head.append(reinterpret_cast<const char*>(aModules.GetBuffer()), static_cast<size_t>(aModules.GetSize()));
    }
    if (pCheck != nullptr && pCheck->bVerified) {
        romTrust::hasher head;
        head.update(pCheck->start.head.data(), pCheck->start.head.size());
        if (head.finish() != pCheck->sig.digests.head ||
            pCheck->sig.digests.modules.size() != static_cast<size_t>(nBlockCount)) {
            kivTrace(2, "Error the signature is of another image");
            objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_SIGNATURE_FOREIGN);
            return false;
        }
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
    if (pCheck != nullptr)
        pCheck->start.nTotal = nTotal;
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

bool romParser::InstallRomFromPipe(int bForce) {
    pathCreateDirectory(kLogFolder);
    chStringA sLine;
    sLine.Format("upgrading to %s ....\n", static_cast<const char*>(objNewVersion.sVersion));
    kivAppendLog(kLogFile, static_cast<const char*>(sLine), sLine.GetLength());

    // On a phone with anchors only a verified image is installed, whoever
    // calls: ParserRomFile fetches and checks the signature first.
    const imageCheck* pCheck = checkOf(this);
    std::vector<romTrust::anchor> anchors;
    if ((pCheck == nullptr && romTrust::loadAnchors(anchors) > 0) ||
        (pCheck != nullptr && pCheck->bAnchors && !pCheck->bVerified)) {
        kivTrace(2, "Error the image's signature was not checked");
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_SIGNATURE_MISSING);
        return false;
    }
    const bool bVerify = pCheck != nullptr && pCheck->bVerified;
    size_t nModule = 0;
    // A piece that did not arrive whole, or not as signed, ends the install
    // before it runs or is recorded, and goes with the module's others.
    chStringA sBody;
    auto store = [&](const chStringA& sPath, uint32_t nBytes, chProgramFile& file, romTrust::piece eKind) {
        const romTrust::digest* pExpected = bVerify ? &pCheck->sig.digests.modules[nModule][eKind] : nullptr;
        pieceResult eResult = storePiece(objDownload, sPath, static_cast<int>(nBytes), file, pExpected);
        if (eResult != kPieceStored) {
            removePieces(sBody);
            objDownload.UpdateStatus(PIPE_STATUS_FAILED,
                                     eResult == kPieceForged ? PIPE_ERROR_DIGEST_MISMATCH : PIPE_ERROR_INVALID_BODY);
        }
        return eResult == kPieceStored;
    };
    // A failed pre- or post-install script means its module is not
    // installed: it is not recorded, and the upgrade ends "failed" with its
    // resume script, so the next boot tries it again.
    auto runScript = [&](const versionModule& module, chProgramFile& file, const char* lpszPiece) {
        objDownload.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
        int nStatus = runPiece(file);
        if (nStatus == 0)
            return true;
        logScriptFailure(module, lpszPiece, file.GetPath(), nStatus);
        removePieces(sBody);
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_SCRIPT_FAILED);
        return false;
    };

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
    // Bytes of the image read or skipped so far (known when ParserRomFile
    // read the head; 0 disables a resumed download).
    int64_t nImageAt = pCheck != nullptr ? static_cast<int64_t>(pCheck->start.head.size()) : 0;
    int nScriptsRun = 0;
    for (versionDevice::iterator it = objNewVersion.begin(); it != objNewVersion.end(); ++it, ++nModule) {
        versionModule& module = *it;
        if (nModule >= static_cast<size_t>(plan.nModules))
            break;
        // Decided against the record as it is now: a second module of one
        // name finds the first one's record.
        if (romActionFor(module, bRomForce, objLocalVersion, bForce) == ROM_ACTION_SKIP) {
            kivTrace(2, "Skipping module %s for same version %s ...", static_cast<const char*>(module.sName),
                     static_cast<const char*>(module.sVersion));
            nPendingSkip += static_cast<int64_t>(module.nPreSize) + module.nBodySize + module.nPostSize;
            continue;
        }
        // The head reader refused images whose bytes pass INT32_MAX.
        if (nPendingSkip != 0) {
            bool bSkipped = nImageAt > 0 ? romSkip::skip(objDownload, pCheck->start, nImageAt, nPendingSkip)
                                         : objDownload.DownloadToNULL(static_cast<int>(nPendingSkip)) != 0;
            if (!bSkipped) {
                objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_BODY);
                return false;
            }
            if (nImageAt > 0)
                nImageAt += nPendingSkip;
            nPendingSkip = 0;
        }
        if (nImageAt > 0)
            nImageAt += static_cast<int64_t>(module.nPreSize) + module.nBodySize + module.nPostSize;
        if (module.bScript)
            nScriptsRun++;
        else
            kivTrace(2, "Upgrading module %s to %s ...", static_cast<const char*>(module.sName),
                     static_cast<const char*>(module.sVersion));

        sBody = "/tmp/";
        sBody << module.sName;
        // Verified: all three pieces are stored and checked before any of
        // them runs, so no piece of a forged module ever runs.
        chProgramFile pre, body, post;
        const bool bPre = module.nPreSize != 0, bPost = module.nPostSize != 0;
        if (bPre && !store(chStringA(sBody) << ".pre", module.nPreSize, pre, romTrust::kPre))
            return false;
        if (bVerify && (!store(sBody, module.nBodySize, body, romTrust::kBody) ||
                        (bPost && !store(chStringA(sBody) << ".post", module.nPostSize, post, romTrust::kPost))))
            return false;
        if (bPre && !runScript(module, pre, "pre-install script"))
            return false;
        if (!bVerify && !store(sBody, module.nBodySize, body, romTrust::kBody))
            return false;
        if (module.bScript) {
            objDownload.UpdateStatus(PIPE_STATUS_INSTALLING, PIPE_ERROR_NONE);
            int nStatus = runPiece(body);
            if (nStatus != 0) {
                logScriptFailure(module, "script", body.GetPath(), nStatus);
                // The first script module run is the image's own check.
                if (nScriptsRun == 1) {
                    removePieces(sBody);
                    objDownload.UpdateStatus(PIPE_STATUS_SKIPPED, PIPE_ERROR_NONE);
                    return false;
                }
            }
        }
        body.Close();
        if (bPost) {
            if (!bVerify && !store(chStringA(sBody) << ".post", module.nPostSize, post, romTrust::kPost))
                return false;
            if (!runScript(module, post, "post-install script"))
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
        if (static_cast<int32_t>(nModule) == nLastRecord) {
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

    // With a trust anchor on the phone nothing of an image is read before
    // its signature is.
    imageCheck check;
    check.pParser = this;
    checkScope scope(check);
    std::vector<romTrust::anchor> anchors;
    std::vector<std::string> unreadable;
    check.bAnchors = romTrust::loadAnchors(anchors, &unreadable) > 0;
    for (const std::string& name : unreadable)
        kivTrace(2, "Error trust anchor %s%s is not a certificate or public key", romTrust::kKeysFolder, name.c_str());
    if (check.bAnchors) {
        if (!fetchSignature(objDownload, sURL, anchors, check))
            return false;
    } else {
        kivTrace(2, "Image not verified: no trust anchor in %s", romTrust::kKeysFolder);
    }
    if (!LoadROMVersionToFile(kImageFile))
        return false;

    romTrustInput trust;
    trust.bAnchors = check.bAnchors;
    trust.bVerified = check.bVerified;
    trust.bRefuseRollback = romRefuseRollbackSetting();
    const romPlan plan = romMakePlan(objNewVersion, bRomForce, objLocalVersion, bForce, trust);
    if (plan.eVerdict == ROM_PLAN_UNVERIFIED) // fetchSignature refused it already
        return refuse(objDownload, PIPE_ERROR_SIGNATURE_MISSING);
    if (plan.eVerdict == ROM_PLAN_WRONG_DEVICE) {
        kivTrace(2, "Name [%s:%s] not match [%s:%s]", static_cast<const char*>(objNewVersion.sName),
                 static_cast<const char*>(objNewVersion.sOEM), static_cast<const char*>(objLocalVersion.sName),
                 static_cast<const char*>(objLocalVersion.sOEM));
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_INVALID_DEVICE);
        return false;
    }
    if (plan.eVerdict == ROM_PLAN_ROLLBACK) {
        kivTrace(2, "Error version %s is older than the installed %s", static_cast<const char*>(objNewVersion.sVersion),
                 static_cast<const char*>(objLocalVersion.versionDevice::sVersion));
        objDownload.UpdateStatus(PIPE_STATUS_FAILED, PIPE_ERROR_ROLLBACK);
        return false;
    }
    if (!bForce) {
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
