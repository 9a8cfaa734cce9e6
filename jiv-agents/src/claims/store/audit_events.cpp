/*
 * Picks a journal for claim events, wraps the event data in an envelope and hands it to the event
 * store as one line of JSON. The journal is resolved anew for every event, and a failed append
 * ends as a line on standard error, so callers get no result to check. Separately, a marker
 * directory named after the journal can be tested or waited for through the directory mutex.
 */
#include "claims/store/audit_events.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "os/env/env.h"

namespace jiv::claims {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path audit_journal(const std::optional<fs::path>& events_root) {
  if (events_root) return *events_root / ".jiv" / "events.jsonl";
  // An unset, empty or non-UTF-8 value falls through to the lookup from the working directory.
  if (auto p = env::var("JIV_EVENTS_PATH"); p && !p->empty() && text::valid_utf8(*p)) return fs::path(*p);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  if (auto space = paths::space_dir_opt(cwd)) return *space / "events.jsonl";
  return paths::worktree_repo_root(cwd) / ".jiv" / "events.jsonl";
}

void emit_audit_event(const std::optional<fs::path>& events_root, const std::string& type, Json data) {
  fs::path journal = audit_journal(events_root);
  Json env = Json::object();
  env["ts"] = time_text::rfc3339_seconds(time_text::now());
  env["type"] = type;
  env["source"] = "jiv-loop";
  env["data"] = std::move(data);
  if (auto ok = append_event_line(journal, env); !ok)
    std::fprintf(stderr, "claims: failed to emit %s: %s\n", text::debug_quoted(type).c_str(), ok.error().c_str());
}

Result<void, std::string> append_event_line(const fs::path& journal, const Json& value) {
  std::string line = json_text::compact_dumps(value, false);
  auto r = event_store::append_envelope(journal, line);
  if (!r) return Err(r.error().message());
  return {};
}

Json common_event_data(const ClaimRecord& r) {
  Json d = Json::object();
  d["key"] = r.key;
  d["holder"] = r.holder;
  // An absent pid or expiry is written as null, not left out, so the keys are the same for every
  // claim.
  d["pid"] = r.pid ? Json(*r.pid) : Json(nullptr);
  d["pid_unavailable"] = r.pid_unavailable;
  d["host"] = r.host;
  d["acquired_at"] = r.acquired_at;
  d["expires_at"] = r.expires_at ? Json(*r.expires_at) : Json(nullptr);
  return d;
}

fs::path event_maintenance_dir(const fs::path& journal) {
  std::error_code ec;
  // Resolving links gives two paths to one journal the same marker. This fails for a journal that
  // does not exist yet, and the path is then used as given.
  fs::path p = fs::canonical(journal, ec);
  if (ec) p = journal;
  std::string name = p.has_filename() ? text::utf8_lossy(p.filename().native()) : std::string("events.jsonl");
  return p.parent_path() / (name + ".gc.d");
}

bool event_maintenance_active(const fs::path& journal) {
  std::error_code ec;
  // The link itself is examined, so even a dangling link at the marker counts as maintenance.
  return fs::exists(fs::symlink_status(event_maintenance_dir(journal), ec));
}

void wait_for_event_maintenance(const fs::path& journal) {
  fs::path marker = event_maintenance_dir(journal);
  for (;;) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(marker, ec))) return;
    // Getting the mutex proves that no maintainer holds it, so it is released at once. A failed
    // two-second try starts over, and the wait has no overall limit.
    if (auto token = acquire_dir_mutex(marker, std::chrono::seconds(2), true)) {
      release_dir_mutex(marker, *token);
      return;
    }
  }
}

}  // namespace jiv::claims
