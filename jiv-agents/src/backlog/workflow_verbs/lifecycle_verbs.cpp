/*
 * Carries six backlog verbs from their raw words to an exit code. Each verb reads its words in its
 * own loop and hands some forms it does not take to the front end. The verbs that change the graph
 * refuse a foreign tracker backend and check ids before calling a `workflows::` write. That write
 * fills a report or state object, which then drives the receipts, the journal event and the plan
 * projections. Rows read before a write are a snapshot taken for early refusals, so the outcome of
 * the write itself decides what is printed last.
 */
#include "backlog/workflow_verbs/lifecycle_verbs.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/forward/forward.h"
#include "backlog/merge_state/merge_evidence.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/supersession/supersession.h"
#include "backlog/workflow_verbs/done_verb.h"
#include "backlog/workflow_verbs/internal/print.h"
#include "backlog/workflow_verbs/workflow_verbs.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/writes/close.h"
#include "graph/writes/reopen.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog::workflow_verbs {

namespace fs = std::filesystem;
namespace me = merge_evidence;
using json_text::Json;

namespace {

using print::err;
using print::out;

// Looks at every word, including one that stands as the value of a flag, so `queue <id> --reason
// -h` counts as a request for help.
bool help_word_in(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "-h" || w == "--help"; });
}

// The value of "--flag=value" up to the next "=", or none when the word is not that flag joined.
std::optional<std::string> joined_value(const std::string& word, std::string_view flag, bool to_next_equals) {
  // The size test comes first because the last test indexes one past the flag. Demanding "=" at
  // that spot keeps a longer flag from matching: "--reasonable=x" has "a" there and is not
  // "--reason".
  if (word.size() <= flag.size() || word.compare(0, flag.size(), flag) != 0 || word[flag.size()] != '=')
    return std::nullopt;
  std::string_view rest = std::string_view(word).substr(flag.size() + 1);
  // For "--reason=a=b" the cut form gives "a" and the whole form gives "a=b". Without a second
  // "=", find returns npos and both forms give the full rest.
  return std::string(to_next_equals ? rest.substr(0, rest.find('=')) : rest);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

constexpr const char* kReopenUsage = "jiv backlog reopen <id> --reason TEXT [--force]";

}  // namespace

// ---- reopen -----------------------------------------------------------------------

