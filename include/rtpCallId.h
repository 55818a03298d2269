// System-wide RTP ports and call identifiers, drawn from the runtime's
// accumulators so that every program of the phone gets distinct values.
#pragma once

#include "phonebaseApi.h"

// Accumulator names, shared with every program that draws from them:
// "accmulateRTP-Port" and "accmulateCallID" (spelled as the phone spells them).
extern PHONEBASE_API const char* accRTPPort;
extern PHONEBASE_API const char* accCallID;

extern "C" {

// (Re)creates the RTP-port counter so the next port is nFirstPort, wrapping
// after nLastPort; the runtime's result (false for nFirstPort > nLastPort).
PHONEBASE_API bool InitRTPPortParam(int nFirstPort, int nLastPort);
// The next RTP port.
PHONEBASE_API int RequestNewRTPPort();
// The next call id. The program that owns call ids creates the counter;
// before that this returns the runtime's value for a missing counter (-1).
PHONEBASE_API int RequestNewCallID();

} // extern "C"
