/*
 * Stores and removes holds in two places: as a YAML block in a plan's front matter, and as the
 * `dispatch_hold` member of a graph row. For a plan, hold_block renders the block, and the insert
 * and remove functions work on text alone. write_proven then writes the result, asks the hold
 * reader for its verdict and puts the old bytes back if the verdict is not the wanted one. It
 * takes no lock itself, so a caller that needs to exclude others holds a PlanLock around reading
 * and writing. For a row, mutate_node_hold relies on the graph's version and lock and repeats the
 * whole read and write on a conflict.
 */
#include "merge/holds/hold_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"
#include "base/text/text.h"
#include "graph/store/graph_db.h"
#include "merge/holds/hold_receipt.h"
#include "merge/holds/row_index.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::merge_hold {

namespace fs = std::filesystem;
using json_text::Json;
using backlog_ready::HoldState;

namespace {

constexpr std::chrono::milliseconds kLockPoll{50};
constexpr std::chrono::milliseconds kRetryPause{50};
// Counts the first try too, so there are at most two pauses between attempts.
constexpr int kNodeAttempts = 3;

const char* verdict_name(HoldState s) {
  switch (s) {
    case HoldState::none: return "ABSENT";
    case HoldState::active: return "HELD";
    case HoldState::invalid: return "INVALID";
  }
  // Reached only by a value outside the enumerators.
  return "ABSENT";
}

// The text split at every "\n": a final "\n" gives a last, empty line, and a
// carriage return stays part of its line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\n" gives "a" and "", so joining the parts with "\n" restores the input exactly. The editing
  // functions below depend on this. The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
}

// The index of the closing fence, when the first line opens front matter.
std::optional<std::size_t> closing_fence(const std::vector<std::string_view>& lines) {
  // Fences must match exactly: "--- " or a fence that ends in a carriage return does not count,
  // and such a plan is treated as having no front matter.
  if (lines.empty() || lines[0] != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i] == "---") return i;
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> read_text_file(const fs::path& plan) {
  // A plan is read as the hold's readers read it: a regular file, capped.
  auto text = safe_read::read_regular(plan, backlog_ready::kPlanCap);
  if (!text) return Err(text.error().message());
  return std::move(*text);
}

std::optional<fs::path> resolve_plan(const Json& row, std::string_view) {
  auto path = backlog_ready::resolve_plan_probe(row);
  if (!path) return std::nullopt;
  // A path that resolves but cannot be examined, for instance because the file is gone, gives no
  // plan here.
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  return fs::path(*path);
}

Result<PlanLock, Json> PlanLock::acquire(const fs::path& plan, std::chrono::milliseconds wait) {
  // The lock is a file beside the plan, "one.md.lock" for "one.md", so replacing the plan does not
  // replace what is locked.
  const fs::path lock = plan.string() + ".lock";
  std::error_code ec;
  // The open below reports a directory that could not be made.
  if (lock.has_parent_path()) private_mode::create_private_directories(lock.parent_path(), ec);
  // The deadline is tested only after a try, so a wait of zero still makes one attempt. The steady
  // clock keeps it independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link, and O_CLOEXEC keeps
    // the descriptor from programs started meanwhile.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err(receipt("error", 2, fmt::format("hold lock open failed: {}", std::strerror(errno))));
    auto taken = file_lock::try_lock_descriptor(fd, lock);
    if (taken) return PlanLock(std::move(*taken));
    // Only a busy lock is worth waiting for; other failures are reported at once.
    if (taken.error().kind != file_lock::LockError::Kind::busy)
      return Err(receipt("error", 2, fmt::format("hold lock failed: {}", taken.error().message())));
    // The message rounds the wait up to whole seconds: 1500 ms reads as 2s, and 200 ms as 1s and
    // not 0s.
    if (std::chrono::steady_clock::now() >= deadline)
      return Err(receipt("error", 2,
                         fmt::format("hold lock timeout after {}s at {}", (wait.count() + 999) / 1000, lock.string())));
    std::this_thread::sleep_for(kLockPoll);
  }
}

