#include "backlog/gates/done_evidence.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/store/members.h"

namespace jiv::backlog::done_evidence {

namespace {

bool set(const Json* v) { return v && !v->is_null(); }

bool non_blank(const Json* v) {
  return v && v->is_string() && !text::trim(v->get_ref<const std::string&>(), text::Blanks::Unicode).empty();
}

bool pr_ref(const Json* number, const Json* url, const Json* more) {
  if (number && (number->is_number_unsigned() || (number->is_number_integer() && number->get<std::int64_t>() >= 0)))
    return true;
  if (non_blank(url)) return true;
  return more && more->is_array() && !more->empty();
}

// The members the check reads, each found where it stood in the row before:
// rows in canonical form hold their members in one order, so a row of some
// seventy members is read in a few looks instead of a walk.
struct Reader {
  graph_store::MemberAt id{"id"}, completed_at{"completed_at"}, pr_number{"pr_number"}, pr_url{"pr_url"},
      additional_prs{"additional_prs"}, completion_note{"completion_note"}, artifact_url{"artifact_url"},
      retired{"retired"};

  bool pr(const Json::object_t& m) { return pr_ref(pr_number.find(m), pr_url.find(m), additional_prs.find(m)); }
  bool evidence(const Json::object_t& m) {
    return pr(m) || non_blank(completion_note.find(m)) || non_blank(artifact_url.find(m)) ||
           non_blank(retired.find(m));
  }
};

}  // namespace

bool has_pr_ref(const Json& row) { return row.is_object() && Reader().pr(row.get_ref<const Json::object_t&>()); }

std::optional<std::string> enforce(const Rows& before, const Rows& after) {
  // The completed rows without evidence, in row order. Only their ids are
  // looked for among the rows before, in one pass that keeps the later of two
  // rows of one id, as an index of every before row by id would answer.
  Reader read;
  std::vector<const std::string*> bare;
  for (const auto& row : after) {
    if (!row.is_object()) continue;
    const auto& m = row.get_ref<const Json::object_t&>();
    if (!set(read.completed_at.find(m))) continue;
    const Json* id = read.id.find(m);
    if (!id || !id->is_string() || read.evidence(m)) continue;
    bare.push_back(&id->get_ref<const std::string&>());
  }
  if (bare.empty() || before.empty()) return std::nullopt;
  // Per bare id: whether a row of it stood before, and whether the last one was completed.
  std::unordered_map<std::string_view, std::pair<bool, bool>> was;
  was.reserve(bare.size());
  for (const std::string* id : bare) was.emplace(*id, std::pair{false, false});
  for (const auto& row : before) {
    if (!row.is_object()) continue;
    const auto& m = row.get_ref<const Json::object_t&>();
    const Json* id = read.id.find(m);
    if (!id || !id->is_string()) continue;
    auto at = was.find(id->get_ref<const std::string&>());
    if (at != was.end()) at->second = {true, set(read.completed_at.find(m))};
  }
  for (const std::string* id : bare) {
    auto [stood, completed] = was.at(*id);
    if (!stood || completed) continue;
    return fmt::format(
        "refused: {0} would close done with no record of why. It carries no pr_number, pr_url or additional_prs, no "
        "completion_note and no artifact_url. Nothing was written. Close it with one of: jiv backlog done {0} "
        "--pr-number <n>, --note \"<why it is done>\", or --link <artifact url>. To stamp the note before a bare "
        "close, use the native door: jiv-agents backlog update {0} --completion-note \"<why>\".",
        *id);
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::done_evidence
