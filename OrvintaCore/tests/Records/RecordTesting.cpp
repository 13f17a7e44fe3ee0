/*
 * Edits a JSON text at one dotted path by parsing it, copying it into a second document and
 * serializing that. The recursion follows the path one step per level and copies everything beside
 * it as raw JSON. At the last step the value is replaced or left out.
 */
#include "Records/RecordTesting.hpp"

#include <charconv>

namespace orvinta::fixture {
namespace {

// "items.1.id" gives items, 1 and id. Dots can't be escaped, so a key that contains one is out of
// reach.
std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        out.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

void rebuild(const JSONReader& from, JSONWriter to, const std::vector<std::string>& path, std::size_t depth,
             std::optional<std::string_view> replacement) {
    // Siblings of the path are passed path.size() as depth, so they end here and are copied whole.
    if (depth == path.size()) {
        to.rawJSON(from.rawJSON());
        return;
    }
    const std::string& step = path[depth];
    const bool last = depth + 1 == path.size();
    if (from.type() == JSONReader::Type::array) {
        std::size_t index = 0;
        std::from_chars(step.data(), step.data() + step.size(), index);
        to.emptyArray();
        for (std::size_t i = 0; i < from.count(); ++i) {
            // Skipping before append() closes the gap, so later elements move down by one.
            if (i == index && last && !replacement) continue;
            JSONWriter slot = to.append();
            if (i == index && last) {
                slot.rawJSON(*replacement);
            } else {
                rebuild(from.element(i), slot, path, i == index ? depth + 1 : path.size(), replacement);
            }
        }
        return;
    }
    to.emptyObject();
    for (const auto& key : from.keys()) {
        const JSONReader value = *from.member(key);
        if (key == step && last) {
            if (replacement) to.member(key).rawJSON(*replacement);
        } else {
            rebuild(value, to.member(key), path, key == step ? depth + 1 : path.size(), replacement);
        }
    }
    // A missing last key is added. A missing key earlier in the path creates nothing.
    if (last && replacement && !from.member(step)) to.member(step).rawJSON(*replacement);
}

}  // namespace

std::string changed(std::string_view json, std::string_view path, std::optional<std::string_view> replacement) {
    const JSONDocument source = JSONDocument::parse(json);
    JSONDocument out;
    rebuild(source.reader(), out.writer(), split(path), 0, replacement);
    return out.serialize();
}

}  // namespace orvinta::fixture