int run_reopen(const std::vector<std::string>& words) {
  // All words are read before anything is judged, so help is honoured wherever it stands. A
  // repeated --reason replaces the earlier one.
  std::optional<std::string> id, reason;
  bool force = false, help = false, usage = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-R" || w == "--reason") {
      // A trailing -R with no word after it clears even a reason given earlier, which then ends in
      // the missing option error below.
      reason = i + 1 < words.size() ? std::optional<std::string>(words[++i]) : std::nullopt;
    } else if (auto v = joined_value(w, "--reason", true)) {
      reason = v;
    } else if (w == "-F" || w == "--force") {
      force = true;
    } else if (w == "-h" || w == "--help") {
      // Needs more than one character, so a lone "-" is taken as the id and fails the id check
      // later.
      help = true;
    } else if (w.size() > 1 && w[0] == '-') {
      usage = true;
    } else if (!id) {
      id = w;
    } else {
      usage = true;
    }
  }
  // Help wins over a bad word when both are present. Both print the same line on stdout; only the
  // exit code, 0 or 2, tells them apart.
  if (help || usage) {
    out(std::string(kReopenUsage) + "\n");
    return help ? 0 : 2;
  }
  if (refuse_non_graph_backend("reopen")) return 1;
  if (!id || !reason) {
    err(fmt::format("Missing option '--reason' / '-R'.\nUsage: {}\n", kReopenUsage));
    return 2;
  }
  if (!node_ref::has_node_id_prefix(*id)) {
    err(fmt::format("Error: task_id must be a <prefix>-<4..8 hex> node id, got '{}'\n", *id));
    return 1;
  }
  // The trimmed text is what gets stored, printed and journaled; a reason of blanks alone is
  // refused before the graph is read.
  const std::string why = trimmed(*reason);
  if (why.empty()) {
    err("Error: --reason cannot be blank\n");
    return 2;
  }
  const fs::path graph_path = settings::graph_path();
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) {
    err("Error: the backlog graph could not be read\n");
    return 1;
  }
  // Shared by the two ways a node can be archived: found only through the archive lookup, or still
  // among the rows read but carrying archived_at. Both end in exit code 4.
  auto archived = [&](const Json& row, const std::string& shown) {
    err(fmt::format("Refused: {0} is archived (terminal since {1}), not in the working graph. Run `jiv backlog "
                    "unarchive {0}` first, then reopen it.\n",
                    shown, workflows::archived_since(row)));
    return 4;
  };
  // The working rows are searched first and the archive only on a miss, so an archived id gets the
  // unarchive advice instead of "not found".
  const Json* found = workflows::find_node(*rows, *id);
  if (!found) {
    if (auto entry = workflows::archived_entry(graph_path, *id))
      return archived(*entry, graph_store::s_str(*entry, "id").value_or(*id));
    err(fmt::format("Error: feature {} not found\n", *id));
    return 1;
  }
  // From here on the id stored in the row replaces the word that was typed.
  const std::string nid = graph_store::s_str(*found, "id").value_or(*id);
  if (workflows::truthy_field(*found, "archived_at")) return archived(*found, nid);
  // Asking to reopen an open node is a warning with exit code 0, so repeating the command does no
  // harm.
  if (!workflows::truthy_field(*found, "completed_at")) {
    err(fmt::format("warning: {} is not done; nothing to reopen\n", nid));
    return 0;
  }
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
  bool forced = false;
  // A node with no PR refs skips the evidence lookup altogether; its event then carries null for
  // both pr_number and pr_state.
  const std::vector<me::PrRef> refs = me::node_pr_refs(*found);
  if (!refs.empty()) {
    std::optional<fs::path> cwd;
    if (auto c = graph_store::s_str(*found, "cwd")) cwd = fs::path(*c);
    const me::MergeEvidence ev = me::resolve_merge_evidence(refs, cwd);
    pr_number = evidence_pr_number(ev, refs);
    switch (ev.verdict) {
      case me::MergeVerdict::unavailable:
        // Without evidence the work may already have shipped, so only force goes on. `forced`
        // stays false here because it records just the override of a known merge.
        if (!force) {
          err(me::render_merge_evidence_failure(nid, ev, "done") + "\n");
          return 4;
        }
        pr_state = "UNKNOWN";
        break;
      // An open PR has not landed, so the reopen needs no force.
      case me::MergeVerdict::open:
        pr_state = "OPEN";
        break;
      case me::MergeVerdict::merged: {
        const std::string suffix = ev.url ? fmt::format(" ({})", *ev.url) : "";
        // This is the case the evidence lookup exists for: a merged PR blocks the reopen with exit
        // code 3 unless force is given, and the override is then announced on stderr and recorded
        // in the event.
        if (!force) {
          err(fmt::format("Refused: a referenced PR is MERGED, so {}'s work is in main{}. Reopening would make the "
                          "graph assert that shipped work did not ship.\n  If work remains, file it: jiv backlog idea "
                          "\"<what is left>\"\n  If the close itself was wrong: reopen --force --reason \"...\"\n",
                          nid, suffix));
          return 3;
        }
        err(fmt::format("Warning: force-reopening {} (reason: {}). A referenced PR is MERGED{}.\n", nid, why, suffix));
        pr_state = "MERGED";
        forced = true;
        break;
      }
      case me::MergeVerdict::refused:
        // A read that failed for a reason other than availability decides nothing.
        if (ev.kind) {
          // This return does not look at force, so force cannot get past it. A refused verdict
          // without a kind goes on below as UNKNOWN.
          err(me::render_merge_evidence_failure(nid, ev, "done") + "\n");
          return 3;
        }
        pr_state = "UNKNOWN";
        break;
    }
  }
  // The statuses come from the snapshot and are moved into the step, while `report` is filled by
  // the step and read after the write returns.
  workflows::ReopenStatuses statuses = workflows::reopen_statuses(*rows, nid);
  workflows::ReopenReport report;
  auto wrote = backlog::mutate_single_row(graph_path, "backlog_reopen",
                                          workflows::reopen_node(nid, why, std::move(statuses), report));
  if (!wrote) {
    err(fmt::format("Error: {}\n", wrote.error().message()));
    return 1;
  }
  // The node was present and done in the snapshot, but another writer may have removed or reopened
  // it since. The step reports what it met, and a node that is already open still counts as
  // success.
  if (report.not_found) {
    err(fmt::format("Error: feature {} not found\n", nid));
    return 1;
  }
  if (report.not_done) {
    err(fmt::format("warning: {} was reopened by another writer; nothing to do\n", nid));
    return 0;
  }
  for (const auto& parent : report.warned)
    out(fmt::format("warning: parent {0} is done on its own evidence and now has an open child; `jiv backlog reopen "
                    "{0} --reason \"...\"` if that is wrong\n",
                    parent));
  // `cascade` holds the parents reopened along with the node, while `warned` holds those left
  // done. Only the cascade goes into the event and the projections below.
  if (report.cascade.empty())
    out(fmt::format("Reopened {}\n", nid));
  else
    out(fmt::format("Reopened {} (cascade: {})\n", nid, fmt::join(report.cascade, ", ")));
  // Built only after the write has succeeded, so the journal never tells of a reopen that was
  // refused. Numbers and states that were not found are written as null, which keeps the same keys
  // in every event.
  Json data = Json::object();
  data["node_id"] = nid;
  data["reason"] = why;
  data["forced"] = forced;
  data["pr_number"] = pr_number ? Json(*pr_number) : Json(nullptr);
  data["pr_state"] = pr_state ? Json(*pr_state) : Json(nullptr);
  data["cascade_reopened"] = Json(report.cascade);
  emit_event("backlog_reopened", data);
  // The node and each parent reopened with it are projected onto their plans, since each of them
  // has changed state. The recompute that follows has its result dropped: the reopen is already
  // stored, so a failure there must not turn the exit code into an error.
  project_one_off_terminal(graph_path, nid);
  for (const auto& parent : report.cascade) project_one_off_terminal(graph_path, parent);
  (void)backlog::mutate_single_row(graph_path, "backlog_reopen_recompute", workflows::recompute_rows());
  return 0;
}

