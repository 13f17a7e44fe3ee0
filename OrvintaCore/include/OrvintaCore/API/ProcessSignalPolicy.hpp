#pragma once

namespace orvinta {

// Process-wide signal dispositions.
namespace ProcessSignalPolicy {

// Sets SIGPIPE to ignored: a write to a closed socket or pipe then fails with
// EPIPE instead of ending the process.
void ignoreBrokenPipe();

}  // namespace ProcessSignalPolicy
}  // namespace orvinta
