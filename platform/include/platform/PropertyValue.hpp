#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvinta::platform {

// A typed value as the platform's stores keep it (property lists, preference
// suites, tunnel-provider configurations): text, integer (signed or unsigned),
// boolean, real number, data, arrays and dictionaries of them, or null. The kind
// is kept, so "present but not a text" can be told from a text.
class PropertyValue {
public:
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyValue>;
    using Dictionary = std::map<std::string, PropertyValue, std::less<>>;

    enum class Kind { text, integer, boolean, real, data, array, dictionary, null, unsignedInteger };
    // Alternatives in the order of Kind.
    using Storage = std::variant<std::string, std::int64_t, bool, double, Data, Array, Dictionary, Null, std::uint64_t>;

    PropertyValue() : value_(Null{}) {}
    PropertyValue(Null) : value_(Null{}) {}
    PropertyValue(std::string text) : value_(std::move(text)) {}
    PropertyValue(std::string_view text) : value_(std::string(text)) {}
    PropertyValue(const char* text) : value_(std::string(text)) {}
    PropertyValue(std::int64_t integer) : value_(integer) {}
    PropertyValue(std::uint64_t integer) : value_(integer) {}
    PropertyValue(int integer) : value_(std::int64_t{integer}) {}
    PropertyValue(bool boolean) : value_(boolean) {}
    PropertyValue(double real) : value_(real) {}
    PropertyValue(Data data) : value_(std::move(data)) {}
    PropertyValue(Array array) : value_(std::move(array)) {}
    PropertyValue(Dictionary dictionary) : value_(std::move(dictionary)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Storage& storage() const { return value_; }
    bool isNull() const { return std::holds_alternative<Null>(value_); }

    // The value when it is of that kind, else nullptr.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&value_);
    }

    bool operator==(const PropertyValue& other) const { return value_ == other.value_; }

private:
    Storage value_;
};

}  // namespace orvinta::platform
