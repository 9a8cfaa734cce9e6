#pragma once
// The backlog board of the web bridge. Three GET routes draw the backlog read
// model (the page, the board for the page's filters, one node in full) from one
// shared cache of board inputs; the one POST route plans an act on a node
// against the same inputs and runs it as the verb an agent would run, or as one
// node dispatch of the mux's agent launcher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"
#include "web/bridge/app_state.h"

namespace jiv::web {

/// The bytes of the board page, as the bridge serves it before its two changes.
std::string_view backlog_page();

/// One cached gathering of board inputs.
struct CachedModel {
  std::optional<std::int64_t> store_version;
  std::chrono::steady_clock::time_point built_at;
  std::shared_ptr<const backlog_model::Inputs> inputs;
};

/// What the cache reads from the world; tests replace each part.
struct ModelSources {
  std::function<std::chrono::steady_clock::time_point()> now;
  /// The graph store's current version, or none when it cannot be read.
  std::function<std::optional<std::int64_t>()> version;
  /// One gathering for the roster; never fails (failures are inside the inputs).
  std::function<backlog_model::Inputs(std::vector<proto::AgentRow>)> gather;
  /// Fills the search side sources, with the operator questions when asked.
  std::function<void(backlog_model::Inputs&, bool questions)> read_sources;
};

/// The sources of a running bridge: the clock, the store keeper and the gather.
ModelSources live_sources();

/// The one slot of board inputs; requests queue on its mutex, so one builds at a time.
struct ModelCache {
  explicit ModelCache(ModelSources s) : sources(std::move(s)) {}
  std::mutex mu;
  std::optional<CachedModel> slot;
  ModelSources sources;
};

/// The roster warning a board carries while the mux layout has not arrived.
inline constexpr const char* kNoRoster = "no agent roster yet; live, lead and session actions are unknown";

/// The current board inputs, from the cache while they are younger than 30 s
/// and the store version stands, else freshly gathered. Inputs the store could
/// not be read for are returned and never cached.
std::shared_ptr<const backlog_model::Inputs> model_inputs(const AppState& app);

/// `page` with its first `<body>` (only that one) as `<body data-writable="true">`.
std::string stamp_writable(std::string_view page);

/// GET /backlog: the page, its first `<body>` stamped writable on a loopback bridge.
Response backlog(const AppState& app, std::string_view query);
/// GET /backlog/model.json: the board for the query's filters and search.
Response backlog_model(const AppState& app, std::string_view query);
/// GET /backlog/node.json: one node's view.
Response backlog_node(const AppState& app, std::string_view query);
/// The JSON answer of a board; 500 when it cannot be written.
Response json_response(const backlog_model::Board& board);
/// The answer for one node: 503 with the store's reason, 404, or the view.
Response node_response(const backlog_model::Inputs& inputs, std::string_view id);

/// The act body: internally tagged by `act`.
struct Act {
  enum class Kind { rank, blueprint, target, encounter };
  Kind kind = Kind::rank;
  std::string id;
  std::string place;     ///< rank only
  std::string evidence;  ///< encounter only
};
/// The act of a body's JSON text, else the refusal (400 for text that is not
/// JSON, 422 for JSON that does not fit).
struct Refusal {
  unsigned status = 400;
  std::string text;
};
std::variant<Act, Refusal> decode_act(std::string_view body);

/// A planned act: a verb run as a child `jiv`, or one node dispatch.
struct Planned {
  struct Verb {
    std::vector<std::string> args;
  };
  struct Dispatch {
    std::string id;
    bool blueprint = false;
  };
  std::variant<Verb, Dispatch> what;
};
/// The plan of an act against the inputs, or its refusal.
std::variant<Planned, Refusal> plan_act(const backlog_model::Inputs& inputs, const Act& act);

/// What an act that ran answers.
struct ActOutcome {
  bool ok = false;
  std::string notice;
};
/// Runs the plan: the verb within 10 s, or the dispatch (always `ok`).
ActOutcome run_planned(const Planned& planned, std::string_view id);
/// The 200 answer {"ok", "notice"}.
Response act_response(const ActOutcome& outcome);

/// POST /backlog/act with its run seam (`run_planned` on a live bridge).
using PlanRunner = std::function<ActOutcome(const Planned&, std::string_view id)>;
Response backlog_act(const AppState& app, const WriteRequest& request, const PlanRunner& run = run_planned);

/// One node dispatch as the mux's agent launcher runs it: the node read through
/// `jiv backlog get`, then `jiv agents spawn` for a working or planning session,
/// under one 75 s budget; the notice text of every ending.
std::string run_dispatch_one(const std::string& node, bool blueprint);

/// Sets the backlog routes and the inputs cache on a bridge about to serve.
void install_backlog(AppState& app);

}  // namespace jiv::web
