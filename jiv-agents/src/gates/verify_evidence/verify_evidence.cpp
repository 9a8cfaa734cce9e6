/*
 * Sends each request through `run`, which picks a handler by the first word and passes it the
 * whole list, so a handler's own arguments start at index 1. A handler returns an Answer and
 * prints nothing; `run_verify_evidence` does the writing. Status 0 means yes and 1 means no, while
 * 2 means wrong usage or a journal or settings file that could not be read. An artifact that
 * cannot be read and settings that do not parse give 1, so a script sees them as a plain no.
 */
#include "gates/verify_evidence/verify_evidence.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gates/receipt/receipt.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::verify_evidence {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWarning = "target: WARNING: ";
// The git query only changes which settings file is tried; it must not hold a script.
constexpr std::uint64_t kGitTimeoutSecs = 10;

Answer usage(std::string text) { return Answer{"", 2, std::move(text) + "\n"}; }

// Takes upper and lower case digits but no shortened id: 39 or 41 digits fail, as do 40 characters
// with a `g` among them.
bool full_commit_id(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Answer receipt(std::span<const std::string> words) {
  if (words.size() < 3 || !full_commit_id(words[1]))
    return usage("verify-evidence receipt: requires full CANDIDATE_SHA CANONICAL_EVENTS [MIRROR_EVENTS...]");
  // Order matters here: the first path is the canonical journal and the later ones are mirrors, in
  // the order they were given.
  std::vector<fs::path> journals(words.begin() + 2, words.end());
  auto decision = verification_receipt::receipt_decision(words[1], journals);
  // A `satisfied` value that is not a boolean counts as no.
  bool satisfied = decision["satisfied"].is_boolean() && decision["satisfied"].get<bool>();
  // The replace handler swaps bytes that are not UTF-8 for a replacement character; with the
  // default handler `dump` would throw on them. Indent -1 keeps the decision on one line.
  return Answer{decision.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                satisfied ? 0 : 1, ""};
}

// A journal is there to read when the path itself is there (whatever it is) or
// its store is.
bool available(const fs::path& journal) {
  std::error_code ec;
  // `ec` is read after `status` has filled it. A status that fails for another reason than a
  // missing path also goes on to the store.
  if (fs::status(journal, ec).type() != fs::file_type::not_found && !ec) return true;
  auto store = event_store::try_store_path(journal);
  return store && fs::exists(*store, ec) && !ec;
}

// An absent journal and a failed read both give none, so the caller can try another place without
// telling them apart.
std::optional<std::string> promise_lines(const fs::path& journal) {
  if (!available(journal)) return std::nullopt;
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"child_promise"}));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The first promise journaled for the session decides, whether its nonce matches or not.
Answer child_promise(std::span<const std::string> words) {
  if (words.size() < 3) return usage("verify-evidence child-promise: requires SESSION_ID NONCE [EVENTS_FILE]");
  const std::string& session = words[1];
  const std::string& nonce = words[2];
  std::string given;
  bool defaulted = false;
  if (words.size() > 3) {
    given = words[3];
  } else if (auto file = env::var("EVENTS_FILE")) {
    given = *file;
  } else {
    given = ".jiv/events.jsonl";
    defaulted = true;
  }
  // The second place is tried just for the built-in default. A journal named by argument or by
  // EVENTS_FILE that cannot be read is reported and not replaced by another.
  auto text = promise_lines(given);
  if (!text && defaulted) {
    // The project journal lives in the repository's space, no longer in the
    // checkout: the checkout's own file is read only while it is still there.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) text = promise_lines(paths::events_path(cwd));
  }
  if (!text) return Answer{"", 2, "verify_child_promise: events file unreadable: " + given + "\n"};

  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still handled: `line` then holds the whole remainder and
    // `rest` becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A text test spares parsing other rows, and it relies on compact JSON: a row written with a
    // blank after the colon is passed over.
    if (line.find("\"type\":\"child_promise\"") == std::string_view::npos) continue;
    auto row = nlohmann::json::parse(line, nullptr, false);
    // With exceptions off, a torn line parses to a discarded value and is skipped. Rows that are
    // not objects must go too, because `value` with a pointer throws on them.
    if (row.is_discarded() || !row.is_object()) continue;
    auto id = row.value(nlohmann::json::json_pointer("/data/session_id"), nlohmann::json());
    if (!id.is_string() || id.get_ref<const std::string&>() != session) continue;
    auto got = row.value(nlohmann::json::json_pointer("/data/nonce"), nlohmann::json());
    // A promise without a string nonce still decides for its session; expecting `n-1`, the message
    // then reads `got , expected n-1`.
    std::string journaled = got.is_string() ? got.get<std::string>() : "";
    if (journaled == nonce) return Answer{"", 0, ""};
    return Answer{
        "", 1,
        "child_promise nonce mismatch for session " + session + " (got " + journaled + ", expected " + nonce + ")\n"};
  }
  return Answer{"", 1, "child_promise missing for session " + session + "\n"};
}

