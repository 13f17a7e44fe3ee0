// The reference rate of a cipher as `openssl speed -evp <cipher>` measures
// it, for the benchmarks that print their own figures beside a raw one.
#pragma once

#include <cstddef>
#include <string>

namespace orvinta::bench {

// The speed tool's largest default buffer, the size its figures are quoted at.
inline constexpr std::size_t kSpeedToolBuffer = 16384;

struct CipherSpeed {
    std::string cipher;           // the EVP name, as given to the speed tool
    std::size_t bufferBytes = 0;  // bytes per EVP_EncryptUpdate
    double gbps = 0;              // Gbit/s per second of the measuring thread's CPU time; 0 when it could not run
};

// Encrypts one buffer of `bufferBytes` in place per EVP_EncryptUpdate, on a
// context set up once with a random key and a zero IV, for `seconds` of wall
// time, as the speed tool's EVP loop does (no per-buffer IV, AAD or tag); the
// rate is per second of this thread's CPU time, as the tool counts CPU time.
CipherSpeed speedToolRate(const std::string& cipher, double seconds = 1.0, std::size_t bufferBytes = kSpeedToolBuffer);

// "openssl speed -evp <cipher> (16384-byte buffers): 11.10 Gbit/s"
std::string describe(const CipherSpeed& speed);

}  // namespace orvinta::bench
