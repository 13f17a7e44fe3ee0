#pragma once

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The body of requests that carry nothing ({}) and of answers whose content
// does not matter: any JSON document reads, its content ignored.
struct EmptyBody {
    bool operator==(const EmptyBody&) const = default;

    void encodeJSON(JSONWriter& writer) const { writer.emptyObject(); }
    static EmptyBody decodeJSON(const JSONReader&) { return {}; }
};

}  // namespace orvinta
