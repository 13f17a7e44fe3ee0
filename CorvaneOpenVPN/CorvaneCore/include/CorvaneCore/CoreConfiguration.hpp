#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Process-wide settings of the kit. The provider sets `masksPrivateData` and
// `versionIdentifier` once at start; everything else reads them.
namespace CoreConfiguration {

inline constexpr std::string_view identifier = "com.orvinta.corvane";
// The kit's short version text (empty when the build gives none).
const std::string& version();

// Whether log text hides private data; true at process start.
bool masksPrivateData();
void setMasksPrivateData(bool masks);

std::optional<std::string> versionIdentifier();
void setVersionIdentifier(std::optional<std::string> identifier);

inline constexpr bool logsSensitiveData = false;

}  // namespace CoreConfiguration

inline constexpr std::string_view maskedText = "<masked>";

// The text, or "<masked>" while private data is masked.
std::string masked(std::string_view text);

// A value's description, or "<masked>" while private data is masked.
template <class T>
std::string maskedDescription(const T& value) {
    return CoreConfiguration::masksPrivateData() ? std::string(maskedText) : value.description();
}

}  // namespace corvane
