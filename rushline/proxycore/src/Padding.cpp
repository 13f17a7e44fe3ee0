/*
 * Makes random alphanumeric padding text, using one engine per thread so that no lock is needed.
 */
#include "rushline/proxycore/Padding.hpp"

#include <random>
#include <string_view>

namespace orvinta::rushline::proxycore {

namespace {

constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::minstd_rand& generator() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return engine;
}

}  // namespace

std::string padding::String() const {
    auto& engine = generator();
    std::size_t length = min;
    // The length lies in [min, max): 64 and 512 add 0 to 447, giving 64 to 511. With max at min +
    // 1 or below it is min.
    if (max > min + 1) length += std::uniform_int_distribution<std::size_t>(0, max - min - 1)(engine);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length, '\0');
    for (auto& c : text) c = alphabet[pick(engine)];
    return text;
}

}  // namespace orvinta::rushline::proxycore
