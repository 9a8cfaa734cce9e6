#pragma once
// Process-wide state of the receipts area, all in one place: the remover a
// program registers. Everything else is computed or read afresh.

#include "registry/receipt/receipt.h"

namespace jiv::receipt::internal {

/// The remover of a removed row's harness session, registered by the session
/// retirement area, which sits above the registry; none until it does.
SurfaceRemover& surface_remover();

}  // namespace jiv::receipt::internal
