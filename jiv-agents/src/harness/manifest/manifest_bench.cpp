// Cost of screen evaluation. The verb: manifest-eval of a 200-line Claude screen
// in a fresh process beside the fast verb `version` (the built-in manifests are
// compiled in, checked at build time, and each pattern compiled once). In process:
// a 10,000-line screen beside a 200-line one with the same bottom lines, on a
// manifest held by the caller as the daemon's sweep holds it; regions are read
// from the bottom up, so the scrollback above them costs little.
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "base/testkit/bench_util.h"
#include "harness/manifest/evaluate.h"

namespace m = jiv::manifest;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A Claude Code screen of `lines` lines: tool calls and their results scrolling
// above an idle composer, framed as a box or set between two horizontal rules.
std::string claude_screen(int lines, bool framed = true) {
  const std::string bottom =
      framed ? "\n\u256d" + repeat("\u2500", 60) + "\u256e\n" + "\u2502 \u276f Try \"refactor the parser\"" +
                   std::string(31, ' ') + "\u2502\n\u2570" + repeat("\u2500", 60) + "\u256f\n" +
                   "  ? for shortcuts                                   \u25d0 medium \u00b7 /effort\n"
             : "\n" + repeat("\u2500", 80) + "\n\u276f Try \"refactor the parser\"\n" + repeat("\u2500", 80) + "\n" +
                   "  ? for shortcuts                                   \u25d0 medium \u00b7 /effort\n";
  const int above = lines - 5;
  std::string s;
  for (int i = 0; i < above; ++i) {
    switch (i % 4) {
      case 0: s += fmt::format("\u25cf Read(src/module_{}/lib.rs)\n", i); break;
      case 1: s += "  \u23bf  Read 120 lines (ctrl+r to expand)\n"; break;
      case 2: s += fmt::format("  The function at line {} keeps its borrow past the loop; moving it out fixes it.\n", i); break;
      default: s += "\n"; break;
    }
  }
  return s + bottom;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string small = claude_screen(200), large = claude_screen(10000);
  const std::string small_ruled = claude_screen(200, false), large_ruled = claude_screen(10000, false);
  const std::string small_path = scratch_dir() + "/claude_screen_200.txt";
  write(small_path, small);

  auto held = m::load_manifest("claude");
  if (!held || !*held) return 1;
  const m::Manifest& claude = **held;
  auto verdict = m::evaluate_answerable(claude, {small, std::nullopt, std::nullopt});
  auto verdict_large = m::evaluate_answerable(claude, {large, std::nullopt, std::nullopt});
  auto verdict_ruled = m::evaluate_answerable(claude, {large_ruled, std::nullopt, std::nullopt});
  if (!verdict || !verdict_large || !verdict_ruled || verdict->rule_id != verdict_large->rule_id ||
      verdict->rule_id != verdict_ruled->rule_id)
    return 1;
  fmt::print("claude screens: {} and {} bytes, both {}\n", small.size(), large.size(), verdict->rule_id);

  const std::string agents = bin_dir() + "/jiv-agents";
  if (access(agents.c_str(), X_OK) == 0) {
    auto runs = time_commands({{agents, "manifest-eval", "-H", "claude"}, {agents, "version"}}, 200, small_path);
    report("manifest-eval of a 200-line Claude screen vs the version verb (goal <= 1.3x)", runs[0], runs[1]);
  }

  auto in_turn = time_calls_in_turn(
      {[&] { (void)m::evaluate_answerable(claude, {large, std::nullopt, std::nullopt}); },
       [&] { (void)m::evaluate_answerable(claude, {small, std::nullopt, std::nullopt}); }},
      2000);
  report("screen evaluation in process: 10,000-line vs 200-line Claude screen (goal <= 3x)", in_turn[0], in_turn[1]);
  // A composer between rules has no box edge, so the search for the lowest one reads the whole screen.
  auto ruled = time_calls_in_turn(
      {[&] { (void)m::evaluate_answerable(claude, {large_ruled, std::nullopt, std::nullopt}); },
       [&] { (void)m::evaluate_answerable(claude, {small_ruled, std::nullopt, std::nullopt}); }},
      2000);
  report("screen evaluation in process, composer between rules: 10,000-line vs 200-line", ruled[0], ruled[1]);

  auto whole = time_calls([&] { (void)m::evaluate_screen_json_with_osc("claude", small, std::nullopt, std::nullopt); },
                          500);
  report("verdict with the built-in manifest read afresh vs on a held manifest (200 lines)", whole, in_turn[1]);
  return 0;
}
