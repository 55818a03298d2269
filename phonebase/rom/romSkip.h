// Private to the library: how the installer drops the bytes of modules it
// does not install. Over HTTP and HTTPS a long enough run of them (above
// all the modules a broken install already recorded) is not downloaded:
// the image is asked for again from where the next needed module starts.
#pragma once

#include <cstdint>
#include <string>

#include "fileStream.h"

namespace romSkip {

// Runs shorter than this are read through: a new request costs more.
constexpr int64_t kRangeMinBytes = 256 * 1024;

// What the installer read of the image before its modules.
struct imageStart {
    std::string head;   // protocol bytes, ROM head and module heads, as read
    uint64_t nTotal = 0; // bytes of the whole image
};

// Drops the nSkip bytes that follow the first nAt bytes of the image. Over
// HTTP and HTTPS, when the image's answer named a validator (ETag, else
// Last-Modified), a Range request from nAt + nSkip: a 206 whose
// Content-Range and validator agree goes on from there; a 200 with the
// same validator is the whole image again, and anything else (a changed
// validator, a Range answer that does not fit, a failed request) opens the
// whole image once more. On a whole image the head must be the same bytes
// as before; then everything up to nAt + nSkip is read through. Other
// streams read the bytes through, as DownloadToNULL does. The received
// count moves on by nSkip either way. False when the bytes could not be
// dropped (the stream ended, the image changed): nothing is published then.
bool skip(fileDownload& download, const imageStart& image, int64_t nAt, int64_t nSkip);

} // namespace romSkip
