/*
 * Splits text at spaces in one pass.
 */
#include "CorvaneUtils/SpacedComponents.hpp"

namespace corvane {

std::vector<std::string> spacedComponents(std::string_view matched) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= matched.size()) {
        const std::size_t end = matched.find(' ', start);
        const std::size_t stop = end == std::string_view::npos ? matched.size() : end;
        // Two adjacent spaces make stop equal start, so the empty piece between them is dropped,
        // as are leading and trailing ones.
        if (stop > start) pieces.emplace_back(matched.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace corvane
