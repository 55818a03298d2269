// RTP ports and call ids from the runtime's system-wide accumulators.
#include "rtpCallId.h"

#include <climits>

#include "kivShare.h"

PHONEBASE_API const char* accRTPPort = "accmulateRTP-Port";
PHONEBASE_API const char* accCallID = "accmulateCallID";

bool InitRTPPortParam(int nFirstPort, int nLastPort) {
    // The counter steps before it hands out, so it starts one below.
    int nStart = nFirstPort == INT_MIN ? nFirstPort : nFirstPort - 1;
    return accCreateAccumulater(accRTPPort, nStart, nFirstPort, nLastPort);
}

int RequestNewRTPPort() { return accExcuteAccumulater(accRTPPort, 1); }

int RequestNewCallID() { return accExcuteAccumulater(accCallID, 1); }
