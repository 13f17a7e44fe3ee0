// libFuzzer target: one answer of the backend as the API client takes it: the
// status, the "Date" header (server clock), the error body and the typed answer
// envelopes. Input: byte 0 picks the path, the method and the record to decode;
// bytes 1-2 the status; byte 3 the length of the "Date" value that follows; the
// rest is the body. Besides crashes and foreign exceptions, findings are: an
// error status taken as success or a problem with another status, a server
// clock that does not show the date of the header, and a decoded record that
// does not encode to text that decodes to the same record.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../support/APIClientTesting.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/HumanVerification.hpp"
#include "OrvintaCore/Connection/IKEv2EAPCredentials.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/Device.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/Entitlement.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Core/Order.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Core/ReturnService.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Routing/RoutingCountryDirectory.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "platform/Clock.hpp"

using namespace orvinta;
namespace asio = boost::asio;

namespace {

// Answers every request with the exchange it holds.
class FuzzedTransport final : public HTTPTransport {
public:
    HTTPExchange answer;
    asio::awaitable<HTTPExchange> send(HTTPRequest) override { co_return answer; }
};

template <class T>
std::optional<T> runToEnd(asio::io_context& io, asio::awaitable<T> work, std::exception_ptr& error) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr failure, T value) {
        error = failure;
        if (!failure) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    return result;
}

// A decoded record must encode, and what it encodes to must decode to the
// same text again.
template <class T>
void encodesAgain(const T& value) {
    const std::string once = JSON::encoder().encode(value);
    const std::string twice = JSON::encoder().encode(JSON::decoder().decode<T>(once));
    if (once != twice) std::abort();
}

template <class T>
void decodeAnswer(const std::string& body) {
    std::optional<T> value;
    try {
        value = decodeAPIAnswer<T>(body);
    } catch (const DecodingError&) {
        return;
    }
    if constexpr (IsOptional<T>::value) {
        if (*value) encodesAgain(**value);
    } else {
        encodesAgain(*value);
    }
}

using Decode = void (*)(const std::string&);
constexpr std::array<Decode, 17> records = {
    decodeAnswer<NativeSession>,         decodeAnswer<std::optional<User>>,  decodeAnswer<AuthVerificationPolicy>,
    decodeAnswer<RegistrationReceipt>,   decodeAnswer<EmptyBody>,            decodeAnswer<Device>,
    decodeAnswer<Page<Order>>,           decodeAnswer<Order>,                decodeAnswer<RoutingSelection>,
    decodeAnswer<RoutingEnvelope>,       decodeAnswer<RoutingCountryDirectory>, decodeAnswer<VPNSession>,
    decodeAnswer<CurrentEntitlement>,    decodeAnswer<Page<Candidate>>,      decodeAnswer<Page<ReturnService>>,
    decodeAnswer<IKEv2EAPCredentials>,   decodeAnswer<std::optional<VPNSession>>,
};

// "dd MMM yyyy HH:mm:ss" of a whole second since 1970 (proleptic Gregorian).
std::string civilText(std::int64_t seconds) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld %s %04lld %02lld:%02lld:%02lld", static_cast<long long>(day),
                  months[month - 1], static_cast<long long>(year), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool snapshot = (data[0] & 0x80) != 0;
    const std::string method = (data[0] & 0x40) != 0 ? "POST" : "GET";
    const Decode decode = records[(data[0] & 0x3f) % records.size()];
    const int status = 100 + (data[1] << 8 | data[2]) % 500;
    const std::size_t dateLength = std::min<std::size_t>(data[3], size - 4);
    const std::string date(reinterpret_cast<const char*>(data) + 4, dateLength);
    const std::string body(reinterpret_cast<const char*>(data) + 4 + dateLength, size - 4 - dateLength);

    static asio::io_context io;
    auto transport = std::make_shared<FuzzedTransport>();
    transport->answer.response.statusCode = status;
    if (!date.empty()) transport->answer.response.headers.emplace_back("Date", date);
    transport->answer.body = body;
    // The clock stands still: a reading's sample is the date of its header.
    auto clock = std::make_shared<platform::ManualClock>(1000, 1000, 1.8e9);
    auto client =
        std::make_shared<APIClient>(io.get_executor(), "https://api.example.test", std::make_shared<MemoryVault>(),
                                    transport, true, AppleClientRuntime::native, APIClientTiming{clock, nullptr});
    const std::string path = snapshot ? "/v1/routing-policy/country/snapshot?country=DE" : "/v1/answer";

    std::exception_ptr failure;
    const auto exchange =
        runToEnd(io, APIClientTesting::send(*client, path, method, std::nullopt, std::nullopt, std::nullopt), failure);
    bool guarded = false;
    if (exchange) {
        if (status < 200 || status > 299 || (snapshot && method != "GET")) std::abort();
        if (exchange->body != body) std::abort();
    } else {
        const auto problem = problemIn(failure);
        if (!problem) std::rethrow_exception(failure);
        guarded = snapshot && method != "GET";
        if (guarded ? *problem != APIProblem::local("routing_policy_unavailable") : problem->status != status)
            std::abort();
        if (!guarded && status >= 200 && status <= 299) std::abort();
    }

    std::exception_ptr noSample;
    const auto sample = runToEnd(io, client->sample(), noSample);
    if (sample) {
        // Only a header in the fixed form sets the clock, and to its own date.
        const double seconds = sample->serverTime.epochSeconds();
        if (guarded || date.size() != 29 || seconds != std::floor(seconds)) std::abort();
        if (date.substr(5, 20) != civilText(static_cast<std::int64_t>(seconds))) std::abort();
        if (date.substr(25) != " GMT" && date.substr(25) != " UTC") std::abort();
    } else {
        const auto problem = problemIn(noSample);
        if (!problem) std::rethrow_exception(noSample);
        if (problem->code != "server_clock_unavailable") std::abort();
    }

    if (exchange) decode(exchange->body);
    return 0;
}
