#pragma once
// The daemon's attention arm: every 30 seconds, one pass at a time, the open
// attention items are read and cached, incomplete questions are bounced to
// their askers, answers given inside a harness are folded into pages, the
// page step and the HTTP sinks run, recorded answers are carried back to the
// asking agents, and one `attention` tick row says what the pass did.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "needs/attention/attention.h"
#include "needs/attention_arm/page_step.h"
#include "needs/attention_arm/sink_io.h"

namespace jiv::attention_arm::pass {

/// The least time between two passes.
inline constexpr std::chrono::seconds kPeriod{30};
/// The budget of one pass, and how long a pass runs before the gate warns.
inline constexpr std::chrono::seconds kBudget{120};

/// Which step the running pass is in, with the instant the pass started.
class StageCell {
 public:
  void set(const char* name, std::chrono::steady_clock::time_point started);
  void clear();
  std::optional<std::pair<const char*, std::chrono::steady_clock::time_point>> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<const char*, std::chrono::steady_clock::time_point>> stage_;
};

/// One pass: the daemon's directory, the agents home and the shared stage.
using Pass = std::function<void(const std::filesystem::path& cwd, const std::filesystem::path& home, StageCell& stage)>;

/// The arm's state for the daemon's life.
class Arm {
 public:
  explicit Arm(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}
  /// The gate at monotonic `now`: at most one visit per 30 s is let through
  /// (the last run moves before the in-flight test), which hands `pass` to
  /// `spawn` when no pass runs, and journals the overrun warning when one has
  /// run more than 120 s.
  void maybe_tick(const std::filesystem::path& home, std::chrono::steady_clock::time_point now,
                  const std::function<void(std::function<void()>)>& spawn, const Pass& pass);
  /// As above with the real pass on a thread of its own.
  void maybe_tick(const std::filesystem::path& home);
  bool in_flight() const { return in_flight_->load(); }

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<std::atomic<bool>> in_flight_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StageCell> stage_ = std::make_shared<StageCell>();
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_run_;
};

/// The daemon's one arm, over its working directory (the first call's).
Arm& daemon_arm(const std::filesystem::path& cwd);

/// The real pass; `budget` is the deadline after its start the steps share.
void run_pass(const std::filesystem::path& cwd, const std::filesystem::path& home, StageCell& stage,
              std::chrono::steady_clock::duration budget = kBudget);

/// Journals one `control_plane_tick` row of the arm.
void emit_tick_row(const std::filesystem::path& home, std::uint64_t acted, const std::optional<std::string>& skip_reason,
                   const std::optional<std::string>& detail);

/// The open items of the question journals, pages and lane, the messages of
/// the journals that could not be read, and the journals' text.
struct ItemsRead {
  std::vector<attention::AttentionItem> items;
  std::vector<std::string> unreadable;
  std::string journal_text;
};
ItemsRead read_items(const std::filesystem::path& cwd);

/// `items.json` in the attention directory: as_of, items, questions_dir.
void write_items_cache(const std::vector<attention::AttentionItem>& items, const std::filesystem::path& vault);

/// `questions.json`: empty when missing or when any entry lacks a required key.
std::map<std::string, BlockState> load_state(const std::filesystem::path& path);
void save_state(const std::filesystem::path& path, const std::map<std::string, BlockState>& state);

/// Mails each not-ready question's asker once; the items left because the deadline passed.
std::uint64_t bounce_not_ready(const std::vector<attention::AttentionItem>& items, const std::filesystem::path& state_dir,
                               std::chrono::steady_clock::time_point deadline);

/// The answer pages made in the vault's `done` of the harness-side answers not folded yet.
std::uint64_t fold_user_ask_answered(const std::filesystem::path& questions_journal,
                                     const std::filesystem::path& state_dir, const std::filesystem::path& vault,
                                     SinkIo& io);

}  // namespace jiv::attention_arm::pass
