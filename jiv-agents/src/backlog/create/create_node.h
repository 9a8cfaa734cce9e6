#pragma once
// Filing one backlog node: the arguments checked before anything is read, an id
// minted that is never reused, where the filing came from, the whole row set
// written under the graph lock against the version it was read at (a rival's
// write between the two starts the filing over with a new id), and the node
// read back to prove the write landed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backlog/create/create_cli.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::create_cli {

/// A filing's outcome: the filed node's id, or the existing row a lookup named.
struct Born {
  std::string id;
  std::optional<json_text::Json> existing;
};

/// Given all rows read at the start of an attempt, a row already standing for
/// this filing; filing then stops before minting and writes nothing.
using ExistingRow = std::function<std::optional<json_text::Json>(const std::vector<json_text::Json>& rows)>;

/// The lookup of a plain filing: no row ever stands for it.
std::optional<json_text::Json> no_existing_row(const std::vector<json_text::Json>& rows);

/// Points inside a filing where the caller's own code runs; all empty for the verbs.
struct FilingSeams {
  /// Just before an attempt's write, with the attempt number (from 0).
  std::function<void(int attempt)> before_write;
  /// Right after the write landed, with the new id.
  std::function<void(const std::string& id)> after_write;
  /// The wait between attempts after a version conflict.
  std::chrono::milliseconds retry_wait{100};
};

/// The new node's record: its 47 members in the order rows store them.
struct RecordInputs {
  std::string id, title, type, cwd, priority, difficulty, domain, now, source_kind, request_origin;
  std::optional<std::string> parent, project, roadmap_id, vision_path, details, size, batch, origin_evidence;
  std::vector<std::string> tags, blocked_by;
  bool blocks_everything = false;
  std::optional<std::string> source_session_id, source_harness, source_model, source_effort, source_parent_session,
      source_team, source_cwd, source_node_id, source_plan_path;
};
json_text::Json node_record(const RecordInputs& in);

/// The checks that run before anything is read, in their order: the filing's
/// normalised difficulty and tags, or the first refusal.
struct Checked {
  std::string difficulty;
  std::vector<std::string> tags;
  std::string request_origin;
  std::optional<std::string> origin_evidence;
};
Result<Checked, Refusal> validate(const AddArgs& args);

/// The parent refusal of a filing under `parent` (a reference): a parent that
/// is done, deferred or superseded, or one that nests epics too deep; a
/// reference that names no row is not refused here.
std::optional<std::string> birth_parent_refusal(const std::vector<json_text::Json>& rows,
                                                const json_text::Json& record, std::string_view parent);

/// Files one node from `args`; `existing` may name a row that stands for it already.
Result<Born, Refusal> create_node(const AddArgs& args, const ExistingRow& existing = no_existing_row,
                                  const FilingSeams& seams = {});

/// Records the filing session's creation vote on the new node, one per voter; a
/// vote that cannot be recorded is one warning line, never a failed filing.
/// `before_write` runs after the rows are read, just before the write.
void append_creation_vote(const std::filesystem::path& graph_path, const std::string& id, const std::string& evidence,
                          const std::function<void()>& before_write = nullptr);

/// The `add` verb: the words after it; prints the filed node's id and title as
/// one indented JSON object and gives the exit code.
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog::create_cli
