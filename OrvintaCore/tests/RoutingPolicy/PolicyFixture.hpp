#pragma once

// Routing tests run with a temporary data folder that trusts `key_`.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "support/RoutingSigning.hpp"

namespace orvinta::testing {

// The lowest policy version a client takes; tests count versions up from it.
inline constexpr std::uint64_t firstVersion = CountryRoutingPolicy::minimumVersion;

class PolicyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        data_.emplace();
        folder_ = data_->path();
        data_->writeTrust(key_);
    }
    void TearDown() override { data_.reset(); }

    void writeResource(const std::string& name, std::string_view contents, bool top = false) {
        data_->writeResource(name, contents, top);
    }
    void writeTrust(const TestKey& key, std::uint64_t minimumVersion = 0, std::string_view keyID = "test-key") {
        data_->writeTrust(key, minimumVersion, keyID);
    }
    static RoutingEnvelope envelope(std::string_view payload, const TestKey& key, std::string_view keyID = "test-key") {
        return signedEnvelope(payload, key, keyID);
    }
    static std::string envelopeJSON(const RoutingEnvelope& envelope) { return orvinta::testing::envelopeJSON(envelope); }

    std::filesystem::path folder_;
    TestKey key_{"P-256"};

private:
    std::optional<RoutingDataFolder> data_;
};

}  // namespace orvinta::testing
