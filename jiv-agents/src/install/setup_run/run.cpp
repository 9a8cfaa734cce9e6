/*
 * Carries out `jiv config setup run`: options select a list of steps, each step is acted on in
 * order, and the result is printed as text or JSON. A step does not return a status; it files its
 * outcome in the shared Report as done, skipped or needing a human, and that report later decides
 * whether the run counts as complete. Completion is recorded in marker files, which `--once` reads
 * to leave early. Bad options or an invalid selection exit with 2, while steps that need a human
 * still exit with 0.
 */
#include "install/setup_run/run.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "install/config_defaults/config_defaults.h"
#include "install/setup_run/steps.h"
#include "install/setup_run/writes.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::setup_run {

namespace fs = std::filesystem;

namespace {

// The checks that only read (gh, cargo, jiv-agents status) are bounded so a hung
// child cannot hold the walk; the installers are not, their outcome is reported.
constexpr std::uint64_t kCheckSecs = 30;

// `out` is set when the child ran to its end, whatever its exit code; otherwise `start_error`
// gives the reason. Callers test `out` first and check the exit code themselves.
struct Child {
  std::optional<bounded_cmd::Output> out;
  std::string start_error;  ///< why it could not be started (or timed out)
};

// The child gets empty input, so a program that asks a question sees end of input instead of
// taking the user's terminal.
Child run_child(const std::string& program, std::vector<std::string> args, std::uint64_t timeout_secs) {
  bounded_cmd::Command cmd(program, std::move(args));
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), timeout_secs, "");
  Child c;
  if (!r) {
    // A nonzero system error number is turned into its message; zero means the failure came with
    // its own text.
    c.start_error = r.error().os_error ? std::strerror(r.error().os_error) : r.error().text;
    return c;
  }
  if (r->timed_out) {
    c.start_error = fmt::format("timed out after {}s", timeout_secs);
    return c;
  }
  c.out = std::move(*r);
  return c;
}

std::string displayed(const fs::path& p) { return p.string(); }

// "Install {id}? It will {effect}. [Y/n] "; Enter, y and yes accept, end of input declines.
bool confirm(const Step& s) {
  // The prompt has no newline, so it needs the flush to be visible before the read blocks.
  std::cout << "Install " << s.id << "? It will " << s.effect << ". [Y/n] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return accepts(std::nullopt);
  return accepts(line);
}

// A success adds to both `done` and `paths`. A failure goes to `needs_human`, which also keeps the
// markers from being written at the end of the run.
void write_key(const Programs& p, const std::string& id, const std::string& key, const std::string& value,
               bool local, Report& r) {
  auto wrote = config_set(p.self, key, value, local);
  if (!wrote) {
    r.needs_human.push_back(id + ": " + wrote.error());
    return;
  }
  r.done.push_back(fmt::format("{}: {} = {}", id, key, value));
  r.paths.push_back(displayed(*wrote));
}

