/*
 * Reinstalls the front-end package from a source checkout, with uv if it is on PATH and otherwise
 * with pip. reinstall_front_end picks the installer and records a failure. For uv, exit code 0 is
 * not enough: uv_install repeats the run on one known race, then polls the tool directory until
 * the script and some bytecode are there, while pip is judged by its exit code alone. Separately,
 * live_tool_env_processes takes a process listing and lets tool_env_lines, which works on plain
 * text, pick the lines that mention the package's environment.
 */
#include "install/doctor_update/frontend_leg.h"

#include <unistd.h>

#include <ostream>
#include <system_error>

#include "base/text/text.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/paths.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::trimmed;

namespace {

constexpr int kRaceRuns = 3;
// 15 looks with 200 ms after each make the 3 s that kNotVerified states, so the three change
// together.
constexpr int kVerifyLooks = 15;
constexpr auto kVerifyPause = std::chrono::milliseconds(200);
constexpr auto kRacePause = std::chrono::seconds(1);
constexpr const char* kNotVerified =
    "jiv: uv exited 0 but the install does not verify after waiting 3s (no jiv-py script or no shipped bytecode "
    "under the tool venv)\n";

// One regular `.pyc` file anywhere under `lib`; unreadable directories and entries are skipped.
bool ships_bytecode(const fs::path& lib) {
  std::vector<fs::path> stack = {lib};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // Also taken when lib itself does not exist, which then counts as no bytecode.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        // Directories are queued before the extension is looked at, so one named like a .pyc file
        // does not count as bytecode.
        stack.push_back(it->path());
        continue;
      }
      if (type_ec) continue;
      if (it->path().extension() == ".pyc") return true;
    }
  }
  return false;
}

bool verified(const fs::path& tool_dir) {
  std::error_code ec;
  // The error_code overload makes a missing script a plain false instead of an exception, which
  // polling needs.
  if (!fs::is_regular_file(tool_dir / "jiv/bin/jiv-py", ec)) return false;
  return ships_bytecode(tool_dir / "jiv/lib");
}

}  // namespace

std::vector<std::string> uv_form(const fs::path& source) {
  return {"uv", "tool", "install", "--reinstall-package", "jiv", "--refresh-package", "jiv", "--compile-bytecode",
          text::utf8_lossy(source.string())};
}

std::vector<std::string> pip_form(const fs::path& source) {
  return {"python3", "-m", "pip", "install", "--user", "--force-reinstall", text::utf8_lossy(source.string())};
}

bool uv_install(const std::vector<std::string>& words, Streams io, const Pause& pause) {
  // The first word is the program's own name. The check for an empty list keeps the range from
  // starting past its end.
  const std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  for (int run = 1;; ++run) {
    auto done = run_captured("uv", args);
    if (!done) {
      // A run that could not be carried out is not retried; only the race below is.
      io.err << "jiv doctor update: uv transport failed: " << done.error() << "\n";
      return false;
    }
    if (done->code == 0) break;
    // Another of the product's processes writing bytecode into the environment
    // while uv removes it: the one failure worth another try.
    const bool race = done->err.find("Directory not empty") != std::string::npos &&
                      done->err.find("os error 66") != std::string::npos;
    // Shown for each failed run, including those that are tried again.
    io.err << done->err << std::flush;
    // run starts at 1, so a race on runs 1 and 2 pauses and tries again, and a race on run 3 falls
    // through to the message: three runs and two pauses at most.
    if (race && run < kRaceRuns) {
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(kRacePause));
      continue;
    }
    if (race)
      io.err << "jiv: uv tool install hit the directory race (os error 66) three times. A concurrent jiv process is "
                "rewriting bytecode into the venv mid-removal. Stop jiv processes and re-run.\n";
    return false;
  }
  const auto tool_dir = uv_tool_dir();
  if (!tool_dir) {
    io.err << kNotVerified;
    return false;
  }
  for (int look = 0; look < kVerifyLooks; ++look) {
    if (verified(*tool_dir)) return true;
    pause(kVerifyPause);
  }
  io.err << kNotVerified;
  return false;
}

std::optional<std::string> uv_tool_dir() {
  auto out = collect_stdout("uv", {"tool", "dir"});  // no capture files, no limit
  if (!out) return std::nullopt;
  std::string dir = trimmed(text::utf8_lossy(*out));
  if (dir.empty()) return std::nullopt;
  return dir;
}

std::vector<std::string> live_tool_env_processes() {
  const auto uv = on_path("uv");
  if (!uv) return {};
  auto dir = run_captured(uv->string(), {"tool", "dir"});
  if (!dir || dir->code != 0) return {};
  const std::string tool_dir = trimmed(text::utf8_lossy(dir->out));
  if (tool_dir.empty()) return {};
  // For a tool directory of /t/tools this is /t/tools/jiv, searched for anywhere in a process's
  // line.
  const std::string needle = (fs::path(tool_dir) / "jiv").string();
  auto ps = run_captured("ps", {"-axo", "pid=,args="});
  if (!ps || ps->code != 0) return {};
  return tool_env_lines(ps->out, needle, ::getpid());
}

std::vector<std::string> tool_env_lines(const std::string& listing, const std::string& needle, long own_pid) {
  // The space after the number keeps pid 12 from matching a line that starts with 123. It works
  // because each line is trimmed first, which removes the padding before the pid.
  const std::string own = std::to_string(own_pid) + " ";
  std::vector<std::string> kept;
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    // A last line without a newline still counts: at then becomes size + 1, which ends the loop.
    if (nl == std::string::npos) nl = listing.size();
    std::string line = trimmed(std::string_view(listing).substr(at, nl - at));
    at = nl + 1;
    if (line.find(needle) == std::string::npos) continue;
    if (line.rfind(own, 0) == 0) continue;
    if (line.find(" awk -") != std::string::npos || line.find(" ps -") != std::string::npos) continue;
    kept.push_back(std::move(line));
  }
  return kept;
}

std::optional<std::string> front_end_dry_line(const fs::path& source) {
  std::vector<std::string> words;
  // Chooses in the same order as reinstall_front_end; the two must agree, or the dry run would
  // show a different command from the one that runs.
  if (on_path("uv"))
    words = uv_form(source);
  else if (on_path("pip"))
    words = pip_form(source);
  else
    return std::nullopt;
  std::string line = "Would run:";
  for (const auto& w : words) line += " " + w;
  return line;
}

bool reinstall_front_end(const fs::path& source, std::vector<std::string>& failed_steps, Streams io,
                         const Pause& pause) {
  bool ok = false;
  if (on_path("uv")) {
    ok = uv_install(uv_form(source), io, pause);
  } else if (on_path("pip")) {
    const auto words = pip_form(source);
    ok = run_inherit(words.front(), std::vector<std::string>(words.begin() + 1, words.end())) == 0;
  } else {
    io.err << "Neither `uv` nor `pip` is available on PATH.\n";
  }
  if (!ok) failed_steps.push_back("uv install");
  return ok;
}

}  // namespace jiv::doctor_update
