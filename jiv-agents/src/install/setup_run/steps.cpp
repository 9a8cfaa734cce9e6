/*
 * Holds the fixed catalogue of setup steps and turns command words into a selection from it.
 * `classify` recognises the command and strips its three leading words, `parse_opts` turns the
 * remaining words into options, and `select_steps` narrows the catalogue by scope, checkout and
 * --only. The listing functions print the whole catalogue instead, whatever the scope. Nothing
 * here changes state: the table is constant, and selections are pointers into it. Bad input comes
 * back as an error string for the caller to print.
 */
#include "install/setup_run/steps.h"

#include <fmt/format.h>

#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"

namespace jiv::setup_run {

namespace fs = std::filesystem;

// rustup's own documented installer line; printed for a contributor, never run.
const std::string_view kToolchainInstaller = "curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh";

// Appended to the unknown-flag error, so it has to stay a single line.
const std::string_view kUsage =
    "usage: jiv config setup run [--yes] [--once] [--scope global|project|both] [--only <id,...>] [--list] [--json]";

namespace {

// The effect of the toolchain step embeds the installer line; spelt out whole so
// the catalogue stays static data (a test holds the two together).
constexpr std::string_view kToolchainEffect =
    "contributors need rustup's stable toolchain: `curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh`";

// Table order is the order of selection and listing, grouped as global, project, contributor. Ids
// must be unique and free of commas and outer spaces, because --only splits at commas and trims.
// The size is spelt out here and again in `catalogue`: with too few rows the rest would silently
// become empty steps, while too many fail to compile.
constexpr std::array<Step, 12> kSteps{{
    {"harness-wiring", "Wire the jiv plugin into every agent CLI on PATH?",
     "installs the jiv plugin into each detected agent CLI (claude, codex, gemini, opencode, pi, agy)",
     StepLayer::global, StepKind::act},
    {"gh-auth", "Sign in to the GitHub CLI?",
     "run `gh auth login`; without it jiv stays local-only (no PR, no review, no merge)", StepLayer::global,
     StepKind::human},
    {"concurrency-band", "Write this machine's measured concurrency band as agents.max_live?",
     "measures the machine and writes agents.max_live only when it differs from the default", StepLayer::global,
     StepKind::act},
    {"accounts", "Provider accounts and rotation?",
     "review later with `jiv config accounts`; login needs a browser, so setup only names the verb",
     StepLayer::global, StepKind::report},
    {"guardrails", "Keep the standard guardrail preset?",
     "writes guards.preset = standard only when the file carries a different value", StepLayer::global,
     StepKind::act},
    {"worktree-policy", "Pin a worktree policy for this repo?",
     "writes worktree.policy; the recommended default is unset (harness-native behavior)", StepLayer::project,
     StepKind::act},
    {"plans-dir", "Keep .jiv/plans/ as this repo's plans dir?",
     "writes plans_dir only when this repo should keep plans somewhere else", StepLayer::project, StepKind::act},
    {"review-bots", "Name external review bots for this repo?",
     "writes review.github_apps only when this repo wants bot reviews", StepLayer::project, StepKind::act},
    {"backlog-prefix", "Use the repo slug as the backlog node-ID prefix?",
     "writes backlog.id_prefix from the repo name when it is unset", StepLayer::project, StepKind::act},
    {"cargo-toolchain", "Rust toolchain?", kToolchainEffect, StepLayer::contributor, StepKind::report},
    {"crates-build", "Build the Rust crates?",
     "run `cargo build --locked` at the checkout root; a release install never needs this", StepLayer::contributor,
     StepKind::report},
    {"cargo-bin-on-path", "Put ~/.cargo/bin on PATH?",
     "add ~/.cargo/bin to PATH so the built binaries resolve; setup names the line, never edits the rc",
     StepLayer::contributor, StepKind::report},
}};

// Joins the ids of the whole catalogue, including those the current scope leaves out.
std::string all_ids() {
  std::vector<std::string_view> ids;
  for (const auto& s : kSteps) ids.push_back(s.id);
  return text::join(ids, ", ");
}

// Contributor steps need both a scope other than global and a contributor tree. Scope `both` thus
// gives 5 global and 4 project steps in an ordinary repository, and 3 more in a contributor
// checkout.
bool chosen_by_scope(const Step& step, SetupScope scope, bool contributor_tree) {
  switch (step.layer) {
    case StepLayer::global:
      return scope != SetupScope::project;
    case StepLayer::project:
      return scope != SetupScope::global;
    case StepLayer::contributor:
      return scope != SetupScope::global && contributor_tree;
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new layer is not handled.
  return false;
}

}  // namespace

// These words appear in both listing formats, so changing one changes the output of --list.
std::string_view layer_name(StepLayer layer) {
  switch (layer) {
    case StepLayer::global:
      return "global";
    case StepLayer::project:
      return "project";
    case StepLayer::contributor:
      return "contributor";
  }
  return "";
}

std::string_view kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::act:
      return "act";
    case StepKind::report:
      return "report";
    case StepKind::human:
      return "human";
  }
  return "";
}

