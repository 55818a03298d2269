// What the installer does with a ROM image, decided from the image's head
// and the installed versions alone: no file is read, no script run. The
// installer follows this plan, and a program that shows an image (the
// tool's `rom inspect`) calls the same function, so the two never disagree.
//
// Texts of the image are compared as the version file can hold them
// (xmlWritableText on both sides): a name or version with a control byte
// or bytes that are not UTF-8 is recorded with U+FFFD in their place, and
// must still match itself on the next run.
#pragma once

#include <cstdint>
#include <cstring>

#include "kivXml.h"
#include "romImage.h"
#include "versionRecord.h"

enum romVerdict {
    ROM_PLAN_INSTALL = 0,  // something to do: the modules' actions say what
    ROM_PLAN_WRONG_DEVICE, // the device or OEM name differs: "failed" / "invalid device name in rom file"
    ROM_PLAN_NOTHING_NEW,  // every firmware module is installed at its version: "skipped"
};

enum romModuleAction {
    ROM_ACTION_INSTALL = 0, // store its pieces, run its scripts, record it
    ROM_ACTION_RUN,         // a script module: stored and run, never recorded
    ROM_ACTION_SKIP,        // installed at this version: its bytes are dropped
};

struct romPlan {
    romVerdict eVerdict;
    bool bAnyNew;    // the ROM force flag, or a firmware module forced or not installed at its version
    bool bRunCheck;  // "/phone/scripts/check-new-rom.sh", when present, may still refuse (not when forced)
    int32_t nModules;
    // Per module, in head order: what the module loop does with it once the
    // image is installed (nothing at all unless eVerdict is ROM_PLAN_INSTALL).
    romModuleAction aActions[ROM_MAX_BLOCK_COUNT];
};

// Whether two texts are the same once saved in the version file.
inline bool romSameRecordedText(const char* lpszA, const char* lpszB) {
    return strcmp(KIV_FileHelper::xmlWritableText(lpszA), KIV_FileHelper::xmlWritableText(lpszB)) == 0;
}

// The installed module that an image's module name stands for, or null.
inline versionModule* romFindInstalled(versionDevice& installed, const char* lpszName) {
    const KIV_StringHelper::chStringA sName = KIV_FileHelper::xmlWritableText(lpszName);
    for (versionDevice::iterator it = installed.begin(); it != installed.end(); ++it)
        if (strcmp(KIV_FileHelper::xmlWritableText(it->sName), sName) == 0)
            return &*it;
    return nullptr;
}

// What the module loop does with one module of an image, against the
// installed record as it is at that point.
inline romModuleAction romActionFor(const versionModule& module, int32_t bRomForce, versionDevice& installed,
                                    int bForce) {
    const versionModule* pInstalled = romFindInstalled(installed, module.sName);
    bool bCurrent = pInstalled != nullptr && romSameRecordedText(pInstalled->sVersion, module.sVersion);
    if (!bForce && !bRomForce && !module.bForce && bCurrent)
        return ROM_ACTION_SKIP;
    return module.bScript ? ROM_ACTION_RUN : ROM_ACTION_INSTALL;
}

// The plan for an image (its record and ROM force flag) over the installed
// record, with the caller's force flag (install whatever is installed,
// without comparing names or running the check script).
inline romPlan romMakePlan(const versionDevice& image, int32_t bRomForce, versionDevice& installed, int bForce) {
    romPlan plan;
    plan.eVerdict = ROM_PLAN_INSTALL;
    plan.bRunCheck = !bForce;
    plan.nModules = 0;
    plan.bAnyNew = bRomForce != 0;
    for (versionDevice::const_iterator it = image.begin(); it != image.end(); ++it) {
        if (plan.nModules >= ROM_MAX_BLOCK_COUNT)
            break; // the head reader refuses more
        const versionModule* pInstalled = romFindInstalled(installed, it->sName);
        bool bCurrent = pInstalled != nullptr && romSameRecordedText(pInstalled->sVersion, it->sVersion);
        // Only firmware modules make an image worth installing.
        if (!it->bScript && (it->bForce || !bCurrent))
            plan.bAnyNew = true;
        plan.aActions[plan.nModules++] = romActionFor(*it, bRomForce, installed, bForce);
    }
    if (!bForce) {
        if (!bRomForce && (!(romIsWildcardName(image.sName) || romSameRecordedText(image.sName, installed.sName)) ||
                           !(romIsWildcardName(image.sOEM) || romSameRecordedText(image.sOEM, installed.sOEM))))
            plan.eVerdict = ROM_PLAN_WRONG_DEVICE;
        else if (!plan.bAnyNew)
            plan.eVerdict = ROM_PLAN_NOTHING_NEW;
    }
    return plan;
}
