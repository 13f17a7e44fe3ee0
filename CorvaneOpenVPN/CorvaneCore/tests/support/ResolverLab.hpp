#pragma once

// A name service for resolver tests: a network namespace with a small UDP
// name server on 127.0.0.1:53, and the resolver's thread moved into that
// namespace with a resolv.conf and hosts file of the lab's own. The lab is
// made once per test process, before the first resolution, and kept.
//
// As under a running tunnel, only sockets with the lab's mark reach the name
// server: the resolver is given that mark.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneCore/DNSResolver.hpp"

namespace corvane::testing {

// How the lab's name server answers one name.
struct NameAnswer {
    std::vector<std::string> ipv4;  // A records
    std::vector<std::string> ipv6;  // AAAA records
    bool nxdomain = false;          // NXDOMAIN for every type
    bool silent = false;            // never answers
    std::chrono::milliseconds delay{0};

    static NameAnswer addresses(std::vector<std::string> v4, std::vector<std::string> v6 = {}) {
        NameAnswer a;
        a.ipv4 = std::move(v4);
        a.ipv6 = std::move(v6);
        return a;
    }
    static NameAnswer noSuchName() {
        NameAnswer a;
        a.nxdomain = true;
        return a;
    }
    static NameAnswer none() {
        NameAnswer a;
        a.silent = true;
        return a;
    }
    NameAnswer after(std::chrono::milliseconds wait) const {
        NameAnswer a = *this;
        a.delay = wait;
        return a;
    }
};

class ResolverLab {
public:
    static constexpr std::uint32_t socketMark = 0x77;

    // The lab, or null when it cannot be made here (`reason` then says why).
    static ResolverLab* shared(std::string& reason);

    // Answers for a name (lower case, no final dot); names without an entry
    // get NXDOMAIN.
    void setAnswer(const std::string& name, NameAnswer answer);
    // Queries that reached the server for this name, any type.
    int queryCount(const std::string& name) const;

    // A queue for completions, kept for the life of the process.
    boost::asio::any_io_executor queue() const;

    struct Impl;
    ~ResolverLab();

private:
    explicit ResolverLab(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Resolves and waits for the first outcome (10 s at most), then `settle`
// longer for any further one; the handler is also checked to run on the
// lab's queue.
struct ResolveRun {
    std::vector<DNSResolver::Result> outcomes;
    bool onQueue = true;
    std::chrono::milliseconds elapsed{0};  // until the first outcome
};
ResolveRun resolveAndWait(ResolverLab& lab, const std::string& name, int timeoutMs,
                         std::chrono::milliseconds settle = std::chrono::milliseconds(100));

}  // namespace corvane::testing
