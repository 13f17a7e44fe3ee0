#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvinta::tools {

// A DNS server on 127.0.0.1 (UDP) that answers from a table the test fills.
// Names not in the table get NXDOMAIN.
class TestNameServer {
public:
    enum class Reply { addresses, nameError, serverFailure, refused, noData, silence };

    TestNameServer();
    ~TestNameServer();
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    // "127.0.0.1:PORT", as a resolver's server entry.
    std::string address() const;
    std::uint16_t port() const;

    // A and AAAA answers for `name` (case-insensitive, without the final dot).
    void answer(const std::string& name, const std::vector<std::string>& addresses);
    void reply(const std::string& name, Reply reply);
    std::size_t queryCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvinta::tools
