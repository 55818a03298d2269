// The drawing text methods: pictures, rectangles and the download progress
// bar on "/dev/fb/0", text through the screen drawing context.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dotScreen.h"
#include "forkSafe.h"
#include "screen/dotScreenMethods.h"
#include "screen/dotScreenPixels.h"
#include "kivMessage.h"
#include "kivShare.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;

namespace {

const char* const kFrameBuffer = "/dev/fb/0";
const char* const kFontFile = "/mini-boot/resource/simpFont.dob";

int number(const chStringA& s) { return txtToi(static_cast<const char*>(s)); }
int decimal(const chStringA& s) { return chAtoi(static_cast<const char*>(s), 10); }

int clampToInt(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

// (x, y) to (x + w, y + h), with the far edges kept in range.
chRect rectOf(int x, int y, int w, int h) {
    return chRect(x, y, clampToInt(static_cast<int64_t>(x) + w), clampToInt(static_cast<int64_t>(y) + h));
}

// The decimal text of a shared object, which another program may have
// filled to its last byte without a NUL.
int64_t objectNumber(const void* pObject, int nSize) {
    if (pObject == NULL || nSize < 1)
        return 0;
    char szText[32];
    size_t n = strnlen(static_cast<const char*>(pObject), static_cast<size_t>(nSize));
    if (n >= sizeof(szText))
        n = sizeof(szText) - 1;
    memcpy(szText, pObject, n);
    szText[n] = '\0';
    return strtoll(szText, NULL, 10);
}

void setObjectText(chNamedObjectManager& manager, const char* lpszName, int nSize, const char* lpszText) {
    char* pObject = static_cast<char*>(manager.GetNamedObject(lpszName, nSize));
    if (pObject == NULL)
        return;
    memset(pObject, 0, static_cast<size_t>(nSize));
    strncpy(pObject, lpszText, static_cast<size_t>(nSize) - 1);
}

// The font of drawText: one per phone root (its file lies under the root),
// loaded by the first call for that root and kept until exit.
typedef std::vector<std::pair<std::string, std::unique_ptr<pixelFont>>> fontList;
fontList s_fonts;
fontList* s_pFonts = &s_fonts;

// A child forked while another thread loaded a font starts a list of its
// own and loads its fonts again.
struct fontsTag {
    static void dropped() { s_pFonts = new fontList; }
};
kivInternal::forkSafeMutex<fontsTag> s_fontLock;

pixelFont& rootFont() {
    const char* lpszRoot = kivPhoneRoot();
    std::string sRoot = lpszRoot != NULL ? lpszRoot : "";
    std::lock_guard<kivInternal::forkSafeMutex<fontsTag>> guard(s_fontLock);
    for (const auto& f : *s_pFonts)
        if (f.first == sRoot)
            return *f.second;
    s_pFonts->emplace_back(sRoot, std::unique_ptr<pixelFont>(new pixelFont));
    s_pFonts->back().second->LoadFontFromFile(kFontFile);
    return *s_pFonts->back().second;
}

} // namespace

chStringA methodDrawPixelFile(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    fbDevice screen(kFrameBuffer);
    if (!screen.BitbltPixelFile(objParams[0], number(objParams[1]), number(objParams[2])))
        screen.ResetPiex(0);
    return chStringA();
}

chStringA methodDrawRect(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 7))
        return chStringA();
    unsigned int r = static_cast<unsigned int>(number(objParams[4]));
    unsigned int g = static_cast<unsigned int>(number(objParams[5]));
    unsigned int b = static_cast<unsigned int>(number(objParams[6]));
    fbPixel colour = static_cast<fbPixel>((((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)) & 0xFFFF);
    chRect rect = rectOf(number(objParams[0]), number(objParams[1]), number(objParams[2]), number(objParams[3]));
    if (!rect.IsEmpty())
        dotScreenPixels::drawOnShownPage(kFrameBuffer, [&](const dotScreenPixels::plane& screen) {
            dotScreenPixels::fill(screen, dotScreenPixels::toBox(rect), colour);
        });
    return chStringA();
}

chStringA methodDrawText(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    // A context per call: it takes the root's frame buffer and the page
    // the screen shows now.
    iScreenDC dc;
    dc.TextOut(objParams[2], chPoint(number(objParams[0]), number(objParams[1])), rootFont());
    return chStringA();
}

chStringA methodDrawProgress(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    chNamedObjectManager& manager = chNamedObjectManager::GetSystemManager();
    int64_t nTotal = 0, nReceived = 0;
    chGlobalLock lock;
    int64_t nServer = objectNumber(manager.GetNamedObject("romServerID", 12), 12);
    // The role's lock, not the id, says whether the server lives: a pid
    // left behind may name an unrelated live process by now.
    int nRole = chObjectRole::Probe("romServerID");
    bool bAlive = nRole == 1 || (nRole < 0 && nServer > 0 && nServer <= INT32_MAX &&
                                 kivIsValidProcessID(static_cast<int>(nServer)));
    if (nServer != 0 && !bAlive) {
        // The server died without saying so: say it for it.
        setObjectText(manager, "romTranStat", 32, "failed");
        setObjectText(manager, "romTranInfo", 256, "server crashed");
    } else {
        int nSize = 0;
        const void* pObject = manager.FindNamedObject("romFileSize", &nSize);
        nTotal = objectNumber(pObject, nSize);
        pObject = manager.FindNamedObject("romRecvSize", &nSize);
        nReceived = objectNumber(pObject, nSize);
    }
    lock.Unlock();

    // A total of 1 or less is not known yet (the download publishes 1 while
    // it reads the image head): a full bar then would jump back.
    if (nTotal <= 1 || nReceived == 0)
        return chStringA();
    // A count past the total (a server that miscounts, a file that grew)
    // shows a full bar, never one past the right edge.
    if (nReceived > nTotal)
        nReceived = nTotal;
    if (nReceived < 0)
        nReceived = 0;
    chRect bar = rectOf(decimal(objParams[0]), decimal(objParams[1]), decimal(objParams[2]), decimal(objParams[3]));
    int64_t nWidth = static_cast<int64_t>(bar.right) - bar.left;
    int64_t nDone = static_cast<int64_t>(static_cast<double>(nWidth) * static_cast<double>(nReceived) /
                                         static_cast<double>(nTotal));
    int nSplit = clampToInt(bar.left + nDone);
    dotScreenPixels::drawBarOnShownPage(kFrameBuffer, dotScreenPixels::toBox(bar), nSplit, 0xF800, 0xFFFF);
    return chStringA();
}