// ---- contain ----------------------------------------------------------------------

namespace {

constexpr const char* kContainUsage = "Usage: jiv backlog contain <owner> <task_id>... [--surface <repo-relative-path>]...";

void print_contain_help() {
  out(fmt::format(
      "{}\n\nFold existing nodes into an owner in one locked mutation.\nA contained child ships inside the owner's PR "
      "and closes with it.\n--surface stamps the declared work files on each contained child.\nPass it once per "
      "path.\nA declared child closes on the owner's merge only when the merged PR touches a declared surface, or the "
      "PR body binds the child.\nWith neither, the cascade releases the containment and the child stays open.\n",
      kContainUsage));
}

}  // namespace

// A bare `contain` goes to the front end, but help is answered here. The word checks exit with 2
// before the backend check, so a malformed --surface is reported under any backend.
int run_contain(const std::vector<std::string>& words) {
  if (words.empty()) return forward::forward_to_python("contain", words);
  if (help_word_in(words)) {
    print_contain_help();
    return 0;
  }
  std::optional<std::string> owner;
  std::vector<std::string> task_words, given_surfaces;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The next word is taken as the path whatever it looks like, even when it starts with a dash.
    if (w == "--surface") {
      if (i + 1 >= words.size()) {
        err("Error: --surface needs a path value\n");
        return 2;
      }
      given_surfaces.push_back(words[++i]);
    } else if (auto v = joined_value(w, "--surface", false)) {
      // The path is kept whole, so "--surface=a=b" gives "a=b"; cutting at the second "=" would
      // damage a file name.
      given_surfaces.push_back(*v);
    } else if (!w.empty() && w[0] == '-') {
      err(fmt::format("Error: --surface cannot be mixed with other flags: {}\n", w));
      return 2;
    } else if (!owner) {
      // Position decides the role: the first free word is the owner and the later ones are tasks.
      // Task words may be comma lists, which are split further down.
      owner = w;
    } else {
      task_words.push_back(w);
    }
  }
  if (!given_surfaces.empty() && !owner) {
    err("Error: --surface needs an owner and at least one task_id\n");
    return 2;
  }
  if (refuse_non_graph_backend("contain")) return 1;
  // Task words are gathered only once an owner is set, so getting past the empty check also proves
  // that `owner` holds a value for the lookups below.
  const std::vector<std::string> ids = expand_id_args(task_words);
  if (ids.empty()) {
    err("Error: at least one task_id is required\n");
    return 1;
  }
  std::vector<std::string> surfaces;
  for (const auto& s : given_surfaces) {
    // Duplicates are dropped after normalizing, so two spellings of one path count once. The order
    // of first mention is kept, and one path that normalizes to nothing refuses the whole command.
    std::string n = supersession::normalize_surface(s);
    if (n.empty()) {
      err(fmt::format("Error: --surface {} normalizes to an empty path\n", text::debug_quoted(s)));
      return 2;
    }
    if (std::find(surfaces.begin(), surfaces.end(), n) == surfaces.end()) surfaces.push_back(std::move(n));
  }
  const fs::path graph_path = settings::graph_path();
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) {
    err("Error: the backlog graph could not be read\n");
    return 1;
  }
  const Json* owner_row = workflows::find_node(*rows, *owner);
  if (!owner_row) {
    err(fmt::format("Error: owner not found: {}\n", *owner));
    return 3;
  }
  const std::string owner_id = graph_store::s_str(*owner_row, "id").value_or(*owner);
  // The owner is tested before any child is touched. A done owner is answered first, ahead of
  // deferral or supersession, because no later close would reach its children.
  if (workflows::truthy_field(*owner_row, "completed_at")) {
    err(fmt::format("Error: owner {} is done; its PR already merged, so nothing will ever close a node folded into it "
                    "now\n",
                    owner_id));
    return 2;
  }
  // Either field stops the command, but the message must name the right way out. A non-empty
  // superseded_by picks the unsupersede advice even when the node is also deferred; otherwise the
  // undefer advice is given.
  if (workflows::truthy_field(*owner_row, "deferred_at") || workflows::truthy_field(*owner_row, "superseded_by")) {
    const std::string shown_id = graph_store::s_str(*owner_row, "id").value_or("?");
    const auto successor = graph_store::s_str(*owner_row, "superseded_by");
    const bool superseded = successor && !successor->empty();
    err(fmt::format(
        "{} resolves to {}, which {}; {}, so stamping containment here would leave every adoptee undispatchable with "
        "the no verb to free it. {}\n",
        *owner, shown_id, superseded ? fmt::format("was superseded by {}", *successor) : std::string("is deferred"),
        superseded ? "its death already released the nodes it contained and nothing re-runs that release"
                   : "its contained nodes remain folded under it (defer keeps containment; nothing re-runs a release)",
        superseded ? fmt::format("Run `jiv backlog unsupersede {}` to revive it (clears superseded_by; `undefer` does "
                                 "not), or point the adopt list at the superseding node, or give the group a new slug "
                                 "so it mints a live delivery unit",
                                 shown_id)
                   : fmt::format("Run `jiv backlog undefer {}` first (its children resume contained, not released), "
                                 "or drop the adopt list from this group",
                                 shown_id)));
    return 2;
  }
  workflows::ContainState state;
  // A non-zero code from the write becomes the exit code as it stands, and neither warnings nor
  // receipts are printed then.
  if (int code = workflows::contain_nodes(graph_path, owner_id, ids, surfaces, state); code != 0) return code;
  for (const auto& w : state.warnings) err(w + "\n");
  const std::string suffix = surfaces.empty() ? "" : fmt::format(" (surfaces: {})", fmt::join(surfaces, ", "));
  for (const auto& child : state.contained)
    out(fmt::format("contained {0} into {1}; it ships inside {1}'s PR{2}\n", child, owner_id, suffix));
  return 0;
}

