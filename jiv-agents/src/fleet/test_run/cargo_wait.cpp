/*
 * Decides at each poll what a cargo without a slot does next: go in, leave with an exit code, or
 * keep waiting and tell the user why. CargoWait keeps the state of one wait, so the same object
 * has to be polled from start to end. Each poll checks for an admitting ancestor first, then the
 * process table, then a received signal, and only then writes the marker and the status line.
 * During a build wait the look at the process table can also release the compile slots of a holder
 * that has stopped compiling. The free functions word the status line and judge whether a holder
 * compiles.
 */
#include "fleet/test_run/cargo_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "fleet/cargo_orphans/cargo_orphans.h"
#include "fleet/test_run/build_wait.h"
#include "fleet/test_run/internal/shared.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::test_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using internal::real_directory;
using internal::say_line;
using internal::wall_ms;

namespace {

// Also goes into the marker's holder field when nobody holds a slot.
constexpr std::string_view kNoHolder = "no holder; the load caps the compile slots";
// Bounds every walk up the parent links, so that a loop in them cannot hang a poll.
constexpr int kWalkSteps = 64;

// "/usr/bin/rustc" gives "rustc", and a word without a slash is returned whole.
std::string_view file_name_of(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Splits at spaces only, so an argument that contains a space comes out as several words. The
// views point into `line`, which has to outlive them.
std::vector<std::string_view> command_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    // For the last word find gives npos, which min turns into the end of the line.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// True when the parent chain of `from`, read from the kernel, reaches `target`
// within 64 steps (`from` itself included), stopping below pid 2.
bool kernel_chain_reaches(std::uint32_t from, std::uint32_t target) {
  std::uint32_t at = from;
  for (int step = 0; step <= kWalkSteps; ++step) {
    if (at == target) return true;
    if (at < 2) return false;
    const auto st = census::read_stat(at);
    if (!st) return false;
    at = st->ppid;
  }
  return false;
}

// True when the chain of `from` through `parent` reaches `target` within 64 steps.
bool table_chain_reaches(const std::map<std::uint32_t, std::uint32_t>& parent, std::uint32_t from,
                         std::uint32_t target) {
  // Unlike kernel_chain_reaches, this compares only ancestors and never `from` itself, so a
  // process does not count as being below itself.
  std::uint32_t at = from;
  for (int step = 0; step < kWalkSteps; ++step) {
    const auto up = parent.find(at);
    if (up == parent.end()) return false;
    at = up->second;
    if (at == target) return true;
    if (at < 2) return false;
  }
  return false;
}

// A non-negative decimal with an optional leading "+".
std::optional<std::uint64_t> count_switch(const char* name) {
  const auto v = env::operator_switch(name);
  if (!v) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(*v);
}

fs::path readout_dir() {
  std::error_code ec;
  // Reports an error when TMPDIR names no directory; the readouts then go under /tmp.
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "jiv-cargo-readout";
}

// Writes `body` to `target` through a file of this process's beside it and a
// rename, so a reader never sees a partial one; false on any failure.
bool write_beside(const fs::path& target, const fs::path& temp, std::string_view body) {
  // O_NOFOLLOW makes the open fail if the temporary name is a symlink, instead of writing to the
  // file it points at.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0;
  if (ok) {
    std::size_t done = 0;
    // write may take only part of the body, so the loop goes on from what was written. A result of
    // 0 or less ends it as a failure.
    while (ok && done < body.size()) {
      const auto n = ::write(fd, body.data() + done, body.size() - done);
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    // close stands first in the condition so that it runs even after a failed write, and its own
    // error counts too.
    ok = ::close(fd) == 0 && ok;
  }
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// `lane` has to be a valid index into lanes(); nothing here checks it.
std::string lane_label(int lane) { return std::string(lanes()[static_cast<std::size_t>(lane)].label); }

std::string lane_part(int lane, std::optional<int> yield) {
  if (lane == 0) return "holding (priority lane); ";
  if (yield && *yield == 0) {
    // The grant is read again here and may have ended since the yield was decided; the line then
    // has an empty path and 0 seconds. With 90500 ms left it says 90s.
    const auto grant = priority_lane(std::nullopt);
    const std::int64_t left_ms = grant ? std::max<std::int64_t>(0, grant->expires_ms - wall_ms()) : 0;
    return "yielding to priority worktree " + (grant ? grant->path.string() : std::string()) + " for " +
           std::to_string(left_ms / 1000) + "s more; ";
  }
  // Lane 3 is the ordinary case and is printed without a lane name.
  if (!yield) return lane == 3 ? std::string("holding; ") : "holding (" + lane_label(lane) + " lane); ";
  return "holding (" + lane_label(lane) + " lane), yielding to the " + lane_label(*yield) + " lane; ";
}

// With a label of "cargo run slots", a count of 2 and two holders this gives "2 of 2 cargo run
// slots held by ". Without a label there is no capacity text at all.
std::string capacity_part(const Capacity& c, std::size_t holders) {
  if (!c.label) return "";
  if (c.count == 0) return "load is over 150, so only the user's cargo compiles; holders: ";
  return std::to_string(holders) + " of " + std::to_string(c.count) + " " + *c.label + " held by ";
}

std::string queue_part(const std::optional<QueuePlace>& place) {
  if (!place) return "; queue depth unavailable";
  // The place counts from 0 and the printed position from 1.
  return "; queue depth " + std::to_string(place->queued) + ", position " + std::to_string(place->position + 1);
}

}  // namespace

std::string holder_label(const SlotHolder& h) {
  return h.holder + " (pid " + (h.pid ? std::to_string(*h.pid) : std::string("?")) + ")";
}

std::string holder_list(const std::vector<SlotHolder>& holders) {
  if (holders.empty()) return std::string(kNoHolder);
  std::string out;
  for (const auto& h : holders) {
    if (!out.empty()) out += ", ";
    out += holder_label(h);
  }
  return out;
}

std::optional<CompileVerdict> holder_compiling(const SlotHolder& holder, const std::vector<census::ProcessRow>& table,
                                               const std::map<std::uint32_t, std::uint32_t>& parents) {
  // No verdict is not the same as idle: a holder without a usable pid, or one missing from the
  // process table, must not look like one that stopped compiling.
  if (!holder.pid || *holder.pid <= 0) return std::nullopt;
  const auto pid = static_cast<std::uint32_t>(*holder.pid);
  if (std::none_of(table.begin(), table.end(), [&](const census::ProcessRow& r) { return r.pid == pid; }))
    return std::nullopt;
  const auto descends = [&](const census::ProcessRow& c) {
    // Without a parent map only direct children of the holder count; with one, the walk goes up
    // through the ancestors.
    if (parents.empty()) return c.ppid == pid;
    std::uint32_t at = c.ppid;
    for (int step = 0; step < kWalkSteps; ++step) {
      if (at == pid) return true;
      const auto up = parents.find(at);
      if (up == parents.end() || at <= 1) return false;
      at = up->second;
    }
    return false;
  };
  const bool compiling = std::any_of(table.begin(), table.end(), [&](const census::ProcessRow& c) {
    return c.pid != pid && is_compile(c.command) && descends(c);
  });
  return CompileVerdict{holder, pid, compiling};
}

bool is_compile(std::string_view command_line) {
  const auto words = command_words(command_line);
  // Tested first, so a process at one of the doors does not count as a compile even if a later
  // word of its command is a path to rustc.
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "test-run" && (words[i + 1] == "build-admit" || words[i + 1] == "run-admit")) return false;
  if (!words.empty() && file_name_of(words.front()).rfind("build-script-", 0) == 0) return true;
  // Any word will do, so a compiler started through a wrapper, as in "wrap /x/bin/rustc", counts
  // as well.
  return std::any_of(words.begin(), words.end(), [](std::string_view w) { return file_name_of(w) == "rustc"; });
}

// Leaves out the time waited, because poll_held compares this text with the saved readout and a
// running count would make every text differ.
std::string status_body(int lane, std::optional<int> yield, const Capacity& capacity,
                        const std::vector<SlotHolder>& holders, const std::optional<QueuePlace>& place) {
  return lane_part(lane, yield) + capacity_part(capacity, holders.size()) + holder_list(holders) + queue_part(place);
}

// now_ has to be declared before started_ in the class: members are initialised in the order of
// their declaration, and started_ calls now_. Passing a clock replaces the steady one.
CargoWait::CargoWait(std::uint32_t cargo_pid, fs::path checkout, Now now)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      checkout_(std::move(checkout)),
      started_(now_()),
      cargo_pid_(cargo_pid) {
  // Without a waiters directory marker_ stays empty and the wait runs without a marker.
  if (const auto dir = claims::build_waiters_dir())
    marker_ = *dir / (claims::encode_key(text::utf8_lossy(checkout_.native())) + ".json");
}

// The caller has to check that marker_ is set. A failure to create or write the file is ignored,
// since the wait can go on without it.
void CargoWait::write_marker(const std::vector<SlotHolder>& holders, int lane) const {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["pid"] = static_cast<std::uint32_t>(::getpid());
  m["cargo_pid"] = cargo_pid_;
  m["worktree"] = text::utf8_lossy(checkout_.native());
  m["holder"] = holders.empty() ? std::string(kNoHolder) : holders.front().holder;
  m["lane"] = lane_label(lane);
  // Wall time and not the steady clock, since the file is there for other processes to read.
  m["since_ms"] = wall_ms();
  fs::path temp = *marker_;
  // Turns "x.json" into "x.json.123.tmp" for pid 123, so two processes writing the same marker do
  // not share a temporary file.
  temp.replace_extension("json." + std::to_string(::getpid()) + ".tmp");
  std::error_code ec;
  fs::create_directories(marker_->parent_path(), ec);
  if (ec) return;
  write_beside(*marker_, temp, m.dump());
}

// Needs build.take_over to be set. Watches one holder from round to round and releases its compile
// slots once it has run no compile for the limit, 30 seconds unless the switch sets another.
void CargoWait::take_over(const std::vector<SlotHolder>& holders, BuildContext& build,
                          const std::vector<census::ProcessRow>& table) {
  cargo_orphans::release_orphan_holders(build.keys, build.checkout);
  std::map<std::uint32_t, std::uint32_t> parents;
  for (const auto& r : table) parents[r.pid] = r.ppid;
  std::vector<CompileVerdict> rows;
  for (const auto& h : holders)
    if (auto v = holder_compiling(h, table, parents)) rows.push_back(std::move(*v));
  if (rows.empty()) return;
  // Prefers the first idle holder. If all are compiling, the first one is watched, and its idle
  // clock restarts in each round.
  const auto idle = std::find_if(rows.begin(), rows.end(), [](const CompileVerdict& r) { return !r.compiling; });
  const CompileVerdict& picked = idle != rows.end() ? *idle : rows.front();
  TakeOverState& st = *build.take_over;
  const Clock::time_point now = now_();
  if (st.watched && *st.watched != picked.holder.holder) st.reason.reset();
  // The idle time restarts when another holder is picked or the watched one compiles. A holder
  // seen compiling at 10 s and idle from then on reaches a limit of 30 at 40 s.
  if (!st.watched || *st.watched != picked.holder.holder || picked.compiling) {
    st.watched = picked.holder.holder;
    st.idle_since = now;
  }
  const std::uint64_t idle_secs = internal::whole_secs(st.idle_since, now);
  const std::uint64_t limit = count_switch("JIV_TEST_BUILD_IDLE_SECS").value_or(30);
  // A reason already set means this holder's slots were released before, so neither the release
  // nor the message is repeated until another holder is watched.
  if (idle_secs < limit || st.reason) return;
  say_line("cargo admission: taking over; " + picked.holder.holder + " (pid " + std::to_string(picked.pid) +
      ") ran no compile for " + std::to_string(idle_secs) + "s");
  // The holder is known by name and not by slot, so the release is tried on all three compile keys
  // and the results are ignored.
  for (const char* key : {"build:cargo", "build:cargo:1", "build:cargo:2"})
    (void)claim_store::release(key, picked.holder.holder, std::nullopt, build.checkout);
  st.reason = "cargo build; took over from " + picked.holder.holder + ", no compile for " + std::to_string(idle_secs) + "s";
}

std::optional<PollAnswer> CargoWait::census_round(const std::vector<SlotHolder>& holders, BuildContext* build) {
  const Clock::time_point now = now_();
  // Reading the whole process table is costly, so it is done at most once in five seconds; the
  // polls in between get no answer from here.
  if (last_census_ && now - *last_census_ < std::chrono::seconds(5)) return std::nullopt;
  last_census_ = now;
  const auto table = census::process_table();
  std::map<std::uint32_t, std::uint32_t> parent;
  for (const auto& r : table) parent[r.pid] = r.ppid;
  for (const auto& h : holders) {
    if (!h.pid || *h.pid <= 0) continue;
    const auto hp = static_cast<std::uint32_t>(*h.pid);
    for (const auto& r : table) {
      if (r.pid == hp) continue;
      const auto words = command_words(r.command);
      if (words.empty() || file_name_of(words.front()) != "cargo") continue;
      // A cargo started below a slot holder runs inside the holder's admission.
      if (table_chain_reaches(parent, r.pid, hp)) return PollAnswer{PollAnswer::Kind::Admit, 0};
    }
  }
  if (build && build->take_over) take_over(holders, *build, table);
  return std::nullopt;
}

PollAnswer CargoWait::poll_held(const std::vector<SlotHolder>& holders, const Capacity& capacity,
                                const std::optional<QueuePlace>& place, BuildContext* build, int lane,
                                std::optional<int> yield) {
  // Reads the cargo's own parent chain from the kernel at every poll, so a cargo started by a slot
  // holder goes in without waiting for the next census.
  for (const auto& h : holders)
    if (h.pid && *h.pid > 0 && kernel_chain_reaches(cargo_pid_, static_cast<std::uint32_t>(*h.pid)))
      return {PollAnswer::Kind::Admit, 0};
  if (auto nested = census_round(holders, build)) return *nested;
  // Uses the shell's numbering: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
  if (const int sig = RECEIVED_SIGNAL.load(); sig != 0) return {PollAnswer::Kind::Exit, 128 + sig};
  // Tried once in each wait, even if it fails, so since_ms keeps the time of the first held poll
  // and is not moved by later ones.
  if (!marker_written_) {
    if (marker_) write_marker(holders, lane);
    marker_written_ = true;
  }
  const Clock::time_point now = now_();
  // The line is repeated after 30 seconds, or at once when the lane or the lane yielded to
  // changes.
  if (last_line_ && last_lane_ == lane && last_yield_ == yield && now - *last_line_ < std::chrono::seconds(30))
    return {};
  last_lane_ = lane;
  last_yield_ = yield;
  last_line_ = now;

  const std::string body = status_body(lane, yield, capacity, holders, place);
  bool first = true, skip = false;
  const fs::path dir = readout_dir();
  const fs::path file = dir / std::to_string(cargo_pid_);
  std::error_code ec;
  // The readout is used only if its directory is a real one or does not exist yet. If a symlink or
  // a plain file has that name, nothing is read or written there and the status line is still
  // printed.
  if (real_directory(dir) || !fs::exists(fs::symlink_status(dir, ec))) {
    if (const auto text = safe_read::read_regular(file, 1 << 16)) {
      first = false;
      const auto mtime = fs::last_write_time(file, ec);
      // The file is named by the cargo's pid, so another door process waiting for the same cargo
      // shares it. If the same text was saved less than 30 seconds ago, this one stays quiet.
      skip = !ec && *text == body && fs::file_time_type::clock::now() - mtime < std::chrono::seconds(30);
    }
    if (!skip) {
      fs::create_directories(dir.parent_path(), ec);
      ::mkdir(dir.c_str(), 0777);
      // Checked again because the result of mkdir is ignored: it also fails when something of that
      // name is already there.
      if (real_directory(dir)) {
        if (first) sweep_dead_cargo_markers(dir);
        write_beside(file, dir / (std::to_string(cargo_pid_) + "." + std::to_string(::getpid()) + ".tmp"), body);
      }
    }
  }
  if (skip) return {};

  const std::uint64_t waited = internal::whole_secs(started_, now);
  const auto quiet_until = count_switch("JIV_TEST_NEVER_WAIT_AFTER_SECS");
  // With the switch at 600 the hint is left out at 599 seconds waited and appears from 600 on.
  // Without the switch it is on every line.
  const std::string hint =
      quiet_until && *quiet_until > waited
          ? std::string()
          : std::string("; push now: CI is the gate (law d-50986bf8). Commit, push with `jiv do pr push`, and CI "
                        "builds and tests it");
  say_line("cargo admission: " + lane_part(lane, yield) + capacity_part(capacity, holders.size()) + holder_list(holders) +
      "; waited " + std::to_string(waited) + "s" + queue_part(place) + hint);
  // Printed only when no earlier readout was found, so a cargo normally gets this help once, even
  // if a later door process takes up its wait.
  if (first) {
    const std::string c = checkout_.string();
    say_line("cargo admission: to give " + c + " the next slot (user or lead): jiv agents claim acquire test:priority --holder worktree:" +
        c + " --ttl 30m --pid-unavailable -R \"<why>\". Every cargo job and its place in line: jiv doctor builds");
  }
  return {};
}

}  // namespace jiv::test_run
