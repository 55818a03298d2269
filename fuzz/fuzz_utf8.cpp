// UTF-8 decoding, the 16-bit converters and the phrase reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int n = static_cast<int>(size);

    // Stepping with the decoder stays inside the input and always advances.
    for (int i = 0; i < n;) {
        int nLength = 0;
        unsigned int code = chUTF8Word(text + i, n - i, &nLength);
        if (nLength == 0)
            break;
        if (nLength < 1 || nLength > 4 || nLength > n - i || code > 0x10FFFF)
            abort();
        i += nLength;
    }

    // UTF-8 -> 16-bit -> UTF-8 -> 16-bit settles after one round.
    chStringW w = chUTF82W(text, n);
    chStringA u = chW2UTF8(w, w.GetLength());
    chStringW w2 = chUTF82W(u, u.GetLength());
    if (w.GetLength() != w2.GetLength() ||
        memcmp(static_cast<const unsigned short*>(w), static_cast<const unsigned short*>(w2),
               sizeof(unsigned short) * w.GetLength()) != 0)
        abort();

    // The same bytes as 16-bit units, counted.
    std::basic_string<unsigned short> units(size / 2, 0);
    memcpy(&units[0], data, units.size() * 2);
    chW2UTF8(units.data(), static_cast<int>(units.size()));

    // The phrase reader over a NUL-terminated copy, with the first byte
    // choosing the stops.
    if (size > 0) {
        std::string s(text + 1, size - 1);
        const char stops[] = {char(data[0] | 1), ',', ')', '\0'};
        const char* p = s.c_str();
        chStringA phrase;
        for (int guard = 0; guard <= n; ++guard) {
            const char* before = p;
            int r = kivPeekPhraseByCharTokens(p, phrase, stops);
            if (p < before || p > s.c_str() + s.size())
                abort();
            if (r < 0)
                break;
        }
    }
    return 0;
}
