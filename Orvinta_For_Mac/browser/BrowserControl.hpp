#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BrowserSocketServer.hpp"
#include "BrowserWire.hpp"

namespace orvinta {

class AppModel;

// The application's owner of the browser channel: serves the socket and
// answers each request on the model's main executor from the app model's
// state, under the user's approval. Made once by the app model, which it
// holds weakly.
class BrowserControl : public std::enable_shared_from_this<BrowserControl> {
public:
    static constexpr std::string_view approvalKey = "browser-control-approved-v1";
    static constexpr std::string_view preferredRegionKey = "vpn-preferred-region";

    // What the handler needs of the window and of the tunnel setup. Each runs
    // on the main executor.
    struct Window {
        // Brings the application's window to the front.
        std::function<void()> activate;
        // The modal approval prompt: true when the user allowed.
        std::function<boost::asio::awaitable<bool>()> askApproval;
        // Whether the tunnel extension is ready (shows its setup when not).
        std::function<boost::asio::awaitable<bool>()> extensionReady;
    };

    struct Options {
        std::string environment;
        Window window;
        // None: the environment's socket path.
        std::optional<std::filesystem::path> socketPath;
        BrowserSocketServer::Limits limits;
    };

    // Starts the server; a failure to start leaves `server()` empty and the
    // application without browser control.
    static std::shared_ptr<BrowserControl> create(const std::shared_ptr<AppModel>& model, Options options);
    ~BrowserControl();

    // Main executor. The reply payload: an error code or a snapshot.
    boost::asio::awaitable<BrowserWire::Bytes> handle(BrowserWire::Request request);
    // Main executor.
    nlohmann::ordered_json snapshot() const;

    BrowserSocketServer* server() const { return server_.get(); }
    bool working() const { return working_; }
    bool approved() const;

    // The application's own "openApp" handling without a request: the window
    // to the front (the second start of the application hands over here).
    void activate() const;

private:
    BrowserControl(const std::shared_ptr<AppModel>& model, Window window);
    void storeApproval(bool value) const;

    std::weak_ptr<AppModel> model_;
    Window window_;
    std::unique_ptr<BrowserSocketServer> server_;
    bool working_ = false;
};

}  // namespace orvinta
