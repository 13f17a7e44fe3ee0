#pragma once

namespace orvinta::tunnel {

// The packet bridges of this process (Rushline's, the country split's) take
// their private network stacks from the tunnel service from now on: the
// provider runs without the right to make a network namespace.
void useServiceStacks();

}  // namespace orvinta::tunnel
