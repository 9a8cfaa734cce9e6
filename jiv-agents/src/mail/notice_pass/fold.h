#pragma once
// The notice fold: repeated failures in the space journals become backlog
// work. Once an hour, a week of failures, drifts, rejected transitions and
// repeated banners is grouped under a normalised failure key; a key that keeps
// recurring gets a node (tagged with the key's hash), then an encounter, a
// reopening when a done node recurs, and a question to the owner when the rate
// doubles or the node ages. Each step mails the owner's lead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "teams/owner_ladder/owner_ladder.h"

namespace jiv::notice_route::pass {

/// One foldable observation of a space journal.
struct FoldRow {
  std::string type;
  std::string error;
  std::optional<std::string> node;
  std::int64_t ts = 0;
};

/// Banners, drifts, rejected transitions and every "_failed" or "_dropped" type.
bool foldable(std::string_view type);
/// The grouping key of a row: numbers and hashes collapse to "#".
std::string failure_key(const FoldRow& row);

/// What the fold knows of one failure key.
struct KeyState {
  std::optional<std::string> node;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> completed_at;
  std::int64_t last_encounter_ts = 0;
  std::int64_t last_question_ts = 0;
  bool operator==(const KeyState&) const = default;
};
using FoldState = std::map<std::string, KeyState>;

/// `fold.json`'s text of a state, and the state of a text (none when malformed).
std::string fold_state_text(const FoldState& state);
std::optional<FoldState> parse_fold_state(std::string_view text);

struct FileAction {
  std::string key;
  std::optional<std::string> first_node;
  std::int64_t first = 0, last = 0;
  std::uint64_t recent = 0;
};
struct EncounterAction {
  std::string key, node;
  std::uint64_t recent = 0;
};
struct ReopenAction {
  std::string key, node;
  std::uint64_t recent = 0;
};
struct AskAction {
  std::string key, node;
};
using FoldAction = std::variant<FileAction, EncounterAction, ReopenAction, AskAction>;

/// The actions the rows call for, in key order.
std::vector<FoldAction> fold_pass(const std::vector<FoldRow>& rows, const FoldState& state, std::int64_t now);

/// What the fold reaches outside the journals, the graph and `jiv`.
struct FoldWorld {
  std::function<owner_ladder::Owner(const std::string& node)> resolve;
  std::function<bool(const std::string& session, const std::string& text)> wake;
};

/// Mails the node's owning lead; whether the text was delivered (then it is
/// recorded among the sent notices).
bool mail_node_owner(const FoldWorld& world, const std::string& node, const std::string& text, std::int64_t now);
/// Records the notice router's one encounter on the node through the graph
/// lock and its version check; `before_write` runs between the read and the
/// write (a rival writer, in the tests). The refusal's text when it fails.
Result<void, std::string> record_encounter(const std::string& node, const std::string& evidence,
                                           const std::function<void()>& before_write = nullptr);
/// Carries the actions out in order; the mails delivered.
std::uint64_t execute_fold(const std::vector<FoldAction>& actions, FoldState& state, const FoldWorld& world,
                           std::int64_t now, std::vector<std::string>& notes);
/// One fold; the mails delivered and the note.
std::pair<std::uint64_t, std::optional<std::string>> fold_tick(const FoldWorld& world);

/// The first non-blank text "id" of the value or, depth first, of its member objects.
std::optional<std::string> find_first_id(const json_text::Json& value);
/// "spaces" beside the notice-route directory.
std::optional<std::filesystem::path> spaces_dir();

/// The fold's gate: at most once an hour, the timer set before any work.
using FoldTimer = std::shared_ptr<std::pair<std::mutex, std::optional<std::chrono::steady_clock::time_point>>>;
std::pair<std::uint64_t, std::optional<std::string>> maybe_fold(const FoldTimer& timer,
                                                                const std::filesystem::path& agents_home,
                                                                const std::filesystem::path& workspace);

}  // namespace jiv::notice_route::pass
