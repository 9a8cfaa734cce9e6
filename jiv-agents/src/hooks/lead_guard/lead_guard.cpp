/*
 * Decides whether a tool call by a team lead's session may write where it wants to, and answers in
 * the caller's wire format. run narrows the call step by step: tool, write targets, session,
 * registry row, lead manifest, configured mode, and whether a helper of the session is acting.
 * Only what passes all of these has its targets judged by permitted, which compares real paths so
 * that symlinks do not change the answer. Missing or unreadable information ends in an allow, so
 * the guard acts only on a session it has positively identified.
 */
#include "hooks/lead_guard/lead_guard.h"

#include <cstdio>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "base/shell_lex/lexer.h"
#include "hooks/lead_guard/write_targets.h"
#include "teams/lead_state/lead_state.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_doc.h"
#include "registry/state/read_only.h"

namespace jiv::lead_guard {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCacheDirSignature = "Signature: 8a477f597d28d172789f06886806bc55";
// Size limit handed to the manifest read: 1048576 bytes.
constexpr size_t kManifestCap = 1u << 20;

// Only a leading "~/" is expanded: with HOME=/home/u, "~/a" becomes "/home/u/a". A bare "~",
// "~name/a", or an unset HOME leaves the text as it was.
std::string expand_home(std::string_view p) {
  if (p.substr(0, 2) == "~/")
    if (auto h = env::var("HOME")) return (fs::path(*h) / std::string(p.substr(2))).string();
  return std::string(p);
}

// Works on the text alone, without touching the disk: "/a/./b/../c" becomes "/a/c". A ".." with no
// earlier name to remove is kept, so "../x" stays "../x".
fs::path lexical_normal(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part == ".") continue;
    if (part == ".." && !out.empty() && out.filename() != ".." && out != out.root_path()) {
      out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// Compares whole components, so "/repo2/x" is not under "/repo" as a string prefix test would
// claim. A path is under itself. Empty components, which a trailing slash on the prefix produces,
// are skipped.
bool under(const fs::path& p, const fs::path& prefix) {
  auto pi = p.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;
    if (pi == p.end() || *pi != part) return false;
    ++pi;
  }
  return true;
}

// Tries the payload's id, then the transcript's file name without ".jsonl", then the environment.
// An empty result means the session is unknown, and run then allows the call.
std::string session_of(const Json& payload) {
  std::string sid(text::trim(hook::str_field(payload, "session_id")));
  if (!sid.empty()) return sid;
  std::string tp = hook::str_field(payload, "transcript_path");
  if (!tp.empty()) {
    std::string name = text::utf8_lossy(fs::path(tp).filename().string());
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0) name.resize(name.size() - 6);
    if (!name.empty()) return name;
  }
  if (env::var("JIV_PLATFORM").value_or("") == "claude" || env::nonempty("CLAUDE_PLUGIN_ROOT"))
    return env::var("CLAUDE_CODE_SESSION_ID").value_or("");
  std::string found;
  for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID"}) {
    std::string x = env::var(v).value_or("");
    if (x.empty()) continue;
    // Two variables that name different sessions give no answer rather than a guess; equal values
    // are accepted.
    if (!found.empty() && found != x) return "";
    found = x;
  }
  return found;
}

// The `key: value` lines of a lead manifest; none without a `jiv_id`.
std::optional<std::map<std::string, std::string>> parse_lead_manifest(std::string_view t) {
  std::map<std::string, std::string> out;
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    // Splits at the first colon, so a value may itself contain colons. Lines without one are
    // skipped.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    std::string_view v = text::trim(line.substr(colon + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // The first occurrence of a key wins; a repeated line further down cannot override it.
    if (!out.count(key)) out[key] = std::string(v);
  }
  auto id = out.find("jiv_id");
  if (id == out.end() || id->second.empty()) return std::nullopt;
  return out;
}

// Accepts a single string or an array, from which non-string elements are dropped. A missing key
// gives nullopt and a value of another type gives an empty list; write_roots turns both into no
// roots.
std::optional<std::vector<std::string>> config_texts(const fs::path& base, const std::vector<std::string>& key) {
  auto v = agents_config::config_lookup(base, key);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  if (const std::string* s = v->as_string()) {
    out.push_back(*s);
  } else if (const auto* arr = v->as_array()) {
    for (const auto& e : *arr)
      if (e.as_string()) out.push_back(*e.as_string());
  }
  return out;
}

}  // namespace

