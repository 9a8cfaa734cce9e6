#pragma once
// `jiv mux command`: one harness-native command (`/compact`, `/goal …`) to one
// proven agent. Over the harness's control protocol when its contract declares
// a provider action for the command, else typed into the agent's pane only once
// the pane is proven to show that agent with an empty composer, then watched for
// the expected change. A receipt under `command-receipts/` in the mux directory
// is reserved before anything is typed and committed after, so a retry with the
// same request id replays it instead of typing twice.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex_engine.h"
#include "base/result/result.h"
#include "front/cli_args/cli_args.h"
#include "mux/records/records.h"

namespace jiv::mux_cli::harness_command {

// ---- Receipts -------------------------------------------------------------------

/// What one request asked and what came of it; one file a request id.
struct CommandReceipt {
  std::string request_id, selector, session_id, harness, transport, expected_identity, command, proof;
  std::optional<std::string> expected_screen, empty_composer;
  std::optional<std::string> provider_receipt;  ///< the readback's compact JSON text, kept whole
  std::string status, before_digest, after_digest, detail;
  bool operator==(const CommandReceipt&) const = default;
};

/// The reservation's detail: a receipt with it and status "unknown" is still open.
inline constexpr std::string_view kReservedDetail = "request reserved before submission; a retry must not submit it again";
/// Entries older than this many seconds are pruned.
inline constexpr int64_t kReceiptMaxAge = 604800;

/// The receipt as its file holds it: pretty JSON, every key in order, nulls written.
std::string receipt_text(const CommandReceipt& r);
/// The receipt as it is printed: one line of compact JSON.
std::string receipt_line(const CommandReceipt& r);
/// A receipt from its file's text (an object, or an array of the fifteen values):
/// the reader's error names the first missing key or the repeated one.
Result<CommandReceipt, std::string> parse_receipt(std::string_view text);

/// `command-receipts` in the mux directory, created with its parents.
Result<std::filesystem::path, std::string> receipt_dir();
Result<std::filesystem::path, std::string> receipt_path(std::string_view request_id);
/// None when no receipt exists for the id.
Result<std::optional<CommandReceipt>, std::string> load_receipt(std::string_view request_id);

enum class Reserved { created, exists };
/// Creates the receipt file only if none exists (owner-only).
Result<Reserved, std::string> reserve_receipt(const CommandReceipt& r);
/// A refusal found before any reservation: only ever a new file.
Result<void, std::string> write_refused_receipt(const CommandReceipt& r);
/// Replaces this request's own reservation with its outcome, once.
Result<void, std::string> write_receipt(const CommandReceipt& r);

/// The request a stored receipt is matched against.
struct Request {
  std::string selector, session_id, harness, command, proof;
  std::optional<std::string> expect, empty_composer;
};
bool receipt_matches_request(const CommandReceipt& stored, const Request& request);

/// "verified" 0, "unknown" 20, anything else 1.
int command_status_exit_code(std::string_view status);
/// BLAKE3 of the text, 64 lowercase hexadecimal digits.
std::string digest(std::string_view text);
/// 1 to 128 ASCII letters, digits, ".", "_" or "-": the id is a file name inside the receipt directory.
bool valid_request_id(std::string_view id);
/// Removes the entries of `dir` modified more than seven days before `now`
/// (seconds since the epoch; none when the clock reads before it).
void prune_receipts(const std::filesystem::path& dir, std::optional<int64_t> now);

// ---- Provider actions ------------------------------------------------------------

struct ProviderRecipe {
  std::string transport, method, proof;
  bool operator==(const ProviderRecipe&) const = default;
};
/// The action a command text and proof ask for ("compact", "goal_get", "goal_set"); none for a screen proof.
std::optional<std::string> action_name(std::string_view text, std::string_view proof);
/// The harness's declared provider action of that name in the packaged contract.
std::optional<ProviderRecipe> provider_recipe(std::string_view harness, std::string_view action);
std::optional<ProviderRecipe> action_for(std::string_view harness, std::string_view text, std::string_view proof);

/// What a verified provider action gave back.
struct ProviderOutcome {
  std::string readback;  ///< the readback's compact JSON
  std::string output;    ///< the child's standard output, trimmed
};
struct ProviderRun {
  std::string agents_bin;  ///< the jiv-agents program
  std::string session_id, cwd;
  std::optional<std::string> scope;
  std::string text;
  ProviderRecipe recipe;
  uint64_t timeout_seconds = 30;
};
Result<ProviderOutcome, std::string> run_provider_action(const ProviderRun& run);
/// The child's words after the program, and the variables it is given.
std::vector<std::string> provider_args(const ProviderRun& run);
std::optional<std::string> provider_deadline_ms(const ProviderRun& run);
/// Whether the readback (JSON text) proves the recipe's postcondition.
bool provider_receipt_matches(std::string_view method, std::string_view proof, std::string_view session_id,
                              const std::optional<std::string>& scope, std::string_view text, std::string_view readback);

// ---- Screen proof matchers -------------------------------------------------------

/// The largest caller-given pattern: longer ones are refused before compiling.
inline constexpr std::size_t kMaxPattern = 4096;
/// A caller-given pattern, bounded and compiled.
Result<regex::Regex, std::string> caller_pattern(std::string_view pattern);
Result<regex::Regex, std::string> empty_composer_pattern(std::string_view pattern);
bool empty_composer_marker_matches(std::string_view screen, const regex::Regex& pattern);
bool screen_postcondition_matches(std::string_view before, std::string_view after, const regex::Regex& expect);

// ---- View panes -----------------------------------------------------------------

/// A pane's id and the identity it shows.
struct PaneIdentity {
  uint64_t pane_id = 0;
  std::optional<std::string> jiv_id;
};
/// The exchanges a view needs, one door each; the real ones speak to the socket.
struct ViewDoors {
  std::function<Result<std::vector<PaneIdentity>, std::string>()> pane_infos;
  /// The reply of a ThreadPane open: the Notice's text, or an error already worded.
  std::function<Result<std::string, std::string>(const std::string& name)> open_view;
  /// Kills the pane: nothing, or the line to print.
  std::function<std::optional<std::string>(uint64_t pane)> kill;
};

/// A temporary view pane of an agent, closed when dropped unless it no longer shows the agent.
class OwnedView {
 public:
  OwnedView(ViewDoors doors, std::filesystem::path socket, std::string session, std::string identity, uint64_t pane);
  OwnedView(OwnedView&& o) noexcept;
  OwnedView& operator=(OwnedView&&) = delete;
  OwnedView(const OwnedView&) = delete;
  ~OwnedView();
  const std::filesystem::path& socket() const { return socket_; }
  const std::string& session() const { return session_; }
  uint64_t pane() const { return pane_; }

 private:
  ViewDoors doors_;
  std::filesystem::path socket_;
  std::string session_, identity_;
  uint64_t pane_ = 0;
  bool armed_ = true;
};

/// The doors of a live server.
ViewDoors socket_doors(const std::filesystem::path& socket, const std::string& session);
/// Opens a view pane of the agent in the caller's session (the doors given, or the socket's).
Result<OwnedView, std::string> open_command_view(const std::string& name, const std::string& session_id,
                                                 const std::optional<std::string>& server,
                                                 const std::optional<ViewDoors>& doors = std::nullopt);
/// The same with its doors, the session and socket already known.
Result<OwnedView, std::string> open_view_with(ViewDoors doors, const std::filesystem::path& socket,
                                              const std::string& session, const std::string& name,
                                              const std::string& session_id);

// ---- The verb ---------------------------------------------------------------------

/// `jiv mux command`; `agents_bin` is the jiv-agents the provider path runs. The exit code.
int command(const front::cli_args::MuxCommandArgs& args, const std::optional<std::string>& server,
            const std::string& agents_bin);

}  // namespace jiv::mux_cli::harness_command
