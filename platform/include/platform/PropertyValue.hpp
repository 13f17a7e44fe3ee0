#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvinta::platform {

// A loosely typed value as the platform's stores keep it (property lists,
// preference suites, tunnel-provider configurations): null, a boolean, an
// integer (signed or unsigned), a floating-point number, a text, raw data, an
// array or a dictionary with text keys.
class PropertyValue {
public:
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyValue>;
    using Dictionary = std::map<std::string, PropertyValue, std::less<>>;
    using Storage = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Data, Array, Dictionary>;

    PropertyValue() = default;
    PropertyValue(Null) {}
    PropertyValue(bool value) : storage_(value) {}
    PropertyValue(std::int64_t value) : storage_(value) {}
    PropertyValue(std::uint64_t value) : storage_(value) {}
    PropertyValue(int value) : storage_(std::int64_t{value}) {}
    PropertyValue(double value) : storage_(value) {}
    PropertyValue(std::string value) : storage_(std::move(value)) {}
    PropertyValue(const char* value) : storage_(std::string(value)) {}
    PropertyValue(Data value) : storage_(std::move(value)) {}
    PropertyValue(Array value) : storage_(std::move(value)) {}
    PropertyValue(Dictionary value) : storage_(std::move(value)) {}

    const Storage& storage() const { return storage_; }

    bool isNull() const { return std::holds_alternative<Null>(storage_); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(storage_);
    }
    // The value when it holds a T, else nullptr.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&storage_);
    }

    bool operator==(const PropertyValue&) const = default;

private:
    Storage storage_;
};

}  // namespace orvinta::platform
