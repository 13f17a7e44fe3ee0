#pragma once

// The JSON replies of the C interface: compact, member names in ascending
// byte order (the statistics reply in its own order), and '<', '>', '&',
// U+2028 and U+2029 written as \u escapes; '/' is left as it is.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta::backend {

struct Stats;

class ReplyValue;
using ReplyObject = std::map<std::string, ReplyValue>;

class ReplyValue {
public:
    ReplyValue() = default;  // null
    ReplyValue(bool value) : kind_(Kind::boolean), boolean_(value) {}
    ReplyValue(std::int64_t value) : kind_(Kind::number), number_(value) {}
    ReplyValue(std::string value) : kind_(Kind::text), text_(std::move(value)) {}
    ReplyValue(const char* value) : kind_(Kind::text), text_(value) {}
    ReplyValue(ReplyObject value);

    // Throws std::invalid_argument for text that is not UTF-8.
    void write(std::string& out) const;

private:
    enum class Kind { null, boolean, number, text, object };
    Kind kind_ = Kind::null;
    bool boolean_ = false;
    std::int64_t number_ = 0;
    std::string text_;
    std::shared_ptr<ReplyObject> object_;
};

inline constexpr std::string_view encodingFailureReply =
    R"({"ok":false,"error":{"code":"internal_error","message":"Response encoding failed"}})";

// Each gives the reply text; a reply that cannot be encoded gives the fixed
// encoding-failure text.
std::string encodeReply(const ReplyObject& members);
std::string okReply();
std::string failureReply(std::string_view code, std::string_view message);
std::string startReply(std::uint64_t handle);
std::string statsReply(const Stats& stats);

void writeJSONString(std::string& out, std::string_view text);

// Overwrites every byte before the terminating NUL with zero.
void wipeReplyText(char* text);

}  // namespace orvinta::backend
