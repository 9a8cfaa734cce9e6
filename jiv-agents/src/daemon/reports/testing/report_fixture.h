#pragma once
// A daemon context on the test's own agents home, rows seeded through the
// registry transaction, and the journal read back as (type, data) pairs.

#include <string>
#include <utility>
#include <vector>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon::testing {

/// A context on the test's agents home with both notices switched off.
Ctx report_ctx();

/// A row named `name` in `/w/<name>` with its own log path.
state::RegistryEntry row_named(const std::string& name);

/// Replaces the registry's rows with `rows`.
void seed_rows(const std::vector<state::RegistryEntry>& rows);

/// The registry's rows now.
std::vector<state::RegistryEntry> stored_rows();

/// The row named `name` now (a test failure when there is none).
state::RegistryEntry stored_row(const std::string& name);

/// Every event journaled in the home's events.jsonl, in order.
std::vector<std::pair<std::string, Json>> journaled();

/// The event types journaled, in order.
std::vector<std::string> journaled_types();

/// A request with id 5, the method and the params.
protocol::Request request(const std::string& method, Json params);

/// Makes the registry's store refuse writes: a directory where the store file goes.
void break_registry();

}  // namespace jiv::daemon::testing
