/*
 * Decides whether a headless child's tool request is allowed and builds the JSON line that tells
 * it so. `build_posture` gathers the session directory and the permission lists once;
 * `answer_control_request` then applies the shell rule, the path rule and the lists in that order,
 * and the first denial stands. Paths are judged by folding their dots, resolving the part that
 * exists and comparing components with the session directory. Nothing is remembered between
 * requests, so an answer depends on the posture, the frame and the file system at that moment.
 */
#include "worker/stream/posture.h"

#include <system_error>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"
#include "worker/stream/frames.h"

namespace jiv::stream_worker {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Adds to the sets and never removes from them, so reading several files gives the union of their
// lists. A file that fails any of the early checks contributes nothing.
void read_settings(const fs::path& file, Posture& p) {
  auto body = safe_read::read_regular(file, 4u * 1024u * 1024u);
  if (!body) return;
  auto doc = json_text::parse(*body);
  if (!doc || !doc->is_object()) return;
  const Json* perms = nullptr;
  if (auto it = doc->find("permissions"); it != doc->end() && it->is_object()) perms = &*it;
  if (!perms) return;
  if (auto it = perms->find("allow"); it != perms->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      const auto paren = s.find('(');
      // A tool allowed only for some arguments is not allowed wholesale, and the
      // lane cannot judge arguments: such a name is held back altogether.
      if (paren == std::string::npos && !text::trim(s).empty())
        p.allow.insert(trimmed(s));
      else
        p.deny.insert(trimmed(std::string_view(s).substr(0, paren)));
    }
  }
  // A denial for some arguments is widened to the whole tool: "WebFetch(x)" denies "WebFetch".
  if (auto it = perms->find("deny"); it != perms->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      p.deny.insert(trimmed(std::string_view(s).substr(0, s.find('('))));
    }
  }
}

// Compares whole components, not characters: /t/workshop/a is not under /t/work, because
// "workshop" differs from "work". The root itself counts as under.
bool under(const fs::path& p, const fs::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// The path with its nearest ancestor that can be made canonical made so, and
// the names below it appended again.
fs::path resolve_existing(const fs::path& normal) {
  // Names are collected from the last one upwards, so they are put back in reverse. For
  // /t/work/sub/new.txt with only sub existing, new.txt is stripped, /t/work/sub is made canonical
  // and new.txt is appended.
  std::vector<fs::path> stripped;
  fs::path at = normal;
  for (;;) {
    std::error_code ec;
    fs::path canon = fs::canonical(at, ec);
    if (!ec) {
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) canon /= *it;
      return canon;
    }
    // At the root there is no name left to strip, so the loop ends here with the input unchanged.
    if (!at.has_relative_path() || at.filename().empty()) return normal;
    stripped.push_back(at.filename());
    at = at.parent_path();
  }
}

// These names are refused before the permission lists are looked at, so listing one under `allow`
// has no effect.
const std::set<std::string>& shell_tools() {
  static const std::set<std::string> tools = {"Bash", "KillBash", "KillShell", "BashOutput"};
  return tools;
}

// The literal part of a glob: what comes before its first wildcard character.
std::string glob_prefix(const std::string& pattern) {
  return pattern.substr(0, pattern.find_first_of("*?[{"));
}

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

}  // namespace

Posture build_posture(const fs::path& cwd) {
  Posture p;
  std::error_code ec;
  // The directory has to be canonical because `resolve_existing` returns canonical paths, and the
  // two are compared name by name.
  p.cwd = fs::canonical(cwd, ec);
  if (ec) p.cwd = cwd;
  read_settings(cwd / ".claude" / "settings.json", p);
  read_settings(cwd / ".claude" / "settings.local.json", p);
  return p;
}

fs::path lexically_normalize(const fs::path& p) {
  fs::path out;
  std::vector<fs::path> parts;
  for (const auto& c : p) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." cancels only a real name before it: "a/b/../c" becomes "a/c". With nothing to
      // cancel, or only another ".." or the root, it is kept, so "../a" stays and "/a/../.."
      // becomes "/..".
      if (!parts.empty() && parts.back() != ".." && parts.back() != p.root_path() && parts.back() != "/") {
        parts.pop_back();
        continue;
      }
      parts.push_back(c);
      continue;
    }
    if (c.empty()) continue;
    parts.push_back(c);
  }
  for (const auto& c : parts) out /= c;
  return out;
}

