#pragma once

// The engine names the packet library's address and prefix types as its own.

#include "packet/IPAddress.hpp"

namespace orvinta::backend {

using packet::IPAddress;
using packet::IPPrefix;

}  // namespace orvinta::backend
