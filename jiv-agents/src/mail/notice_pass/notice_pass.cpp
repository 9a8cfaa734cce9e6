/*
 * Turns the result files under each root's .jiv directory into warnings and routes them to their
 * owners. run_pass builds the world of roots and callbacks, and run_pass_in reads the files,
 * groups the warnings by owner scope, and wakes the owner's session or files a question page when
 * there is none. A digest of each group's warnings is recorded after delivery, so the same set is
 * not sent again within a day. A file is renamed to .shown only once every owner it concerns has
 * been handled, so a failed delivery leaves it in place for the next pass.
 */
#include "mail/notice_pass/notice_pass.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "fleet/burn_watch/burn_watch.h"
#include "home/paths/paths.h"
#include "loops/runtime/dispatch.h"
#include "mail/notice_route/notice_route.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "teams/territory/workspace.h"

namespace jiv::notice_route::pass {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::int64_t kDaySecs = 86400;

// A missing key and a value of another type both give none, so callers handle a malformed field
// just like an absent one.
std::optional<std::string> str_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

/// The file's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::int64_t now_secs() { return static_cast<std::int64_t>(time_text::now_epoch_secs()); }

std::string lead_text(const std::vector<Warning>& ws) {
  std::string text = "Automatic notice routing from the jiv daemon: " + std::to_string(ws.size()) +
                     " reconcile warning(s) for your territory.";
  for (const auto& w : ws) text += "\n- [" + std::string(w.kind) + "] " + w.message;
  return text;
}

// Writes the page first, because the command is given its path, then asks through the jiv command
// line. Any failed step returns false, which leaves the group undelivered and its files unmarked.
bool file_question(const OwnerGroup& g, const std::string& digest) {
  auto dir = notice_route_dir();
  if (!dir) return false;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return false;
  const std::string subject = question_subject(g.warnings);
  // The page's name is the digest's: agents' text never names a file here.
  const fs::path page = *dir / ("q-" + digest.substr(0, 8) + ".md");
  if (!atomic_file::write_file_atomic(page, question_page(subject, g.warnings), 0644)) return false;
  bounded_cmd::Command cmd = loop_dispatch::jiv_cmd("jiv");
  cmd.args = {"inbox", "outstanding", "ask", "--question-file", page.string(), "--subject", subject};
  // Only the first warning that has a node supplies the --node argument; the page body still lists
  // all the warnings.
  for (const auto& w : g.warnings)
    if (w.node) {
      cmd.args.push_back("--node");
      cmd.args.push_back(*w.node);
      break;
    }
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), 30);
  if (!ran) return false;
  // A refusal saying the question already waits counts as delivered. Otherwise a question asked
  // earlier would be reported as undelivered on each retry.
  return ran->success() || text::utf8_lossy(ran->err).find("already waits") != std::string::npos;
}

std::optional<std::string> first_node(const std::vector<Warning>& ws) {
  for (const auto& w : ws)
    if (w.node) return w.node;
  return std::nullopt;
}

}  // namespace

// The text that notice_digest hashes for one warning. A missing node leaves its place empty, as in
// "sync_catchup::" followed by the message, so changing this format changes the digests and lets
// recent notices go out again.
std::string fingerprint_of(const Warning& w) {
  return std::string(w.kind) + ":" + w.node.value_or("") + ":" + w.message;
}

// Collects node and reason pairs from one array of the document. Bad JSON or a missing array gives
// an empty list, and an entry without a string node_id is dropped. A missing reason becomes an
// empty string, which the caller replaces with its general wording.
std::vector<std::pair<std::string, std::string>> read_reconcile(std::string_view text, std::string_view member) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return out;
  auto arr = doc->find(std::string(member));
  if (arr == doc->end() || !arr->is_array()) return out;
  for (const auto& e : *arr) {
    if (!e.is_object()) continue;
    auto node = str_of(e, "node_id");
    if (!node) continue;
    out.emplace_back(*node, str_of(e, "reason").value_or(""));
  }
  return out;
}

