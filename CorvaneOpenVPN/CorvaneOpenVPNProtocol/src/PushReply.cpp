/*
 * Produces a push reply's printable text by running the original through ConfigurationParser's
 * token masking.
 */
#include "CorvaneOpenVPNProtocol/PushReply.hpp"

#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"

namespace corvane::OpenVPN {

std::string PushReply::description() const { return ConfigurationParser::maskingAuthTokens(original); }

}  // namespace corvane::OpenVPN
