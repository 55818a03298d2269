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

#include "kivIni.h"
#include "kivXml.h"
#include "romImage.h"
#include "versionRecord.h"

enum romVerdict {
    ROM_PLAN_INSTALL = 0,  // something to do: the modules' actions say what
    ROM_PLAN_WRONG_DEVICE, // the device or OEM name differs: "failed" / "invalid device name in rom file"
    ROM_PLAN_NOTHING_NEW,  // every firmware module is installed at its version: "skipped"
    ROM_PLAN_UNVERIFIED,   // the phone holds trust anchors and none vouches for the image: "failed"
    ROM_PLAN_ROLLBACK,     // a verified phone and older firmware: "failed" / "rom older than installed"
};

// What the phone's trust anchors ("/mini-boot/keys/") say of an image.
struct romTrustInput {
    bool bAnchors = false;       // the phone holds one: only a verified image installs
    bool bVerified = false;      // the image's signature is trusted and covers this head
    bool bRefuseRollback = true; // the phone's setting (romRefuseRollbackSetting)
};

// "[rom] RefuseRollback" of "/corvane/config/Setting/Setting.cfg": absent
// or 1 refuses older firmware on a verified phone, 0 lets it in.
inline bool romRefuseRollbackSetting() {
    return kivGetProfileInt("/corvane/config/Setting/Setting.cfg", "rom", "RefuseRollback", 1) != 0;
}

// Firmware versions compared field by field, fields split at '.': two
// fields of digits as numbers of any length ("10" > "9"), others byte by
// byte; an empty or missing field counts as "0" ("1.0" equals "1.0.0").
// Negative, 0 or positive as a is older, the same or newer than b.
inline int romCompareVersions(const char* a, const char* b) {
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    auto field = [](const char*& p, const char*& f, size_t& n) {
        const char* e = strchr(p, '.');
        f = p;
        n = e ? static_cast<size_t>(e - p) : strlen(p);
        p = e ? e + 1 : p + n;
        if (n == 0)
            f = "0", n = 1;
    };
    auto digits = [](const char* p, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (p[i] < '0' || p[i] > '9')
                return false;
        return true;
    };
    while (*a || *b) {
        const char* fa;
        const char* fb;
        size_t na, nb;
        field(a, fa, na);
        field(b, fb, nb);
        int c;
        if (digits(fa, na) && digits(fb, nb)) {
            while (na > 1 && *fa == '0')
                fa++, na--;
            while (nb > 1 && *fb == '0')
                fb++, nb--;
            c = na != nb ? (na < nb ? -1 : 1) : memcmp(fa, fb, na);
        } else {
            c = memcmp(fa, fb, na < nb ? na : nb);
            if (c == 0 && na != nb)
                c = na < nb ? -1 : 1;
        }
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    return 0;
}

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
inline romModuleAction romActionOf(const versionModule& module, bool bCurrent, int32_t bRomForce, int bForce) {
    if (!bForce && !bRomForce && !module.bForce && bCurrent)
        return ROM_ACTION_SKIP;
    return module.bScript ? ROM_ACTION_RUN : ROM_ACTION_INSTALL;
}

inline romModuleAction romActionFor(const versionModule& module, int32_t bRomForce, versionDevice& installed,
                                    int bForce) {
    const versionModule* pInstalled = romFindInstalled(installed, module.sName);
    bool bCurrent = pInstalled != nullptr && romSameRecordedText(pInstalled->sVersion, module.sVersion);
    return romActionOf(module, bCurrent, bRomForce, bForce);
}

// The plan for an image (its record and ROM force flag) over the installed
// record, with the caller's force flag (install whatever is installed,
// without comparing names or running the check script) and what the
// phone's anchors say. On a verified phone nothing but a verified image
// installs, and older firmware only when the (signed) image's own force
// flag says so: the caller's force lets neither in.
inline romPlan romMakePlan(const versionDevice& image, int32_t bRomForce, versionDevice& installed, int bForce,
                           const romTrustInput& trust = romTrustInput()) {
    romPlan plan;
    plan.eVerdict = ROM_PLAN_INSTALL;
    plan.bRunCheck = !bForce;
    plan.nModules = 0;
    plan.bAnyNew = bRomForce != 0;
    const versionModule* apModules[ROM_MAX_BLOCK_COUNT];
    for (versionDevice::const_iterator it = image.begin(); it != image.end(); ++it) {
        if (plan.nModules >= ROM_MAX_BLOCK_COUNT)
            break; // the head reader refuses more
        // The record as the loop will find it here: an earlier module of
        // this name that it records stands in for the installed one.
        const char* lpszCurrent = nullptr;
        for (int32_t j = plan.nModules - 1; j >= 0 && lpszCurrent == nullptr; --j)
            if (plan.aActions[j] == ROM_ACTION_INSTALL && romSameRecordedText(apModules[j]->sName, it->sName))
                lpszCurrent = apModules[j]->sVersion;
        if (lpszCurrent == nullptr) {
            const versionModule* pInstalled = romFindInstalled(installed, it->sName);
            if (pInstalled != nullptr)
                lpszCurrent = pInstalled->sVersion;
        }
        bool bCurrent = lpszCurrent != nullptr && romSameRecordedText(lpszCurrent, it->sVersion);
        // Only firmware modules make an image worth installing.
        if (!it->bScript && (it->bForce || !bCurrent))
            plan.bAnyNew = true;
        apModules[plan.nModules] = &*it;
        plan.aActions[plan.nModules++] = romActionOf(*it, bCurrent, bRomForce, bForce);
    }
    const bool bWrongDevice =
        !bForce && !bRomForce &&
        (!(romIsWildcardName(image.sName) || romSameRecordedText(image.sName, installed.sName)) ||
         !(romIsWildcardName(image.sOEM) || romSameRecordedText(image.sOEM, installed.sOEM)));
    if (trust.bAnchors && !trust.bVerified)
        plan.eVerdict = ROM_PLAN_UNVERIFIED;
    else if (bWrongDevice)
        plan.eVerdict = ROM_PLAN_WRONG_DEVICE;
    else if (trust.bAnchors && trust.bRefuseRollback && !bRomForce &&
             romCompareVersions(image.sVersion, installed.sVersion) < 0)
        plan.eVerdict = ROM_PLAN_ROLLBACK;
    else if (!bForce && !plan.bAnyNew)
        plan.eVerdict = ROM_PLAN_NOTHING_NEW;
    return plan;
}
