// Files the transfer benchmarks serve: the same bytes for our client and
// its peer, made once per run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

// Writes nBytes (a multiple of 1 MiB) of a fixed pattern that does not
// compress, readable by a server running as another user. False on failure.
inline bool writeBenchFile(const std::string& sPath, size_t nBytes) {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 24);
    FILE* f = fopen(sPath.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool bOk = true;
    for (size_t i = 0; bOk && i < nBytes / block.size(); ++i)
        bOk = fwrite(block.data(), 1, block.size(), f) == block.size();
    bOk = fclose(f) == 0 && bOk;
    return bOk && chmod(sPath.c_str(), 0644) == 0;
}

// Ends a transfer benchmark: every iteration moved nBytes, or the run is
// marked failed.
inline void finishTransfer(benchmark::State& state, bool bOk, size_t nBytes) {
    if (!bOk)
        state.SkipWithError("download failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nBytes));
}

// The file loads' peer: the whole file read with one fread into a fresh
// buffer of its size, which the caller frees. nSize gets the file's size,
// nRead what the read gave.
inline char* freadWhole(const char* lpszPath, size_t& nSize, size_t& nRead) {
    FILE* f = fopen(lpszPath, "rb");
    if (f == nullptr)
        abort();
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    nSize = n > 0 ? static_cast<size_t>(n) : 0;
    char* p = static_cast<char*>(malloc(nSize > 0 ? nSize : 1));
    if (p == nullptr)
        abort();
    nRead = fread(p, 1, nSize, f);
    fclose(f);
    benchmark::DoNotOptimize(p);
    return p;
}
