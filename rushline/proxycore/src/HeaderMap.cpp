/*
 * Keeps header fields as a list of name and value pairs in the order they were added, comparing
 * names without regard to ASCII case. Add lets a name occur several times, while Set removes all
 * its earlier entries first. Get returns the first match and Values all of them.
 */
#include "rushline/proxycore/HeaderMap.hpp"

#include <algorithm>

namespace orvinta::rushline::proxycore {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

}  // namespace

void HeaderMap::Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HeaderMap::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::string HeaderMap::Get(std::string_view name) const {
    for (const auto& [key, value] : fields_)
        if (sameName(key, name)) return value;
    // A missing field and one with an empty value look the same here; Has tells them apart.
    return {};
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : fields_)
        if (sameName(key, name)) values.push_back(value);
    return values;
}

bool HeaderMap::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& field) { return sameName(field.first, name); });
}

}  // namespace orvinta::rushline::proxycore
