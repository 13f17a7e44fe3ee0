/*
 * Defines both interfaces' virtual destructors out of line, for all implementations.
 */
#include "CorvaneAppExtension/GenericSocket.hpp"

namespace corvane {

GenericSocketDelegate::~GenericSocketDelegate() = default;
GenericSocket::~GenericSocket() = default;

}  // namespace corvane
