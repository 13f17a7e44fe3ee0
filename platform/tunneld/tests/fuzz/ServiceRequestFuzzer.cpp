// The tunnel service's request handling as any local user reaches it: the
// real service in this process, on a socket of its own with a state folder
// of its own, and each line of the input one request frame on one
// connection. When the fuzzer runs as root, an input whose first byte is odd
// connects as the user nobody, and bit 1 of that byte makes nobody's group
// the control group. Every request of a served peer gets exactly one answer;
// a peer outside the group gets the one refusal and nothing more; the
// service shuts down cleanly afterwards. "@last" in a request stands for the
// identifier of the configuration the latest answer carried.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tunneld/Log.hpp"
#include "tunneld/RunNetwork.hpp"
#include "tunneld/ServiceOptions.hpp"
#include "TempFolder.hpp"
#include "tunneld/TunnelService.hpp"
#include "platform/netext/ControlFrames.hpp"

namespace fs = std::filesystem;
namespace frames = orvinta::platform::frames;
namespace tunneld = orvinta::tunneld;
using nlohmann::json;

namespace {

// Settings are never applied to the machine here.
class InertNetwork : public tunneld::RunNetwork {
public:
    void begin() override {}
    std::vector<std::string> apply(const std::optional<orvinta::platform::NEPacketTunnelNetworkSettings>&) override {
        return {};
    }
    void setReasserting(bool) override {}
    void remove() noexcept override {}
    bool hold() noexcept override { return false; }
};

constexpr int nobody = 65534;

// Connects to the service; as nobody (this thread's effective ids only, for
// the connect) when asked and possible.
int connectTo(const fs::path& socketPath, bool asNobody) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path) std::abort();
    path.copy(address.sun_path, path.size());
    const bool switched = asNobody && ::geteuid() == 0 && ::syscall(SYS_setresgid, -1, nobody, -1) == 0 &&
                          ::syscall(SYS_setresuid, -1, nobody, -1) == 0;
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (switched && (::syscall(SYS_setresuid, -1, 0, -1) != 0 || ::syscall(SYS_setresgid, -1, 0, -1) != 0)) std::abort();
    if (connected != 0) std::abort();
    return fd;
}

// The next answer on the connection (events are passed over), while the
// service runs; nothing when the connection ended or nothing came in time.
std::optional<json> nextAnswer(boost::asio::io_context& io, int fd, frames::FrameReader& reader) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto frame = reader.next()) {
            json message = json::parse(frame->body, nullptr, false);
            if (message.is_object() && message.contains("ok")) return message;
        }
        io.run_for(std::chrono::milliseconds(1));
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 0) <= 0) continue;
        if (frames::receiveInto(fd, reader) == frames::ReceiveStatus::closed) return std::nullopt;
    }
    return std::nullopt;
}

std::string withIdentifier(std::string request, const std::string& identifier) {
    for (std::size_t at; (at = request.find("@last")) != std::string::npos;) request.replace(at, 5, identifier);
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where the machine has it: the files are synced on every write.
    if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    tunneld::setLogLevel(tunneld::LogLevel::error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool asNobody = (data[0] & 1) != 0 && ::geteuid() == 0;
    const bool refused = asNobody && (data[0] & 2) == 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const orvinta::testing::TempFolder work;
    const fs::path& folder = work.path();
    // Anyone may reach the socket inside, as in /run/orvinta.
    ::chmod(folder.c_str(), 0755);
    fs::create_directories(folder / "providers");
    tunneld::ServiceOptions options;
    options.socketPath = folder / "tunneld.sock";
    options.stateFolder = folder / "state";
    options.providersFolder = folder / "providers";
    options.charonProgram = folder / "no-charon";
    options.ikev2TrustFolder = folder / "trust";
    options.logLevel = tunneld::LogLevel::error;
    options.stopGrace = std::chrono::milliseconds(100);
    options.controlGroup = refused ? std::to_string(nobody - 1) : std::to_string(nobody);
    tunneld::NetworkBackend network;
    network.make = [](const tunneld::RunNetworkParameters&) { return std::make_unique<InertNetwork>(); };
    network.removeLeftovers = [](const fs::path&) {};
    network.keepLeftoverBlock = [](const fs::path&) { return std::optional<tunneld::HeldBlock>(); };

    boost::asio::io_context io;
    {
        tunneld::TunnelService service(io, options, network);
        service.start();
        io.poll();
        const int fd = connectTo(options.socketPath, asNobody);
        frames::FrameReader reader;
        std::string identifier;
        std::size_t from = 0;
        if (refused) {
            const auto answer = nextAnswer(io, fd, reader);
            const bool permissionDenied = answer && answer->contains("error") && (*answer)["error"].is_object() &&
                                          (*answer)["error"].value("code", 0) == 5 && !answer->contains("id");
            if (!permissionDenied) std::abort();  // a peer outside the group is refused once
            from = input.size() + 1;
        }
        while (from <= input.size()) {
            std::size_t end = input.find('\n', from);
            if (end == std::string_view::npos) end = input.size();
            const std::string body = withIdentifier(std::string(input.substr(from, end - from)), identifier);
            from = end + 1;
            if (body.empty()) continue;
            frames::writeFrame(fd, body);
            const auto answer = nextAnswer(io, fd, reader);
            if (!answer) std::abort();  // a request left without an answer
            if (answer->contains("configuration") && (*answer)["configuration"].is_object()) {
                const json& configuration = (*answer)["configuration"];
                if (configuration.contains("identifier") && configuration["identifier"].is_string())
                    identifier = configuration["identifier"].get<std::string>();
            }
        }
        ::close(fd);
        bool down = false;
        service.shutdown([&] { down = true; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!down && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(5));
        if (!down) std::abort();  // the service does not come down
    }
    io.restart();
    io.poll();
    return 0;
}