// "plans/one.md" gives "plans/.one.md.hold.tmp". The temporary file stays in the target's
// directory, so moving it into place does not cross file systems.
fs::path hold_temp_path(const fs::path& target) {
  std::string name = target.filename().string();
  name = name.empty() ? std::string("plan") : text::utf8_lossy(name);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return dir / ("." + name + ".hold.tmp");
}

Result<void, std::string> atomic_write(const fs::path& path, std::string_view bytes) {
  // A plan is the user's document: its own mode is kept across the rewrite.
  struct stat st;
  // The mask keeps the permission bits and drops the file type. A path that cannot be examined
  // gets 0600, private to its owner.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  auto w = atomic_file::write_file_atomic_via(path, hold_temp_path(path), bytes, mode);
  if (!w) return Err(w.error().message());
  return {};
}

// `restore` must be the plan's bytes from before the edit, and `wanted` the verdict the edit
// should lead to, such as `none` after a release.
Result<void, Json> write_proven(const fs::path& plan, std::string_view text, const Json& row, std::string_view restore,
                                HoldState wanted) {
  if (auto w = atomic_write(plan, text); !w) return Err(receipt("error", 2, "plan write failed: " + w.error()));
  // The verdict comes from the row and not from `text`, so a hold left elsewhere, such as in the
  // row itself, makes the edit fail.
  const HoldState got = backlog_ready::dispatch_hold(row);
  if (got == wanted) return {};
  // The old bytes are written back before the error is returned. The note tells whether that
  // worked, because otherwise the plan still has the rejected text.
  const char* note =
      atomic_write(plan, restore) ? "original bytes restored" : "RESTORE FAILED - inspect the plan by hand";
  return Err(receipt("error", 1,
                     fmt::format("readback answered {} where {} was required; {}", verdict_name(got),
                                 verdict_name(wanted), note)));
}