bool path_escapes_cwd(std::string_view value, const fs::path& cwd) {
  // Surrounding quotes are dropped before judging; otherwise "`~/x`" would pass for a relative
  // name that begins with a backtick.
  std::size_t b = 0, e = value.size();
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (b < e && quote(value[b])) ++b;
  while (e > b && quote(value[e - 1])) --e;
  std::string_view v = value.substr(b, e - b);
  if (v.empty()) return false;
  if (v.front() == '~') return true;
  fs::path raw(v);
  // With /t/work as the session directory, "sub/../../x" becomes /t/x here and is then found to be
  // outside.
  fs::path normal = lexically_normalize(raw.is_absolute() ? raw : cwd / raw);
  return !under(resolve_existing(normal), lexically_normalize(cwd));
}

ControlAnswer answer_control_request(const Posture& posture, const StreamFrame& req) {
  ControlAnswer out;
  // Without an id the child could not match an answer to its question, so only a note is produced.
  if (req.request_id.empty()) {
    out.note = "jiv-agents stream-worker: control_request (subtype '" + req.subtype +
               "') has no request_id; cannot answer";
    return out;
  }
  Json answer = Json::object();
  answer["type"] = "control_response";
  Json response = Json::object();
  if (req.subtype != "can_use_tool") {
    response["subtype"] = "error";
    response["request_id"] = req.request_id;
    response["error"] = "unsupported control_request subtype '" + req.subtype + "' in a headless adopted thread";
    answer["response"] = std::move(response);
    out.line = compact(answer);
    return out;
  }
  const std::string& tool = req.text;
  std::optional<std::string> reason;
  if (shell_tools().count(tool))
    reason = "'" + tool +
             "' runs an unsandboxed shell, whose effect cannot be confined to the session directory; a headless "
             "adopted thread never auto-approves it (a human is required to run shell commands)";
  if (!reason && req.input.is_object()) {
    // `value` is what the denial quotes, exactly as sent; `judged` is what is tested. They differ
    // for globs, where only the literal prefix is judged.
    auto escapes = [&](const std::string& value, const std::string& judged) {
      if (!path_escapes_cwd(judged, posture.cwd)) return false;
      reason = "'" + tool + "' would touch '" + value +
               "', which is outside the session directory; a headless adopted thread never auto-approves "
               "out-of-cwd effects";
      return true;
    };
    for (const char* key : {"file_path", "notebook_path", "path"}) {
      auto it = req.input.find(key);
      if (it != req.input.end() && it->is_string() && escapes(it->get<std::string>(), it->get<std::string>())) break;
    }
    // A search pattern reads wherever its literal prefix points.
    const char* glob_key = tool == "Glob" ? "pattern" : tool == "Grep" ? "glob" : nullptr;
    if (!reason && glob_key) {
      auto it = req.input.find(glob_key);
      if (it != req.input.end() && it->is_string()) escapes(it->get<std::string>(), glob_prefix(it->get<std::string>()));
    }
  }
  // A tool must be in `allow` and absent from `deny`, so with empty lists every tool is refused.
  if (!reason && (!posture.allow.count(tool) || posture.deny.count(tool)))
    reason = "'" + tool +
             "' is not wholesale-allowed by the project permission policy; a headless adopted thread has no human to "
             "approve it, so it is denied (add it to permissions.allow to permit it)";
  // "success" means that the request was handled, and it is sent for denials too; the verdict is
  // the nested `behavior`.
  response["subtype"] = "success";
  response["request_id"] = req.request_id;
  Json decision = Json::object();
  if (reason) {
    decision["behavior"] = "deny";
    decision["message"] = *reason;
    out.note = "jiv-agents stream-worker: denied can_use_tool '" + tool + "' (req " + req.request_id + "): " + *reason;
  } else {
    decision["behavior"] = "allow";
    decision["updatedInput"] = req.input;
  }
  response["response"] = std::move(decision);
  answer["response"] = std::move(response);
  out.line = compact(answer);
  return out;
}

}  // namespace jiv::stream_worker