// ---- supersede --------------------------------------------------------------------

namespace {

constexpr const char* kSupersedeUsage =
    "jiv backlog supersede <new> --replaces <old> --cause \"<what the old node was for>\" --surface <path/it/owned>";

// A surface path as a supersession stores it, or none when it names no
// repository-relative file.
std::optional<std::string> valid_surface(std::string_view given) {
  // Backslashes are turned first, so "src\a.h" is checked and stored as "src/a.h". A leading slash
  // is refused because the path must be relative to the repository.
  std::string s = trimmed(given);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty() || s.front() == '/') return std::nullopt;
  // A view into `s`, which must stay unchanged while the loop walks it.
  std::string_view rest = s;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // Empty, "." and ".." segments are refused rather than resolved, so "a//b", "./a" and "a/../b"
    // all fail. A trailing slash fails too: "a/" yields "a" and then an empty segment.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return s;
}

}  // namespace

int run_supersede(const std::vector<std::string>& words) {
  // Passes on the words as typed, not the split form, so the front end does its own reading of
  // "--flag=value".
  auto hand_on = [&] { return forward::forward_to_python("supersede", words); };
  if (words.empty() || help_word_in(words)) return hand_on();
  const std::vector<std::string> split = split_flag_values(words);
  std::optional<std::string> new_id, old_id, cause, reason;
  std::vector<std::string> given_surfaces;
  bool force = false, usage = false;
  for (std::size_t i = 0; i < split.size(); ++i) {
    const std::string& w = split[i];
    // Moves `i` past the value it takes. At the end of the words it gives none and leaves `i`
    // alone, and the caller's option becomes unset.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 < split.size()) return split[++i];
      return std::nullopt;
    };
    if (w == "--replaces") {
      old_id = next();
    } else if (w == "--cause") {
      cause = next();
    } else if (w == "-R" || w == "--reason") {
      reason = next();
    } else if (w == "--surface") {
      auto v = next();
      if (!v) usage = true;
      else given_surfaces.push_back(*v);
    } else if (w == "-F" || w == "--force") {
      force = true;
    } else if (!w.empty() && w[0] == '-') {
      usage = true;
    } else if (!new_id) {
      new_id = w;
    } else {
      usage = true;
    }
  }
  // A bad word or a missing id is left to the front end. A missing cause or surface is not: those
  // get their own explanation below.
  if (usage || !new_id || !old_id) return hand_on();
  if (refuse_non_graph_backend("supersede")) return 1;
  if (!node_ref::has_node_id_prefix(*new_id)) {
    err(fmt::format("Error: new_id must be a <prefix>-<4..8 hex> node id, got '{}'\n", *new_id));
    return 1;
  }
  if (!node_ref::has_node_id_prefix(*old_id)) {
    err(fmt::format("Error: --replaces must be a <prefix>-<4..8 hex> node id, got '{}'\n", *old_id));
    return 1;
  }
  // Compares the two ids as typed, before either is looked up in the graph.
  if (*new_id == *old_id) {
    err("Error: cannot supersede self\n");
    return 1;
  }
  // A missing cause and a blank one both become an empty string, so one refusal covers them.
  const std::string why = cause ? trimmed(*cause) : std::string();
  if (why.empty()) {
    err(fmt::format("Error: --cause is required and cannot be blank.\nA supersede carries the evidence trail: what the "
                    "old\nnode was for, and which repo paths must change to prove the new one\nreplaced it. The old "
                    "node's status reads superseded from the edge\nalone; a merged PR covering every declared surface "
                    "later stamps the\nevidence verified_at.\n  {}\n",
                    kSupersedeUsage));
    return 1;
  }
  if (given_surfaces.empty()) {
    err(fmt::format("Error: at least one --surface is required.\nName the repo-relative paths the old node owned; a "
                    "merged PR\ntouching all of them is what verifies this supersede.\n  {}\n",
                    kSupersedeUsage));
    return 1;
  }
  std::vector<std::string> surfaces;
  // Each path is checked before the write, so one bad path refuses the command with nothing
  // changed. Duplicates are compared in stored form: "a\b" and "a/b" count as one.
  for (const auto& s : given_surfaces) {
    auto v = valid_surface(s);
    if (!v) {
      err(fmt::format("Error: --surface must be a non-empty repo-relative path: {}\n", text::debug_quoted(s)));
      return 1;
    }
    if (std::find(surfaces.begin(), surfaces.end(), *v) == surfaces.end()) surfaces.push_back(std::move(*v));
  }
  workflows::SupersedeInput input;
  input.new_ref = *new_id;
  input.old_ref = *old_id;
  input.cause = why;
  input.surfaces = surfaces;
  // Unlike the cause, the optional reason is passed on untrimmed and may be absent.
  input.reason = reason;
  input.force = force;
  workflows::SupersedeState state;
  const fs::path graph_path = settings::graph_path();
  // The write sets the exit code and fills `state`. The lines below read it only after success, so
  // a refused supersede prints no receipt.
  const workflows::SupersedeRun run = workflows::supersede_node(graph_path, std::move(input), state);
  if (run.exit_code != 0) return run.exit_code;
  out(fmt::format("superseded {} with {}\n", *old_id, *new_id));
  if (!state.released.empty())
    out(fmt::format("Released {} contained node(s) from {}; they are dispatchable again: {}\n", state.released.size(),
                    *old_id, fmt::join(state.released, ", ")));
  if (!state.cleared.empty())
    out(fmt::format("Cleared parent on {} child(ren) of {} (revive-safe; a later undefer/unsupersede cannot strand "
                    "them): {}\n",
                    state.cleared.size(), *old_id, fmt::join(state.cleared, ", ")));
  // Collects both nodes of the pair and the further ones the write listed for replanning. The
  // projection comes after the write because it reads the graph again.
  std::vector<std::string> ids;
  if (state.pair) ids = {state.pair->first, state.pair->second};
  ids.insert(ids.end(), state.replan.begin(), state.replan.end());
  if (!ids.empty()) project_plans(graph_path, ids);
  return 0;
}