// The step id selects the branch. An id without a branch leaves no trace in the report, so a new
// step needs its own branch here.
void act(const Step& s, const Programs& p, const fs::path& root, Report& r) {
  const std::string id(s.id);
  if (id == "harness-wiring") {
    // Runs this same program as a child and reads its printed lines. The exit code is not
    // consulted, because each line carries its own outcome.
    auto c = run_child(p.self.string(), {"config", "setup", "auto-wire"}, std::numeric_limits<std::uint64_t>::max());
    if (!c.out)
      r.needs_human.push_back("harness-wiring: cannot run the wiring verb (" + c.start_error + ")");
    else
      read_wiring(text::utf8_lossy(c.out->out), r);
  } else if (id == "gh-auth") {
    auto c = run_child("gh", {"auth", "status"}, kCheckSecs);
    if (!c.out) {
      r.needs_human.push_back("gh-auth: run `gh auth login` - login opens a browser; gh itself is missing (" +
                              c.start_error + ")");
    } else if (c.out->exit_code() == 0) {
      r.skipped.push_back("gh-auth: gh is already authenticated");
    } else {
      const std::string err(text::trim(text::utf8_lossy(c.out->err)));
      r.needs_human.push_back(
          "gh-auth: run `gh auth login` - login opens a browser; without it jiv stays local-only (no PR, no review, "
          "no merge)" +
          (err.empty() ? std::string() : " (" + err + ")"));
    }
  } else if (id == "concurrency-band") {
    auto c = run_child(p.agents, {"status"}, kCheckSecs);
    // A child that could not run, timed out or printed no band all end in the same skipped entry.
    const auto band = c.out ? band_of(text::utf8_lossy(c.out->out)) : std::nullopt;
    if (!band) {
      r.skipped.push_back("concurrency-band: no machine sample yet; the daemon files the band question within five minutes");
      return;
    }
    auto v = config_defaults::parse_value(std::to_string(*band));
    // Comparing first avoids a pointless write and, with it, a needless request to restart.
    if (v && !config_defaults::differs("agents.max_live", *v)) {
      r.skipped.push_back(fmt::format("concurrency-band: agents.max_live already {}", *band));
      return;
    }
    // `write_key` returns nothing, so growth of `done` is the sign that the write succeeded. Only
    // then is a restart worth asking for.
    const auto before = r.done.size();
    write_key(p, id, "agents.max_live", std::to_string(*band), false, r);
    if (r.done.size() > before) r.restart_needed = true;
  } else if (id == "accounts") {
    r.skipped.push_back("accounts: review with `jiv config accounts`; login needs a browser");
  } else if (id == "guardrails") {
    // The value is quoted for parsing, while `write_key` below receives the bare word.
    auto v = config_defaults::parse_value("\"standard\"");
    if (v && !config_defaults::differs("guards.preset", *v))
      r.skipped.push_back("guardrails: guards.preset already standard");
    else
      write_key(p, id, "guards.preset", "standard", false, r);
  } else if (id == "worktree-policy") {
    r.skipped.push_back("worktree-policy: left unset (harness-native default)");
  } else if (id == "plans-dir") {
    r.skipped.push_back("plans-dir: plans_dir stays at its default (.jiv/plans/)");
  } else if (id == "review-bots") {
    r.skipped.push_back("review-bots: review.github_apps left empty (no bot reviews requested)");
  } else if (id == "backlog-prefix") {
    // A prefix in either the global or the project file blocks the derived one. Without the global
    // check, the local write would override a prefix the user chose for all projects.
    if (config_defaults::key_set::file_sets(global_config_path(), "backlog.id_prefix") ||
        config_defaults::key_set::file_sets(project_config_path(root), "backlog.id_prefix")) {
      r.skipped.push_back("backlog-prefix: backlog.id_prefix is configured; setup never overwrites it");
      return;
    }
    const std::string prefix = slug_prefix(root);
    if (prefix.empty())
      r.skipped.push_back("backlog-prefix: no repo name to derive a prefix from");
    else
      write_key(p, id, "backlog.id_prefix", prefix, true, r);
  } else if (id == "cargo-toolchain") {
    auto c = run_child("cargo", {"--version"}, kCheckSecs);
    const std::string finding = c.out ? std::string(text::trim(text::utf8_lossy(c.out->out)))
                                      : "install rustup: " + std::string(kToolchainInstaller);
    r.skipped.push_back("cargo-toolchain: " + finding);
  } else if (id == "crates-build") {
    r.skipped.push_back("crates-build: run `cargo build --locked` at " + displayed(root));
  } else if (id == "cargo-bin-on-path") {
    if (cargo_bin_on(env::var("PATH").value_or("")))
      r.skipped.push_back("cargo-bin-on-path: ~/.cargo/bin is on PATH");
    else
      r.skipped.push_back("cargo-bin-on-path: add `export PATH=\"$HOME/.cargo/bin:$PATH\"` to your rc");
  }
}

// Empty lists lose their heading, but the markers line is always printed. It names the markers
// that belong to the run, even when they were not written because something was declined or left
// open.
void print_text(const Report& r, const std::vector<fs::path>& markers) {
  std::string out;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"done:", &r.done}, {"skipped:", &r.skipped}, {"needs a human:", &r.needs_human}, {"wrote:", &r.paths}};
  for (const auto& [heading, list] : lists) {
    if (list->empty()) continue;
    out += std::string(heading) + "\n";
    for (const auto& e : *list) out += "  " + e + "\n";
  }
  out += "markers: ";
  for (std::size_t i = 0; i < markers.size(); ++i) out += (i ? ", " : "") + displayed(markers[i]);
  out += "\n";
  if (r.restart_needed) out += "a restart of any running agent session picks up the new wiring.\n";
  std::cout << out << std::flush;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json Report::to_json() const {
  nlohmann::ordered_json j;
  j["done"] = done;
  j["skipped"] = skipped;
  j["needs_human"] = needs_human;
  j["paths"] = paths;
  j["restart_needed"] = restart_needed;
  return j;
}

bool interactive_run(const Opts& o, bool stdin_terminal) {
  if (o.json || o.yes || !stdin_terminal) return false;
  // Inside a Claude Code session nobody answers the prompts.
  return !env::nonempty("CLAUDECODE") && !env::nonempty("CLAUDE_CODE_CHILD_SESSION");
}

// End of input and invalid UTF-8 decline, while an empty line accepts the default. For example, `
// YES ` is trimmed and lowered to `yes` and accepted; `yeah` is not.
bool accepts(const std::optional<std::string>& line) {
  if (!line || !text::valid_utf8(*line)) return false;
  std::string a(text::trim(*line));
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return a.empty() || a == "y" || a == "yes";
}

