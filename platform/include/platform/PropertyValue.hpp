#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvinta::platform {

// A typed value of a preference store or of the information property list:
// text, integer, boolean, real number, data, or arrays and dictionaries of them.
// The kind is kept, so "present but not a text" can be told from a text.
class PropertyValue {
public:
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyValue>;
    using Dictionary = std::map<std::string, PropertyValue, std::less<>>;

    enum class Kind { text, integer, boolean, real, data, array, dictionary };

    PropertyValue(std::string text) : value_(std::move(text)) {}
    PropertyValue(std::string_view text) : value_(std::string(text)) {}
    PropertyValue(const char* text) : value_(std::string(text)) {}
    PropertyValue(std::int64_t integer) : value_(integer) {}
    PropertyValue(int integer) : value_(std::int64_t{integer}) {}
    PropertyValue(bool boolean) : value_(boolean) {}
    PropertyValue(double real) : value_(real) {}
    PropertyValue(Data data) : value_(std::move(data)) {}
    PropertyValue(Array array) : value_(std::move(array)) {}
    PropertyValue(Dictionary dictionary) : value_(std::move(dictionary)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The value when it is of that kind, else nullptr.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    bool operator==(const PropertyValue& other) const { return value_ == other.value_; }

private:
    // Order matches Kind.
    std::variant<std::string, std::int64_t, bool, double, Data, Array, Dictionary> value_;
};

}  // namespace orvinta::platform
