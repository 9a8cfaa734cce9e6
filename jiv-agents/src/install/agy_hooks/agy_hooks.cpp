/*
 * Reads, edits and reports on the agy hooks file. Both install and status begin with read_root,
 * which sorts the file into absent, unparsable, wrong root type or usable object. They also judge
 * handlers with the same predicates, is_dead, other_copy_of and has_handler, so what one prunes
 * the other counts. Install changes the parsed tree in memory and touches the disk last, through a
 * temporary file and a rename, so a refusal on the file's content leaves it as it was. No state is
 * kept between calls.
 */
#include "install/agy_hooks/agy_hooks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text/text.h"
#include "home/paths/paths.h"

namespace fs = std::filesystem;

namespace jiv::agy_hooks {
namespace {

// Used when the file as a whole cannot be taken as a JSON object; kFixIt is for a file that parses
// but whose jivane part has the wrong shape.
constexpr std::string_view kFix = "; fix the JSON or move the file aside, then rerun `jiv config setup`";
constexpr std::string_view kFixIt = "; fix it or move the file aside, then rerun `jiv config setup`";

std::string shown(const fs::path& p) { return paths::display_lossy(p); }

// The key order type, command, timeout shows in the written file, and the command must be the same
// display text that has_handler later compares against.
Json handler_of(const fs::path& script, int timeout) {
  Json h = Json::object();
  h["type"] = "command";
  h["command"] = shown(script);
  h["timeout"] = timeout;
  return h;
}

// A nested element groups handlers under its own "hooks" array, as in
// {"matcher":"*","hooks":[...]}. The contains test must come first, because indexing a const
// object with a missing key is undefined.
bool is_nested(const Json& e) { return e.is_object() && e.contains("hooks") && e["hooks"].is_array(); }

// Looks at the link itself, so a dangling symlink still counts as present and its handler is not
// taken for dead.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Visits the event lists and skips scalar settings such as "enabled". The callback may replace a
// list's content but must not add or remove keys of ns while this iterates.
void for_each_list(Json& ns, const std::function<void(Json&)>& f) {
  for (auto& [key, value] : ns.items()) {
    (void)key;
    if (value.is_array()) f(value);
  }
}

}  // namespace

HooksRoot read_root(const fs::path& path) {
  HooksRoot out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (e == ENOENT) return out;
    out.kind = HooksRoot::Kind::Malformed;
    out.error = std::strerror(e);
    return out;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  try {
    out.root = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    out.kind = HooksRoot::Kind::Malformed;
    out.error = e.what();
    out.line = 1;
    out.column = 0;
    for (size_t i = 0; i < e.byte && i < text.size() + 1; ++i) {
      if (i < text.size() && text[i] == '\n') {
        ++out.line;
        out.column = 0;
      } else {
        ++out.column;
      }
    }
    return out;
  }
  out.kind = out.root.is_object() ? HooksRoot::Kind::Object : HooksRoot::Kind::NotObject;
  return out;
}

// Compares text exactly, with no trimming or path normalising, and looks at flat elements only.
// Callers pass the inner "hooks" array to search a nested element; a null list gives false.
bool has_handler(const Json* list, const fs::path& script) {
  if (!list || !list->is_array()) return false;
  const std::string want = shown(script);
  for (const auto& e : *list)
    if (e.is_object() && e.contains("command") && e["command"].is_string() && e["command"] == want) return true;
  return false;
}

bool other_copy_of(const Json& handler, const fs::path& script) {
  if (!handler.is_object() || !handler.contains("command") || !handler["command"].is_string()) return false;
  const fs::path cmd{std::string(text::trim(handler["command"].get<std::string>()))};
  if (cmd == script) return false;
  if (!cmd.has_filename()) return false;
  return cmd.filename() == script.filename();
}

// The full command is tried first because a script path may contain spaces, then its first word
// because the rest may be arguments. "/gone/dead.sh --flag" is dead when neither exists, while
// "/here/tool.sh --flag" lives as long as /here/tool.sh does. Relative commands are never dead,
// since their base directory is unknown here.
bool is_dead(const Json& handler) {
  if (!handler.is_object() || !handler.contains("command") || !handler["command"].is_string()) return false;
  const std::string raw = handler["command"].get<std::string>();
  const std::string trimmed(text::trim(raw));
  if (trimmed.empty() || !fs::path(trimmed).is_absolute()) return false;
  if (exists_nofollow(trimmed)) return false;
  std::istringstream words(raw);
  std::string first;
  if (!(words >> first)) return true;
  return !exists_nofollow(first);
}

std::optional<fs::path> report_script(const fs::path& adapter) {
  const fs::path p = adapter.parent_path() / "agy-session-report.sh";
  std::error_code ec;
  if (fs::is_regular_file(fs::status(p, ec))) return p;
  return std::nullopt;
}

// The predicate sees single handlers, never the nested element around them. The list is rebuilt
// into a new array, which keeps the order of what stays.
size_t remove_handlers(Json& list, const std::function<bool(const Json&)>& matches) {
  if (!list.is_array()) return 0;
  size_t removed = 0;
  Json kept = Json::array();
  for (auto& e : list) {
    if (is_nested(e)) {
      Json& inner = e["hooks"];
      const bool was_empty = inner.empty();
      Json left = Json::array();
      for (auto& h : inner) {
        if (matches(h))
          ++removed;
        else
          left.push_back(h);
      }
      inner = std::move(left);
      // Drops a group only if this call emptied it; one that came in with an empty "hooks" array
      // is kept as found.
      if (!was_empty && inner.empty()) continue;
      kept.push_back(e);
    } else if (matches(e)) {
      ++removed;
    } else {
      kept.push_back(e);
    }
  }
  list = std::move(kept);
  return removed;
}

std::vector<Json> handlers(const Json& list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (is_nested(e))
      for (const auto& h : e["hooks"]) out.push_back(h);
    else
      out.push_back(e);
  }
  return out;
}

