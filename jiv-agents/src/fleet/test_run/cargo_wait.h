#pragma once
// One cargo's wait at an admission door: on each poll it lets through a cargo
// nested in a slot holder, takes the build slots from a holder that stopped
// compiling, leaves the build waiter marker for the rest of the machine, and
// prints who it waits for at most every 30 s, once between all doors of a cargo.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/test_run/test_run_verb.h"
#include "os/census/census.h"

namespace jiv::test_run {

/// One holder of a slot key.
struct SlotHolder {
  std::string holder;
  std::optional<std::int32_t> pid;
  std::string host;
};

/// "{holder} (pid {pid})", "?" in place of a pid the claim does not record.
std::string holder_label(const SlotHolder& holder);

/// The labels joined with ", "; "no holder; the load caps the compile slots" for none.
std::string holder_list(const std::vector<SlotHolder>& holders);

/// Whether one holder still compiles, as the build door reads it for a take-over.
struct CompileVerdict {
  SlotHolder holder;
  std::uint32_t pid = 0;
  bool compiling = false;
};

/// The verdict for `holder`: compiling when another process of `table` that
/// `is_compile` descends from it, its parent chain followed through `parents`
/// for at most 64 steps (only the direct parent when `parents` is empty); none
/// for a holder without a positive pid or whose process is not in the table.
std::optional<CompileVerdict> holder_compiling(const SlotHolder& holder, const std::vector<census::ProcessRow>& table,
                                               const std::map<std::uint32_t, std::uint32_t>& parents);

/// How many slots there are, and what the status line calls them.
struct Capacity {
  std::uint32_t count = 0;
  std::optional<std::string> label;
};

/// The build door's take-over state, kept across the polls of one wait.
struct TakeOverState {
  std::optional<std::string> watched;  ///< the holder watched for compiles
  std::chrono::steady_clock::time_point idle_since{};
  std::optional<std::string> reason;  ///< the reason of the next build slot acquisition
};

/// What the build door adds to a poll.
struct BuildContext {
  std::vector<std::string> keys;
  std::filesystem::path checkout;
  TakeOverState* take_over = nullptr;
};

/// A poll's answer: wait on, admit without a slot, or end the door with `code`.
struct PollAnswer {
  enum class Kind { Wait, Admit, Exit } kind = Kind::Wait;
  int code = 0;
};

/// True for a command line that compiles: its program's file name begins with
/// "build-script-" or one of its words' file name is `rustc`; never a door's own.
bool is_compile(std::string_view command_line);

/// The status line's body for these readings (lane, capacity, holders, queue).
std::string status_body(int lane, std::optional<int> yield, const Capacity& capacity,
                        const std::vector<SlotHolder>& holders, const std::optional<QueuePlace>& place);

class CargoWait {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  /// A wait for `cargo_pid` building `checkout` (the door's canonical path),
  /// started now; `now` replaces the monotonic clock.
  CargoWait(std::uint32_t cargo_pid, std::filesystem::path checkout, Now now = {});

  /// One poll; see the type's comment.
  PollAnswer poll_held(const std::vector<SlotHolder>& holders, const Capacity& capacity,
                       const std::optional<QueuePlace>& place, BuildContext* build, int lane,
                       std::optional<int> yield);

  /// The marker file, when there is a build waiter directory.
  const std::optional<std::filesystem::path>& marker_path() const { return marker_; }
  /// True once the poll attempted the marker.
  bool marker_written() const { return marker_written_; }

 private:
  std::optional<PollAnswer> census_round(const std::vector<SlotHolder>& holders, BuildContext* build);
  void take_over(const std::vector<SlotHolder>& holders, BuildContext& build,
                 const std::vector<census::ProcessRow>& table);
  void write_marker(const std::vector<SlotHolder>& holders, int lane) const;

  Now now_;
  std::filesystem::path checkout_;
  std::optional<std::filesystem::path> marker_;
  std::chrono::steady_clock::time_point started_;
  std::uint32_t cargo_pid_ = 0;
  std::optional<int> last_lane_, last_yield_;
  std::optional<std::chrono::steady_clock::time_point> last_line_, last_census_;
  bool marker_written_ = false;
};

}  // namespace jiv::test_run
