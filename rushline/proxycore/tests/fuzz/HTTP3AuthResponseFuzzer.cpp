#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "rushline/proxycore/AuthResponseCheck.hpp"
#include "rushline/proxycore/HTTP3Auth.hpp"

using namespace orvinta::rushline::proxycore;

// Node bytes on the authentication request stream, split at the first byte's
// position, through HTTP/3 and the response check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        http3AuthExchange exchange(2, 6, 10, 0, "secret", 0);
        (void)exchange.TakeWrites();
        const std::span<const std::uint8_t> input(data, size);
        const std::size_t split = size == 0 ? 0 : data[0] % size;
        bool done = exchange.FeedResponse(input.first(split), false);
        if (!done) done = exchange.FeedResponse(input.subspan(split), true);
        if (done) (void)checkAuthResponse(exchange.Status(), exchange.Header());
    } catch (const std::exception&) {
    }
    return 0;
}
