#pragma once
// A loopback TCP port for a program a test starts to listen on, or for a port
// a test wants refused. A port the kernel hands out (binding port 0) is one it
// also hands to other tests' outgoing connections and listeners: between the
// pick and the program's bind, one of those can take it. This one lies below
// the kernel's range for such ports, so only another explicit pick could.

#include <cstdint>

namespace jiv::testing {

/// A loopback port below the kernel's ephemeral range that binds now, chosen at
/// random; a port the kernel picks when the range leaves no room below it.
uint16_t spare_port();

}  // namespace jiv::testing
