// The node's parsers of client input: the stream's first bytes as a TCP
// request, and datagrams as UDP messages through the reassembly.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "RushlineNode/Wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rushline_node;
    const Bytes bytes(data, data + size);
    std::string text;
    std::size_t consumed = 0;
    if (parseTcpRequest(bytes, text, consumed) == Parsed::done && (consumed > size || text.empty())) __builtin_trap();
    bool ok = false;
    if (parseTcpResponse(bytes, ok, text, consumed) == Parsed::done && consumed > size) __builtin_trap();

    // Several datagrams in one input, separated by 0xff 0xff.
    static const std::uint8_t separator[] = {0xff, 0xff};
    Defragger defragger;
    for (auto at = bytes.begin(); at < bytes.end();) {
        const auto end = std::search(at, bytes.end(), separator, separator + 2);
        const std::size_t length = static_cast<std::size_t>(end - at);
        if (auto m = parseUdpMessage(&*at, length)) {
            if (m->address.empty() || m->data.empty()) __builtin_trap();
            const Bytes again = m->encode();
            const auto back = parseUdpMessage(again.data(), again.size());
            if (!back || back->address != m->address || back->data != m->data) __builtin_trap();
            if (auto whole = defragger.feed(std::move(*m)); whole && whole->fragCount > 1) __builtin_trap();
        }
        at = end == bytes.end() ? end : end + 2;
    }
    return 0;
}