// Gives the real location of a target that may not exist yet, as when a tool is about to create
// it. The nearest existing ancestor is resolved and the missing names are put back: if /repo/link
// points to /data, "/repo/link/new/a.txt" gives "/data/new/a.txt".
fs::path real_of(std::string_view target, const fs::path& cwd) {
  fs::path t(expand_home(target));
  std::error_code ec;
  fs::path p = t;
  if (!t.is_absolute()) {
    auto c = fs::canonical(cwd, ec);
    p = (ec ? cwd : c) / t;
  }
  auto whole = fs::canonical(p, ec);
  if (!ec) return whole;
  std::vector<fs::path> dropped;
  fs::path cur = p;
  while (cur.has_parent_path() && !cur.parent_path().empty() && cur.parent_path() != cur) {
    dropped.push_back(cur.filename());
    cur = cur.parent_path();
    auto c = fs::canonical(cur, ec);
    if (!ec) {
      // Names were collected from the deepest upwards, so they are appended in reverse.
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) c /= *it;
      return c;
    }
  }
  return lexical_normal(p);
}

// Both sides are resolved; otherwise a repository reached through a symlink would not match its
// own files.
bool real_prefix(std::string_view target, const fs::path& cwd, const fs::path& prefix) {
  fs::path t = real_of(target, cwd);
  fs::path pre = real_of(text::utf8_lossy(prefix.string()), cwd);
  return under(t, pre);
}

bool marks_build_output(const fs::path& dir) {
  auto head = safe_read::read_regular_prefix(dir / "CACHEDIR.TAG", kCacheDirSignature.size());
  return head && *head == kCacheDirSignature;
}

// Relative entries are taken from the repository root, while an absolute one replaces it through
// path's operator/.
std::vector<fs::path> write_roots(const std::optional<std::vector<std::string>>& value, const fs::path& root) {
  std::vector<fs::path> out;
  if (!value) return out;
  for (const auto& v : *value) {
    std::string_view t = text::trim(v);
    // A blank entry must be dropped: joined to the root it would name the root itself and permit
    // writes to the whole repository.
    if (t.empty()) continue;
    out.push_back(root / expand_home(t));
  }
  return out;
}

// Everything outside the repository is permitted, as is .jiv inside it. Within the rest, a target
// needs a tagged build directory above it or a configured root.
bool permitted(std::string_view target, const fs::path& cwd, const fs::path& repo_root,
               const std::vector<fs::path>& roots) {
  if (!real_prefix(target, cwd, repo_root)) return true;
  if (real_prefix(target, cwd, repo_root / ".jiv")) return true;
  // Build output is marked by a tagged directory between the target and the
  // repository root; a tag above the root, or one without the standard
  // signature, marks nothing inside the repository.
  fs::path real = real_of(target, cwd);
  fs::path root = real_of(text::utf8_lossy(repo_root.string()), cwd);
  // Starts at the target's parent and includes the root. For /r/build/o/x.o with a tag in
  // /r/build, it looks in /r/build/o, then finds the tag one level up. The second break condition
  // ends the walk at the filesystem root, whose parent is itself.
  for (fs::path d = real.parent_path(); under(d, root); d = d.parent_path()) {
    if (marks_build_output(d)) return true;
    if (d == root || d == d.parent_path()) break;
  }
  for (const auto& r : roots)
    if (real_prefix(target, cwd, r)) return true;
  return false;
}