std::string InstallReceipt::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["note"] = note;
  j["hooks_file"] = hooks_file;
  j["enabled"] = enabled;
  return json_text::compact_dumps(j, false);
}

// Validates and edits in memory, then writes. A second run with the same scripts gives the same
// bytes, because Stop is rebuilt identically and the other handlers are added only when not found.
Result<InstallReceipt, std::string> install(const fs::path& hooks_file, const fs::path& adapter,
                                            const std::optional<fs::path>& team, const std::optional<fs::path>& guard) {
  const std::string file = shown(hooks_file);
  HooksRoot read = read_root(hooks_file);
  switch (read.kind) {
    case HooksRoot::Kind::Absent:
      read.root = Json::object();
      break;
    case HooksRoot::Kind::NotObject:
      return Err(file + ": not a JSON object" + std::string(kFix));
    case HooksRoot::Kind::Malformed:
      return Err(file + ": " + read.error + std::string(kFix));
    case HooksRoot::Kind::Object:
      break;
  }
  Json& root = read.root;
  if (!root.contains("jivane")) root["jivane"] = Json::object();
  Json& ns = root["jivane"];
  if (!ns.is_object()) return Err(file + ": the jivane namespace is present but not an object" + std::string(kFixIt));
  // Only an explicit boolean false disables; a missing or non-boolean value counts as enabled. The
  // setting is reported and left unchanged.
  const bool enabled = !(ns.contains("enabled") && ns["enabled"].is_boolean()) || ns["enabled"].get<bool>();
  const auto report = report_script(adapter);

  // Dead handlers go first, so a dead copy of a script is counted once. This must also precede the
  // additions below, which append to the cleaned lists. The adapter is absent from the copy check
  // because Stop is replaced whole.
  size_t pruned = 0;
  for_each_list(ns, [&](Json& list) { pruned += remove_handlers(list, is_dead); });
  for (const auto* script : {&team, &guard, &report}) {
    if (!*script) continue;
    const fs::path s = **script;
    for_each_list(ns, [&](Json& list) {
      pruned += remove_handlers(list, [&](const Json& h) { return other_copy_of(h, s); });
    });
  }

  // Replaces the entire list, including foreign entries; those that were not dead are not part of
  // the pruned count.
  ns["Stop"] = Json::array({handler_of(adapter, 60)});

  // Creates a missing list but refuses a value of another type instead of overwriting it. Callers
  // fetch the pointer anew for each script, since adding an event key can move the values held by
  // ns.
  auto list_named = [&](const char* event) -> Result<Json*, std::string> {
    if (!ns.contains(event)) ns[event] = Json::array();
    if (!ns[event].is_array())
      return Err(file + ": jivane." + event + " is present but not a list" + std::string(kFixIt));
    return &ns[event];
  };
  if (team) {
    auto list = list_named("PreInvocation");
    if (!list) return Err(list.error());
    if (!has_handler(*list, *team)) (*list)->push_back(handler_of(*team, 30));
  }
  // The guard goes in as a nested element with matcher "*". A flat entry with the same command
  // does not count as found, and status judges it the same way.
  if (guard) {
    auto list = list_named("PreToolUse");
    if (!list) return Err(list.error());
    bool found = false;
    for (const auto& e : **list)
      if (e.is_object() && e.contains("hooks") && has_handler(&e["hooks"], *guard)) found = true;
    if (!found) {
      Json entry = Json::object();
      entry["matcher"] = "*";
      entry["hooks"] = Json::array({handler_of(*guard, 30)});
      (*list)->push_back(std::move(entry));
    }
  }
  // Runs after the team step, so when both are new the team handler comes first in PreInvocation.
  if (report) {
    auto list = list_named("PreInvocation");
    if (!list) return Err(list.error());
    if (!has_handler(*list, *report)) (*list)->push_back(handler_of(*report, 10));
  }

  std::string body;
  // Serializing throws on strings that are not valid UTF-8, which becomes an error before anything
  // is written.
  try {
    body = root.dump(2);
  } catch (const std::exception& e) {
    return Err(file + ": could not serialize: " + e.what());
  }
  const fs::path dir = hooks_file.parent_path().empty() ? fs::path(".") : hooks_file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(shown(dir) + ": could not create directory: " + ec.message());
  const std::string name = hooks_file.has_filename() ? hooks_file.filename().string() : "hooks.json";
  // Placed in the target's own directory so the rename stays within one filesystem and swaps the
  // file in one step. The process id keeps concurrent processes off each other's temporary file.
  const fs::path temp = dir / ("." + name + ".tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out << body;
    // Flushing brings a write error to light here, before the rename can put a short file in
    // place; the enclosing block closes the stream first.
    if (out) out.flush();
    if (!out) return Err(shown(temp) + ": could not write: " + std::strerror(errno));
  }
  fs::rename(temp, hooks_file, ec);
  if (ec) return Err(file + ": could not replace: " + ec.message());

  InstallReceipt receipt;
  receipt.hooks_file = file;
  receipt.enabled = enabled;
  receipt.note = "Stop hook -> " + file;
  if (pruned != 0) receipt.note += "; pruned " + std::to_string(pruned) + " dead or superseded jivane handler(s)";
  if (!enabled)
    receipt.note += "; configured but disabled (jivane.enabled = false); agy will not run it until you set it true";
  return receipt;
}

