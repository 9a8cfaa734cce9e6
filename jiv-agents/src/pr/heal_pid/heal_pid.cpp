/*
 * Finds the heal processes still running by reading pid files, and deletes the files whose process
 * fails the checks. live_pids walks the two directories, parses each matching file with
 * parse_record, then tests the pid by signal 0, by comparison with its own id, and by the recorded
 * start time or, without one, by the command line from ps. record_text produces the format
 * parse_record reads. Files that cannot be read or parsed are passed over and stay on disk.
 */
#include "pr/heal_pid/heal_pid.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

#include "base/text/text.h"
#include "os/process_proof/process_proof.h"
#include "pr/push/run_labeled.h"

namespace jiv::heal_pid {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPsLimit{60};

bool pid_file_name(const fs::path& name) {
  const std::string s = name.filename().string();
  return text::valid_utf8(s) && s.starts_with("pr-heal.") && s.ends_with(".pid");
}

template <typename N>
std::optional<N> decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  N n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // An overflow is refused rather than clipped: as a uint32_t, 4294967295 is read and 4294967296
  // gives none.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool heal_command(std::uint32_t pid, const std::string& ps) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A ps run without a successful result counts as no match, and live_pids then deletes the pid
  // file.
  auto r = pr_push::run_labeled("pr-heal", ps, {"-p", std::to_string(pid), "-o", "command="}, tmp, kPsLimit);
  if (!r || !r->success) return false;
  return r->out.find("pr-heal") != std::string::npos || r->out.find("jiv-agents") != std::string::npos;
}

}  // namespace

std::string record_text(std::uint32_t pid) {
  // When no start time can be read the record is the id alone, which sends live_pids to the ps
  // check later.
  if (auto start = process_proof::process_start_time(pid)) return std::to_string(pid) + " " + std::to_string(*start) + "\n";
  return std::to_string(pid) + "\n";
}

std::optional<Record> parse_record(std::string_view text) {
  std::string_view s = text::trim(text);
  const auto gap = s.find_first_of(" \t\r\n\f\v");
  std::string_view id = s.substr(0, gap);
  if (id.starts_with('+')) id.remove_prefix(1);
  auto pid = decimal<std::uint32_t>(id);
  if (!pid) return std::nullopt;
  Record r{*pid, std::nullopt};
  if (gap != std::string_view::npos) {
    // The text is already trimmed, so a gap means a second field follows; "7 x" is refused whole
    // instead of being read as pid 7.
    auto start = decimal<std::uint64_t>(text::trim(s.substr(gap)));
    if (!start) return std::nullopt;
    r.start = *start;
  }
  return r;
}

std::vector<std::uint32_t> live_pids(const fs::path& dir, const std::string& ps) {
  std::vector<std::uint32_t> live;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const fs::path& scan : {dir / "heal", dir}) {
    // A directory that cannot be opened sets ec, which skips the loop and leaves the other
    // directory to be scanned.
    std::error_code ec;
    fs::directory_iterator it(scan, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path file = it->path();
      if (!pid_file_name(file)) continue;
      const auto text = read_text(file);
      if (!text) continue;
      const auto rec = parse_record(*text);
      if (!rec) continue;
      auto stale = [&] {
        std::error_code rm;
        fs::remove(file, rm);
      };
      // kill(0, 0) would ask about this process group, not a process.
      if (rec->pid == 0 || rec->pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) ||
          ::kill(static_cast<pid_t>(rec->pid), 0) != 0) {
        stale();
        continue;
      }
      // Decided before the other proofs, so this process is listed even when ps cannot run.
      if (rec->pid == self) {
        live.push_back(rec->pid);
        continue;
      }
      if (rec->start) {
        // The writer's own start time proves the process; a recycled pid is stale
        // whatever its command line says.
        const auto now = process_proof::process_start_time(rec->pid);
        if (now && process_proof::same_start_time(*rec->start, *now))
          live.push_back(rec->pid);
        else
          stale();
        continue;
      }
      if (heal_command(rec->pid, ps))
        live.push_back(rec->pid);
      else
        stale();
    }
  }
  // Sorting does not merge repeats: a pid named by two files is returned twice.
  std::ranges::sort(live);
  return live;
}

}  // namespace jiv::heal_pid
