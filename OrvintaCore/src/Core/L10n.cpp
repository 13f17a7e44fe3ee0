// Placeholder until the localisation lands: texts come back as their source.
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::L10n {
std::string text(std::string_view source) { return std::string(source); }
}  // namespace orvinta::L10n