std::string HookStatus::summary() const {
  std::string file_word = file;
  // Any other word is shown as malformed together with the reader's error.
  if (file != "ok" && file != "absent" && file != "not_object") file_word = "malformed (" + file_error.value_or("") + ")";
  std::string extras;
  if (dead != 0) extras += " dead=" + std::to_string(dead);
  if (superseded != 0) extras += " superseded=" + std::to_string(superseded);
  return "file=" + file_word + " jivane=" + jivane + " " + (enabled ? "enabled" : "disabled") + " stop=" + stop +
         " team=" + team + " guard=" + guard + extras + " -> " + (installed ? "installed" : "not installed");
}

std::string HookStatus::to_json() const {
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto opt_int = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["file"] = file;
  j["file_error"] = opt_text(file_error);
  j["file_line"] = opt_int(file_line);
  j["file_column"] = opt_int(file_column);
  j["jivane"] = jivane;
  j["enabled"] = enabled;
  j["stop"] = stop;
  j["team"] = team;
  j["guard"] = guard;
  j["dead"] = dead;
  j["superseded"] = superseded;
  j["loaded"] = loaded;
  j["runtime"] = runtime;
  j["installed"] = installed;
  return json_text::compact_dumps(j, false);
}

HookStatus status(const fs::path& hooks_file, const std::optional<fs::path>& adapter, const std::optional<fs::path>& team,
                  const std::optional<fs::path>& guard) {
  // The defaults are the answer for an early return: nothing in the file could be checked, so stop
  // stays "unverifiable" and installed stays false.
  HookStatus s;
  HooksRoot read = read_root(hooks_file);
  switch (read.kind) {
    case HooksRoot::Kind::Absent:
      s.file = "absent";
      return s;
    case HooksRoot::Kind::NotObject:
      s.file = "not_object";
      return s;
    case HooksRoot::Kind::Malformed:
      s.file = "malformed";
      s.file_error = read.error;
      s.file_line = read.line;
      s.file_column = read.column;
      return s;
    case HooksRoot::Kind::Object:
      s.file = "ok";
      break;
  }
  const Json& root = read.root;
  // A null namespace is treated as absent.
  const Json* ns = root.contains("jivane") && !root["jivane"].is_null() ? &root["jivane"] : nullptr;
  s.jivane = !ns ? "absent" : ns->is_object() ? "configured" : "not_object";
  const bool is_obj = ns && ns->is_object();
  if (is_obj) {
    if (ns->contains("enabled") && (*ns)["enabled"].is_boolean()) s.enabled = (*ns)["enabled"].get<bool>();
    const std::optional<fs::path> report = adapter ? report_script(*adapter) : std::nullopt;
    for (const auto& [key, value] : ns->items()) {
      (void)key;
      if (!value.is_array()) continue;
      for (const auto& h : handlers(value)) {
        // Dead wins over superseded, so one handler never adds to both counts.
        if (is_dead(h)) {
          ++s.dead;
          continue;
        }
        for (const auto* script : {&team, &guard, &report}) {
          if (*script && other_copy_of(h, **script)) {
            ++s.superseded;
            // Stops at the first match, so a handler whose filename fits two scripts is counted
            // once.
            break;
          }
        }
      }
    }
  }
  auto member = [&](const char* event) -> const Json* {
    return is_obj && ns->contains(event) ? &(*ns)[event] : nullptr;
  };
  // Each slot is judged only if its script was given. With no namespace, member returns null,
  // has_handler says false and the slot reads "stale" or "missing".
  if (adapter) s.stop = has_handler(member("Stop"), *adapter) ? "matches" : "stale";
  if (team) s.team = has_handler(member("PreInvocation"), *team) ? "matches" : "missing";
  if (guard) {
    bool found = false;
    if (const Json* list = member("PreToolUse"); list && list->is_array())
      for (const auto& e : *list)
        if (e.is_object() && e.contains("hooks") && has_handler(&e["hooks"], *guard)) found = true;
    s.guard = found ? "matches" : "missing";
  }
  // A script that was not passed keeps "not_shipped" and does not block this, but a missing
  // adapter does, as stop must be "matches". The enabled flag has no part: a disabled namespace
  // can still be installed.
  s.installed = s.jivane == "configured" && s.stop == "matches" && s.team != "missing" && s.guard != "missing" &&
                s.dead == 0 && s.superseded == 0;
  return s;
}

}  // namespace jiv::agy_hooks
