/*
 * Creates AppModel instances from one bag of collaborators and checks what the factory settles:
 * the API base URL, the parts it insists on and the link between the model and its browser
 * control. Both tests start from collaborators(), which mixes the ModelFixture's shared objects
 * with small local functions. The first varies the URL and counts the tunnel drivers made, while
 * the second clears one collaborator at a time.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/ModelFixture.hpp"

namespace orvinta {

// The model keeps this control alive, so the way back is weak: a shared_ptr here would form a
// cycle and neither object would be freed.
class BrowserControl {
public:
    explicit BrowserControl(std::weak_ptr<AppModel> model) : model(std::move(model)) {}
    std::weak_ptr<AppModel> model;
};

namespace {

using testing::ModelFixture;

class StartupFactoryTest : public ModelFixture {
protected:
    AppModel::Dependencies collaborators() {
        AppModel::Dependencies dependencies;
        dependencies.mainExecutor = io_.get_executor();
        dependencies.preferences = preferences_;
        dependencies.clock = clock_;
        dependencies.personal = personal_;
        dependencies.makeTunnelDriver = [this] {
            ++drivers_;
            return std::make_shared<testing::IdleTunnelDriver>();
        };
        dependencies.purgeRetainedKeys = [] {};
        dependencies.extensionReady = []() -> boost::asio::awaitable<bool> { co_return true; };
        dependencies.makeBrowserControl = [](const std::shared_ptr<AppModel>& model) {
            return std::make_shared<BrowserControl>(model);
        };
        return dependencies;
    }
    int drivers_ = 0;
};

TEST_F(StartupFactoryTest, TheClientTalksToAPermittedURLOrElseToTheDeployments) {
    const struct {
        const char* label;
        std::string url;
        std::string used;
    } cases[] = {
        {"loopback of a local build", "http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"plain http elsewhere", "http://example.com/", "http://127.0.0.1:18080/"},
        {"not a URL", "::", "http://127.0.0.1:18080/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::shared_ptr<AppModel> model = AppModel::create(c.url, collaborators());
        EXPECT_EQ(model->api()->baseURL(), c.used);
        ASSERT_TRUE(model->connection());
        ASSERT_TRUE(model->browserControl());
        EXPECT_EQ(model->browserControl()->model.lock(), model);
    }
    // One driver per created model: three cases give three calls of the factory, counted through
    // the captured fixture.
    EXPECT_EQ(drivers_, 3);
}

TEST_F(StartupFactoryTest, TheCollaboratorsAreRequired) {
    const std::function<void(AppModel::Dependencies&)> removals[] = {
        [](AppModel::Dependencies& d) { d.personal = nullptr; },
        [](AppModel::Dependencies& d) { d.makeTunnelDriver = nullptr; },
        [](AppModel::Dependencies& d) { d.purgeRetainedKeys = nullptr; },
        [](AppModel::Dependencies& d) { d.extensionReady = nullptr; },
    };
    for (const auto& remove : removals) {
        // A fresh set for each round, because create takes it by move and the previous round's
        // removal must not carry over.
        AppModel::Dependencies dependencies = collaborators();
        remove(dependencies);
        EXPECT_THROW(AppModel::create("http://127.0.0.1:9/", std::move(dependencies)), std::invalid_argument);
    }
    // Without a browser control factory there is none.
    AppModel::Dependencies dependencies = collaborators();
    dependencies.makeBrowserControl = nullptr;
    EXPECT_FALSE(AppModel::create("http://127.0.0.1:9/", std::move(dependencies))->browserControl());
}

}  // namespace
}  // namespace orvinta
