#include "resume/pane_rebind/pane_rebind.h"

#include <cstdio>
#include <optional>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"

namespace jiv::pane_rebind {

namespace {

constexpr const char* kNeeds = "needs --harness, --session, --mux-session, --pane > 0 and --pid > 1";

int usage(const std::string& message) {
  std::fprintf(stderr, "pane-rebind: %s\n", message.c_str());
  return 2;
}

// The harness a row is known by: its own, else the legacy name the harness backfill carries forward.
const std::string& harness_of(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

bool blank(const std::string& s) { return text::trim(s, text::Blanks::Unicode).empty(); }

}  // namespace

Result<std::string, std::string> rebind(const std::filesystem::path& registry, const Target& t) {
  // The pick finds the one row under the lock; a refusal picks none, so no row changes.
  std::optional<std::string> refusal;
  auto pick = [&](const std::vector<const state::RegistryEntry*>& rows) -> std::optional<size_t> {
    std::vector<size_t> matches;
    for (size_t i = 0; i < rows.size(); ++i)
      if (harness_of(*rows[i]) == t.harness && rows[i]->harness_session_id == std::optional<std::string>(t.session))
        matches.push_back(i);
    if (matches.size() == 1) return matches.front();
    if (matches.empty())
      refusal = "no row carries harness " + text::debug_quoted(t.harness) + " session " + text::debug_quoted(t.session);
    else
      refusal = std::to_string(matches.size()) + " rows carry harness " + text::debug_quoted(t.harness) + " session " +
                text::debug_quoted(t.session) + "; rebind by exact name instead";
    return std::nullopt;
  };
  auto done = state::update_registry_row(registry, pick, [&](state::RowEdit& edit) -> std::string {
    if (!edit.row) return "";
    state::RegistryEntry& row = *edit.row;
    row.mux = state::MuxRef{t.mux_session, t.pane};
    row.pid = t.pid;
    // Read now from the live process; a pid already gone leaves none rather than a guess.
    row.pid_start_time = process_proof::process_start_time(t.pid);
    row.status = state::AgentStatus::Live;
    return row.name;
  });
  if (!done) return Err(done.error().message());
  if (refusal) return Err(*refusal);
  return *done;
}

int run(std::span<const std::string> words) {
  std::optional<std::string> harness, session, mux_session;
  std::optional<uint64_t> pane;
  std::optional<uint32_t> pid;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "-J") continue;
    const bool text_flag = w == "--harness" || w == "--session" || w == "--mux-session";
    if (!text_flag && w != "--pane" && w != "--pid") return usage("unknown argument " + text::debug_quoted(w));
    if (i + 1 >= words.size()) return usage(w + " needs a value");
    const std::string& value = words[++i];
    if (w == "--harness") {
      harness = value;
    } else if (w == "--session") {
      session = value;
    } else if (w == "--mux-session") {
      mux_session = value;
    } else if (w == "--pane") {
      pane = text::parse_decimal<uint64_t>(value);
      if (!pane) return usage("--pane needs a number");
    } else {
      pid = text::parse_decimal<uint32_t>(value);
      if (!pid) return usage("--pid needs a number");
    }
  }
  if (!harness || !session || !mux_session || !pane || !pid || blank(*harness) || blank(*session) ||
      blank(*mux_session) || *pane == 0 || *pid <= 1)
    return usage(kNeeds);
  // A row rebound to its caller would be stopped with the caller's own process.
  if (process_proof::is_self_or_ancestor(*pid))
    return usage("--pid " + std::to_string(*pid) + " is this process or its ancestor");
  const Target target{*harness, *session, *mux_session, *pane, *pid};
  auto name = rebind(paths::AgentsHome::from_env().registry_json(), target);
  if (!name) {
    std::fprintf(stderr, "pane-rebind: %s\n", name.error().c_str());
    return 3;
  }
  json_text::Json out = json_text::Json::object();
  out["rebound"] = *name;
  out["mux"] = {{"session", target.mux_session}, {"pane_id", target.pane}};
  out["pid"] = target.pid;
  out["status"] = "live";
  std::fprintf(stdout, "%s\n", json_text::compact_dumps(out, false).c_str());
  return 0;
}

}  // namespace jiv::pane_rebind
