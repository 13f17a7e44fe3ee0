/*
 * Feeds lease documents with extreme dates to the parser and compares the code and message of the
 * error it raises, then checks the sign of a time difference spanning almost ten thousand years.
 */
#include <gtest/gtest.h>

#include "backend/Documents.hpp"
#include "backend/Error.hpp"

namespace orvinta::backend {
namespace {

// Times centuries apart are far outside any lease and must not overflow the
// nanosecond arithmetic.
TEST(LeaseRange, FarTimesAreRefusedNotOverflowed) {
    const auto lease = [](const char* serverTime, const char* entitlement) {
        return std::string(R"({"session_id":"6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b","revision":"5","server_time":")") +
               serverTime + R"(","lease_expires_at":"9999-12-15T10:05:00Z","entitlement_expires_at":")" + entitlement +
               R"(","round_trip_ms":120})";
    };
    const auto outcome = [](const std::string& text) {
        try {
            (void)ParseLease(text);
            return std::string("ok");
        } catch (const Error& error) {
            return error.code() + ": " + error.message();
        }
    };
    EXPECT_EQ(outcome(lease("2026-12-15T10:00:00Z", "4052-12-15T11:00:00Z")),
              "invalid_lease: Lease exceeds the client safety bound");
    // The lease itself lasts five minutes here; the entitlement, which ended long before the
    // server time, leaves nothing.
    EXPECT_EQ(outcome(lease("9999-12-15T10:00:00Z", "0001-01-02T00:00:00Z")),
              "lease_expired: No conservative lease time remains");
    Time early = *rfc3339::parseParts("0001-01-02T00:00:00Z");
    Time late = *rfc3339::parseParts("9999-12-31T00:00:00Z");
    // A signed 64-bit count of nanoseconds reaches only about 292 years, so a wrapped difference
    // could carry either sign.
    EXPECT_GT(nanosecondsBetween(late, early), 0);
    EXPECT_LT(nanosecondsBetween(early, late), 0);
}

}  // namespace
}  // namespace orvinta::backend
