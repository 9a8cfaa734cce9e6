/*
 * Decides whether a Bash command starts a test run that should go through admission. The command
 * is lexed, cut into segments at shell operators and then into stages, and the head word of a
 * stage picks the rule that may return a kind from 0 to 3; scripts given to a shell's `-c` go
 * through the same path again. The kind selects the refusal text, and the repository's marker
 * paths are checked only after a run was found. `evaluate` gathers the inputs, and `run` does the
 * journaling and the output.
 */
#include "hooks/guards/test_run_guard.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "fleet/test_run/classify.h"
#include "fleet/test_run/test_command.h"
#include "hooks/guards/stages.h"
#include "os/env/env.h"

namespace jiv::test_run_guard {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using lead_guard::Tokens;

namespace {

// Indexed by `Finding::kind`: column 0 says what is wrong and column 1 what to run instead. A rule
// that returns a new kind needs a row here. Column 0 must contain `{cmd}`, because the
// substitution passes the result of `find` straight to `replace`, which throws when the mark is
// absent.
const char* const kMessages[4][2] = {
    {"[jiv test-run guard] `{cmd}` runs pytest outside the suite admission. A raw suite takes no test:suite slot, "
     "waits behind no live cargo build, and imports whichever jiv is first on PYTHONPATH - on this machine two raw "
     "suites at once are the measured crush behind this guard.",
     "Run `jiv doctor test <test files>` instead, for example `jiv doctor test cli/tests/unit/test_x.py`. It takes the "
     "one machine-wide test:suite slot, holds while another suite or cargo build is live, and pins PYTHONPATH to this "
     "worktree. A bare `jiv doctor test` runs the whole cli/tests tree while it holds that slot."},
    {"[jiv test-run guard] `{cmd}` runs the crates suite unadmitted. Raw `cargo test` takes no test:suite slot and "
     "waits behind no live cargo build.",
     "An agent session runs no tests here at all: the cargo run door refuses its test binaries. Commit, push with "
     "`jiv do pr push`, and CI runs the tests. In a session the user attends, run the narrowest target through the "
     "door instead: `jiv doctor test rust --manifest-path crates/<crate>/Cargo.toml --lib <module>::` for unit tests, "
     "or `--test <file stem>` for one integration file. A whole-crate run is refused here too; CI runs every suite on "
     "every PR."},
    {"[jiv test-run guard] `{cmd}` runs a whole crate test suite. CI runs every suite on every PR. Here a whole run "
     "holds the one machine-wide test:suite slot for many minutes while one-test runs queue behind it.",
     "An agent session runs no tests here at all: the cargo run door refuses its test binaries. Commit, push with "
     "`jiv do pr push`, and CI runs the tests. In a session the user attends, run the narrowest target instead: `jiv "
     "doctor test rust --manifest-path crates/<crate>/Cargo.toml --lib <module>::` for unit tests, or `--test <file "
     "stem>` for one integration file. To run the whole suite anyway, prefix the command with `JIV_TEST_FULL=1`; it "
     "then waits while targeted runs are queued."},
    {"[jiv test-run guard] `{cmd}` selects no target, so it runs the whole default suite in the foreground and this "
     "turn blocks on the test:suite queue for up to the run's whole budget. CI runs every suite on every PR.",
     "Run only the tests covering the files you changed: `jiv doctor test <changed test files>`. A whole-suite run "
     "that is truly needed starts as a background task: it queues on test:suite and this turn never blocks. To run it "
     "in the foreground anyway, prefix the command with `JIV_TEST_FULL=1`."},
};

// Depth 0 is the command itself, so scripts at depths 1 and 2 are read and a third nested `bash
// -c` is let through.
constexpr unsigned kMaxScriptDepth = 2;

bool is_separator(const lead_guard::Token& t) { return lead_guard::ends_command(t) || lead_guard::is_op(t, ")"); }

bool in(std::string_view x, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (x == s) return true;
  return false;
}

std::string join(const Tokens& t) {
  std::string s;
  for (size_t i = 0; i < t.size(); ++i) s += (i ? " " : "") + t[i];
  return s;
}

bool is_python(std::string_view n) { return test_run::is_python_interpreter(n); }

// The first word of `args` from `from` on that is no uv option.
size_t uv_subcommand(const std::vector<std::string>& args, size_t from) {
  // These options take the next word as their value, so both words are skipped: in `--from
  // pytest-xdist pytest -n 4` the result is index 2, the word `pytest`. The value of a valued
  // option not listed here would be taken for the subcommand.
  static const std::initializer_list<std::string_view> kUvValued = {"-p",
                                                                    "--with",
                                                                    "--from",
                                                                    "--index",
                                                                    "--python",
                                                                    "--without",
                                                                    "--project",
                                                                    "--env-file",
                                                                    "--directory",
                                                                    "--config-file",
                                                                    "--default-index",
                                                                    "--exclude-newer",
                                                                    "--python-preference"};
  size_t i = from;
  while (i < args.size()) {
    const std::string& x = args[i];
    if (in(x, kUvValued)) {
      // A valued option at the very end moves past the size; the loop then stops and the size is
      // returned, which callers read as no subcommand.
      i += 2;
      continue;
    }
    if (x.size() > 1 && x[0] == '-') {
      ++i;
      continue;
    }
    return i;
  }
  return args.size();
}

// Looks at each word after `run`, option values too, so `uv run --with pytest python x.py` counts
// as pytest.
bool uv_run_is_pytest(const std::vector<std::string>& rest) {
  for (const auto& r : rest)
    if (test_run_guard::base_name(r) == "pytest") return true;
  return test_run::has_dash_m_module(rest, "pytest");
}

// True when a word is left over once options and their values are set aside. In `-k foo -x` the
// word `foo` belongs to `-k`, so there is no target; adding `cli/tests/a.py` gives one.
bool doctor_has_target(const std::vector<std::string>& rest) {
  static const std::initializer_list<std::string_view> kValued = {"-n",
                                                                  "-k",
                                                                  "-m",
                                                                  "-p",
                                                                  "-c",
                                                                  "-o",
                                                                  "-W",
                                                                  "--tb",
                                                                  "--log",
                                                                  "--cov",
                                                                  "--dist",
                                                                  "--html",
                                                                  "--maxfail",
                                                                  "--rootdir",
                                                                  "--deselect",
                                                                  "--basetemp",
                                                                  "--junitxml",
                                                                  "--result-log",
                                                                  "--maxprocesses"};
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& x = rest[i];
    if (x == "--stream" || x.rfind("--log=", 0) == 0) continue;
    if (in(x, kValued)) {
      ++i;
      continue;
    }
    // An option outside the list is assumed to take no value, so a separate word after it counts
    // as a target.
    if (!x.empty() && x[0] == '-') continue;
    return true;
  }
  return false;
}

// Returns the kind for a stage with this head, or none. Only kinds 2 and 3 give way to `full`; raw
// pytest and raw cargo are refused regardless. A shell script's finding comes back through
// `nested` instead, because it carries its own stage text, so the caller must look at both.
std::optional<int> head_rule(const StageHead& h, unsigned depth, bool full, std::optional<Finding>& nested) {
  const std::string& n = h.name;
  const auto& a = h.args;
  if (n == "pytest" || n == "py.test") return 0;
  if (is_python(n)) return test_run::has_dash_m_module(a, "pytest") ? std::optional<int>(0) : std::nullopt;
  if (n == "uv") {
    size_t i = uv_subcommand(a, 0);
    if (i >= a.size()) return std::nullopt;
    auto sub = base_name(a[i]);
    // `uv tool run pytest` has a second subcommand to step to, with options allowed between the
    // two.
    if (sub == "tool") {
      i = uv_subcommand(a, i + 1);
      if (i >= a.size()) return std::nullopt;
      sub = base_name(a[i]);
    }
    if (sub != "run") return std::nullopt;
    return uv_run_is_pytest(std::vector<std::string>(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end()))
               ? std::optional<int>(0)
               : std::nullopt;
  }
  if (n == "uvx") {
    size_t i = uv_subcommand(a, 0);
    return i < a.size() && base_name(a[i]) == "pytest" ? std::optional<int>(0) : std::nullopt;
  }
  if (n == "cargo") {
    // Words are tested wherever they stand before `--`, because cargo options may come before the
    // subcommand. That also makes `cargo build --bin test` a kind 1, while `cargo run -- test`
    // passes.
    for (const auto& x : a) {
      if (x == "--") return std::nullopt;
      if (!x.empty() && x[0] == '+') continue;
      auto b = base_name(x);
      if (b == "test" || b == "t") return 1;
    }
    return std::nullopt;
  }
  if (n == "jiv" || n == "jiv-py") {
    if (a.size() < 2 || a[0] != "doctor" || a[1] != "test") return std::nullopt;
    std::vector<std::string> rest(a.begin() + 2, a.end());
    bool has_rust = false;
    for (const auto& r : rest) has_rust = has_rust || r == "rust";
    if (has_rust) {
      // The door's arguments are rewritten as the cargo command they stand for, so one classifier
      // judges both forms: `rust --log f --lib x::` becomes `cargo test --lib x::`. Only the first
      // `rust` is dropped; a later one is passed on.
      std::vector<std::string> cargo = {"cargo", "test"};
      bool dropped_rust = false;
      for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& r = rest[i];
        if (r == "rust" && !dropped_rust) {
          dropped_rust = true;
          continue;
        }
        // These options belong to the door and are not cargo's; `--log` takes a separate value,
        // which would otherwise look like a test filter.
        if (r == "--stream" || r.rfind("--log=", 0) == 0) continue;
        if (r == "--log") {
          ++i;
          continue;
        }
        cargo.push_back(r);
      }
      if (test_run::cargo_test_selects_whole_suite(cargo) && !full) return 2;
      return std::nullopt;
    }
    if (!doctor_has_target(rest) && !full) return 3;
    return std::nullopt;
  }
  if (n == "jiv-agents") {
    if (a.empty() || a[0] != "test-run") return std::nullopt;
    size_t dd = 0;
    while (dd < a.size() && a[dd] != "--") ++dd;
    if (dd >= a.size()) return std::nullopt;
    auto inner = head_of(Tokens(a.begin() + static_cast<std::ptrdiff_t>(dd) + 1, a.end()), false);
    if (!inner || inner->name != "cargo") return std::nullopt;
    // `args` leaves out the head word, and the classifier expects `cargo` in front.
    std::vector<std::string> cargo = {"cargo"};
    cargo.insert(cargo.end(), inner->args.begin(), inner->args.end());
    if (test_run::cargo_test_selects_whole_suite(cargo) && !full) return 2;
    return std::nullopt;
  }
  if (in(n, {"sh", "bash", "dash", "zsh", "ksh"})) {
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string& x = a[i];
      // Accepts `-c` and bundled letters that end in c, such as `-lc`; a long option fails because
      // its second dash is not a letter.
      bool letters = x.size() >= 2 && x[0] == '-' && x.back() == 'c';
      for (size_t k = 1; letters && k < x.size(); ++k)
        letters = (x[k] >= 'a' && x[k] <= 'z') || (x[k] >= 'A' && x[k] <= 'Z');
      if (!letters) continue;
      if (i + 1 >= a.size()) return std::nullopt;
      auto toks = lead_guard::lex_at_depth(a[i + 1], 0);
      if (!toks) return std::nullopt;
      // The inner script inherits `full`, so `JIV_TEST_FULL=1 bash -c "jiv doctor test"` passes.
      // Only the first `-c` is followed, since the words after its script are arguments to it.
      nested = refused_segment(*toks, depth + 1, full);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Finding> refused_segment(const Tokens& tokens, unsigned depth, bool inherited_full) {
  if (depth > kMaxScriptDepth) return std::nullopt;
  std::vector<Tokens> segments;
  Tokens cur;
  for (const auto& t : tokens) {
    if (is_separator(t)) {
      if (!cur.empty()) segments.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(t);
  }
  if (!cur.empty()) segments.push_back(std::move(cur));
  for (const auto& seg : segments) {
    for (const auto& st : stages(seg)) {
      // The assignment counts anywhere in the stage but does not carry over to the next one: each
      // stage starts again from the inherited value.
      bool full = inherited_full;
      for (const auto& t : st) full = full || t == "JIV_TEST_FULL=1";
      // Each stage is read twice, strict and then lenient, and the first finding wins; a reading
      // without a head is skipped.
      for (bool lenient : {false, true}) {
        auto h = head_of(st, lenient);
        if (!h) continue;
        std::optional<Finding> nested;
        if (auto kind = head_rule(*h, depth, full, nested)) return Finding{*kind, join(st)};
        if (nested) return nested;
      }
    }
  }
  return std::nullopt;
}

// Nothing is refused when the command cannot be lexed or when `toplevel` lacks the two marker
// paths. A file system error counts as a missing marker, since the error-code overloads answer
// false.
std::optional<std::string> decide_at_bg(std::string_view command, const std::string& toplevel, bool foreground) {
  auto toks = lead_guard::lex_at_depth(command, 0);
  if (!toks) return std::nullopt;
  auto found = refused_segment(*toks, 0, false);
  if (!found) return std::nullopt;
  std::error_code ec;
  fs::path top(toplevel);
  if (!fs::is_directory(top / "cli" / "src" / "jiv", ec) || !fs::is_regular_file(top / "hooks" / "hooks.json", ec))
    return std::nullopt;
  // A target-less run is refused only where it would block the turn; the other kinds are refused
  // in the background as well.
  if (found->kind == 3 && !foreground) return std::nullopt;
  std::string msg = std::string(kMessages[found->kind][0]) + "\n\n" + kMessages[found->kind][1];
  // 5 is the length of `{cmd}`. One replacement is enough because the mark stands once in each
  // message.
  msg.replace(msg.find("{cmd}"), 5, found->stage);
  return msg;
}

TestRunVerdict evaluate(const Json& payload) {
  TestRunVerdict v;
  if (payload.is_null()) {
    v.reason = "payload-null";
    return v;
  }
  if (hook::str_field(payload, "tool_name") != "Bash") {
    v.reason = "tool-not-judged";
    return v;
  }
  std::string cmd = hook::nested_str(payload, "tool_input", "command");
  if (text::trim(cmd).empty()) {
    v.reason = "no-command";
    return v;
  }
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) here = ".";
  // Set before the repository lookup, so a `no-repo` answer is journaled too.
  v.judged = true;
  auto top = paths::worktree_toplevel(here);
  if (!top) {
    v.reason = "no-repo";
    return v;
  }
  // Anything but a boolean true leaves the run in the foreground, the stricter reading.
  bool background = false;
  if (auto ti = payload.find("tool_input"); ti != payload.end() && ti->is_object()) {
    auto bg = ti->find("run_in_background");
    background = bg != ti->end() && bg->is_boolean() && bg->get<bool>();
  }
  v.refusal = decide_at_bg(cmd, top->string(), !background);
  v.reason = v.refusal ? "refused" : "no-raw-run";
  return v;
}

// The decision is journaled before the answer is printed. A payload fault decides nothing by
// itself: the notice only reports what `evaluate` made of the payload.
int run() {
  auto in = hook::read_stdin_payload();
  Json payload = hook::tool_payload(in);
  // Only presence matters: an empty value turns tracing on as well.
  bool trace = env::is_set("JIV_GUARD_TRACE");
  auto v = evaluate(payload);
  if (v.judged) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    hook::emit_guard_decision(ec ? fs::path(".") : here, "test-run-guard", "Bash", v.refusal.has_value());
  }
  if (!in.fault.empty()) hook::say_unreadable("test-run-guard", in.fault, v.refusal ? "refusing" : "allowing");
  if (v.refusal) return hook::emit_block(*v.refusal);
  // Only a command the guard went on to read can be one it could not read.
  if (v.reason == "no-raw-run")
    lead_guard::say_if_unreadable("test-run-guard", hook::nested_str(payload, "tool_input", "command"));
  if (trace) std::fprintf(stderr, "test-run-guard: allow at %s\n", v.reason.c_str());
  return hook::emit_allow();
}

}  // namespace jiv::test_run_guard
