/*
 * Maps a working directory and session id to pi's transcript files, and a spawn's choices to pi's
 * flags. A lookup first settles the store from the environment, the project's settings or the
 * agent's settings, then lists files by name suffix; flat stores need a second pass over file
 * headers. Routes read the same agent settings file, but only when the caller names no model.
 * Nothing is cached, so each call sees the current environment and files.
 */
#include "drivers/pi/pi.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::pi {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Bounds how much of a transcript is read to find its first line; a longer header is cut here and
// then fails to parse.
constexpr size_t kHeaderCap = 65536;
constexpr const char* kDefaultProvider = "openai-codex";
constexpr const char* kDefaultModel = "gpt-5.5";

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// A variable counts only when it is set and valid UTF-8.
std::optional<std::string> unicode_var(const char* name) {
  auto v = env::var(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

// A settings document: none when the file is missing, else its JSON or the problem text.
Result<std::optional<Json>, std::string> read_settings(const fs::path& path) {
  // Only a missing file counts as having no settings. Any other read failure is reported, so a
  // caller cannot mistake an unreadable choice for no choice.
  auto body = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!body) {
    if (body.error().kind == safe_read::ReadError::Kind::missing) return std::optional<Json>{};
    return Err(path.string() + " is unreadable: " + body.error().reason);
  }
  std::string error;
  auto doc = json_text::parse(*body, &error);
  if (!doc) return Err(path.string() + " is not valid JSON: " + error);
  return std::optional<Json>(std::move(*doc));
}

// Keeps the order it is given, so callers must pass paths already sorted for `Duplicate` to hold
// its ascending order.
SessionLookup outcome_of(std::vector<fs::path> kept) {
  if (kept.empty()) return NotFound{};
  if (kept.size() == 1) return One{std::move(kept.front())};
  return Duplicate{std::move(kept)};
}

// The files of `dir` whose name ends in "_{session}.jsonl", sorted; an error ends the listing.
Result<std::vector<fs::path>, std::string> candidates(const fs::path& dir, std::string_view session_id) {
  // The leading underscore and the extension anchor the id at both ends: "s1" matches
  // "2025_s1.jsonl" but neither "x_s10.jsonl" nor "y_s1.json".
  const std::string suffix = "_" + std::string(session_id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(os_error_text(ec));
  std::vector<fs::path> kept;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (text::valid_utf8(name) && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      kept.push_back(it->path());
  }
  // Directory iteration has no defined order; the refusal text that lists duplicates oldest first
  // depends on this sort.
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> default_tokens() {
  return {"--provider", env_or("JIV_PI_PROVIDER", kDefaultProvider), "--model", env_or("JIV_PI_MODEL", kDefaultModel)};
}

}  // namespace

// Drops all leading slashes, then turns each separator into one dash without merging runs.
// "//a//b" becomes "a//b", then "a--b", and finally "--a--b--"; "/" has nothing left and gives
// "----".
std::string encode_cwd(const fs::path& cwd) {
  std::string s = text::utf8_lossy(cwd.string());
  size_t lead = s.find_first_not_of('/');
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
  return "--" + s + "--";
}

fs::path pi_agent_dir() {
  if (auto v = unicode_var("PI_CODING_AGENT_DIR")) {
    std::string_view t = trimmed(*v);
    if (!t.empty()) {
      // Only the "~/" prefix is expanded: " ~/pi " becomes HOME/pi, while a lone "~" stays a
      // literal relative path.
      if (t.size() >= 2 && t.substr(0, 2) == "~/") return fs::path(env::var("HOME").value_or("")) / t.substr(2);
      return fs::path(t);
    }
  }
  return fs::path(env::var("HOME").value_or("")) / ".pi" / "agent";
}

std::string env_or(const char* name, std::string_view fallback) {
  auto v = unicode_var(name);
  // An empty value falls back like an unset one, but a value of blanks is returned as it stands.
  if (v && !v->empty()) return *v;
  return std::string(fallback);
}

Result<std::optional<std::string>, std::string> read_session_dir_setting(const fs::path& path) {
  // A broken file is passed on as an error, while a document that is not an object, or a
  // `sessionDir` that is not a string, counts as no setting. An empty string is still a setting.
  JIV_ASSIGN_OR_RETURN(auto doc, read_settings(path));
  if (!doc || !doc->is_object()) return std::optional<std::string>{};
  auto it = doc->find("sessionDir");
  if (it == doc->end() || !it->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(it->get<std::string>());
}

Result<PiSessionStore, std::string> pi_store(const fs::path& cwd) {
  // Trimming only decides whether the variable is blank; the path keeps its surrounding blanks, so
  // " /x " is used with them.
  if (auto v = unicode_var("PI_CODING_AGENT_SESSION_DIR"); v && !trimmed(*v).empty())
    return PiSessionStore{fs::path(*v), "env", true};
  const fs::path project = cwd / ".pi" / "settings.json";
  // The project file is checked before the agent's, because a directory named there makes the
  // answer unknowable whatever the agent's settings say. Even an empty `sessionDir` stops the
  // search.
  JIV_ASSIGN_OR_RETURN(auto project_dir, read_session_dir_setting(project));
  // pi settles a project's own session directory through project trust, which it keeps to itself.
  if (project_dir)
    return Err(project.string() + " names sessionDir " + text::debug_quoted(*project_dir) +
               "; pi decides this through project trust; jiv cannot read that decision");
  const fs::path agent = pi_agent_dir();
  JIV_ASSIGN_OR_RETURN(auto global_dir, read_session_dir_setting(agent / "settings.json"));
  if (global_dir) {
    fs::path dir(*global_dir);
    // A relative setting is resolved against the session's cwd, not this process's: "logs/pi" for
    // /work/app gives /work/app/logs/pi.
    return PiSessionStore{dir.is_absolute() ? dir : cwd / dir, "settings", true};
  }
  return PiSessionStore{agent / "sessions", "default", false};
}

SessionLookup lookup_sessions_in(const PiSessionStore& store, const fs::path& cwd, std::string_view session_id) {
  if (store.flat) return flat_lookup(store, cwd, session_id);
  return lookup_sessions_under(store.dir, cwd, session_id);
}

SessionLookup lookup_sessions_under(const fs::path& root, const fs::path& cwd, std::string_view session_id) {
  // The folder name already identifies the cwd, so file names suffice and no header is opened. A
  // folder that does not exist comes back as `Unreadable`, not `NotFound`.
  const fs::path folder = root / encode_cwd(cwd);
  auto kept = candidates(folder, session_id);
  if (!kept) return Unreadable{folder, kept.error()};
  return outcome_of(std::move(*kept));
}

SessionLookup flat_lookup(const PiSessionStore& store, const fs::path& cwd, std::string_view session_id) {
  auto listed = candidates(store.dir, session_id);
  if (!listed) return Unreadable{store.dir, listed.error()};
  // The header is decoded lossily too, so both sides of the comparison have had invalid bytes
  // replaced in the same way.
  const std::string want = text::utf8_lossy(cwd.string());
  std::vector<fs::path> kept;
  // Every file with a matching name must have a readable, parseable header. One that fails ends
  // the lookup, since it might belong to this cwd and skipping it could turn a duplicate into a
  // single match.
  for (auto& path : *listed) {
    auto head = safe_read::read_regular_prefix(path, kHeaderCap);
    if (!head)
      return Unreadable{store.dir, "cannot read session header in " + path.string() + ": " + head.error().reason};
    // Without a newline, `find` gives npos and the whole prefix is taken as the header.
    std::string header = text::utf8_lossy(std::string_view(*head).substr(0, head->find('\n')));
    std::string error;
    auto doc = json_text::parse(header, &error);
    if (!doc) return Unreadable{store.dir, "unparseable session header in " + path.string() + ": " + error};
    // A header that parses but is no object, or names no cwd or another one, only rules its file
    // out.
    if (doc->is_object()) {
      auto c = doc->find("cwd");
      if (c != doc->end() && c->is_string() && c->get<std::string>() == want) kept.push_back(path);
    }
  }
  return outcome_of(std::move(kept));
}

SessionLookup lookup_sessions(const fs::path& cwd, std::string_view session_id) {
  auto store = pi_store(cwd);
  // No directory was searched in this case; the agent's default one is reported so that the result
  // still carries a path.
  if (!store) return Unreadable{pi_agent_dir() / "sessions", store.error()};
  return lookup_sessions_in(*store, cwd, session_id);
}

std::optional<std::string> duplicate_resume_refusal(const fs::path& cwd, std::string_view session_id,
                                                    const SessionLookup& lookup) {
  const auto* dup = std::get_if<Duplicate>(&lookup);
  if (!dup) return std::nullopt;
  std::string out = "pi session id " + text::debug_quoted(session_id) + " in " + text::utf8_lossy(cwd.string()) +
                    " resolves to " + std::to_string(dup->paths.size()) +
                    " sessions, so this resume is refused rather than guessing. pi itself would pick the oldest and "
                    "say nothing, leaving the others unreachable by this id. Every one of them, oldest first:";
  for (const auto& path : dup->paths) {
    std::string name = path.filename().string();
    // The label is the part before the first underscore: "2026-01_S.jsonl" gives "2026-01", and a
    // name without an underscore is shown whole. A path ending in a slash has an empty file name
    // and becomes "<unnamed>".
    std::string label = name.empty() || !text::valid_utf8(name) ? "<unnamed>" : name.substr(0, name.find('_'));
    out += "\n  " + label + "  " + text::utf8_lossy(path.string());
  }
  out +=
      "\nNone was selected. Do not rank these by content: an empty assistant content array marks a turn that was "
      "attempted and FAILED, so the emptier file is often the one worth reading. Resume one by its file path with "
      "`pi --session <path>`.";
  return out;
}

std::string create_claim_key(const fs::path& cwd, std::string_view session_id) {
  return "pi-session:" + text::utf8_lossy(cwd.string()) + ":" + std::string(session_id);
}

std::vector<std::string> pi_attach_argv(std::string_view session_id) {
  // Provider and model are passed every time, from the variables or the built-in defaults; unlike
  // a route, this does not consult pi's settings.
  std::vector<std::string> argv{"pi", "--session-id", std::string(session_id), "--provider"};
  argv.push_back(env_or("JIV_PI_PROVIDER", kDefaultProvider));
  argv.push_back("--model");
  argv.push_back(env_or("JIV_PI_MODEL", kDefaultModel));
  return argv;
}

PiRoute pi_route(std::string_view model, std::string_view thinking, std::string_view tools,
                 std::string_view exclude_tools) {
  return pi_route_in(model, thinking, tools, exclude_tools, pi_agent_dir());
}

// Chooses the model tokens in order of precedence: the caller's model, pi's own settings, then
// jiv's defaults. The thinking and tool flags are appended whichever branch was taken.
PiRoute pi_route_in(std::string_view model, std::string_view thinking, std::string_view tools,
                    std::string_view exclude_tools, const fs::path& agent_dir) {
  PiRoute route;
  route.note = "pi runs unsandboxed and shows no approval prompts";
  std::string_view m = trimmed(model);
  // A slash means the model already names its provider, so "openrouter/glm" goes out without
  // `--provider`, while "gpt-x" gets one.
  if (m.find('/') != std::string_view::npos) {
    route.tokens = {"--model", std::string(m)};
    route.route_source = "explicit";
  } else if (!m.empty()) {
    route.tokens = {"--provider", env_or("JIV_PI_PROVIDER", kDefaultProvider), "--model", std::string(m)};
    route.route_source = "explicit";
  } else {
    auto settings = read_settings(agent_dir / "settings.json");
    // Dereferences the settings unchecked, so it may be called only after the tests for success,
    // presence and object type, which the condition below makes first.
    auto named = [&](const char* key) {
      auto it = (*settings)->find(key);
      return it != (*settings)->end() && it->is_string() && !trimmed(it->get_ref<const std::string&>()).empty();
    };
    // pi's own settings choose the model when they name both halves of it.
    if (settings && *settings && (*settings)->is_object() && named("defaultProvider") && named("defaultModel")) {
      // The model tokens stay empty here, which leaves the choice to pi.
      route.route_source = "pi-settings";
    } else {
      route.tokens = default_tokens();
      route.route_source = "jiv-default";
      // Unreadable settings do not fail the route; the defaults apply and the note says why. A
      // missing file adds nothing to the note.
      if (!settings) route.note += "; pi settings unreadable: " + settings.error();
    }
  }
  auto add = [&](const char* flag, std::string_view value) {
    std::string_view v = trimmed(value);
    // A blank value drops the flag as well, so no flag is left without its argument.
    if (v.empty()) return;
    route.tokens.emplace_back(flag);
    route.tokens.emplace_back(v);
  };
  add("--thinking", thinking);
  add("--tools", tools);
  add("--exclude-tools", exclude_tools);
  return route;
}

}  // namespace jiv::pi
