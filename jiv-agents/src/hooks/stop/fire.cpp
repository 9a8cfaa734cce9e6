/*
 * Builds the identity of a stopping session from the stop payload and the environment, and prints
 * the block answer in the form its harness reads. The transcript path yields the session key; from
 * it, the session id and a matching thread id come the candidate ids, in order of preference. The
 * harness is detected separately, by the strongest evidence first. The manifest field reader and
 * the file-name form of a key serve the code that looks up markers.
 */
#include "hooks/stop/fire.h"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/env/env.h"
#include "registry/receipt/receipt.h"

namespace jiv::stop {

namespace fs = std::filesystem;

namespace {

bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Takes the last 36 characters when they have dashes at the UUID positions and the character
// before them, if there is one, is a dash. "rollout-" plus a UUID is 44 long: index 7 is the dash,
// and the UUID is returned.
std::optional<std::string> trailing_uuid(std::string_view key) {
  if (key.size() < 36) return std::nullopt;
  std::string_view tail = key.substr(key.size() - 36);
  for (size_t i : {8u, 13u, 18u, 23u})
    if (tail[i] != '-') return std::nullopt;
  if (key.size() > 36 && key[key.size() - 37] != '-') return std::nullopt;
  for (char c : tail)
    if (!is_hex_or_dash(c)) return std::nullopt;
  return std::string(tail);
}

bool set_nonempty(const char* name) { return env::nonempty(name).has_value(); }

}  // namespace

std::optional<std::string> transcript_basename(std::string_view path) {
  if (path.empty()) return std::nullopt;
  fs::path p{std::string(path)};
  if (!p.has_filename()) return std::nullopt;
  std::string name = text::utf8_lossy(p.filename().string());
  // This file name is the same for every session, so the directory tells them apart:
  // /s/abc/chat_history.jsonl gives "abc", as /p/abc.jsonl does below.
  if (name == "chat_history.jsonl") {
    fs::path parent = p.parent_path();
    if (parent.empty() || !parent.has_filename()) return std::nullopt;
    return text::utf8_lossy(parent.filename().string());
  }
  constexpr std::string_view kSuffix = ".jsonl";
  if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return name.substr(0, name.size() - kSuffix.size());
  return name;
}

// Evidence in falling order: the explicit variable, a transcript under Claude's projects
// directory, exactly one harness variable, then a turn id.
std::optional<std::string> detect_harness(std::string_view transcript_path, std::string_view turn_id) {
  if (auto h = env::nonempty("JIV_HARNESS")) return h;
  if (auto home = env::var("HOME"); home && !transcript_path.empty()) {
    fs::path projects = (fs::path(*home) / ".claude" / "projects").lexically_normal();
    fs::path t = fs::path(std::string(transcript_path)).lexically_normal();
    auto ti = t.begin();
    bool under = true;
    // Comparing whole components keeps ".claude/projects-old" from passing as ".claude/projects",
    // which a plain string prefix would allow. The test is lexical and does not resolve links.
    for (const auto& part : projects) {
      if (part.empty()) continue;  // a trailing separator
      if (ti == t.end() || *ti != part) {
        under = false;
        break;
      }
      ++ti;
    }
    if (under) return std::string("claude");
  }
  struct Probe {
    const char* var;
    const char* harness;
  } probes[] = {{"CODEX_THREAD_ID", "codex"}, {"CLAUDE_CODE_SESSION_ID", "claude"}, {"GEMINI_SESSION_ID", "gemini"}};
  std::optional<std::string> found;
  int count = 0;
  for (const auto& p : probes)
    if (set_nonempty(p.var)) {
      ++count;
      found = p.harness;
    }
  // Two or more variables contradict each other, as when one harness starts another, and the
  // result is none. The turn id counts just when no variable is set.
  if (count == 1) return found;
  if (count == 0 && !turn_id.empty()) return std::string("codex");
  return std::nullopt;
}

Fire build_fire(std::string session_id, std::string transcript_path, std::string turn_id,
                std::optional<std::string> last_assistant_message, std::optional<std::string> goal) {
  Fire f;
  f.session_id = std::move(session_id);
  f.transcript_path = std::move(transcript_path);
  f.turn_id = std::move(turn_id);
  f.last_assistant_message = std::move(last_assistant_message);
  f.goal = std::move(goal);
  auto base = transcript_basename(f.transcript_path);
  // A file named just ".jsonl" gives an empty base name, so emptiness is checked as well as
  // absence.
  f.session_key = base && !base->empty() ? *base : f.session_id;
  // Keeps the order of insertion and drops empty and repeated ids. Order matters because the first
  // candidate becomes primary_id.
  auto add = [&](const std::string& v) {
    if (v.empty()) return;
    for (const auto& c : f.raw_identity_candidates)
      if (c == v) return;
    f.raw_identity_candidates.push_back(v);
  };
  add(f.session_id);
  if (auto thread = env::nonempty("CODEX_THREAD_ID")) {
    const std::string& k = f.session_key;
    // The thread id may be inherited from another session, so it must equal the key or end it
    // after a dash: "t1" matches "rollout-t1" but not "rollout-xt1".
    bool match = *thread == k ||
                 (k.size() > thread->size() + 1 && k.compare(k.size() - thread->size(), thread->size(), *thread) == 0 &&
                  k[k.size() - thread->size() - 1] == '-');
    if (match) add(*thread);
  }
  if (auto uuid = trailing_uuid(f.session_key)) add(*uuid);
  add(f.session_key);
  f.primary_id = f.raw_identity_candidates.empty() ? std::string() : f.raw_identity_candidates.front();
  f.harness = detect_harness(f.transcript_path, f.turn_id);
  return f;
}

// Goes line by line, so the order of lines decides between several keys. A line is split at its
// first colon, which leaves later colons in the value.
std::optional<std::string> first_raw_field(std::string_view t, std::initializer_list<std::string_view> keys) {
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::trim(line.substr(0, colon));
    bool wanted = false;
    for (auto k : keys) wanted = wanted || k == key;
    if (!wanted) continue;
    std::string_view v = text::trim(line.substr(colon + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    v = text::trim(v);
    // Quotes are already gone, so "null" in quotes is passed over too, and a later line may still
    // supply the value.
    if (v.empty() || v == "null") continue;
    return std::string(v);
  }
  return std::nullopt;
}

bool claude_block_form() {
  bool claude = env::var("CLAUDECODE").value_or("") == "1" || set_nonempty("CLAUDE_PLUGIN_ROOT");
  bool other = set_nonempty("CODEX_THREAD_ID") || set_nonempty("CODEX_SESSION_ID") ||
               set_nonempty("GEMINI_SESSION_ID") || set_nonempty("OPENCODE_SESSION_ID");
  // A variable of another harness outweighs Claude's, since nested harnesses can inherit Claude's
  // environment.
  return claude && !other;
}

// Claude Code gets one JSON line on standard output and status 0; otherwise the reason goes to
// standard error with status 2. The caller must exit with the returned value for the block to take
// effect.
int emit_block_for_harness(std::string_view reason) {
  if (claude_block_form()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["decision"] = "block";
    o["reason"] = std::string(reason);
    // The replace handler turns invalid UTF-8 into replacement characters; the default would throw
    // and lose the block.
    std::string line = o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "target stop-hook: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return 2;
}

std::string file_key(std::string_view session_key) { return receipt::receipt_filename_part(session_key); }

}  // namespace jiv::stop
