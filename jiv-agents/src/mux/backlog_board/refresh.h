#pragma once
// How the backlog board opens and stays fresh. The loop calls `maybe_kick` on
// every pass; it is cheap when nothing is due (two flags and a clock read) and
// otherwise starts one background fold: a store version probe that answers
// `Unchanged` while the version stands and the last full fold is under 30
// seconds old, else the claim sweep and a full gather. The fold reports only
// through the board channel, paired with the board's generation, and the loop
// folds it in with `apply_fold`; a result for a replaced board is dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "board/backlog_model/inputs.h"
#include "mux/backlog_board/board_view.h"

namespace jiv::client::backlog_board {

/// The store is at the version the board already shows.
struct Unchanged {};
/// Freshly gathered inputs, carrying the store version they were read at.
struct Fold {
  backlog_model::Inputs inputs;
};
/// A status text from a board write that finished or failed.
struct Notice {
  std::string text;
};
using BoardMsg = std::variant<Unchanged, Fold, Notice>;

/// What the fold reads the world with; the real store keeper, sweep and gather by default.
struct FoldTools {
  std::function<Result<int64_t, std::string>(const std::filesystem::path&)> version;
  std::function<backlog_model::Inputs(const std::filesystem::path&, std::vector<proto::AgentRow>)> gather;
  std::function<void(backlog_model::Inputs&, bool)> search_sources;
  std::function<std::filesystem::path()> graph;
  static FoldTools real();
};

/// The sending half of the board channel and how a fold is started off the loop.
struct BoardChannel {
  /// Delivers one message; false once the receiving loop is gone.
  std::function<bool(uint64_t generation, BoardMsg msg)> send;
  /// Runs a fold task off the client's loop.
  std::function<void(std::function<void()> task)> start;
  /// Appends a line to the client's warnings log; a failure has no effect.
  std::function<void(const std::string&)> log;
  std::shared_ptr<const FoldTools> tools = std::make_shared<const FoldTools>(FoldTools::real());
};

/// What one kick hands its fold task.
struct KickParams {
  std::optional<int64_t> store_version;
  std::vector<proto::AgentRow> agents;
  uint64_t generation = 0;
  bool force = false;   ///< the board asked for a re-read
  bool recent = false;  ///< a full fold was applied under 30 seconds ago
  bool needs_questions = false;
};

/// The fold task's body: one message sent, or none when the receiver is gone.
void run_fold(const KickParams& p, const BoardChannel& tx);

/// Whether a search text asks for the open questions ("has:question").
bool query_needs_questions(const std::optional<std::string>& q);

/// Starts a background fold when one is due; reports the paint timings every 30 seconds.
void maybe_kick(View& v, const BoardChannel& tx, Instant now);
/// Folds one message of the board channel into the open board.
void apply_fold(View& v, uint64_t generation, BoardMsg msg, Instant now);
/// Builds the board again from the kept inputs for a changed query.
void rederive(BoardView& b);
/// Stores the board's query, view, facets and card under the cursor in `mux-view.json`.
void save_board_prefs(View& v);
/// Replaces the board with a fresh one holding the saved query.
void backlog_board_open_fresh(View& v, Instant now);
/// Opens the board in the sideline when the experimental backlog view is on; else tells how.
void open_pref_gated(View& v, Instant now);
/// Moves the sideline to its next view: agents, messages, backlog board, org board.
void cycle_sideline_view(View& v, Instant now);
/// With the sideline on the board and the preference on: opens it fresh and folds it once, here.
void fold_once(View& v, const FoldTools& tools, Instant now);

/// The notice shown when the board is asked for while its preference is off.
inline constexpr const char* kBoardOff = "backlog board is off: sideline menu > experimental: backlog view";

}  // namespace jiv::client::backlog_board
