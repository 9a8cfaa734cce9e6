#include "spawn/gate/internal/registry_view.h"

#include <optional>
#include <system_error>

#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"
#include "registry/state/store_reset.h"
#include "store/store_conn/live_store_fence.h"
#include "store/store_conn/store_conn.h"

namespace jiv::spawn_gate {

namespace fs = std::filesystem;

namespace {

// The store needs no set-up and no import: what the registry's own opener asks
// before it skips both.
constexpr const char* kReadyQuery =
    "SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='imported') AND "
    "EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='registry')";

// The stored document, or nothing when the store is not ready for a reader that
// writes nothing (or cannot be looked at that way): the caller then takes the
// writer's road, which sets the store up, moves a stray legacy file aside and
// reports its own failures.
std::optional<registry_store::Json> ready_document(const fs::path& registry) {
  auto db = registry_read::database_path(registry);
  if (!db) return std::nullopt;
  std::error_code ec;
  // A legacy file written again after the import is moved aside by the writer's open.
  if (fs::is_regular_file(registry, ec) || !fs::is_regular_file(*db, ec)) return std::nullopt;
  if (live_store_fence::refuse_worktree_build_on_operator_store(*db)) return std::nullopt;
  // The claim store lives in the same graph.db by default: the write connection
  // this thread keeps to it reads the registry too, and stays kept for the
  // claim writes that follow (a registry lease would keep it for itself).
  auto c = store_conn::KeepOpen::take_idle(*db);
  if (!c) {
    auto fresh = store_conn::open_read(*db);
    if (!fresh) return std::nullopt;
    c = std::move(*fresh);
  }
  auto ready = c->query_int(kReadyQuery);
  if (!ready || ready->value_or(0) == 0) return std::nullopt;
  // Said before the document is read, as every open of a ready store says it.
  if (auto mark = registry_store::reset_mark(*c)) registry_store::announce_reset(*db, *mark);
  if (!c->exec("BEGIN DEFERRED")) return std::nullopt;
  auto doc = registry_store::load_document(*c, registry);
  if (!doc || !c->exec("COMMIT")) {
    // A lent connection goes back to its keeper only outside a transaction.
    if (!c->autocommit()) (void)c->exec("ROLLBACK");
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

Result<state::Registry, state::StateError> read_registry(const fs::path& registry) {
  auto doc = ready_document(registry);
  if (!doc) return state::load_registry(registry);
  JIV_ASSIGN_OR_RETURN(auto d, state::decode_registry_value(registry, std::move(*doc)));
  return std::move(d.registry);
}

}  // namespace jiv::spawn_gate
