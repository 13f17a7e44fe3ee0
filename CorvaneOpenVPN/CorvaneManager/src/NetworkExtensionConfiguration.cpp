#include "CorvaneManager/NetworkExtensionConfiguration.hpp"