// Makes one warning per node from the two promise arrays, and at most one from sync_catchup, which
// carries no node. Text that is not a JSON object gives no warnings, and run_pass_in then leaves
// the file where it is.
std::vector<Warning> ReconcileReader::read(std::string_view text) const {
  std::vector<Warning> out;
  const auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [node, reason] : read_reconcile(text, "promise_unmet"))
    out.push_back({blank(reason) ? "last sweep held 1 node open on the promise gate (" + node +
                                       "). Run `jiv backlog reconcile` for the per-node cause (unharvested carve-out / "
                                       "failed close_probe / short ship count); resolve, or close with --force --reason."
                                 : "last sweep held " + node + " open on the promise gate: " + reason,
                   node, "promise_unmet"});
  for (const auto& [node, reason] : read_reconcile(text, "promise_unknown"))
    out.push_back({blank(reason) ? "last sweep could not read the ship count for 1 node (" + node +
                                       "); they stay open. The read failed retryably, so a later sweep clears them by "
                                       "itself. Do not force these closed - the count is unconfirmed, not short."
                                 : "last sweep could not read the ship count for 1 node (" + node + "): " + reason,
                   node, "promise_unknown"});
  auto sync = doc->find("sync_catchup");
  if (sync != doc->end() && sync->is_object()) {
    const std::string outcome = str_of(*sync, "outcome").value_or("");
    const auto detail = str_of(*sync, "detail");
    auto st = sync->find("stale");
    const bool stale = st != sync->end() && st->is_boolean() && st->get<bool>();
    bool bad = false;
    // The words match anywhere in the outcome, so "fetch_failed" warns even when stale is false.
    // An outcome with none of them, such as "noop", warns only when stale is true, and a plain
    // "synced" never does.
    for (const char* word : {"failed", "unknown", "error", "marked", "skipped"})
      bad = bad || outcome.find(word) != std::string::npos;
    if (bad || (stale && outcome != "synced"))
      out.push_back({"canonical-sync catch-up " + outcome + (detail && !detail->empty() ? " (" + *detail + ")" : "") +
                         ". The canonical checkout may be behind; run `jiv doctor` for the outcome-keyed report.",
                     std::nullopt, "sync_catchup"});
  }
  return out;
}

// Only the verdicts compared below make a warning; a row with any other verdict, or without a
// string node_id and verdict, is passed over silently.
std::vector<Warning> OrphanReader::read(std::string_view text) const {
  std::vector<Warning> out;
  const auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return out;
  const std::string plans_dir = str_of(*doc, "plans_dir").value_or("?");
  auto rows = doc->find("rows");
  if (rows == doc->end() || !rows->is_array()) return out;
  for (const auto& r : *rows) {
    if (!r.is_object()) continue;
    const auto node = str_of(r, "node_id"), verdict = str_of(r, "verdict");
    if (!node || !verdict) continue;
    if (*verdict == "bound_now") {
      out.push_back({"bound 1 orphan plan(s) to their nodes (" + *node + ").", *node, "orphan_bound"});
    } else if (*verdict == "unfinalized" || *verdict == "bind_failed" || *verdict == "ambiguous" ||
               *verdict == "id_reuse") {
      out.push_back({"1 plan(s) claim a node that is still unbound (" + *node + ": " + *verdict +
                         "). Run jiv-agents backlog-orphan-plans --plans-dir " + plans_dir + " for the per-plan reason.",
                     *node, "orphan_held"});
    }
  }
  return out;
}

// Identifies a set of warnings whatever order the files gave them in, since the fingerprints are
// sorted before they are joined and hashed. A changed message gives a new digest, so it is sent
// even if the older wording went out within the day. Duplicates stay in and count towards the
// digest.
std::string notice_digest(const std::vector<Warning>& warnings) {
  std::vector<std::string> prints;
  for (const auto& w : warnings) prints.push_back(fingerprint_of(w));
  std::sort(prints.begin(), prints.end());
  std::string joined;
  for (std::size_t i = 0; i < prints.size(); ++i) joined += (i ? "|" : "") + prints[i];
  return digest::hex(digest::sha256(joined));
}

