/*
 * Moves settings between the mutable builder and the finished Configuration, and derives the pull
 * mask and the list of remotes to try. One field list macro drives both copies, so a field added
 * to it reaches build() and builder() together. Fallbacks for cipher, digest and compression enter
 * through the builder, and only on request. The remotes are worked out anew on each call, so with
 * randomizing on, two calls may differ in order or hostnames.
 */
#include "CorvaneOpenVPNCore/Configuration.hpp"

#include <algorithm>
#include <limits>

#include "CorvaneCore/Log.hpp"
#include "CorvaneCore/SecureRandom.hpp"

namespace corvane::OpenVPN {
namespace {

// Uniform in [0, bound) from the secure generator.
std::uint32_t uniformBelow(std::uint32_t bound) {
    // The largest multiple of bound that fits; values from it upwards are drawn again, since a
    // plain remainder would favour small results. For bound 10 the limit is 4294967290, which
    // rejects the top six values. The bound must not be 0.
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
    while (true) {
        const std::uint32_t value = SecureRandom::uint32();
        if (value < limit) return value % bound;
    }
}

}  // namespace

ConfigurationBuilder::ConfigurationBuilder(bool withFallbacks) {
    if (withFallbacks) {
        cipher = fallbackCipherValue;
        digest = fallbackDigestValue;
        compressionFraming = fallbackCompressionFramingValue;
        compressionAlgorithm = fallbackCompressionAlgorithmValue;
    }
}

// The single domain and the list are kept in step: setting one domain replaces the whole list, and
// clearing it clears the list too.
void ConfigurationBuilder::setSearchDomain(std::optional<std::string> domain) {
    searchDomain_ = std::move(domain);
    if (searchDomain_) {
        searchDomains = std::vector<std::string>{*searchDomain_};
    } else {
        searchDomains.reset();
    }
}

Configuration ConfigurationBuilder::build() const {
    Configuration configuration;
#define CORVANE_COPY(Type, name) configuration.name##_ = name;
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_COPY)
#undef CORVANE_COPY
    return configuration;
}

ConfigurationBuilder Configuration::builder(bool withFallbacks) const {
    // Starts without fallbacks because the copy below overwrites each field, unset ones included;
    // they are filled in afterwards, only where a field is still empty.
    ConfigurationBuilder builder(false);
#define CORVANE_COPY(Type, name) builder.name = name##_;
    CORVANE_OPENVPN_CONFIGURATION_FIELDS(CORVANE_COPY)
#undef CORVANE_COPY
    if (withFallbacks) {
        if (!builder.cipher) builder.cipher = fallbackCipherValue;
        if (!builder.digest) builder.digest = fallbackDigestValue;
        if (!builder.compressionFraming) builder.compressionFraming = fallbackCompressionFramingValue;
        if (!builder.compressionAlgorithm) builder.compressionAlgorithm = fallbackCompressionAlgorithmValue;
    }
    return builder;
}

std::optional<std::vector<PullMask>> Configuration::pullMask() const {
    if (!noPullMask_) return std::vector<PullMask>(allPullMasks.begin(), allPullMasks.end());
    std::vector<PullMask> pulled;
    for (PullMask mask : allPullMasks) {
        if (std::find(noPullMask_->begin(), noPullMask_->end(), mask) == noPullMask_->end()) pulled.push_back(mask);
    }
    // Excluding each mask gives nothing rather than an empty list, while an unset noPullMask_
    // gives the full list.
    if (pulled.empty()) return std::nullopt;
    return pulled;
}

std::optional<std::vector<Endpoint>> Configuration::processedRemotes() const {
    if (!remotes_) return std::nullopt;
    std::vector<Endpoint> list = *remotes_;
    if (randomizeEndpoint_.value_or(false) && list.size() > 1) {
        try {
            // Fisher-Yates shuffle from the end. If the generator throws midway, the list is
            // partly shuffled but still holds each remote once.
            for (std::size_t i = list.size() - 1; i > 0; --i) {
                const auto j = uniformBelow(static_cast<std::uint32_t>(i + 1));
                std::swap(list[i], list[j]);
            }
        } catch (const std::exception& error) {
            CORVANE_LOG(LogLevel::warning, std::string("Could not shuffle remotes: ") + error.what());
        }
    }
    if (!randomizeHostnames_.value_or(false)) return list;
    std::vector<Endpoint> prefixed;
    prefixed.reserve(list.size());
    for (const auto& endpoint : list) {
        // A remote whose prefix fails is left out, so the result may be shorter than the input.
        try {
            prefixed.push_back(endpoint.withRandomPrefixLength(6));
        } catch (const std::exception& error) {
            CORVANE_LOG(LogLevel::warning, std::string("Could not prepend random prefix: ") + error.what());
        }
    }
    return prefixed;
}

}  // namespace corvane::OpenVPN
