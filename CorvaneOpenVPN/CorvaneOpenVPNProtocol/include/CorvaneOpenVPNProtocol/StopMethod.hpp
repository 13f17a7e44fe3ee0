#pragma once

namespace corvane::OpenVPN {

// How a session stops: for good, or asking the provider to connect again.
enum class StopMethod { shutdown, reconnect };

}  // namespace corvane::OpenVPN