// ---- queue, unqueue, queued -------------------------------------------------------

namespace {

// The early look: every id must name a node before the locked write runs.
std::optional<int> check_nodes(const fs::path& graph_path, const std::vector<std::string>& ids) {
  // Gives the exit code to leave with, or none to go on. This read is separate from the write, so
  // the write's own error still has to be handled by the caller.
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) {
    err("Error: the backlog graph could not be read\n");
    return 1;
  }
  if (auto missing = require_nodes(*rows, ids)) {
    err(fmt::format("Error: {}\n", *missing));
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int run_queue(const std::vector<std::string>& words) {
  if (words.empty() || help_word_in(words)) return forward::forward_to_python("queue", words);
  const std::vector<std::string> split = split_flag_values(words);
  std::optional<std::string> reason;
  std::vector<std::string> id_words;
  for (std::size_t i = 0; i < split.size(); ++i) {
    if (split[i] == "-R" || split[i] == "--reason") {
      // A flag without its value is left to the front end, which gets the split words here.
      if (i + 1 >= split.size()) return forward::forward_to_python("queue", split);
      reason = split[++i];
    } else {
      // An unknown flag also lands here and is then judged as an id by the check below.
      id_words.push_back(split[i]);
    }
  }
  if (refuse_non_graph_backend("queue")) return 1;
  auto expanded = expand_valid_ids(id_words);
  if (auto* code = std::get_if<int>(&expanded)) return *code;
  const auto& ids = std::get<std::vector<std::string>>(expanded);
  // A blank reason is dropped and the node is queued without one, whereas reopen refuses a blank
  // reason.
  if (reason) {
    reason = trimmed(*reason);
    if (reason->empty()) reason.reset();
  }
  const fs::path graph_path = settings::graph_path();
  if (auto code = check_nodes(graph_path, ids)) return *code;
  auto wrote = workflows::queue_nodes(graph_path, ids, reason);
  if (!wrote) {
    err(fmt::format("Error: {}\n", wrote.error().message()));
    return 1;
  }
  // Receipts follow one write covering all the ids, so none is printed when that write fails.
  for (const auto& id : ids)
    out(reason ? fmt::format("Queued {}: \"{}\"\n", id, *reason) : fmt::format("Queued {}\n", id));
  return 0;
}

// Takes no flags of its own, so the words go to the id check unsplit and are all treated as ids or
// comma lists.
int run_unqueue(const std::vector<std::string>& words) {
  if (words.empty() || help_word_in(words)) return forward::forward_to_python("unqueue", words);
  if (refuse_non_graph_backend("unqueue")) return 1;
  auto expanded = expand_valid_ids(words);
  if (auto* code = std::get_if<int>(&expanded)) return *code;
  const auto& ids = std::get<std::vector<std::string>>(expanded);
  const fs::path graph_path = settings::graph_path();
  if (auto code = check_nodes(graph_path, ids)) return *code;
  // The step fills the list afresh on every run, so it holds what the final run found.
  std::vector<std::string> not_queued;
  auto wrote = workflows::unqueue_nodes(graph_path, ids, not_queued);
  if (!wrote) {
    err(fmt::format("Error: {}\n", wrote.error().message()));
    return 1;
  }
  // A node that was not queued brings only a warning; the exit code stays 0.
  for (const auto& id : not_queued) err(fmt::format("warning: {} was not queued\n", id));
  for (const auto& id : ids) out(fmt::format("Unqueued {}\n", id));
  return 0;
}

int run_queued(const std::vector<std::string>& words) {
  const std::vector<std::string> split = split_flag_values(words);
  std::optional<std::string> project;
  bool all = false;
  for (std::size_t i = 0; i < split.size(); ++i) {
    // A trailing --project without a value fails this test and falls through to the front end.
    if (split[i] == "--project" && i + 1 < split.size()) {
      project = split[++i];
    } else if (split[i] == "--all" || split[i] == "-A") {
      all = true;
    } else {
      return forward::forward_to_python("queued", split);
    }
  }
  // Under another backend the listing is an empty array with exit code 0, not a refusal, so a
  // reader of the JSON still gets a valid document.
  if (settings::tracker_backend() != "graph") {
    out("[]\n");
    return 0;
  }
  const fs::path graph_path = settings::graph_path();
  auto conn = backlog::read_connection(graph_path);
  std::optional<graph_store::Rows> rows;
  if (conn) {
    backlog::RowQuery q;
    // The list has to cover what the filter, the sort and the output read; a field left out here
    // would look absent in every row.
    q.fields = std::vector<std::string>{"id",           "title",        "priority",    "project",
                                        "cwd",          "queued_at",    "queued_reason", "status",
                                        "completed_at", "deferred_at",  "created_at"};
    q.include_archived = true;
    if (auto got = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal)) rows = std::move(*got);
  }
  if (!rows) {
    err("Error: the backlog graph could not be read\n");
    return 1;
  }
  // Holds pointers into `rows`, so `rows` must not be changed until the output is built.
  std::vector<const Json*> kept;
  for (const auto& r : *rows)
    if (workflows::truthy_field(r, "queued_at") && !workflows::truthy_field(r, "completed_at") &&
        !workflows::truthy_field(r, "deferred_at"))
      kept.push_back(&r);
  // The project is worked out from all rows read, not just the queued ones. If the working
  // directory cannot be read, no project is set and the list covers every project.
  if (!project && !all) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) project = backlog_ready::detect_project(*rows, text::utf8_lossy(cwd.string()));
  }
  // An explicit --project still filters when --all is given, since --all only turns the detection
  // off. Rows without a project are dropped here.
  if (project)
    std::erase_if(kept, [&](const Json* r) { return graph_store::s_str(*r, "project") != project; });
  // Priority class first (p0, p1, everything else, p3), then creation time as text.
  auto band = [](const Json& r) {
    const auto p = graph_store::s_str(r, "priority");
    if (p == std::optional<std::string>("p0")) return 0;
    if (p == std::optional<std::string>("p1")) return 1;
    if (p == std::optional<std::string>("p3")) return 3;
    // Takes in p2 as well as a missing or unknown priority.
    return 2;
  };
  // A p1 node comes before a p2 node however old the latter is. Within a band a missing created_at
  // counts as empty text and comes first, and equal times keep the order in which they were read.
  std::stable_sort(kept.begin(), kept.end(), [&](const Json* a, const Json* b) {
    const int ba = band(*a), bb = band(*b);
    if (ba != bb) return ba < bb;
    return graph_store::s_str(*a, "created_at").value_or("") < graph_store::s_str(*b, "created_at").value_or("");
  });
  Json list = Json::array();
  for (const Json* r : kept) {
    Json e = Json::object();
    // A field absent from the row is written as null, so every entry has the same keys.
    for (const char* k : {"id", "title", "priority", "project", "queued_at", "queued_reason", "status"}) {
      auto it = r->find(k);
      e[k] = it == r->end() ? Json(nullptr) : *it;
    }
    list.push_back(std::move(e));
  }
  std::string text;
  try {
    text = json_text::indented_dumps(list, 2);
  } catch (const std::exception&) {
    // A value that cannot be written out leaves the listing empty, not broken.
    text = "[]";
  }
  out(text + "\n");
  return 0;
}

}  // namespace jiv::backlog::workflow_verbs
