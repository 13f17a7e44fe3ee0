/*
 * Turns the engine's C string answers into JSON or an exception. parseEngineReply takes ownership
 * of the text and frees it before returning or throwing; the handle is then read from the parsed
 * reply.
 */
#include "OrvintaMacTunnel/EngineReply.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::tunnel {

EngineReply parseEngineReply(char* text, void (*freeString)(char*)) {
    if (text == nullptr) throw APIProblem::local("engine_unavailable");
    const std::string_view body(text, std::strlen(text));
    // The limits are checked on the raw text, before the parser builds anything from it.
    if (jsonlimits::check(body)) {
        freeString(text);
        throw APIProblem::local("engine_error");
    }
    EngineReply reply;
    try {
        reply = nlohmann::json::parse(body.begin(), body.end());
    } catch (...) {
        freeString(text);
        throw;
    }
    freeString(text);
    if (reply.is_object() && !reply.empty()) {
        const auto ok = reply.find("ok");
        // Success needs a true boolean, so {"ok":1} is an error.
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    }
    std::string code = "engine_error";
    if (reply.is_object()) {
        const auto error = reply.find("error");
        if (error != reply.end() && error->is_object()) {
            const auto found = error->find("code");
            // {"ok":false,"error":{"code":"lease_expired"}} throws lease_expired, a code
            // LeaseRenewal acts on; without a string code, engine_error stands.
            if (found != error->end() && found->is_string()) code = found->get<std::string>();
        }
    }
    throw APIProblem::local(std::move(code));
}

std::uint64_t parseEngineHandle(const EngineReply& reply) {
    const auto found = reply.find("handle");
    if (found == reply.end() || !found->is_string()) throw APIProblem::local("engine_error");
    const std::string& text = found->get_ref<const std::string&>();
    std::uint64_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Accepts nothing but a complete decimal number that fits 64 bits.
    if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
        throw APIProblem::local("engine_error");
    }
    return value;
}

}  // namespace orvinta::tunnel
