/*
 * Decides whether a Bash command would replace a deployed jiv-agents program in the cargo bin
 * directory, and answers the hook with a block or an allow. Control runs from run through judge to
 * decide, which lexes the command, cuts it into segments and hands each to judge_seg, where a copy
 * rule and a cargo install rule look at each stage. The first hit ends the search and becomes the
 * message. Paths are compared as text and no file is looked at. A command that cannot be lexed, or
 * a missing HOME, means allow.
 */
#include "hooks/guards/bin_install_guard.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_guard_settings.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/guards/stages.h"
#include "os/env/env.h"

namespace jiv::bin_install_guard {

using Json = nlohmann::ordered_json;
using lead_guard::Tokens;
using test_run_guard::base_name;

namespace {

// judge_seg swaps the {cmd} mark for the command, so the mark must stay in the text: without it
// find gives npos and replace throws std::out_of_range.
const char* const kMessage =
    "[jiv bin-install guard] `{cmd}` writes a locally built binary onto the deployed jiv-agents or jiv-agents-worker "
    "in the cargo bin dir. On 2026-09-26 19:45:34Z a worker replayed the CI verb-matrix step (`cp "
    "target/debug/jiv-agents \"$HOME/.cargo/bin/\"`) locally; the debug build replaced the live binary in place and "
    "macOS then SIGKILLed every launch fleet-wide (exit 137) until the file was swapped to a fresh inode. For a local "
    "run, build in your checkout and pin it: `export "
    "JIV_AGENTS_FRONT=\"$PWD/crates/jiv-agents/target/debug/jiv-agents\"` - readers resolve through it and the "
    "deployed copy is untouched. A real deploy goes through `jiv doctor update`.";

bool protected_name(std::string_view n) { return n == "jiv-agents" || n == "jiv-agents-worker"; }

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool takes_value(std::string_view a) {
  for (std::string_view o : {"-m", "-o", "-g", "-e", "-b", "--temp-dir", "--rsync-path", "--password-file"})
    if (a == o) return true;
  return false;
}

// Only a leading mark that is the whole word or is followed by a slash is replaced: with home
// /Users/a, `~/.cargo/bin` becomes /Users/a/.cargo/bin, while `~bob/x` stays as it is.
std::string expand_home(const std::string& d, std::string_view home) {
  for (std::string_view p : {"~", "$HOME", "${HOME}"}) {
    if (d == p) return std::string(home);
    std::string prefix = std::string(p) + "/";
    if (d.rfind(prefix, 0) == 0) return std::string(home) + "/" + d.substr(prefix.size());
  }
  return d;
}

// Splits the arguments into sources and one destination. The destination is the last positional
// word, unless a target-directory option names it; then every positional word is a source.
bool copy_writes(const test_run_guard::StageHead& h, std::string_view home, std::string_view bin_dir) {
  const std::string& n = h.name;
  // For cp, mv and install -t names the target directory; for rsync it is a plain flag, so the
  // word after it stays positional.
  bool target_flag = n == "cp" || n == "mv" || n == "install";
  if (!target_flag && n != "ditto" && n != "rsync") return false;
  std::vector<std::string> positional;
  std::optional<std::string> explicit_dest;
  const auto& a = h.args;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& x = a[i];
    if (x.rfind("--target-directory=", 0) == 0) {
      explicit_dest = x.substr(19);
    } else if (target_flag && (x == "-t" || x == "--target-directory")) {
      if (i + 1 < a.size()) explicit_dest = a[++i];
    } else if (x.empty() || x == "-" || x.front() != '-') {
      positional.push_back(x);
    } else if (takes_value(x)) {
      ++i;
    }
  }
  std::string dest;
  if (explicit_dest) {
    dest = *explicit_dest;
  } else {
    if (positional.empty()) return false;
    dest = positional.back();
    positional.pop_back();
  }
  dest = strip_slashes(expand_home(dest, home));
  if (dest == bin_dir) {
    // A copy into the directory keeps each source's own name, so one protected source is enough to
    // refuse.
    for (const auto& s : positional)
      if (protected_name(base_name(s))) return true;
    return false;
  }
  std::string under = std::string(bin_dir) + "/";
  if (dest.rfind(under, 0) == 0) {
    std::string_view b = base_name(dest);
    // A trailing glob still covers the program: `jiv-agents*` is compared as `jiv-agents`, while
    // `jiv-agents.bak` does not match.
    if (!b.empty() && b.back() == '*') b.remove_suffix(1);
    return protected_name(b);
  }
  return false;
}

// The slash in the suffix keeps the match to a whole path component: `crates/jiv-agents/` loses
// its last slash and matches, `x/my-jiv-agents` does not.
bool value_writes(std::string v) {
  v = strip_slashes(std::move(v));
  auto ends = [&](std::string_view s) {
    return v.size() >= s.size() && v.compare(v.size() - s.size(), s.size(), s) == 0;
  };
  return protected_name(v) || ends("/jiv-agents") || ends("/jiv-agents-worker");
}

bool cargo_install_writes(const test_run_guard::StageHead& h) {
  const auto& a = h.args;
  if (h.name != "cargo" || a.size() < 2 || a[0] != "install") return false;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& x = a[i];
    if (auto eq = x.find('='); eq != std::string::npos) {
      if (value_writes(x.substr(eq + 1))) return true;
      continue;
    }
    if (protected_name(x)) return true;
    for (std::string_view o : {"-p", "--bin", "--git", "--path", "--index", "--target", "--package", "--registry"}) {
      if (x == o && i + 1 < a.size()) {
        // Steps over the option's value, so the outer loop does not read it again as a crate name.
        if (value_writes(a[++i])) return true;
        break;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> judge_seg(std::string_view home, std::string_view bin_dir, const Tokens& seg) {
  for (const auto& st : test_run_guard::stages(seg)) {
    for (bool lenient : {false, true}) {
      auto h = test_run_guard::head_of(st, lenient);
      if (!h) continue;
      if (copy_writes(*h, home, bin_dir) || cargo_install_writes(*h)) {
        std::string joined;
        for (size_t i = 0; i < seg.size(); ++i) joined += (i ? " " : "") + seg[i];
        std::string msg(kMessage);
        msg.replace(msg.find("{cmd}"), 5, joined);
        return msg;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> decide(std::string_view command) {
  auto home = env::var("HOME");
  if (!home || !text::valid_utf8(*home) || text::trim(*home).empty()) return std::nullopt;
  std::string bin_dir;
  if (auto ch = env::var("CARGO_HOME"); ch && !text::trim(*ch).empty())
    bin_dir = strip_slashes(*ch) + "/bin";
  else
    bin_dir = strip_slashes(*home) + "/.cargo/bin";
  auto toks = lead_guard::lex_at_depth(command, 0);
  if (!toks) return std::nullopt;
  Tokens seg;
  for (const auto& t : *toks) {
    if (lead_guard::ends_command(t)) {
      if (auto r = judge_seg(*home, bin_dir, seg)) return r;
      seg.clear();
      continue;
    }
    seg.push_back(t);
  }
  // The last command has no ending token after it, so what is left in seg is judged here.
  return judge_seg(*home, bin_dir, seg);
}

std::optional<std::string> judge(const Json& payload) {
  auto cmd = test_run_guard::bash_command(payload);
  return cmd ? decide(*cmd) : std::nullopt;
}

int run() {
  auto in = hook::read_stdin_payload();
  Json payload = hook::tool_payload(in);
  auto dir = hook::payload_cwd(payload);
  if (agents_config::guard_preset(dir) != agents_config::GuardPreset::strict) return hook::emit_allow();
  auto refusal = judge(payload);
  hook::emit_guard_decision(dir, "bin-install-guard", "Bash", refusal.has_value());
  if (!in.fault.empty()) hook::say_unreadable("bin-install-guard", in.fault, refusal ? "refusing" : "allowing");
  if (refusal) return hook::emit_block(*refusal);
  if (auto cmd = test_run_guard::bash_command(payload)) lead_guard::say_if_unreadable("bin-install-guard", *cmd);
  return hook::emit_allow();
}

}  // namespace jiv::bin_install_guard
