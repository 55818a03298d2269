// MD5 and AES-128 decryption against OpenSSL in the same run; the ratios
// (ours / OpenSSL's throughput) are printed at the end.
//
// OpenSSL's AES is measured without AES-NI, the table-free hardware path
// the phone's CPU lacks: OPENSSL_ia32cap is read when libcrypto loads, so
// main sets it and runs the program again when it is not set already.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "checksum.h"

namespace {

// The leading ~ makes OpenSSL clear these bits from the capabilities it detects and keep the rest,
// instead of taking the number as the whole set.
const char* const kNoAesNi = "~0x200000200000000";

// The fixed seed gives the same bytes for the same n, so our code and OpenSSL work on identical
// input.
std::vector<uint8_t> randomData(size_t n) {
    std::mt19937 gen(42);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

const size_t kMd5Bytes = 64u << 20;
// 1,048,576 bytes is 65,536 whole blocks of 16. The size must stay a multiple of 16, because the
// OpenSSL side runs without padding and would not put out a partial block.
const size_t kAesBytes = 1u << 20;
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_Md5_phonebase(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count;
    // static keeps the 64 MiB from being generated again.
    static std::vector<uint8_t> data = randomData(kMd5Bytes);
    for (auto _ : state) {
        // A fresh digest per iteration, with GetResult inside the loop, matches EVP_Digest, which
        // starts, feeds and finishes the hash in one call.
        md5CheckSum digest;
        digest.addData(data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(digest.GetResult());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMd5Bytes));
}

void BM_Md5_openssl(benchmark::State& state) {
    static std::vector<uint8_t> data = randomData(kMd5Bytes);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMd5Bytes));
}

void BM_AesDecrypt_phonebase(benchmark::State& state) {
    std::vector<uint8_t> src = randomData(kAesBytes);
    KIV_ArrayHelper::chObjArray<unsigned char, false, 256> data;
    data.SetArraySize(static_cast<int>(kAesBytes));
    // Built before the loop, so construction stays out of the rate; the OpenSSL side likewise sets
    // its key once.
    aesCrypt aes(kKey);
    for (auto _ : state) {
        memcpy(data.GetBuffer(), src.data(), kAesBytes);
        aes.decrypt(data);
        benchmark::DoNotOptimize(data.GetBuffer());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAesBytes));
}

void BM_AesDecrypt_openssl(benchmark::State& state) {
    // The 16 spare bytes are the extra block of room OpenSSL asks for in the output of a decrypt
    // update.
    std::vector<uint8_t> src = randomData(kAesBytes), dst(kAesBytes + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
    // With padding on, OpenSSL would hold the last block back for a final call. Without it the
    // update puts out the full 1 MiB, and random input needs no valid padding.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        // The same work as ours: a copy of the input, then the decryption.
        memcpy(dst.data(), src.data(), kAesBytes);
        int n = 0;
        EVP_DecryptUpdate(ctx, dst.data(), &n, dst.data(), static_cast<int>(kAesBytes));
        benchmark::DoNotOptimize(dst.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kAesBytes));
}

BENCHMARK(BM_Md5_phonebase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesDecrypt_phonebase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesDecrypt_openssl)->Unit(benchmark::kMicrosecond);

// Console output, plus the throughput of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The library hands over finished runs here. The rate is there because the benchmarks call
    // SetBytesProcessed; a later run of the same name replaces the earlier rate.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                m_rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatio(const char* label, const std::string& ours, const std::string& peer, double aim) {
        // A benchmark left out by a filter has no rate, so its ratio is not printed. Testing count
        // first also keeps operator[] from adding empty entries.
        if (!m_rates.count(ours) || !m_rates.count(peer) || m_rates[peer] <= 0)
            return;
        // Rates of 400 and 500 MB/s give 0.80. The aim is just printed beside it and does not
        // change the exit code.
        double ratio = m_rates[ours] / m_rates[peer];
        printf("%-36s %.2f of OpenSSL (aim: at least %.1f)\n", label, ratio, aim);
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv) {
    const char* cap = getenv("OPENSSL_ia32cap");
    if (cap == nullptr) {
        setenv("OPENSSL_ia32cap", kNoAesNi, 1);
        // The new process finds the variable set and goes past this block, so the program restarts
        // once. It must happen before Initialize, which takes its own flags out of argv.
        execv("/proc/self/exe", argv);
        // Reached only when execv fails, since a successful call does not return.
        perror("bench_crypt: cannot run again with OPENSSL_ia32cap set");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nOPENSSL_ia32cap=%s\n", cap);
    reporter.printRatio("MD5, 64 MiB:", "BM_Md5_phonebase", "BM_Md5_openssl", 0.8);
    reporter.printRatio("AES-128 ECB decryption, 1 MiB:", "BM_AesDecrypt_phonebase", "BM_AesDecrypt_openssl", 0.5);
    benchmark::Shutdown();
    return 0;
}
