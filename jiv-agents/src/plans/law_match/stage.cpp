/*
 * Builds the answer a harness hook gets before an agent edits files or starts a review, target or
 * blueprint stage. A request with paths selects laws by their globs and drops those the session
 * has already been shown, while one without paths reads a command from the hook and selects laws
 * by keyword, node id and project. Both read the live decision index first and render through the
 * same block, which keeps early lines whole and cuts later ones to pointers. Sources that cannot
 * be read turn into text or notes in the answer instead of errors. The per-session cursor on disk
 * is the one state that carries over between calls, and only the edit path touches it.
 */
#include "plans/law_match/stage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "base/shell_quote/shell_quote.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/api/typed_api.h"
#include "graph/model/model.h"
#include "mail/announce_read/announce_read.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/internal/row_text.h"
#include "plans/law_match/law_lane.h"
#include "plans/law_match/law_match.h"
#include "pr_watch/canonical_check/match_class.h"

namespace jiv::law_match {

namespace {

using Json = nlohmann::ordered_json;
using internal::row_text;

// The full text of the laws stays within this many bytes.
constexpr std::size_t kStageBudget = 1999;

// Renaming this directory would lose sight of the saved cursors, and running sessions would be
// shown their laws again.
constexpr const char* kCursorDir = "law-edit-seen";

// A session id that could name no file in the cursor directory, or one the
// file system would refuse, gets no cursor at all.
constexpr std::size_t kSessionIdMax = 255;

struct KindWord {
  std::string_view word;
  std::string_view kind;
};
// Words match exactly and in lower case. The views point at string literals, so they stay valid
// for the whole run.
constexpr std::array<KindWord, 7> kKindWords = {{{"review", "review"},
                                                 {"code-review", "review"},
                                                 {"sigma-review", "review"},
                                                 {"review-changes", "review"},
                                                 {"target", "target"},
                                                 {"execute", "target"},
                                                 {"blueprint", "blueprint"}}};

// These are searched as substrings of lowercased law text, so each must be lower case, and "port"
// also hits "support". A kind other than review or blueprint gets the target list.
std::vector<std::string_view> kind_keywords(std::string_view kind) {
  if (kind == "review") return {"review", "attest", "findings", "max_rounds"};
  if (kind == "blueprint")
    return {"blueprint", "plan", "planning", "difficulty", "model", "subagent", "python", "crate", "port", "verb"};
  return {"target", "execute", "worktree", "spawn", "review", "merge", "attest", "python", "crate", "port"};
}

std::string stage_trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// Without a usable id no cursor is loaded or saved, so matching laws are staged again on each
// edit.
std::optional<std::string> session_of(const Json& hook) {
  if (!hook.is_object()) return std::nullopt;
  auto it = hook.find("session_id");
  if (it == hook.end() || !it->is_string()) return std::nullopt;
  const std::string& id = it->get_ref<const std::string&>();
  if (id.empty() || id.size() > kSessionIdMax || id.find('\0') != std::string::npos) return std::nullopt;
  return id;
}

Json event_name_of(const Json& hook) {
  if (!hook.is_object()) return nullptr;
  auto it = hook.find("hook_event_name");
  return it == hook.end() ? Json(nullptr) : *it;
}

Json hook_output(const Json& hook, std::string context) {
  Json inner = Json::object();
  inner["hookEventName"] = event_name_of(hook);
  inner["additionalContext"] = std::move(context);
  return Json{{"hookSpecificOutput", std::move(inner)}};
}

// A null `stage` means the hook named no known stage. A null `output` with a stage set means there
// is nothing to tell the agent.
Json stage_answer(Json stage, Json output, const std::vector<std::string>& unread) {
  Json out = Json::object();
  out["ok"] = true;
  out["stage"] = std::move(stage);
  out["hook_output"] = std::move(output);
  out["unread"] = unread;
  return out;
}

// One glob matching one path is enough. A law whose `paths` is missing or not an array never
// matches, and entries that are not strings are passed over.
bool globs_match(const Json& law, const std::vector<std::string>& paths) {
  auto globs = law.find("paths");
  if (globs == law.end() || !globs->is_array()) return false;
  for (const auto& g : *globs) {
    if (!g.is_string()) continue;
    const std::string& glob = g.get_ref<const std::string&>();
    for (const auto& p : paths)
      if (sync_canonical::match_class(p, glob)) return true;
  }
  return false;
}

// `error` means the graph was not read. A node with no row is no error: it just leaves `project`
// empty, and the caller then tries the working directory.
struct NodeLookup {
  std::vector<std::string> scope_ids;
  std::optional<std::string> project;
  std::optional<std::string> error;
};

NodeLookup look_up_node(const std::string& node_id) {
  NodeLookup out;
  // The node's own id goes in before anything can fail, so laws that mention it are still found
  // when the graph is unreadable.
  out.scope_ids.push_back(node_id);
  if (graph_get::external_backend_selected()) {
    out.error = "graph: external backend selected";
    return out;
  }
  auto rows = backlog::api::rows(graph_get::default_graph_path());
  if (!rows) {
    out.error = "graph: " + rows.error().message();
    return out;
  }
  if (const auto* row = graph_get::find_entry(*rows, node_id)) {
    // Ids are compared with lowercased law text, so a parent stored as " EP-1234 " has to become
    // "ep-1234" here. The duplicate check below covers a row that names itself as its parent.
    const std::string parent = text::ascii_lower(stage_trimmed(row_text(*row, "parent")));
    if (!parent.empty() && std::find(out.scope_ids.begin(), out.scope_ids.end(), parent) == out.scope_ids.end())
      out.scope_ids.push_back(parent);
    const std::string project = text::ascii_lower(stage_trimmed(row_text(*row, "project")));
    if (!project.empty()) out.project = project;
  }
  return out;
}

// An unreadable graph or an unknown node counts as not closed, so no retraction is suggested on
// missing evidence.
bool node_closed(const std::string& reference) {
  auto node = backlog::api::node(graph_get::default_graph_path(), reference);
  if (!node || !*node) return false;
  const auto status = (*node)->status;
  return status == backlog::model::Status::Done || status == backlog::model::Status::Superseded;
}

Json prompt_answer(const Json& hook) {
  const std::vector<std::string> none;
  auto input = stage_input(hook);
  if (!input) return stage_answer(nullptr, nullptr, none);
  auto kind_found = stage_kind_of(input->first);
  if (!kind_found) return stage_answer(nullptr, nullptr, none);
  const std::string kind = *kind_found;

  std::vector<std::string> unread;
  PromptScope scope;
  scope.node_id = payload_node_id(input->second);
  // Only a prompt that names a node gets a project filter. Without one `scope.project` stays empty
  // and laws of all projects are candidates.
  if (scope.node_id) {
    NodeLookup found = look_up_node(*scope.node_id);
    scope.scope_ids = std::move(found.scope_ids);
    // After a graph error the working directory's project is not tried: the filter stays open and
    // the note tells the agent why.
    if (found.error) {
      unread.push_back("the node's epic and project (" + *found.error + ")");
    } else if (found.project) {
      scope.project = std::move(found.project);
    } else if (auto resolved = resolve_project(std::nullopt, settings_sources())) {
      scope.project = std::move(*resolved);
    } else {
      unread.push_back("the node's project (" + resolved.error() + "; scope filter open)");
    }
  }

  auto index = decision_index::default_store_live_counted();
  if (!index) {
    unread.push_back("the decision index (" + index.error() + ")");
    std::string context = "The decision index could not be read (" + index.error() +
                          "), so the rulings that govern this " + kind +
                          " are unknown. Run jiv backlog decisions --lane law --state live before you act on " + kind +
                          " policy.\n" + render_read_receipt(0, unread);
    return stage_answer(kind, hook_output(hook, std::move(context)), unread);
  }
  const auto lines = stage_matching_lines(decision_index::laws_of(index->rows), kind, scope, node_closed);
  // Three outcomes: matching lines give the full block, no lines but unread sources or damaged
  // rows give the receipt alone, and otherwise the output stays null.
  Json output = nullptr;
  if (!lines.empty())
    output = hook_output(hook, render_stage_block(kind, lines, index->damaged, unread));
  else if (!unread.empty() || index->damaged)
    output = hook_output(hook, render_read_receipt(index->damaged, unread));
  return stage_answer(kind, std::move(output), unread);
}

}  // namespace

std::string render_read_receipt(std::size_t unparsed, const std::vector<std::string>& unread) {
  std::string out;
  if (unparsed) out += std::to_string(unparsed) + " index row(s) could not be parsed, so this list may be incomplete.\n";
  for (const auto& note : unread) out += "Unread: " + note + "\n";
  return out;
}

std::string render_stage_block(std::string_view kind, const std::vector<std::string>& lines, std::size_t unparsed,
                               const std::vector<std::string>& unread) {
  std::string out = "## Law governing " + std::string(kind) + "\n\nThese live operator rulings govern the " +
                    std::string(kind) + " you are starting. Act inside them. Do not re-derive them.\n";
  std::size_t i = 0;
  // The first line goes in whole even if it breaks the budget, so the block has at least one
  // ruling in full.
  if (!lines.empty()) {
    out += lines[0] + "\n";
    i = 1;
  }
  // The test leaves out the line's own newline, so the text may reach 2000 bytes once it is added.
  // The first line that does not fit ends this loop for good, and shorter ones after it are not
  // pulled forward.
  for (; i < lines.size() && out.size() + lines[i].size() <= kStageBudget; ++i) out += lines[i] + "\n";
  // Pointers and the receipt are added with no size check. Graduation nudges start with "law: "
  // and not "- ", so they are dropped here.
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("- ", 0) != 0) continue;
    // For "- d-1 (s, global): text" the head is "d-1 (s, global" and the id is "d-1". The first
    // closing mark wins, even if the subject itself contains one.
    const std::size_t close = line.find("): ", 2);
    if (close == std::string::npos) continue;
    const std::string head = line.substr(2, close - 2);
    const std::string id = head.substr(0, head.find(" ("));
    out += "- " + head + "): jiv backlog decisions " + id + "\n";
  }
  return out + render_read_receipt(unparsed, unread);
}