int run(const std::vector<std::string>& words) {
  bool agy = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) agy = agy || (words[i] == "--wire" && words[i + 1] == "agy");
  auto in = hook::read_stdin_payload();
  Json payload = hook::parse_payload(in.text, &in.fault);
  if (agy) payload = lead_guard_wire::agy_to_claude(payload);
  // Checked after the conversion, on the shape the rest of the function reads, and only if parsing
  // left no fault, so the first fault is the one reported.
  if (in.fault.empty()) in.fault = hook::tool_call_fault(payload);
  bool trace = env::is_set("JIV_GUARD_TRACE");
  // Each allowing exit goes through here, so a payload fault is mentioned and the reply has the
  // form the caller expects. A null reason leaves no trace line.
  auto allow = [&](const char* reason) {
    if (reason && trace) std::fprintf(stderr, "lead-delegation-guard: allow at %s\n", reason);
    if (!in.fault.empty()) hook::say_unreadable("lead-guard", in.fault, "allowing");
    if (agy) {
      std::fputs("{\"decision\":\"allow\"}\n", stdout);
      return 0;
    }
    return hook::emit_allow();
  };
  if (payload.is_null()) return allow("payload-null");
  std::string tool = hook::str_field(payload, "tool_name");
  Json input = payload.is_object() && payload.contains("tool_input") ? payload["tool_input"] : Json();
  if (tool != "Bash" && tool != "Edit" && tool != "Write" && tool != "NotebookEdit" && tool != "apply_patch")
    return allow("tool-not-judged");
  std::vector<std::string> bash_targets;
  if (tool == "Bash") {
    std::string command = hook::str_field(input, "command");
    if (auto toks = lex_at_depth(command, 0))
      bash_targets = write_targets(*toks);
    else
      std::fprintf(stderr, "lead-delegation-guard: %s\n", std::string(kUnreadable).c_str());
    // Commands with no write target stop here, before the registry is read. One that could not be
    // lexed also arrives with an empty list and is allowed after its message.
    if (bash_targets.empty()) return allow("bash-no-write");
  }
  std::string sid = session_of(payload);
  if (sid.empty()) return allow(nullptr);
  auto reg = registry_read::load(paths::AgentsHome::from_env().registry_json());
  if (!reg) {
    std::fprintf(stderr, "lead-delegation-guard: registry unreadable (%s); allowing\n", reg.error().message().c_str());
    return allow(nullptr);
  }
  const state::RegistryEntry* row = lead_state::find_by_session(reg->agents, sid, std::nullopt);
  if (!row) return allow(nullptr);
  std::string scope(row->role_scope ? text::trim(*row->role_scope) : std::string_view());
  if (!row->role_level && scope.empty()) return allow(nullptr);
  fs::path cwd = hook::payload_cwd(payload);
  // Two directories are in play: base, preferably the registered one, locates the manifest,
  // configuration and repository root, while cwd from the payload resolves relative targets.
  fs::path base = row->cwd.empty() ? cwd : fs::path(row->cwd);
  auto mpath = lead_state::manifest_path(hook::events_space(base), scope);
  if (!mpath) return allow(nullptr);
  auto mtext = safe_read::read_regular(*mpath, kManifestCap);
  if (!mtext) return allow(nullptr);
  auto manifest = parse_lead_manifest(*mtext);
  // The manifest must name this very session, so one left by another session in the same scope
  // does not bind it. A missing key reads as empty and matches neither value.
  if (!manifest || (*manifest)["shape"] != "org" || (*manifest)["harness_session_id"] != sid) return allow(nullptr);
  std::string mode = "refuse";
  // Only the exact words "off" and "warn" relax the guard; a missing, misspelt or non-string value
  // means refuse.
  if (auto v = agents_config::config_lookup(base, {"lead", "implementation_guard"}); v && v->as_string())
    mode = *v->as_string() == "off" ? "off" : *v->as_string() == "warn" ? "warn" : "refuse";
  if (mode == "off") return allow(nullptr);
  fs::path root = paths::worktree_repo_root(base);
  auto roots = write_roots(config_texts(base, {"lead", "write_roots"}), root);
  std::string agent_id = hook::str_field(payload, "agent_id");
  std::string transcript = hook::str_field(payload, "transcript_path");
  std::string note;
  // Three signs of a helper are tried in turn, and any one of them allows the call before targets
  // are judged.
  if (!agent_id.empty())
    note = "limb (agent_id " + agent_id + ") of teamed session " + sid + "; allowing";
  else if (lead_guard_wire::is_subagent_transcript(transcript, sid))
    note = "limb of teamed session " + sid + "; allowing";
  else if (lead_guard_wire::transcript_is_open_spawn(transcript))
    note = "limb of teamed session " + sid + " (open Task/Agent tool_use in the parent transcript); allowing";
  if (!note.empty()) {
    std::fprintf(stderr, "lead-delegation-guard: %s\n", note.c_str());
    return allow(nullptr);
  }
  auto denied = lead_guard_wire::read_denied(tool, input, bash_targets,
                                             [&](std::string_view t) { return permitted(t, cwd, root, roots); });
  // Emitted before the mode is applied, so warn mode still records a denied call although it lets
  // it through.
  hook::emit_guard_decision(cwd, "lead-delegation-guard", tool, denied.has_value());
  if (!denied) return allow(nullptr);
  std::string text = lead_guard_wire::deny_text(*denied, root);
  if (mode == "warn") {
    std::fprintf(stderr, "%s\n", text.c_str());
    return allow(nullptr);
  }
  std::fputs(text.c_str(), stderr);
  if (!in.fault.empty()) hook::say_unreadable("lead-guard", in.fault, "refusing");
  if (agy) {
    Json o = Json::object();
    o["decision"] = "deny";
    o["reason"] = text;
    // The replace handler matters because the text may carry bytes that are not valid UTF-8; the
    // default handler would throw and no decision would be printed. The refusal is in the JSON, so
    // the exit code stays 0.
    std::printf("%s\n", o.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return 0;
  }
  return hook::emit_block(text);
}

}  // namespace jiv::lead_guard
