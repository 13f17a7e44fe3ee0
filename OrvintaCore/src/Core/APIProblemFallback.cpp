// Until the problem-message table is part of the tree, a problem's description
// is the default message. Inert once the table's own definition is built.
#if !__has_include("OrvintaCore/Core/BuildInfo.hpp")
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
std::string APIProblem::errorDescription() const { return L10n::text("操作未能完成，请稍后重试。"); }
}  // namespace orvinta
#endif
