// The ROM installer: reads one image from a download stream, checks it
// against the installed versions, stores and runs its modules' pieces
// under /tmp and records each installed module in the version file.
//
// Use: construct, take the ROM-server role and open the image on the
// parser's own download manager (objDownload.OpenRomServer(),
// objDownload.OpenDownloadStream(url)), call ParserRomFile once, destroy.
// Progress and the outcome are published through objDownload's shared
// objects; the role is given up when the parser is destroyed.
//
// Files: "/mini-boot/version.xml" (installed versions, rewritten after each
// module), "/tmp/version.xml" (the image's description), "/firmware/.rom.log"
// (the upgrade log, with every script's output), "/tmp/<module>[.pre|.post]"
// (the pieces), "/phone/scripts/check-new-rom.sh" (optional check),
// "/mini-boot/scripts/upgrade-resume.sh" (kept only after a failed upgrade).
#pragma once

#include <cstdint>

#include "fileStream.h"
#include "phonebaseApi.h"
#include "romImage.h"
#include "versionRecord.h"

class PHONEBASE_API romParser {
public:
    romParser();
    ~romParser();
    romParser(const romParser&) = delete;
    romParser& operator=(const romParser&) = delete;

    // Reads the protocol version, the ROM head and the module heads, and
    // writes the image's description to the phone path. False, with the
    // failure published, for a head that cannot be read or is not
    // acceptable (protocol, block count, a module name that is not a plain
    // file name, sizes past 2 GiB).
    bool LoadROMVersionToFile(const char* lpszPath);
    // True when the image has anything to install.
    bool IsModuleNeedUpgrade();
    // Reads the module data and installs; true when all modules were handled.
    bool InstallRomFromPipe(int bForce);
    // The whole upgrade; true when it ends as "finished".
    bool ParserRomFile(int bForce);
    // Runs one script without a shell, output appended to the upgrade log;
    // true when it exits with status 0.
    bool ExcuteFile(const char* lpszPath);

    versionDevice objNewVersion; // the image: names, version, modules in head order
    int32_t bRomForce;           // the image's ROM force flag, 0 or 1
    fileDownload objDownload;    // reads the image, publishes the progress
    localVersion objLocalVersion; // the installed versions
};
