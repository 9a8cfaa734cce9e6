#pragma once
// A node's plan document: where its `plan_path` points, the YAML front matter
// at its head, the rung that front matter's status gives the node, and whether
// the plan is a blueprint meant to be executed. Any checkout can carry a plan,
// so it is read as a file an outside party wrote: a regular file of at most
// kPlanCap bytes, with front matter of a bounded size and expansion. Nothing
// here fails: whatever cannot be read is an absent result or the rung
// "unreadable".

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog_ready {

/// The largest plan document read.
inline constexpr std::size_t kPlanCap = 4 * 1024 * 1024;

/// The plan reads of one caller's pass: each plan path's metadata and front
/// matter read once, so one selection sees one version of a plan edited while
/// it runs, and pays one read per plan however many questions it asks.
class PlanReads {
 public:
  /// What the plan file at a path was found to be.
  struct Entry {
    bool stat_ok = false;                  ///< its metadata could be read
    std::optional<std::int64_t> mtime_ms;  ///< its modification time, when not before 1970
    std::optional<json_text::Json> frontmatter;
    /// The rung the front matter gives, once a caller worked it out.
    mutable std::optional<std::string_view> rung;
  };
  /// The entry of `path`, read on first use.
  const Entry& at(const std::string& path);
  /// Reads the entries of the paths not read yet, a few threads sharing them
  /// when there are many: a pass that knows which plans it will ask about
  /// reads them side by side rather than one after another.
  void read_ahead(const std::vector<std::string>& paths);

 private:
  std::map<std::string, Entry> entries_;
};

/// The file a node row's `plan_path` names: the anchor cut, "~" and "~/"
/// expanded with HOME, a relative path joined under the row's `cwd`. Nothing
/// without a usable path, HOME or `cwd`.
std::optional<std::string> resolve_plan_probe(const json_text::Json& row);

/// The front matter of the plan at `path` as an object in key order: empty for
/// a plan whose first line is no fence (or whose front matter is empty);
/// nothing for a file that cannot be read, an opening fence never closed, and
/// front matter that is malformed, not a mapping, or past the YAML bounds.
std::optional<json_text::Json> read_frontmatter(const std::string& path);

/// A front-matter value as text: "" for null, "true"/"false", a number's JSON
/// text, a string itself, a list or object as compact JSON.
std::string yaml_scalar_string(const json_text::Json& value);

/// How far a node's plan has come: "none", "unreadable", "idea", "design",
/// "ready", "in_progress", "in_review", "done" or "superseded". Read afresh
/// from the file on every call unless a pass's reads are given.
std::string_view plan_rung(const json_text::Json& row, PlanReads* reads = nullptr);

/// Whether the node's plan is a document meant to be executed: by its `kind`,
/// then its `type`, else by an "## Execution Strategy" line in it.
bool is_blueprint_doc(const json_text::Json& row);

}  // namespace jiv::backlog_ready
