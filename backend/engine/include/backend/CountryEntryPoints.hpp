#pragma once

// The routing start and the country entry points over a given manager; the C
// functions call them with the process's managers.

#include <cstddef>
#include <cstdint>

#include "backend/Manager.hpp"
#include "backend/ov_engine.h"

namespace orvinta::backend {

char* routingStart(Manager& manager, const char* document, std::size_t length, ov_protect_socket_fn protect,
                   void* context);
char* countryStart(Manager& manager, const char* document, std::size_t length, ov_protect_socket_fn protect,
                   void* context);
char* countryCommand(Manager& manager, std::uint64_t handle, std::int32_t command, const char* document,
                     std::size_t length);
std::int32_t countryPush(Manager& manager, std::uint64_t handle, std::int32_t channel, const std::uint8_t* packet,
                         std::size_t length);
std::int32_t countryRead(Manager& manager, std::uint64_t handle, std::int32_t channel, std::uint8_t* buffer,
                         std::size_t capacity, std::int32_t timeoutMs);

}  // namespace orvinta::backend
