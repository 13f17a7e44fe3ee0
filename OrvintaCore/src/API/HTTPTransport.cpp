/*
 * Implements header access for requests and responses, and the error type for failed transfers.
 * Header names compare without regard to ASCII case, and both kinds of message share one search.
 */
#include "OrvintaCore/API/HTTPTransport.hpp"

#include <algorithm>

#include "OrvintaCoding/Unicode.hpp"

namespace orvinta {
namespace {

std::optional<std::string> find(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The first match wins when a field occurs more than once.
        if (text::equalsIgnoringASCIICase(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace

void HTTPRequest::setHeader(std::string_view name, std::string_view value) {
    // Removes every earlier entry of that name, in whatever case, so exactly one remains after the
    // call.
    std::erase_if(headers, [&](const auto& entry) { return text::equalsIgnoringASCIICase(entry.first, name); });
    headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const { return find(headers, name); }
std::optional<std::string> HTTPResponse::header(std::string_view name) const { return find(headers, name); }

URLError::URLError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {
    // Built once here from the code and the detail, as in "timedOut: detail"; without a detail the
    // name stands alone.
    message_ = std::string(name(code_));
    if (!detail_.empty()) message_ += ": " + detail_;
}

bool URLError::neverLeftMachine() const {
    switch (code_) {
    case Code::notConnectedToInternet:
    case Code::cannotFindHost:
    case Code::dnsLookupFailed:
    case Code::dataNotAllowed:
    case Code::internationalRoamingOff: return true;
    // Everything else, time-outs and lost connections included, may have happened after bytes were
    // sent, so it must not count as unsent. A newly added code falls here too.
    default: return false;
    }
}

std::string_view URLError::name(Code code) {
    switch (code) {
    case Code::notConnectedToInternet: return "notConnectedToInternet";
    case Code::cannotFindHost: return "cannotFindHost";
    case Code::dnsLookupFailed: return "dnsLookupFailed";
    case Code::dataNotAllowed: return "dataNotAllowed";
    case Code::internationalRoamingOff: return "internationalRoamingOff";
    case Code::cannotConnectToHost: return "cannotConnectToHost";
    case Code::networkConnectionLost: return "networkConnectionLost";
    case Code::timedOut: return "timedOut";
    case Code::cancelled: return "cancelled";
    case Code::secureConnectionFailed: return "secureConnectionFailed";
    case Code::serverCertificateUntrusted: return "serverCertificateUntrusted";
    case Code::badServerResponse: return "badServerResponse";
    case Code::dataLengthExceedsMaximum: return "dataLengthExceedsMaximum";
    case Code::unsupportedURL: return "unsupportedURL";
    case Code::unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators listed. With no default label in the switch,
    // compilers can warn when a new code is missing.
    return "unknown";
}

}  // namespace orvinta
