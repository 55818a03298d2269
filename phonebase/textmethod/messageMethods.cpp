// The message methods: posting and sending to other programs' queues.
#include "kivMessage.h"
#include "kivText.h"
#include "textmethod/builtinMethods.h"
#include "textmethod/methodCheck.h"

using namespace KIV_StringHelper;

// ---------------------------------------------------------------------------
// Messages to other programs

namespace {

UINT numberParam(const chStringA& s) { return static_cast<UINT>(txtToi(static_cast<const char*>(s))); }

} // namespace

chStringA methodMsgPostMessage(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    int nThread = msgGetThreadByName(objParams[0]);
    msgPostMsgToThread(nThread, numberParam(objParams[1]), numberParam(objParams[2]), numberParam(objParams[3]));
    return chStringA();
}

chStringA methodMsgSendMessage(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 4))
        return chStringA();
    int r = -1;
    int nThread = msgGetThreadByName(objParams[0]);
    if (nThread != 0)
        r = msgSendMsgToThread(nThread, numberParam(objParams[1]), numberParam(objParams[2]),
                               numberParam(objParams[3]));
    return toString(r);
}

chStringA methodMsgBroadcastPostMessage(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 3))
        return chStringA();
    msgBroadpostThreadMsg(numberParam(objParams[0]), numberParam(objParams[1]), numberParam(objParams[2]));
    return chStringA();
}

chStringA methodMsgPostMessageEx(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 5))
        return chStringA();
    int r = 0;
    int nThread = msgGetThreadByName(objParams[0]);
    const chStringA& sExtra = objParams[4];
    if (nThread != 0) // the text travels with its NUL
        r = msgPostMsgToThreadEx(nThread, numberParam(objParams[1]), numberParam(objParams[2]),
                                 numberParam(objParams[3]), sExtra.GetLength() + 1,
                                 static_cast<const char*>(sExtra));
    return toString(r);
}

chStringA methodMsgSendMessageEx(jsParameter& objParams) {
    if (!METHOD_COUNT_CHECK(objParams.GetSize() == 5))
        return chStringA();
    int r = -1;
    int nThread = msgGetThreadByName(objParams[0]);
    const chStringA& sExtra = objParams[4];
    if (nThread != 0)
        r = msgSendMsgToThreadEx(nThread, numberParam(objParams[1]), numberParam(objParams[2]),
                                 numberParam(objParams[3]), sExtra.GetLength() + 1,
                                 static_cast<const char*>(sExtra));
    return toString(r);
}
