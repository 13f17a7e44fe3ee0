#pragma once

#include <optional>

#include "CorvaneUtils/Data.hpp"
#include "OrvintaCoding/JSON.hpp"

namespace corvane::OpenVPN {

// The value through which a scramble method reaches the link framing; 0 is no scrambling.
enum XORMethodNative : int { XORMethodNativeNone = 0, XORMethodNativeMask = 1, XORMethodNativePtrPos = 2,
                             XORMethodNativeReverse = 3, XORMethodNativeObfuscate = 4 };

// The scramble method applied to every packet on the link.
class XORMethod {
public:
    enum class Kind { xormask, xorptrpos, reverse, obfuscate };

    static XORMethod xormask(Data mask) { return XORMethod(Kind::xormask, std::move(mask)); }
    static XORMethod xorptrpos() { return XORMethod(Kind::xorptrpos, std::nullopt); }
    static XORMethod reverse() { return XORMethod(Kind::reverse, std::nullopt); }
    static XORMethod obfuscate(Data mask) { return XORMethod(Kind::obfuscate, std::move(mask)); }

    Kind kind() const { return kind_; }
    // The mask of xormask and obfuscate.
    const std::optional<Data>& mask() const { return mask_; }
    XORMethodNative native() const;

    bool operator==(const XORMethod&) const = default;

    // An object with exactly one case key: {"xormask": {"mask": Base64}},
    // {"xorptrpos": {}}, {"reverse": {}}, {"obfuscate": {"mask": Base64}}.
    void encodeJSON(orvinta::JSONWriter& writer) const;
    static XORMethod decodeJSON(const orvinta::JSONReader& reader);

private:
    XORMethod(Kind kind, std::optional<Data> mask) : kind_(kind), mask_(std::move(mask)) {}
    Kind kind_;
    std::optional<Data> mask_;
};

}  // namespace corvane::OpenVPN
