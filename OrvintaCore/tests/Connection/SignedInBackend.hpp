#pragma once

// A local backend with one signed-in user and API clients against it.

#include <memory>
#include <string>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "platform/Clock.hpp"
#include "support/IOThread.hpp"

namespace orvinta::testing {

class SignedInBackend {
public:
    static constexpr double serverEpoch = 1.8e9;

    SignedInBackend();

    // A client with the stored sign-in, for the runtime.
    std::shared_ptr<APIClient> client(AppleClientRuntime runtime = AppleClientRuntime::native);

    tools::LocalBackend backend;
    IOThread io;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<MemoryVault> vault;
    std::shared_ptr<HTTPTransport> transport;
};

}  // namespace orvinta::testing