// Looks for the project settings at the repository root, then falls back to the home's. The home
// path is returned unchecked, so `read_text` is what finds it missing.
fs::path default_settings() {
  std::string git = "git";
  if (auto bin = env::var("JIV_VERIFY_GIT_BIN"); bin && text::valid_utf8(*bin)) git = *bin;
  bounded_cmd::Command cmd(git, {"rev-parse", "--show-toplevel"});
  fs::path root;
  // A git that cannot run, times out or fails leaves `root` empty, and the working directory takes
  // its place.
  if (auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitTimeoutSecs);
      out && !out->timed_out && out->success()) {
    std::string top(text::trim(text::utf8_lossy(out->out)));
    if (!top.empty()) root = top;
  }
  if (root.empty()) {
    std::error_code ec;
    root = fs::current_path(ec);
    if (ec) root = ".";
  }
  fs::path project = root / ".jiv" / "config.toml";
  std::error_code ec;
  if (fs::is_regular_file(project, ec)) return project;
  return fs::path(env::var("HOME").value_or("")) / ".jiv" / "config.toml";
}

// A directory, a failed read and text that is not UTF-8 all give none, which `has_nonclaude` turns
// into a silent status 2.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The harness of the first record with this id whose harness value is a
// string (`harness` when the key is there, else `cli`); none otherwise.
std::optional<std::string> resolve(const toml::table* providers, const std::string& id) {
  if (!providers) return std::nullopt;
  const toml::array* records = (*providers)["records"].as_array();
  if (!records || records->empty()) return std::nullopt;
  for (const auto& node : *records) {
    const toml::table* record = node.as_table();
    if (!record) continue;
    auto rid = (*record)["id"].value<std::string>();
    if (!rid || *rid != id) continue;
    // The presence of the key chooses, not its type: a record with `harness = 5` and `cli =
    // "codex"` is skipped rather than read as codex, and a later record with the same id may still
    // answer.
    const toml::node* harness = record->contains("harness") ? record->get("harness") : record->get("cli");
    if (!harness || !harness->is_string()) continue;
    return harness->as_string()->get();
  }
  return std::nullopt;
}

