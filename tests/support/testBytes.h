// Reproducible test data: the same seed gives the same bytes on every run
// and platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}