// Builds a one-line subject from the messages, turning each run of whitespace into a single space
// and cutting only between words. The cut is made before the note on further warnings is added, so
// that note is never cut off.
std::string question_subject(const std::vector<Warning>& warnings) {
  std::string joined;
  for (std::size_t i = 0; i < warnings.size(); ++i) joined += (i ? " | " : "") + warnings[i].message;
  std::string subject;
  std::size_t chars = 0;
  std::size_t at = 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (at < joined.size()) {
    while (at < joined.size() && is_space(joined[at])) ++at;
    std::size_t end = at;
    while (end < joined.size() && !is_space(joined[end])) ++end;
    // Reached when only trailing whitespace was left, so there is no further word.
    if (end == at) break;
    const std::string_view word(joined.data() + at, end - at);
    // Characters written so far against the next word's bytes, as the inbox counts them.
    if (chars + word.size() >= 400) break;
    if (!subject.empty()) {
      subject += ' ';
      ++chars;
    }
    subject += word;
    // UTF-8 continuation bytes are left out, so a two-byte letter adds one to chars although it
    // counted as two in the check above.
    for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
    at = end;
  }
  // Counts the warnings after the first, so three warnings give "+2".
  if (warnings.size() >= 2)
    subject += " (+" + std::to_string(warnings.size() - 1) + " more warning(s) in the page body)";
  return subject;
}

// The front matter's recommend number, the order of the options and the Recommendation section all
// name option 1, so they must change together. The warnings are listed in full at the end because
// the subject may have been cut.
std::string question_page(const std::string& subject, const std::vector<Warning>& warnings) {
  std::string page = "---\nrecommend: 1\n---\n\n# " + subject +
                     "\n\nReconcile warnings your territory needs a ruling on.\n\n## Options\n"
                     "1. I will resolve the named nodes this beat.\n"
                     "    What happens next: the warnings stop re-surfacing\n"
                     "2. Route them to another owner.\n"
                     "    What happens next: the notice router re-ranks them\n\n"
                     "## Blocked because\nreconcile held nodes open with no session to route them to\n\n"
                     "## Why these options\nthe owner ladder reached the user rung: no live lead qualifies\n\n"
                     "## Downside\nthe warnings repeat until a lead resolves them\n\n"
                     "## Recommendation\nOption 1: resolve the named nodes.\n\n"
                     "## Not thought through\nnone\n\n## Reversible\ncostly\n\n"
                     "## Cost if wrong\na held node stays open and its PR unmergable\n\n"
                     "## Meanwhile\nstops\n\n## Warnings\n\n";
  for (const auto& w : warnings) page += "- [" + std::string(w.kind) + "] " + w.message + "\n";
  return page;
}

