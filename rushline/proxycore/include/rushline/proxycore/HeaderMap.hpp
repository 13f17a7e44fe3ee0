#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta::rushline::proxycore {

// HTTP header fields in the order they were added. Names compare without
// regard to ASCII case; a name may carry several values.
class HeaderMap {
public:
    // Replaces every value of the name with this one.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);

    // The first value, or the empty text when the name is absent.
    std::string Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace orvinta::rushline::proxycore
