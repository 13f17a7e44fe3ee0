/*
 * Signs one test user in against a local backend, through the same transport the clients use, and
 * puts the result in a vault. Clients built afterwards share that vault, transport and clock.
 */
#include "SignedInBackend.hpp"

#include "OrvintaCore/API/URLTransport.hpp"
#include "support/BackendSignIn.hpp"

namespace orvinta::testing {

SignedInBackend::SignedInBackend()
    : clock(std::make_shared<platform::ManualClock>(1000, 1000, serverEpoch)),
      vault(std::make_shared<MemoryVault>()),
      transport(std::make_shared<URLTransport>(io.executor(), false)) {
    backend.setTime(serverEpoch);
    backend.addUser("ada@example.com", "secret");
    storeSignedIn(*vault, io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret")));
    // Comes after the sign-in, so that the sign-in's own requests are cleared too.
    backend.clearRequests();
}

std::shared_ptr<APIClient> SignedInBackend::client(AppleClientRuntime runtime) {
    return std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true, runtime,
                                       APIClientTiming{clock, nullptr});
}

}  // namespace orvinta::testing