std::optional<std::string> insert_before_closing_fence(std::string_view text, std::string_view block) {
  const auto lines = lines_of(text);
  const auto fence = closing_fence(lines);
  if (!fence) return std::nullopt;
  std::string out;
  // Lines before the fence each get their "\n" back, so the block starts on a line of its own.
  for (std::size_t i = 0; i < *fence; ++i) {
    out += lines[i];
    out += '\n';
  }
  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  out += block;
  // The block's own line ends were stripped above, so exactly one separates it from the fence,
  // however many it came with.
  out += '\n';
  // From the fence on, "\n" is put between lines and not after them, so a text without a final
  // line end does not gain one.
  for (std::size_t i = *fence; i < lines.size(); ++i) {
    if (i > *fence) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> remove_hold_block(std::string_view text) {
  const auto lines = lines_of(text);
  const auto fence = closing_fence(lines);
  if (!fence) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t i = 1; i < *fence && !start; ++i)
    if (lines[i].starts_with("dispatch_hold:")) start = i;
  if (!start) return std::nullopt;
  std::size_t end = start + 1;
  while (end < *fence && (lines[end].empty() || lines[end][0] == ' ' || lines[end][0] == '\t')) ++end;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= start && i < end) continue;
    out += lines[i];
    // The last line gets no "\n", which keeps the ending of the text as it was.
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

Result<std::string, std::string> hold_block(const Json& hold) {
  // Every member is a double-quoted scalar: a text any agent sent ("---", a
  // second "dispatch_hold:", a line break) stays inside its one value.
  YAML::Emitter out;
  // The members must be indented, since remove_hold_block recognises them by their leading blank.
  out.SetIndent(2);
  out << YAML::BeginMap << YAML::Key << "dispatch_hold" << YAML::Value << YAML::BeginMap;
  for (const char* key : {"reason", "release_when", "review_on", "set_by"}) {
    // A member that is missing or not a string is written as "", so the block has all four keys in
    // the same order.
    auto it = hold.find(key);
    const std::string value = it != hold.end() && it->is_string() ? it->get<std::string>() : std::string();
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  }
  out << YAML::EndMap << YAML::EndMap;
  if (!out.good()) return Err(out.GetLastError());
  // The line end is added so that the block is made of whole lines.
  return std::string(out.c_str()) + "\n";
}

// A front matter that cannot be read, or a hold that is not a mapping, gives blank fields and no
// error. A single field that is not a string is blank as well.
HoldFields existing_hold_fields(const fs::path& plan) {
  HoldFields f;
  auto front = backlog_ready::read_frontmatter(plan.string());
  if (!front || !front->is_object()) return f;
  auto block = front->find("dispatch_hold");
  if (block == front->end() || !block->is_object()) return f;
  auto text = [&](const char* key) {
    auto it = block->find(key);
    return it != block->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  f.reason = text("reason");
  f.release_when = text("release_when");
  f.set_by = text("set_by");
  return f;
}

Result<graph_store::MutateOutcome, Json> mutate_node_hold(const fs::path& graph, std::string_view node_id,
                                                          const std::optional<Json>& hold, const NodeHoldSeams& seams) {
  auto pause = [&] {
    if (seams.sleep)
      seams.sleep(kRetryPause);
    else
      std::this_thread::sleep_for(kRetryPause);
  };
  // Each attempt reads the graph afresh, so a retry applies the hold to the current rows and not
  // to the ones that lost the race.
  for (int attempt = 1;; ++attempt) {
    // The version is read before the rows. If the graph changes in between, the older version
    // makes the write conflict; the other order could pass stale rows off as current.
    auto version = backlog::version(graph);
    if (!version)
      return Err(receipt("error", 5, "graph read failed: " + graph_store::StoreError::sqlite(version.error()).message()));
    auto rows = graph_store::read_rows(graph);
    if (!rows) return Err(receipt("error", 5, "graph read failed: " + rows.error().message()));
    Json* row = nullptr;
    // The id must match exactly, with no case folding and no slugs, so callers pass the id they
    // have already resolved.
    for (auto& r : *rows)
      if (auto id = r.is_object() ? r.find("id") : r.end(); r.is_object() && id != r.end() && id->is_string() &&
                                                           id->get_ref<const std::string&>() == node_id) {
        row = &r;
        break;
      }
    if (!row) return Err(receipt("refused", 2, fmt::format("no node resolves to '{}'", node_id)));
    // No hold means removal. Erasing a member that is not there changes nothing, and the write
    // still goes ahead.
    if (hold)
      (*row)["dispatch_hold"] = *hold;
    else
      row->erase("dispatch_hold");
    graph_store::MutateRequest req;
    // Needs the edited rows and so has to come before they are moved out. `row` points into them
    // too and is not to be used after the move.
    req.plan_rungs = planned_rungs_by_id(*rows);
    req.rows = std::move(*rows);
    req.expected_version = std::move(*version);
    // Runs between the read and the write, with attempts counted from 1, so a caller can step in
    // at the point where a conflict arises.
    if (seams.before_write) seams.before_write(attempt);
    auto written = graph_store::locked_mutate_with_hook(graph, std::move(req), seams.lock_wait, nullptr);
    if (written) return std::move(*written);
    using Kind = graph_store::StoreError::Kind;
    const Kind kind = written.error().kind;
    // A busy lock and a version conflict may pass, so both are tried again up to the limit, each
    // with its own message at the end.
    if (kind == Kind::LockBusy) {
      if (attempt == kNodeAttempts)
        return Err(receipt("error", 1, fmt::format("the graph lock stayed busy across {} attempts", kNodeAttempts)));
    } else if (kind == Kind::VersionConflict) {
      if (attempt == kNodeAttempts)
        return Err(receipt("error", 1, fmt::format("graph changed under the hold write after {} attempts", kNodeAttempts)));
    } else {
      // Other kinds of failure end the loop on the first attempt.
      return Err(receipt("error", 5, "graph write failed: " + written.error().message()));
    }
    // Reached only when another attempt follows, because the last one has returned above.
    pause();
  }
}

}  // namespace jiv::merge_hold