// "/plugin:execute" loses its slash, then everything up to the last colon, and "execute" gives
// "target". Just one leading mark is removed, so "//review" names no stage.
std::optional<std::string> stage_kind_of(std::string_view command) {
  if (!command.empty() && (command.front() == '/' || command.front() == '$')) command.remove_prefix(1);
  const auto words = text::unicode_words(command);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  if (auto colon = word.rfind(':'); colon != std::string_view::npos) word = word.substr(colon + 1);
  if (word.empty()) return std::nullopt;
  for (const auto& k : kKindWords)
    if (k.word == word) return std::string(k.kind);
  return std::nullopt;
}

std::optional<std::string> payload_node_id(std::string_view text) {
  // The cast is needed because std::isalnum is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::string_view word : text::unicode_words(text)) {
    while (!word.empty() && !alnum(word.front())) word.remove_prefix(1);
    while (!word.empty() && !alnum(word.back())) word.remove_suffix(1);
    std::string id = text::ascii_lower(word);
    if (matches_node_id_shape(id)) return id;
  }
  return std::nullopt;
}

// The order of checks matters. The project filter comes first, so laws of other projects give no
// nudge. The nudge comes before the own-node and keyword tests, so a graduated law is reported
// even when it does not match the stage.
std::vector<std::string> stage_matching_lines(const std::vector<Json>& laws, std::string_view kind,
                                              const PromptScope& scope,
                                              const std::function<bool(const std::string&)>& closed) {
  std::vector<std::string> lines, nudges;
  const auto keywords = kind_keywords(kind);
  for (const auto& law : laws) {
    if (scope.project && !decision_index::row_in_scope(law, *scope.project)) continue;
    const std::string subject = stage_trimmed(row_text(law, "subject"));
    auto grad = law.find("graduation");
    if (grad != law.end() && grad->is_object() && row_text(*grad, "kind") == "should-be-enforced-but-i-did-not") {
      const std::string follow = row_text(*grad, "follow_up");
      // "node:ab-12cd3" yields "ab-12cd3". Follow-ups in any other form are left alone.
      if (follow.size() >= 5 && follow.rfind("node:", 0) == 0) {
        const std::string node = follow.substr(5);
        if (closed(node)) {
          // The subject is free text inside a command meant for pasting, so it is quoted to reach
          // the shell as one unchanged argument.
          const std::string quoted = shell_quote::posix_quote(subject);
          nudges.push_back("law: " + row_text(law, "decision_id") + " graduated (" + quoted + "): its node " + node +
                           " closed. Retract it: jiv inbox law retract " + quoted + " --reason \"graduation node " +
                           node + " closed\"");
        }
      }
    }
    // A law whose subject is the node itself is left out, while one about its parent can still
    // match below.
    if (scope.node_id && text::ascii_lower(subject) == *scope.node_id) continue;
    const std::string haystack = text::ascii_lower(row_text(law, "subject") + " " + row_text(law, "decision"));
    bool hit = std::any_of(keywords.begin(), keywords.end(),
                           [&](std::string_view k) { return haystack.find(k) != std::string::npos; }) ||
               std::any_of(scope.scope_ids.begin(), scope.scope_ids.end(),
                           [&](const std::string& id) { return haystack.find(id) != std::string::npos; });
    if (!hit) continue;
    if (auto line = stage_law_line(law)) lines.push_back(std::move(*line));
  }
  // Nudges go last, so the rulings get the byte budget first.
  lines.insert(lines.end(), std::make_move_iterator(nudges.begin()), std::make_move_iterator(nudges.end()));
  return lines;
}