// Works in three stages: read and group, deliver each group, then mark files. Marking waits until
// all deliveries are done because one file may hold warnings for several owners, and one owner may
// have warnings from several files.
PassOutcome run_pass_in(const PassWorld& world) {
  struct ReadFile {
    fs::path path;
    std::string text;
    std::vector<std::string> owners;
  };
  std::vector<ReadFile> files;
  std::map<std::string, OwnerGroup> groups;
  std::set<fs::path> visited;
  const ReconcileReader reconcile;
  const OrphanReader orphans;
  for (const auto& root : world.roots) {
    const fs::path state = root / ".jiv";
    // The workspace may also be among the listed roots; comparing canonical paths reads its files
    // once and keeps its warnings from being doubled in a group.
    if (!visited.insert(paths::canonical_or_given(state)).second) continue;
    for (const auto& [name, reader] : {std::pair<const char*, const ResultReader*>{".reconcile-result.json", &reconcile},
                                       std::pair<const char*, const ResultReader*>{".orphan-plans-result.json", &orphans}}) {
      const fs::path path = state / name;
      auto text = read_text(path);
      if (!text) continue;
      const auto warnings = reader->read(*text);
      if (warnings.empty()) continue;
      ReadFile f{path, *text, {}};
      for (const auto& w : warnings) {
        const owner_ladder::Owner owner = world.resolve(w);
        // Owners without a scope all share the "user" group. The group keeps the owner resolved
        // for its first warning, and delivery uses that owner for all of them.
        const std::string key = owner.scope ? *owner.scope : "user";
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) it->second.owner = owner;
        it->second.warnings.push_back(w);
        // Each key is kept once per file; these are the groups that must be handled before the
        // file can be marked.
        if (std::find(f.owners.begin(), f.owners.end(), key) == f.owners.end()) f.owners.push_back(key);
      }
      files.push_back(std::move(f));
    }
  }

  std::set<std::string> handled;
  std::vector<std::string> undelivered;
  PassOutcome out;
  for (const auto& [key, g] : groups) {
    const std::string digest = notice_digest(g.warnings);
    const std::int64_t now = now_secs();
    const auto sent = read_sent();
    // A set sent less than a day ago is handled without being sent or counted again. With ts 1000
    // it is held back at 87399 and sent again at 87400. An entry without an integer ts is treated
    // as not sent.
    if (auto it = sent.find(digest); it != sent.end() && it->second.is_object()) {
      auto ts = it->second.find("ts");
      if (ts != it->second.end() && ts->is_number_integer() && now - ts->get<std::int64_t>() < kDaySecs) {
        handled.insert(key);
        continue;
      }
    }
    const std::string scope = g.owner.scope.value_or("");
    bool delivered = false;
    // A session that cannot be woken does not fall through to the question page; the group stays
    // undelivered and is tried again next pass.
    if (g.owner.session && !blank(*g.owner.session)) {
      delivered = world.wake(*g.owner.session, lead_text(g.warnings));
    } else {
      delivered = file_question(g, digest);
    }
    if (delivered) {
      // Recorded only after delivery, since an entry written earlier would make the next pass skip
      // a notice nobody received.
      record_sent_notice(digest, scope);
      handled.insert(key);
      ++out.notified;
      (void)owner_ladder::record_authority_pick(first_node(g.warnings), g.owner,
                                                "notice router routed " + std::to_string(g.warnings.size()) +
                                                    " warning(s); scope load " + (g.owner.scope ? *g.owner.scope : "?"));
    } else {
      undelivered.push_back("undelivered: " + std::to_string(g.warnings.size()) + " warning(s) for " +
                            (g.owner.scope ? *g.owner.scope : "?"));
    }
  }

  for (const auto& f : files) {
    // If a file concerns owners a and b and only b's delivery fails, the file stays. The next pass
    // skips a by its digest, as long as a's warnings are unchanged, and tries b again.
    if (!std::all_of(f.owners.begin(), f.owners.end(), [&](const std::string& k) { return handled.count(k) > 0; }))
      continue;
    // A sweep may have written a fresh result since it was read: only the text
    // that was routed is marked shown, a newer one waits for the next pass.
    const auto again = read_text(f.path);
    if (!again || *again != f.text) continue;
    std::error_code ec;
    // A failed rename is ignored: the file is read again next pass, and the recorded digest keeps
    // an unchanged group from being sent twice that day.
    fs::rename(f.path, fs::path(f.path.string() + ".shown"), ec);
  }

  // Also taken when every group was already sent within the day. With undelivered groups the skip
  // reason stays empty and the detail names them instead.
  if (out.notified == 0 && undelivered.empty()) {
    out.detail = "no unread reconcile results";
    out.skip_reason = "nothing_to_route";
    return out;
  }
  std::string detail;
  for (std::size_t i = 0; i < undelivered.size(); ++i) detail += (i ? "; " : "") + undelivered[i];
  out.detail = std::string(text::first_code_points(detail, 160));
  return out;
}

// An owner world that cannot be built is returned as an error, which combine reports as
// "unreadable"; no result file has been touched by then.
Result<PassOutcome, std::string> run_pass(const fs::path& agents_home, const fs::path& workspace) {
  auto world = owner_ladder::world(paths::AgentsHome::at(agents_home), workspace);
  if (!world) return Err(world.error());
  PassWorld w;
  for (const auto& [_, p] : territory::workspace_paths(workspace)) w.roots.push_back(p);
  w.roots.push_back(workspace);
  // Captures the local world by reference, so w must not be kept beyond this call; run_pass_in
  // uses it before returning.
  w.resolve = [&](const Warning& warning) {
    owner_ladder::Subject s;
    s.node = warning.node;
    return owner_ladder::resolve(s, *world);
  };
  w.wake = [](const std::string& session, const std::string& text) {
    return burn_watch::wake_with_text(session, text, false, "jiv/notice-router", burn_watch::run_command).delivered;
  };
  return run_pass_in(w);
}

}  // namespace jiv::notice_route::pass
