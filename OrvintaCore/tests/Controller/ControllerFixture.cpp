/*
 * Builds a signed-in client with a registered device, connects a controller to a scripted driver
 * and sleeper, and records what the controller reports. start() must come before any call that
 * uses the controller, since it creates the client, driver, sleeper and controller in that order.
 * The recorded lists are written on the controller's executor, so the accessors read them there
 * through onMain. Request queries skip the traffic of the set-up, and the pending record is read
 * and written straight in the shared vault.
 */
#include "ControllerFixture.hpp"

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "support/APIClientTesting.hpp"
#include "support/BackendSignIn.hpp"

namespace orvinta::testing {

ControllerTest::ControllerTest()
    : clock(std::make_shared<platform::ManualClock>(1000, 1000, serverEpoch)), vault(std::make_shared<MemoryVault>()) {
    // Backend and client clock start at the same instant, 2027-01-15T08:00:00Z, which is also the
    // server time in the scripted entitlement answers.
    backend.setTime(serverEpoch);
    // A day is far longer than the pauses of a test move the clock, so no token refresh mixes with
    // the expected requests.
    backend.setAccessTokenLifetime(86400);
}

ControllerTest::~ControllerTest() {
    // The controller is null when a test ends without start() having completed.
    if (controller) {
        // Leave nothing running: a held tunnel start or statistics read ends
        // with the disconnect's cancellation.
        backend.clearScripts();
        // Leftover scripts could fail the final clean-up, and a held pause could keep it from
        // ending, so both are cleared before the disconnect.
        sleeper->release();
        // An exception that left a destructor would end the whole test program.
        try {
            disconnect();
        } catch (...) {
        }
    }
}

void ControllerTest::start(AppleClientRuntime runtime, bool entitled) {
    userID = backend.addUser("ada@example.com", "secret");
    if (entitled) backend.grantEntitlement(userID);

    auto transport = std::make_shared<URLTransport>(io.executor(), false);
    // The sign-in has to be in the vault before the client registers the device with it.
    storeSignedIn(*vault, io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret")));

    auto client = std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true, runtime,
                                              APIClientTiming{clock, nullptr});
    deviceID = io.run(APIClientTesting::registerDevice(*client, userID, "Test Mac")).deviceID;
    api = client;

    driver = std::make_shared<ScriptedTunnelDriver>(io.executor());
    sleeper = std::make_shared<SteppingSleeper>(clock);
    ConnectionControllerEnvironment environment;
    environment.clock = clock;
    environment.sleeper = sleeper;
    // The candidates are taken by value so that the coroutine owns them.
    environment.prober = [this](std::vector<Candidate> candidates,
                                Date observedAt) -> boost::asio::awaitable<std::vector<NodeMeasurement>> {
        probed_.push_back(candidates);
        std::vector<NodeMeasurement> measured;
        double rtt = 20;
        // rtt++ yields the old value, so three candidates get 20, 21 and 22 ms.
        for (const auto& candidate : candidates) measured.push_back(NodeMeasurement{candidate.node_id, rtt++, observedAt});
        co_return measured;
    };
    environment.log = [this](const std::string& line) { logLines_.push_back(line); };
    controller = std::make_shared<ConnectionController>(io.executor(), api, driver, environment);
    // The observers are set on the executor, where they also run, so they need no lock.
    onMain([this] {
        controller->setChangeObserver([this](ConnectionController::Field field) {
            if (field == ConnectionController::Field::state) states_.push_back(controller->state());
            if (extraObserver_) extraObserver_(field);
        });
        controller->setOnTimingStage([this](ConnectionTimingStage stage) { stages_.push_back(stage); });
    });
    // Taken last, so that the sign-in and registration stay out of sent() and requestLine().
    setUpRequests = backend.requests().size();
}

bool ControllerTest::eventually(const std::function<bool()>& condition) { return io.eventually(condition); }

bool ControllerTest::settled() {
    return eventually([this] { return !controller->workRunning(); });
}

void ControllerTest::connect(const std::string& region, VPNProtocol protocol, std::optional<std::string> serviceID,
                             std::optional<std::string> serviceExit, RoutingMode mode,
                             std::optional<std::string> directCountry) {
    // Returns once the attempt is started, not when it is over; use settled() or eventually() to
    // wait.
    onMain([&] { controller->connect(region, protocol, serviceID, serviceExit, mode, directCountry); });
}

// Unlike connect(), this waits for the whole disconnect, so its outcome can be checked at once.
void ControllerTest::disconnect() { io.run(controller->disconnect()); }

std::vector<ConnectionState> ControllerTest::states() {
    return onMain([this] { return states_; });
}

std::vector<ConnectionTimingStage> ControllerTest::stages() {
    return onMain([this] { return stages_; });
}

ConnectionState ControllerTest::state() {
    return onMain([this] { return controller->state(); });
}

std::string ControllerTest::diagnostic() {
    return onMain([this] { return controller->diagnostic(); });
}

std::optional<std::string> ControllerTest::sessionID() {
    return onMain([this] { return controller->sessionID(); });
}

std::string ControllerTest::failureCode() {
    return onMain([this] { return problemCode(controller->diagnosticMessage().error()); });
}

std::optional<std::string> ControllerTest::pendingText() const {
    // The name must match the one the controller stores its record under.
    const auto data = vault->read("pending-connection");
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

std::optional<PendingConnection> ControllerTest::pending() const {
    const auto text = pendingText();
    if (!text) return std::nullopt;
    return JSON::decoder().decode<PendingConnection>(*text);
}

void ControllerTest::storePending(const std::string& text) {
    vault->write(Bytes(text.begin(), text.end()), "pending-connection");
}

std::vector<tools::RecordedRequest> ControllerTest::sent(const std::string& method, const std::string& path) const {
    std::vector<tools::RecordedRequest> matching;
    const auto all = backend.requests();
    for (std::size_t i = setUpRequests; i < all.size(); ++i) {
        // Matches by prefix: asking for "/v1/vpn-sessions" also finds requests for a single
        // session below it.
        if (all[i].method == method && all[i].path.rfind(path, 0) == 0) matching.push_back(all[i]);
    }
    return matching;
}

std::vector<std::string> ControllerTest::requestLine() const {
    std::vector<std::string> line;
    const auto all = backend.requests();
    for (std::size_t i = setUpRequests; i < all.size(); ++i) line.push_back(all[i].method + " " + all[i].target);
    return line;
}

}  // namespace orvinta::testing