std::vector<std::string> edit_stage_lines(const std::vector<Json>& laws, const std::vector<std::string>& paths,
                                          const Json& hook) {
  // These point into `laws`, which must stay unchanged until the lines are built.
  std::vector<const Json*> matched;
  for (const auto& law : laws)
    if (globs_match(law, paths)) matched.push_back(&law);
  if (auto session = session_of(hook)) {
    const auto root = decision_index::default_state_path();
    std::set<std::string> seen = announce_read::load_cursor(root, kCursorDir, *session);
    std::erase_if(matched, [&](const Json* law) { return seen.count(row_text(*law, "decision_id")) > 0; });
    if (!matched.empty()) {
      for (const Json* law : matched) {
        auto id = law->find("decision_id");
        if (id != law->end() && id->is_string()) seen.insert(id->get<std::string>());
      }
      // The set written holds the old ids plus the new ones and replaces the file's list. The
      // outcome is not checked: if the save fails, the laws are still returned now and will be
      // staged again later.
      announce_read::save_cursor(root, kCursorDir, *session, seen);
    }
  }
  std::vector<std::string> lines;
  for (const Json* law : matched)
    if (auto line = stage_law_line(*law)) lines.push_back(std::move(*line));
  return lines;
}

// `unread` stays empty here even when the index fails, as the context text carries that message.
// Damaged rows are mentioned only when some law is staged.
Json edit_answer(const Json& hook, const std::vector<std::string>& paths) {
  const std::vector<std::string> none;
  auto index = decision_index::default_store_live_counted();
  if (!index) {
    std::string context = "The decision index could not be read (" + index.error() +
                          "), so the rulings that govern this edit are unknown. Run `jiv backlog decisions --lane law "
                          "--state live` before you act on the files you are changing.\n";
    return stage_answer("edit", hook_output(hook, std::move(context)), none);
  }
  const auto lines = edit_stage_lines(decision_index::laws_of(index->rows), paths, hook);
  if (lines.empty()) return stage_answer("edit", nullptr, none);
  return stage_answer("edit", hook_output(hook, render_stage_block("edit", lines, index->damaged, none)), none);
}

Json stage_answer_with(StageRequest request) {
  // Paths decide the route, so a hook that also carries a prompt is still answered as an edit.
  if (!request.paths.empty()) return edit_answer(request.hook, request.paths);
  return prompt_answer(request.hook);
}

}  // namespace jiv::law_match
