#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// One page of a list answer. `next_cursor` is absent on the last page.
template <class T>
struct Page {
    std::vector<T> items;
    std::optional<std::string> next_cursor;
    Date server_time;

    bool operator==(const Page&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("items", &Page::items), field("next_cursor", &Page::next_cursor),
                          field("server_time", &Page::server_time)};
    }
};

}  // namespace orvinta
