#pragma once
// The settings both halves of a transcript transfer share, so that a send and a
// receive built alike meet: the application configuration they open their
// mailbox with, the transit relays they offer, and the transit kinds allowed.
// They are built in; nothing at run time changes them.

#include <vector>

#include "net/wormhole/wormhole.h"

namespace jiv::transcript_transfer {

/// The application id, the rendezvous server and the version record ("transfer-v1").
wormhole::AppConfig app_config();
/// One unnamed hint holding the built-in transit relay URL, built afresh on each call.
std::vector<wormhole::RelayHint> relay_hints();
/// Direct TCP connections and relayed connections, both allowed.
wormhole::Abilities transit_abilities();

}  // namespace jiv::transcript_transfer
