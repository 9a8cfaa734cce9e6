#include "backlog/reconcile/drift_emit.h"

#include <system_error>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "graph/nodes/node_ref.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/atomic_file/atomic_file.h"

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
