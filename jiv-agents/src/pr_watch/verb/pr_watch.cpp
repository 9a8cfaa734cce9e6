/*
 * Runs the `pr-watch` command line: the first word picks a subcommand, the words after it go to
 * that subcommand's own parser, and the result comes back as an exit code, 2 for refused
 * arguments. Install arguments are parsed in full before anything is written, then lead either to
 * the unattended flow, which reports one word, or to the interactive installer. Status gathers its
 * inputs once and derives marks, census and verdict from them before rendering. Output goes to the
 * streams passed in, and only the outermost entry point binds them to the process's own.
 */
#include "pr_watch/verb/pr_watch.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "pr_watch/install/install.h"
#include "pr_watch/refresh/refresh.h"
#include "pr_watch/render/render.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: jiv-agents pr-watch <status|install|refresh> [--json|-J] [-N]\n";

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// The error_code overload keeps a removed or unreadable working directory from throwing; "." then
// stands in for it.
fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::int64_t> interval_of(std::string_view t) {
  // Text such as "+", "12a" or a number too large for 64 bits gives no value, which the caller
  // turns into a refusal.
  return text::parse_decimal<std::int64_t>(t, text::DecimalForm{.plus = true, .minus = true});
}

// The unattended install: one outcome word, exit 0 whatever it is.
int ensure(const fs::path& cwd, std::string_view program, std::int64_t interval, std::FILE* out) {
  // Legacy agents are retired before the loaded check, so they are cleaned up even when the answer
  // is "already-running".
  const fs::path dir = status::launch_agents_dir();
  interval = install::resolve_interval(interval, cwd);
  const fs::path plist = dir / install::kPlistName;
  (void)install::retire_legacy_postmerge_agents(dir);
  std::string outcome;
  if (status::launchctl_is_loaded()) {
    outcome = "already-running";
  } else {
    // One error code carries through both directory steps and the write, so the first failure
    // skips the rest. An existing directory is not an error, which is why `ec` is tested and not
    // the return value.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::create_directories(status::state_root(cwd) / "logs", ec);
    bool written = !ec && atomic_file::write_file_atomic(plist, install::render_plist(dir, program, interval), 0644);
    if (!written) {
      outcome = "write-failed";
    } else {
      // A timeout counts as a failed load whatever the code says. The plist stays on disk after
      // "load-failed".
      auto [code, timed_out] = install::run_launchctl_timed({"load", plist.string()});
      outcome = code == 0 && !timed_out ? "activated" : "load-failed";
    }
  }
  put(out, outcome + "\n");
  return 0;
}

}  // namespace

int run_install(std::span<const std::string> args, std::FILE* in, std::FILE* out, std::FILE* err) {
  bool dry_run = false, ensure_flow = false, activate = true;
  std::int64_t interval = 0;
  std::string program = "jiv-py";
  auto refuse = [&](const std::string& msg) {
    put(err, "jiv-agents pr-watch install: " + msg + "\n");
    return 2;
  };
  // A flag that takes a value consumes the next word unseen, so `--jiv-binary --dry-run` names a
  // program called "--dry-run" and leaves `dry_run` false. When a flag is repeated, the last value
  // wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-N" || a == "--dry-run") {
      dry_run = true;
    } else if (a == "--ensure") {
      ensure_flow = true;
    } else if (a == "--no-activate") {
      activate = false;
    } else if (a == "--interval" || a == "--model" || a == "--jiv-binary") {
      if (i + 1 >= args.size()) return refuse(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--interval") {
        auto n = interval_of(v);
        if (!n) return refuse("--interval wants an integer, got " + v);
        interval = *n;
      } else if (a == "--jiv-binary") {
        program = v;
      }
    } else if (a.starts_with("--interval=")) {
      // "--interval=" is 11 characters long, so "--interval=" alone yields an empty value, which
      // is refused.
      std::string v = a.substr(11);
      auto n = interval_of(v);
      if (!n) return refuse("--interval wants an integer, got " + v);
      interval = *n;
    } else if (a.starts_with("--model=")) {
      // Accepted for the callers that pass it; the agent's model is not the plist's.
    } else if (a.starts_with("--jiv-binary=")) {
      program = a.substr(13);
    } else {
      return refuse("unknown argument " + a);
    }
  }
  const fs::path cwd = current_dir();
  // `--ensure` takes precedence: `dry_run` and `activate` are not passed on, so the ensure flow
  // writes and loads even beside `--dry-run`.
  if (ensure_flow) return ensure(cwd, program, interval, out);
  return install::install_verb(status::launch_agents_dir(), program, interval, dry_run, activate, cwd, in, out, err);
}

int run_status(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  for (const auto& a : args)
    if (a != "--json" && a != "-J") {
      put(err, "jiv-agents pr-watch status: unknown argument " + a + "\n");
      return 2;
    }
  // The loop above let only the two JSON spellings through, so any remaining word means JSON.
  const bool json = !args.empty();
  status::Inputs in = status::gather(current_dir());
  status::Marks marks = status::read_marks(in.events_path);
  // The census uses the time captured by `gather`, so the whole report refers to one instant.
  status::CensusFlags census = status::read_census(in.events_path, in.now);
  status::Verdict v = status::verdict(in, marks, census);
  if (json) {
    put(out, render::build_json(v, marks, in) + "\n");
  } else {
    auto [text, warning] = render::render_text(in, marks, v);
    put(out, text);
    // Flushing first keeps the report ahead of the warning when both streams lead to the same
    // terminal or file.
    std::fflush(out);
    put(err, warning);
  }
  return 0;
}

int run_to(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    put(err, kUsage);
    return 2;
  }
  const std::string& sub = args[0];
  auto rest = args.subspan(1);
  if (sub == "status") return run_status(rest, out, err);
  if (sub == "refresh") {
    auto done = refresh::leaf_output(rest);
    // The text goes to `out` whatever the code is, so a refused refresh prints its usage there and
    // not on `err`.
    put(out, done.text);
    return done.code;
  }
  if (sub == "install") return run_install(rest, stdin, out, err);
  put(err, kUsage);
  return 2;
}

int run(std::span<const std::string> args) {
  int code = run_to(args, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace jiv::pr_watch
