/*
 * Measures how fast OpenSSL encrypts with one cipher on the calling thread, in the way of its
 * speed tool, and formats the figure as a line of text. Buffers are encrypted in place for a given
 * wall time, but the rate is taken over the thread's CPU time, so waiting for a core does not
 * lower it. A setup that fails gives a rate of zero instead of an exception.
 */
#include "bench/CipherSpeed.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace orvinta::bench {

namespace {

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

CipherSpeed speedToolRate(const std::string& cipher, double seconds, std::size_t bufferBytes) {
    CipherSpeed speed{cipher, bufferBytes, 0};
    const std::unique_ptr<EVP_CIPHER, CipherFree> algorithm(EVP_CIPHER_fetch(nullptr, cipher.c_str(), nullptr));
    const std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    // The upper limit of 16 MiB keeps the buffer size well within the int that EVP_EncryptUpdate
    // takes.
    if (!algorithm || !context || bufferBytes == 0 || bufferBytes > 1 << 24) return speed;
    // As the tool: the cipher with its zero IV first, then a random key of the
    // context's length.
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    if (EVP_CipherInit_ex(context.get(), algorithm.get(), nullptr, nullptr, iv, 1) != 1) return speed;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // The key length is known once the cipher is set, hence two init calls; in the second, null
    // arguments keep the cipher and IV, and -1 keeps the direction.
    std::vector<unsigned char> key(static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(context.get())));
    if (key.empty() || RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nullptr, -1) != 1)
        return speed;
    std::vector<unsigned char> buffer(bufferBytes + 64, 0);
    const int length = static_cast<int>(bufferBytes);
    std::uint64_t buffers = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const double cpuBefore = threadCpuSeconds();
    while (std::chrono::steady_clock::now() < until) {
        // Reading the clock once per 64 buffers keeps its cost out of the result; the run may
        // overshoot by one such batch.
        for (int i = 0; i < 64; ++i, ++buffers) {
            int written = 0;
            // As the tool: a failed update (a counter at its end) starts the IV over.
            if (EVP_EncryptUpdate(context.get(), buffer.data(), &written, buffer.data(), length) != 1)
                (void)EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv, -1);
        }
    }
    const double cpu = threadCpuSeconds() - cpuBefore;
    int written = 0;
    (void)EVP_EncryptFinal_ex(context.get(), buffer.data(), &written);
    // For example, 1,000,000 buffers of 16384 bytes in 4 s of CPU time give 32.768 Gbit/s.
    if (cpu > 0) speed.gbps = static_cast<double>(buffers) * static_cast<double>(bufferBytes) * 8 / cpu / 1e9;
    return speed;
}

std::string describe(const CipherSpeed& speed) {
    char text[160];
    std::snprintf(text, sizeof text, "openssl speed -evp %s (%zu-byte buffers): %.3f Gbit/s", speed.cipher.c_str(),
                  speed.bufferBytes, speed.gbps);
    return text;
}

}  // namespace orvinta::bench
