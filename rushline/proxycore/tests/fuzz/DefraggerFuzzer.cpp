#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "rushline/proxycore/Defragger.hpp"
#include "rushline/proxycore/FragUDPMessage.hpp"

using namespace orvinta::rushline::proxycore;

// The input is a sequence of fragment headers: packet id (1 byte), fragment
// id, fragment count, payload length; each fragment carries its payload
// filled with its own fragment id. A joined message must be the fragments in
// order, with no byte missing or repeated.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Defragger defragger;
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> keep;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        auto payload = std::make_shared<std::vector<std::uint8_t>>((data[i + 3] % 32) + 1, data[i + 1]);
        keep.push_back(payload);
        UDPMessage message;
        message.SessionID = 1;
        message.PacketID = data[i] % 4;
        message.FragID = data[i + 1];
        message.FragCount = data[i + 2] % 8;
        message.Addr = "a:1";
        message.Data = std::span<const std::uint8_t>(payload->data(), payload->size());
        message.owner = payload;
        const auto whole = defragger.Feed(message);
        if (!whole) continue;
        if (whole->FragCount != 1 && whole->FragCount != 0) std::abort();
        if (message.FragCount <= 1) {
            if (whole->Data.data() != message.Data.data()) std::abort();
            continue;
        }
        // Fragment ids in the joined payload run 0, 1, ... without gaps.
        if (whole->Data.empty() || whole->Data[0] != 0) std::abort();
        std::uint8_t expected = 0;
        for (std::size_t k = 0; k < whole->Data.size(); ++k) {
            if (whole->Data[k] != expected) {
                if (whole->Data[k] != expected + 1) std::abort();
                ++expected;
            }
        }
        if (expected + 1 != message.FragCount) std::abort();
    }
    // Round trip through the fragmenter.
    if (size >= 2) {
        const std::vector<std::uint8_t> payload(data, data + size);
        UDPMessage message;
        message.SessionID = 9;
        message.PacketID = 7;
        message.FragCount = 1;
        message.Addr = "host:1";
        message.Data = payload;
        const auto fragments = FragUDPMessage(message, 15 + data[0] % 64);
        Defragger joiner;
        for (std::size_t k = 0; k < fragments.size(); ++k) {
            const auto whole = joiner.Feed(fragments[fragments.size() - 1 - k]);
            if (whole.has_value() != (k + 1 == fragments.size())) std::abort();
            if (whole && !std::equal(whole->Data.begin(), whole->Data.end(), payload.begin(), payload.end())) std::abort();
        }
    }
    return 0;
}
