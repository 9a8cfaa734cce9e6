/*
 * Checks the surfaces a plan names against the files git tracks. run parses the plan's strategy
 * and lists the tracked paths, unjoined keeps the tasks for which on_surface matches no path, and
 * answer turns their ids into the JSON that is printed. A refused plan still exits with 0, so a
 * caller must read `refused` and not the exit code.
 */
#include "front/gate_verbs/plan_fidelity.h"

#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::front::gate_verbs::plan_fidelity {

namespace {

using Json = json_text::Json;

constexpr const char* kUsage = "usage: jiv plan fidelity <plan-path> [--json]";
// A git that hangs is a checkout that cannot be read.
constexpr std::uint64_t kGitSecs = 10;
// run compares this text with parse_strategy's error. If the wording there changes, a plan without
// a strategy fails with 1 and is no longer answered as complete.
constexpr const char* kNoStrategy = "plan has no YAML Execution Strategy";

bool glob_at(const std::vector<wave::GlobToken>& p, std::size_t pi, const std::u32string& s, std::size_t si) {
  for (; pi < p.size(); ++pi) {
    if (std::holds_alternative<wave::GlobToken::Star>(p[pi].kind)) {
      for (std::size_t k = si; k <= s.size(); ++k)
        if (glob_at(p, pi + 1, s, k)) return true;
      return false;
    }
    if (si >= s.size() || !p[pi].accepts(s[si])) return false;
    ++si;
  }
  return si == s.size();
}

// One element per code point lets one pattern token stand for one character and not one byte. The
// loop moves on by c.len, so it relies on a length of at least 1.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = text::decode_lenient(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

}  // namespace

bool on_surface(std::string_view entry, std::string_view path) {
  const std::string e = wave::normalize(entry), p = wave::normalize(path);
  if (e.empty() || p.empty()) return false;
  if (wave::is_glob(e)) return glob_at(wave::glob_tokens(e), 0, code_points(p), 0);
  // The slash test keeps a prefix from matching in the middle of a name: "src/wave" covers
  // "src/wave/wave.h" but not "src/wavelet.h".
  return p == e || (p.size() > e.size() && p.starts_with(e) && p[e.size()] == '/');
}

std::vector<std::string> unjoined(const wave::Strategy& strategy, const std::vector<std::string>& tracked) {
  std::vector<std::string> out;
  for (const auto& [id, task] : strategy.tasks) {
    // A task without a surface gives nothing to check, so it never counts as unjoined.
    if (task.surface.empty()) continue;
    bool joined = false;
    for (const auto& entry : task.surface) {
      for (const auto& path : tracked)
        if ((joined = on_surface(entry, path))) break;
      // The inner break leaves only the path loop. One tracked file on one entry joins the whole
      // task, so the other entries need no look.
      if (joined) break;
    }
    if (!joined) out.push_back(id);
  }
  return out;
}

Json answer(const std::vector<std::string>& ids) {
  Json j = Json::object();
  // Without ids the object is {"refused":false,"unjoined":[]}, with no reason member at all.
  j["refused"] = !ids.empty();
  if (!ids.empty()) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
    j["reason"] = "plan has unjoined deliverables: task " + list + " names a surface the checkout holds nothing on";
  }
  j["unjoined"] = ids;
  return j;
}

int run(std::span<const std::string> tail) {
  std::optional<std::string> plan;
  for (const auto& w : tail) {
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    // Accepted for callers that pass it, but without effect: the output is JSON either way.
    if (w == "--json") continue;
    if (w.starts_with("-") || plan) {
      std::fprintf(stderr, "plan fidelity: unexpected argument %s\n%s\n", text::debug_quoted(w).c_str(), kUsage);
      return 2;
    }
    plan = w;
  }
  if (!plan || text::trim(*plan, text::Blanks::Unicode).empty()) {
    std::fprintf(stderr, "plan fidelity: a plan path is required\n%s\n", kUsage);
    return 2;
  }
  auto strategy = wave::parse_strategy(*plan);
  if (!strategy && strategy.error() != kNoStrategy) {
    std::fprintf(stderr, "plan fidelity: %s: %s\n", text::visible_controls(*plan).c_str(),
                 text::visible_controls(strategy.error()).c_str());
    return 1;
  }
  // A plan without a strategy promised no surface: nothing it names is missing.
  std::vector<std::string> ids;
  if (strategy) {
    // With -z git ends each path with a NUL and does not quote unusual names, so a path with a
    // newline or non-ASCII letters arrives as it is.
    bounded_cmd::Command cmd("git", {"ls-files", "-z"});
    auto run = bounded_cmd::output_with_timeout(std::move(cmd), kGitSecs);
    if (!run || run->timed_out || !run->success()) {
      std::fprintf(stderr, "plan fidelity: the checkout's tracked files cannot be read\n");
      return 1;
    }
    std::vector<std::string> tracked;
    // "a\0b\0" gives "a" and "b": at goes from 0 to 2 to 4, which is the size. If the last NUL is
    // absent, stop is the size and at passes it, which also ends the loop.
    for (std::size_t at = 0; at < run->out.size();) {
      const auto end = run->out.find('\0', at);
      const std::size_t stop = end == std::string::npos ? run->out.size() : end;
      if (stop > at) tracked.push_back(run->out.substr(at, stop - at));
      at = stop + 1;
    }
    ids = unjoined(*strategy, tracked);
  }
  std::printf("%s\n", answer(ids).dump().c_str());
  return 0;
}

}  // namespace jiv::front::gate_verbs::plan_fidelity
