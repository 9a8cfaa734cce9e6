#include "backlog/reconcile/drift_emit.h"

#include <cstdio>
#include <map>
#include <system_error>

#include "base/digest/md5.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "graph/nodes/node_ref.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::drift_emit {

namespace fs = std::filesystem;
using json_text::Json;

Result<fs::path, std::string> write_retro_sentinel(const drift_scan::MergeDriftRecord& record, const fs::path& dir) {
  // The id names the file; one holding "/" or ".." would write outside the
  // directory, so only a well-formed node id gets a sentinel.
  if (!backlog::node_ref::is_wellformed_node_id(record.node_id)) return Err(std::string("the node id is not a file name"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("create " + dir.string() + ": " + ec.message());
  Json doc = Json::object();
  doc["node_id"] = record.node_id;
  doc["pr_number"] = record.pr_number;
  doc["pr_url"] = record.pr_url ? Json(*record.pr_url) : Json(nullptr);
  doc["merged_at"] = record.merged_at ? Json(*record.merged_at) : Json(nullptr);
  doc["plan_path"] = record.plan_path ? Json(*record.plan_path) : Json(nullptr);
  doc["closed_by"] = "backlog-reconcile";
  doc["closed_at"] = time_text::rfc3339_micros(time_text::Clock::now());
  const fs::path path = dir / (record.node_id + ".json");
  // Through a temporary and a rename, so a reader never sees half a sentinel.
  if (auto w = atomic_file::write_file_atomic(path, json_text::indented_dumps(doc) + "\n", 0644); !w)
    return Err(w.error().message());
  return path;
}

std::optional<fs::path> record_journal(const drift_scan::MergeDriftRecord& record) {
  // The stop engine reads and writes the space's project journal; the
  // checkout's own `.jiv/events.jsonl` is where older versions kept it, so
  // it is moved over and never written here.
  if (record.cwd && !record.cwd->empty()) return paths::move_legacy_journal(fs::path(*record.cwd));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto space = paths::space_dir_opt(cwd);
  if (!space) return std::nullopt;
  return *space / "events.jsonl";
}

namespace {

// The manifest's front matter as key/value pairs: only a text opening with
// "---" has one, closed by the next "\n---"; an unclosed one reads as none.
std::map<std::string, std::string, std::less<>> manifest_front_matter(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  if (text.size() <= 2 || !text.starts_with("---")) return out;
  std::string_view rest = text.substr(3);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  const auto end = rest.find("\n---");
  if (end == std::string_view::npos) return out;
  std::string_view fm = rest.substr(0, end);
  while (true) {
    const auto nl = fm.find('\n');
    std::string_view line = fm.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = text::trim(line.substr(colon + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      out[std::string(text::trim(line.substr(0, colon)))] = std::string(value);
    }
    if (nl == std::string_view::npos) break;
    fm.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view field(const std::map<std::string, std::string, std::less<>>& fm, std::string_view key) {
  auto it = fm.find(key);
  return it == fm.end() ? std::string_view{} : text::trim(it->second);
}

}  // namespace

std::optional<fs::path> emit_session_satisfied_for_record(const drift_scan::MergeDriftRecord& record,
                                                          std::string_view reason) {
  // Only the checkout the pull request was worked in can say which session
  // it satisfies; the current directory is never a stand-in for it.
  if (!record.cwd || record.cwd->empty()) return std::nullopt;
  const fs::path manifest = fs::path(*record.cwd) / ".jiv" / "target-state.md";
  std::error_code ec;
  if (!fs::exists(manifest, ec) || ec) return std::nullopt;
  auto text = safe_read::read_regular(manifest, safe_read::kConfigCap);
  std::map<std::string, std::string, std::less<>> fm;
  if (text && text::first_invalid_utf8(*text) == std::string_view::npos) fm = manifest_front_matter(*text);
  if (field(fm, "status") != "IN_PROGRESS") return std::nullopt;
  auto pr = text::parse_decimal<std::int64_t>(field(fm, "pr_number"), {.plus = true, .minus = true});
  if (!pr || *pr != record.pr_number) return std::nullopt;
  const std::string session(field(fm, "session_id"));
  if (session.empty() || session == "null") return std::nullopt;
  // The hash is of the bytes as they are now, so a manifest rewritten since
  // the first read is fingerprinted as it stands.
  auto bytes = safe_read::read_regular(manifest, safe_read::kConfigCap);
  if (!bytes) return std::nullopt;
  // The stop engine reads verdicts from the project journal, so the event goes
  // there rather than beside the manifest, where older versions kept it.
  auto journal = record_journal(record);
  if (!journal) return std::nullopt;
  Json data = Json::object();
  data["source"] = "pr_merge";
  data["reason"] = std::string(reason);
  data["session_id"] = session;
  data["gate_state_hash"] = digest::md5_hex(*bytes);
  if (record.pr_url) data["evidence_url"] = *record.pr_url;
  if (auto emitted = events::EventEmitter(*journal, "backlog").emit("session_satisfied", data); !emitted) {
    std::fprintf(stderr,
                 "reconcile: session_satisfied emit failed for %s (session=%s): %s; merge close unaffected, defensive "
                 "stop-hook probe is the backstop\n",
                 text::visible_controls(record.node_id).c_str(), text::visible_controls(session).c_str(),
                 text::visible_controls(emitted.error().message()).c_str());
    return std::nullopt;
  }
  return journal;
}

std::optional<fs::path> emit_human_touch_for_record(const drift_scan::MergeDriftRecord& record) {
  auto journal = record_journal(record);
  if (!journal) return std::nullopt;
  Json data = Json::object();
  data["graph_node_id"] = record.node_id;
  data["source"] = "merge";
  data["resolution"] = "ok";
  if (!events::EventEmitter(*journal, "backlog").emit("human_touch", data)) return std::nullopt;
  return journal;
}

}  // namespace jiv::backlog::drift_emit
