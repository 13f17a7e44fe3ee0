#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "CorvaneOpenVPNCore/StaticKey.hpp"

namespace corvane::OpenVPN {

// How the control channel is wrapped, with its key and, for tls-crypt-v2, the
// wrapped client key that the client sends to the server.
class TLSWrap {
public:
    enum class Strategy { auth, crypt, cryptV2 };

    TLSWrap(Strategy strategy, StaticKey key, std::optional<Data> wrappedClientKey = std::nullopt)
        : strategy_(strategy), key_(std::move(key)), wrappedClientKey_(std::move(wrappedClientKey)) {}

    // A tls-crypt-v2 client key text; nothing on any defect.
    static std::optional<TLSWrap> fromCryptV2PEM(std::string_view text);

    Strategy strategy() const { return strategy_; }
    const StaticKey& key() const { return key_; }
    const std::optional<Data>& wrappedClientKey() const { return wrappedClientKey_; }

    std::optional<Data> serialized() const;
    static TLSWrap deserialized(ByteView json);

    bool operator==(const TLSWrap& other) const {
        return strategy_ == other.strategy_ && key_ == other.key_ && wrappedClientKey_ == other.wrappedClientKey_;
    }

    // {"strategy": "auth" | "crypt" | "crypt-v2", "key": {...}, "wrappedClientKey": Base64 (left out when absent)}.
    void encodeJSON(orvinta::JSONWriter& writer) const;
    static TLSWrap decodeJSON(const orvinta::JSONReader& reader);

private:
    Strategy strategy_;
    StaticKey key_;
    std::optional<Data> wrappedClientKey_;
};

// The case name: "auth", "crypt" or "cryptV2".
std::string_view caseName(TLSWrap::Strategy strategy);

}  // namespace corvane::OpenVPN

template <>
struct orvinta::JSONEnumCases<corvane::OpenVPN::TLSWrap::Strategy> {
    static constexpr std::string_view name = "Strategy";
    static constexpr std::array cases{
        std::pair{corvane::OpenVPN::TLSWrap::Strategy::auth, std::string_view("auth")},
        std::pair{corvane::OpenVPN::TLSWrap::Strategy::crypt, std::string_view("crypt")},
        std::pair{corvane::OpenVPN::TLSWrap::Strategy::cryptV2, std::string_view("crypt-v2")},
    };
};