// Sorts the wiring verb's lines by phrase. Failures are tested first because a note can hold any
// text: a line with both `FAILED` and `: installed` must go to a human. Lines that match nothing,
// such as the list of harnesses not on PATH, count as skipped.
void read_wiring(std::string_view output, Report& r) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view raw = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    const std::string line(text::trim(raw));
    if (line.empty() || line.starts_with("wired the jiv plugin")) continue;
    if (line.find("FAILED") != std::string::npos || line.find("needs a manual finish") != std::string::npos) {
      r.needs_human.push_back("harness-wiring: " + line);
    } else if (line.find(": installed") != std::string::npos || line.find(": already installed") != std::string::npos) {
      r.done.push_back("harness-wiring: " + line);
      if (line.find("already") == std::string::npos) r.restart_needed = true;
    } else {
      r.skipped.push_back("harness-wiring: " + line);
    }
  }
}

// Reads the digits right after the first marker: `budget max_live 12 x` gives 12. A sign, a space
// or the end of the text in that place gives nothing.
std::optional<long long> band_of(std::string_view s) {
  constexpr std::string_view marker = "budget max_live ";
  const auto at = s.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + marker.size();
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  long long band = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    // Checks before multiplying, since signed overflow is undefined. With a 64-bit maximum of
    // 9223372036854775807 and 922337203685477580 read so far, a 7 still fits and an 8 is refused.
    if (band > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;
    band = band * 10 + d;
  }
  return band;
}

// Looks only at the last two components of each entry, so `/x/.cargo/bin` matches whatever the
// home directory is. Nothing is expanded or looked up on disk.
bool cargo_bin_on(std::string_view path_value) {
  while (true) {
    const auto colon = path_value.find(':');
    fs::path dir(std::string(path_value.substr(0, colon)));
    // A trailing separator adds an empty last component.
    if (!dir.empty() && dir.filename().empty()) dir = dir.parent_path();
    if (dir.filename() == "bin" && dir.parent_path().filename() == ".cargo") return true;
    if (colon == std::string_view::npos) return false;
    path_value.remove_prefix(colon + 1);
  }
}

// The order matters: options are checked first, listing needs no repository, and the `--once` test
// comes before any step can act.
int run(const std::vector<std::string>& args, const Programs& programs) {
  auto opts = parse_opts(args);
  if (!opts) {
    std::fprintf(stderr, "jiv config setup run: %s\n", opts.error().c_str());
    return 2;
  }
  if (opts->list) {
    print_list(opts->json);
    return 0;
  }
  const fs::path root = repo_root();
  auto steps = select_steps(*opts, root);
  if (!steps) {
    std::fprintf(stderr, "jiv config setup run: %s\n", steps.error().c_str());
    return 2;
  }
  std::error_code ec;
  if (opts->once) {
    // The error-code overload makes an unreadable location count as absent, so the run goes ahead
    // instead of throwing. A scope other than global or project needs both markers.
    const bool g = fs::exists(global_marker(), ec), p = fs::exists(project_marker(root), ec);
    const bool done = opts->scope == SetupScope::global ? g : opts->scope == SetupScope::project ? p : g && p;
    if (done) {
      const std::string msg = "setup: already done (" + displayed(global_marker()) + ")";
      if (opts->json) {
        Report r;
        r.skipped.push_back(msg);
        std::cout << r.to_json().dump() << "\n" << std::flush;
      } else {
        std::cout << msg << "\n" << std::flush;
      }
      return 0;
    }
  }
  // In a linked worktree `.git` is a file and not a directory. Looking at the entry itself,
  // without following it, accepts a directory, a file or a link.
  const bool repo = fs::exists(fs::symlink_status(root / ".git", ec));
  const bool interactive = interactive_run(*opts, ::isatty(0));
  Report report;
  if (opts->scope != SetupScope::global && !repo)
    report.skipped.push_back("project layer: not a git repo; the project and contributor steps need one");
  if (interactive) std::cout << "jiv config setup run - Enter accepts each recommended default.\n" << std::flush;
  int declined = 0;
  for (const Step* s : *steps) {
    if (!repo && s->layer != StepLayer::global) continue;
    // Only steps of the `act` kind are put to the user. The others go straight to `act` even in an
    // interactive run.
    if (s->kind == StepKind::act && interactive && !confirm(*s)) {
      report.skipped.push_back(std::string(s->id) + ": declined");
      ++declined;
      continue;
    }
    act(*s, programs, root, report);
  }
  // Based on the selected steps, not on how they went, so a declined step still counts towards its
  // layer. Without a repository the project marker never applies.
  bool global_belongs = false, project_belongs = false;
  for (const Step* s : *steps) {
    global_belongs = global_belongs || s->layer == StepLayer::global;
    project_belongs = project_belongs || (repo && s->layer != StepLayer::global);
  }
  std::vector<fs::path> markers;
  if (global_belongs) markers.push_back(global_marker());
  if (project_belongs) markers.push_back(project_marker(root));
  // A run limited with `only`, a declined step or an open task leaves the markers unwritten, so
  // that a later `--once` run does not take the setup for finished.
  if (opts->only.empty() && declined == 0 && report.needs_human.empty())
    for (const auto& m : markers) write_marker(m);
  if (opts->json)
    std::cout << report.to_json().dump() << "\n" << std::flush;
  else
    print_text(report, markers);
  return 0;
}

}  // namespace jiv::setup_run
