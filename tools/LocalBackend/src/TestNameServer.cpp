/*
 * Answers DNS queries over UDP on a loopback port from a table that the test fills. One background
 * thread runs the io_context: it waits for a datagram, parses the question, looks the name up,
 * sends the reply and then waits again. Callers change the table from their own threads under the
 * mutex, and the query count is atomic, so both can be used while the server runs.
 */
#include "LocalBackend/TestNameServer.hpp"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace orvinta::tools {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct TestNameServer::Impl {
    struct Entry {
        // This default also serves names that are not in the table: they get rcode 3, "no such
        // name".
        Reply reply = Reply::nameError;
        std::vector<asio::ip::address> addresses;
    };

    asio::io_context io;
    // Port 0 lets the system choose a free port; port() reads the choice back from the socket.
    udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Entry> table;
    std::atomic<std::size_t> queries{0};
    // The buffer and peer are reused for each datagram. That works because receive() is called
    // again only after answer() has finished with them.
    std::array<unsigned char, 1500> buffer{};
    udp::endpoint peer;

    // Table keys and queried names both go through here, so "Example.COM." and "example.com" find
    // the same entry.
    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }

    void receive() {
        socket.async_receive_from(asio::buffer(buffer), peer, [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            // Counted before parsing, so malformed queries and names set to silence count too.
            ++queries;
            answer(n);
            receive();
        });
    }

    void answer(std::size_t n) {
        if (n < 12) return;
        const unsigned char* q = buffer.data();
        // Question: labels, type, class.
        std::size_t at = 12;
        std::string name;
        while (at < n && q[at] != 0) {
            const std::size_t len = q[at];
            // A label has at most 63 bytes. A compression pointer has its top two bits set, so it
            // is over 63 and the query is dropped.
            if (len > 63 || at + 1 + len > n) return;
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(q + at + 1), len);
            at += 1 + len;
        }
        // The zero byte, two type bytes and two class bytes must still fit. For "a.b" the labels
        // fill 12 to 15, the zero is at 16 and the question ends at 21.
        if (at + 5 > n) return;
        const std::size_t questionEnd = at + 5;
        const int type = (q[at + 1] << 8) | q[at + 2];

        Entry entry;
        {
            // The entry is copied so that the lock is not held while the reply is built and sent.
            std::lock_guard lock(mutex);
            auto it = table.find(lower(name));
            if (it != table.end()) entry = it->second;
        }
        if (entry.reply == Reply::silence) return;

        // Keeps the query's ID and question, and leaves out whatever followed the question.
        std::vector<unsigned char> out(q, q + questionEnd);
        out[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x01));  // answer, copy "recursion desired"
        int rcode = 0;
        if (entry.reply == Reply::nameError) rcode = 3;
        if (entry.reply == Reply::serverFailure) rcode = 2;
        if (entry.reply == Reply::refused) rcode = 5;
        out[3] = static_cast<unsigned char>(0x80 | rcode);
        out[4] = 0, out[5] = 1;                           // one question
        out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
        std::uint16_t answers = 0;
        if (entry.reply == Reply::addresses) {
            for (const auto& address : entry.addresses) {
                // Type 1 asks for IPv4, 28 for IPv6. A name with only IPv4 addresses asked for
                // type 28 gets rcode 0 and no answers.
                if ((type == 1 && !address.is_v4()) || (type == 28 && !address.is_v6()) || (type != 1 && type != 28)) continue;
                // The name is a pointer to offset 12, the question's name; then type, class 1 and
                // a lifetime of 60 seconds.
                const unsigned char header[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60};
                out.insert(out.end(), std::begin(header), std::end(header));
                if (address.is_v4()) {
                    auto bytes = address.to_v4().to_bytes();
                    out.push_back(0), out.push_back(4);
                    out.insert(out.end(), bytes.begin(), bytes.end());
                } else {
                    auto bytes = address.to_v6().to_bytes();
                    out.push_back(0), out.push_back(16);
                    out.insert(out.end(), bytes.begin(), bytes.end());
                }
                ++answers;
            }
        }
        out[6] = static_cast<unsigned char>(answers >> 8);
        out[7] = static_cast<unsigned char>(answers & 0xff);
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(out), peer, 0, ignored);
    }
};

TestNameServer::TestNameServer() : impl_(std::make_unique<Impl>()) {
    // Queued before the thread starts: run() returns at once when there is no work.
    impl_->receive();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestNameServer::~TestNameServer() {
    // The thread uses Impl through a raw pointer, so it must be stopped and joined before impl_ is
    // freed.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t TestNameServer::port() const { return impl_->socket.local_endpoint().port(); }
std::string TestNameServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

void TestNameServer::answer(const std::string& name, const std::vector<std::string>& addresses) {
    Impl::Entry entry;
    entry.reply = Reply::addresses;
    // Parsed before the lock is taken; text that is no address throws and leaves the table as it
    // was.
    for (const auto& a : addresses) entry.addresses.push_back(asio::ip::make_address(a));
    std::lock_guard lock(impl_->mutex);
    impl_->table[Impl::lower(name)] = entry;
}

void TestNameServer::reply(const std::string& name, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->table[Impl::lower(name)] = Impl::Entry{reply, {}};
}

std::size_t TestNameServer::queryCount() const { return impl_->queries.load(); }

}  // namespace orvinta::tools
