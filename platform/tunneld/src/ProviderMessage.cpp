/*
 * Turns one JSON text from a provider into a typed message, chosen by its "op". Each branch checks
 * the fields it needs before reading them, and a message that does not fit comes back as
 * ProviderMalformed with a reason in words, not as an exception from a wrong type. Apart from
 * stack requests, unknown extra fields are ignored. Nothing is remembered between messages, so
 * matching ids and judging ranges is left to the caller.
 */
#include "tunneld/ProviderMessage.hpp"

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::tunneld {

using nlohmann::json;

bool isErrorObject(const json& value) {
    // The order matters: operator[] on a const json must not be given a missing key, so contains
    // comes first each time. A null message fails here, while an absent one passes.
    return value.is_object() && value.contains("domain") && value["domain"].is_string() && value.contains("code") &&
           value["code"].is_number_integer() && (!value.contains("message") || value["message"].is_string());
}

namespace {

// An explicit null counts as absent, so {"op":"cancel","error":null} is a cancel without an error.
bool present(const json& message, const char* name) { return message.contains(name) && !message[name].is_null(); }

}  // namespace

ProviderMessage decodeProviderMessage(std::string_view body) {
    const json message = jsonlimits::parse<json>(body);
    if (message.is_discarded() || !message.is_object() || !message.contains("op") || !message["op"].is_string()) {
        return ProviderMalformed{"not a JSON object with an op"};
    }
    const std::string op = message["op"].get<std::string>();
    if (op == "started") {
        ProviderStarted started;
        if (present(message, "error")) {
            // A malformed error does not make the message malformed here, unlike in cancel: the
            // start report still arrives, with badError set and error left unset.
            started.badError = !isErrorObject(message["error"]);
            if (!started.badError) started.error = message["error"];
        }
        return started;
    }
    if (op == "settings") {
        if (!message.contains("id") || !message["id"].is_number_integer() || !message.contains("settings")) {
            return ProviderMalformed{"settings without id"};
        }
        // The settings value is passed on as it came, null included; only the key has to exist.
        return ProviderSettings{message["id"], message["settings"]};
    }
    if (op == "reasserting") {
        if (!message.contains("value") || !message["value"].is_boolean()) return ProviderMalformed{"reasserting without value"};
        return ProviderReasserting{message["value"].get<bool>()};
    }
    if (op == "cancel") {
        ProviderCancel cancel;
        if (present(message, "error")) {
            if (!isErrorObject(message["error"])) return ProviderMalformed{"a cancel error that is not an error"};
            cancel.error = message["error"];
        }
        return cancel;
    }
    if (op == "messageReply") {
        if (!message.contains("id") || !message["id"].is_number_integer()) return ProviderMalformed{"a reply without id"};
        ProviderMessageReply reply;
        reply.id = message["id"].get<std::int64_t>();
        if (present(message, "data")) {
            // Decoded only as a check: the reply keeps the Base64 text, not the bytes.
            if (!message["data"].is_string() || !base64::decode(message["data"].get<std::string>())) {
                return ProviderMalformed{"a reply whose data is not Base64"};
            }
            reply.data = message["data"];
        }
        return reply;
    }
    if (op == "stack") {
        // Unknown keys are refused before the known ones are checked, so a request with an extra
        // "dns" is answered with that key's name even if its mtu is missing too.
        for (const auto& [key, value] : message.items()) {
            if (key != "op" && key != "id" && key != "mtu" && key != "loopback") {
                return ProviderMalformed{"a stack request with \"" + key + "\""};
            }
        }
        if (!message.contains("id") || !message["id"].is_number_integer() || !message.contains("mtu") ||
            !message["mtu"].is_number_integer() || !message.contains("loopback") || !message["loopback"].is_boolean()) {
            return ProviderMalformed{"a stack request needs an integer id and mtu and a boolean loopback"};
        }
        ProviderStackRequest request;
        request.id = message["id"].get<std::int64_t>();
        // One over the signed range wraps to a negative number: out of range.
        request.mtu = message["mtu"].get<std::int64_t>();
        request.loopback = message["loopback"].get<bool>();
        return request;
    }
    // Neither carries more than its name, so the op itself tells the two apart.
    if (op == "stopped" || op == "sleepDone") return ProviderNote{op};
    if (op == "error") {
        // Only a text message is taken; anything else reads as none.
        ProviderErrorReport report;
        if (message.contains("error") && message["error"].is_object()) {
            const json& error = message["error"];
            if (error.contains("message") && error["message"].is_string()) report.message = error["message"].get<std::string>();
        }
        return report;
    }
    return ProviderMalformed{"unknown op \"" + op + "\""};
}

}  // namespace orvinta::tunneld