// The reference is to static storage and stays valid for the whole program.
const std::array<Step, 12>& catalogue() { return kSteps; }

// Returns nothing when the words are not this command, and an empty list when they are exactly
// "config setup run"; callers must keep the two apart.
std::optional<std::vector<std::string>> classify(const std::vector<std::string>& args) {
  // Runs over all the words before any comparison, so one invalid byte in a late argument also
  // makes the command unrecognised.
  for (const auto& a : args)
    if (!text::valid_utf8(a)) return std::nullopt;
  // The size test comes first because the three index accesses depend on it.
  if (args.size() < 3 || args[0] != "config" || args[1] != "setup" || args[2] != "run") return std::nullopt;
  return std::vector<std::string>(args.begin() + 3, args.end());
}

// Reads left to right and stops at the first error. Repeated flags are harmless, and a repeated
// --scope or --only replaces the earlier value.
Result<Opts, std::string> parse_opts(const std::vector<std::string>& args) {
  Opts o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--yes") {
      o.yes = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--json" || a == "-J") {
      o.json = true;
    } else if (a == "--scope") {
      // The value is taken as it stands, even when it looks like a flag.
      if (i + 1 >= args.size()) return tl::unexpected(std::string("--scope needs global|project|both"));
      // Advancing `i` consumes the value, so the loop does not read it again as a flag. For
      // example, `--scope --json` fails with "--scope: unknown value --json".
      const std::string& v = args[++i];
      if (v == "global")
        o.scope = SetupScope::global;
      else if (v == "project")
        o.scope = SetupScope::project;
      else if (v == "both")
        o.scope = SetupScope::both;
      else
        return tl::unexpected(fmt::format("--scope: unknown value {}", v));
    } else if (a == "--only") {
      if (i + 1 >= args.size()) return tl::unexpected(std::string("--only needs a comma list of step ids"));
      std::string_view v = args[++i];
      // The last --only wins instead of adding to the earlier one.
      o.only.clear();
      // Empty pieces stay: the selection refuses them by name rather than
      // silently widening a list the user mistyped.
      for (;;) {
        // Without a comma, `substr` takes the whole rest and the loop ends. "gh-auth," gives
        // "gh-auth" and "", and an empty value still gives one empty piece, so the list never
        // looks as if --only had been omitted.
        auto comma = v.find(',');
        o.only.emplace_back(text::trim(v.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    } else {
      // Plain words without dashes end up here too, since the command takes no positional
      // arguments.
      return tl::unexpected(fmt::format("unknown flag {}; {}", a, kUsage));
    }
  }
  return o;
}

// The returned pointers refer to the static catalogue, so they need no ownership and do not
// expire.
Result<std::vector<const Step*>, std::string> select_steps(const Opts& opts, const fs::path& repo_root) {
  std::error_code ec;
  // The `error_code` overload turns an unreadable path into "not a contributor tree" instead of an
  // exception.
  const bool contributor_tree = fs::is_regular_file(repo_root / "crates" / "jiv" / "Cargo.toml", ec) && !ec;
  std::vector<const Step*> chosen;
  for (const auto& s : kSteps)
    if (chosen_by_scope(s, opts.scope, contributor_tree)) chosen.push_back(&s);
  if (opts.only.empty()) return chosen;
  // Ids are checked against the steps the scope allows, not the full table: `--scope global --only
  // plans-dir` is an error although the id exists. One bad id rejects the whole selection.
  for (const auto& id : opts.only) {
    bool found = false;
    for (const Step* s : chosen) found = found || s->id == id;
    if (!found) return tl::unexpected(fmt::format("--only: unknown step id {} for this scope; valid ids: {}", id, all_ids()));
  }
  // The outer loop follows the catalogue and the inner one stops at the first match, so typed
  // order and duplicates have no effect: "accounts,gh-auth,accounts" yields gh-auth, then
  // accounts.
  std::vector<const Step*> out;
  for (const Step* s : chosen) {
    for (const auto& id : opts.only) {
      if (s->id == id) {
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

std::string list_text(bool json) {
  if (json) {
    json_text::Json arr = json_text::Json::array();
    for (const auto& s : kSteps) {
      json_text::Json o = json_text::Json::object();
      o["id"] = std::string(s.id);
      o["layer"] = std::string(layer_name(s.layer));
      o["kind"] = std::string(kind_name(s.kind));
      o["question"] = std::string(s.question);
      o["effect"] = std::string(s.effect);
      arr.push_back(std::move(o));
    }
    return json_text::indented_dumps(arr, 2) + "\n";
  }
  std::string out;
  // The widths fit the longest present values, such as the 17 characters of cargo-bin-on-path in a
  // column of 18. A longer id would not be cut but would push its row out of line.
  for (const auto& s : kSteps)
    out += fmt::format("{:<18} {:<12} {:<8} {}\n", s.id, layer_name(s.layer), kind_name(s.kind), s.question);
  return out;
}

void print_list(bool json) { std_streams::out() << list_text(json) << std::flush; }

}  // namespace jiv::setup_run