// Judges the settings before the artifact, so broken settings are warned about even when the
// artifact is missing.
Answer has_nonclaude(std::span<const std::string> words) {
  if (words.size() < 2) return usage("verify-evidence has-nonclaude: requires ARTIFACT_PATH [SETTINGS_FILE]");
  fs::path settings_path = words.size() > 2 ? fs::path(words[2]) : default_settings();
  auto settings_text = read_text(settings_path);
  if (!settings_text) return Answer{"", 2, ""};
  toml::table settings;
  try {
    settings = toml::parse(*settings_text);
  } catch (const toml::parse_error&) {
    return Answer{"", 1,
                  std::string(kWarning) +
                      "config.toml unparseable; verify-event-evidence falling through to existing transcript-parser "
                      "path (file: " +
                      settings_path.string() + ")\n"};
  }
  auto artifact = safe_read::read_regular(words[1], safe_read::kConfigCap);
  if (!artifact || !text::valid_utf8(*artifact)) return Answer{"", 1, ""};
  auto names = parse_agents_dispatched(*artifact);
  if (!names) return Answer{"", 1, ""};

  // An `accounts` key that is not a table leaves no provider table: the older
  // `providers` name is read only where `accounts` is not written at all.
  const toml::table* providers =
      settings.contains("accounts") ? settings["accounts"].as_table() : settings["providers"].as_table();
  std::optional<std::string> active;
  if (providers) active = (*providers)["active"].value<std::string>();
  const toml::table* agents = settings["agents"].as_table();

  Answer answer{"", 1, ""};
  // The loop goes on after a hit so that later agents can still add their warnings. The code moves
  // from 1 to 0 and not back: with a and b pinned to unknown ids and c on a codex default, the
  // answer is 0 with two warnings.
  for (const auto& name : *names) {
    std::optional<std::string> pinned;
    if (agents)
      if (const toml::table* own = (*agents)[name].as_table()) pinned = (*own)["provider"].value<std::string>();
    std::optional<std::string> harness;
    if (pinned && !pinned->empty()) {
      harness = resolve(providers, *pinned);
      if (!harness || harness->empty()) {
        // A pin to an unknown provider is the agent's own choice gone wrong: it
        // does not fall back to the default.
        answer.err += std::string(kWarning) + "config.agents." + name + ".provider='" + *pinned +
                      "' references unknown provider id; ignoring this agent's pinning\n";
        continue;
      }
    } else if (active && !active->empty()) {
      // A default that resolves to nothing adds no warning; the agent just does not count as
      // evidence.
      harness = resolve(providers, *active);
    }
    if (harness && !harness->empty() && *harness != "claude") answer.code = 0;
  }
  return answer;
}

}  // namespace

// Blanks inside the name go as well, but tabs stay: `a b'c` followed by a tab becomes `abc` and
// the tab.
std::string clean_name(std::string_view piece) {
  std::string out;
  for (char c : piece)
    if (c != ' ' && c != '"' && c != '\'') out += c;
  return out;
}

// Reads the text line by line without a YAML parser. The first line that starts with the key
// settles the result, so an empty list there gives none even if a later line names agents.
std::optional<std::vector<std::string>> parse_agents_dispatched(std::string_view artifact) {
  constexpr std::string_view kKey = "agents_dispatched:";
  std::string_view rest = artifact;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kKey)) {
      std::string_view list = line.substr(kKey.size());
      while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
      // Each bracket is optional and dropped on its own, so `alpha,beta` and `[alpha,beta]` give
      // the same names.
      if (!list.empty() && list.front() == '[') list.remove_prefix(1);
      while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
      if (!list.empty() && list.back() == ']') list.remove_suffix(1);
      std::vector<std::string> names;
      while (true) {
        size_t comma = list.find(',');
        std::string name = clean_name(list.substr(0, comma));
        // Pieces left empty by cleaning are dropped, so `[ , '' ]` holds no names. Repeated names
        // are kept.
        if (!name.empty()) names.push_back(std::move(name));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (names.empty()) return std::nullopt;
      return names;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

Answer run(std::span<const std::string> words) {
  if (words.empty()) return usage("verify-evidence: missing subcommand (child-promise|has-nonclaude|receipt)");
  const std::string& sub = words[0];
  if (sub == "receipt") return receipt(words);
  if (sub == "child-promise") return child_promise(words);
  if (sub == "has-nonclaude") return has_nonclaude(words);
  return usage("verify-evidence: unknown subcommand: " + sub);
}

int run_verify_evidence(std::span<const std::string> words) {
  Answer a = run(words);
  if (!a.out.empty()) std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  if (!a.err.empty()) std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  std::fflush(stdout);
  return a.code;
}

}  // namespace jiv::verify_evidence
