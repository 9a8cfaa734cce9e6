/*
 * Turns the org payload into mail for team leads: one notice when an owned pull request has
 * settled green, another when a node that was owned has merged or closed. A pass collects the
 * owned rows, marks each in the notice store, reads the status of a window of them, and then
 * compares the older marks with the owned set to find nodes that left it. The marks are the memory
 * between passes, so collecting and marking come before the freed scan, and the sweep of marks
 * from unlisted teams comes last. Failures become notes in the summary and do not stop the pass.
 */
#include "arms/lead_settle/lead_settle.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

#include "arms/lead_mail/lead_mail.h"
#include "base/text/text.h"
#include "board/scope/scope.h"
#include "feed/operator_notice/notice_store.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/machine/machine.h"
#include "spawn/gate/provider_cap_verbs.h"

namespace jiv::lead_settle {

namespace fs = std::filesystem;
namespace on = operator_notice;
using json_text::Json;
using json_text::str_member;

namespace {

// The status reads run one after another and each may take the whole deadline, so this also bounds
// how long a pass can wait: 12 reads at 150 s are 1800 s.
constexpr std::size_t kWindow = 12;
// A full key is prefix, scope, ":" and node, as in "lead_settle_seen:proj:n-1". The colon ending
// each prefix keeps a scan for one family from matching keys of the other.
constexpr const char* kSeen = "lead_settle_seen:";
constexpr const char* kSettle = "lead_settle:";
constexpr const char* kKind = "lead settle";

struct Owned {
  std::string scope, node;
  std::int64_t pr = 0;
  fs::path cwd;
};

// Only a team whose fold has status "ok" gets an entry. The final sweep treats a scope without one
// as gone.
struct Team {
  std::string scope;
  bool owners_read = false;  ///< `owned_total` is a number: the owned set is whole
};


// Only a JSON true counts; a missing key, 1 or "true" gives false.
bool truthy(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string pr_on(std::int64_t pr, const std::string& node) {
  return "PR #" + std::to_string(pr) + " on " + node;
}

// The scope of a mark: the text after the prefix up to the next ":".
std::string scope_of(const std::string& key, std::size_t prefix) {
  // For "lead_settle:proj:n-1" the prefix is 12 long, the next colon ends the scope, and the
  // result is "proj".
  const auto colon = key.find(':', prefix);
  return key.substr(prefix, colon == std::string::npos ? std::string::npos : colon - prefix);
}

}  // namespace

std::optional<std::string> read_status(std::int64_t pr, const fs::path& cwd, std::uint64_t deadline_s) {
  return provider_cap_verbs::run_jiv_output({"do", "pr", "status", std::to_string(pr)}, cwd,
                                            std::chrono::seconds(deadline_s));
}

std::uint64_t status_deadline_s() { return machine::load_scaled_secs(30, 150); }

// A payload without a teams array returns before the store is touched, so a malformed payload
// cannot be taken for "every team is gone" and wipe the marks.
Outcome evaluate(const Json& payload, const fs::path& store, const fs::path& graph, std::uint64_t deadline_s,
                 const MailSink& mail, std::uint64_t now, std::uint64_t bucket, const StatusRead& status) {
  Outcome out;
  auto teams_it = payload.is_object() ? payload.find("teams") : payload.end();
  if (!payload.is_object() || teams_it == payload.end() || !teams_it->is_array()) {
    out.summary = "the org payload carries no teams list";
    return out;
  }
  std::vector<std::string> notes;
  std::vector<Team> teams;
  std::vector<Owned> owned;
  for (const Json& team : *teams_it) {
    const auto scope = str_member(team, "scope");
    if (!scope) continue;
    auto fold_it = team.find("scope_nodes");
    if (fold_it == team.end()) {
      notes.push_back("team " + *scope + " carries no fold");
      continue;
    }
    const Json& fold = *fold_it;
    if (str_member(fold, "status") != "ok") {
      notes.push_back("team " + *scope + " fold unread: " + str_member(fold, "reason").value_or("the fold did not run"));
      continue;
    }
    // With a repeated scope the first entry decides `owners_read`, while the nodes of later
    // entries still join the owned rows.
    if (std::none_of(teams.begin(), teams.end(), [&](const Team& t) { return t.scope == *scope; })) {
      auto total = fold.find("owned_total");
      teams.push_back({*scope, total != fold.end() && total->is_number()});
    }
    auto nodes = fold.find("nodes");
    if (nodes == fold.end() || !nodes->is_array()) continue;
    for (const Json& node : *nodes) {
      if (!node.is_object() || !truthy(node, "owned")) continue;
      auto pr = node.find("pr_number");
      // A node without a positive integer PR number is left out: there is nothing to read a status
      // for, and nothing to look up once it leaves.
      if (pr == node.end() || !pr->is_number_integer() || pr->get<std::int64_t>() <= 0) continue;
      const auto id = str_member(node, "id"), cwd = str_member(node, "cwd");
      if (!id || !cwd) continue;
      owned.push_back({*scope, *id, pr->get<std::int64_t>(), *cwd});
    }
  }

  // Marks cover the whole owned set, not just the window, so a node can be noticed leaving even if
  // its status was never read. The token is the PR number, which the freed scan needs after the
  // payload has dropped the node.
  for (const auto& row : owned) (void)on::mark_once(store, kSeen + row.scope + ":" + row.node, std::to_string(row.pr));

  auto notify = [&](const std::string& scope, const std::string& key, const std::string& token,
                    const std::string& message) {
    // The sink ignores the first argument it is handed and mails the lead of `scope`, which is
    // captured here.
    return on::notify_signal_via(store, now, 0, key, token, kKind, message,
                                 [&](const std::string&, const std::string& body) { return mail(scope, body); });
  };

  // The window moves one row every five minutes, so more than 12 owned rows
  // are all read in turn.
  if (const std::size_t n = owned.size(); n > 0) {
    // With 30 rows at bucket 100 the start is 100 mod 30 = 10, so rows 10 to 21 are read; the next
    // bucket starts at 11. The modulo below wraps past the last row.
    const std::size_t start = static_cast<std::size_t>(bucket % n);
    // Taking the smaller count keeps a short list from being read twice in one pass.
    for (std::size_t i = 0; i < std::min(n, kWindow); ++i) {
      const Owned& row = owned[(start + i) % n];
      ++out.reads;
      const auto text = status(row.pr, row.cwd, deadline_s);
      if (!text) {
        notes.push_back(pr_on(row.pr, row.node) + " status unread: the status read failed or timed out");
        continue;
      }
      Json st;
      try {
        st = Json::parse(*text);
      } catch (const nlohmann::json::exception& e) {
        notes.push_back(pr_on(row.pr, row.node) + " status unread: the status payload did not parse: " + e.what());
        continue;
      }
      const auto head = str_member(st, "head");
      // A row that fails this test is passed over without a note, and its stored token stays as it
      // was. The head has to be non-empty because it is part of the token that tells one notice
      // from another.
      if (!(str_member(st, "pr_state") == "OPEN" && st.is_object() && truthy(st, "settled") && str_member(st, "verdict") == "green" &&
            head && !head->empty()))
        continue;
      // The message shows 12 code points, but the token below carries the full head, so two heads
      // that begin alike still count as different.
      const std::string head12(text::first_code_points(*head, 12));
      std::string message = pr_on(row.pr, row.node) + " settled green at " + head12 + ".";
      std::string state;
      if (truthy(st, "ready")) {
        message += " It is ready with no blockers.";
        state = "ready";
      } else {
        std::string blockers;
        // Items that are not strings are skipped, and a missing list leaves the text "Blockers:
        // .".
        if (auto b = st.find("ready_blockers"); b != st.end() && b->is_array())
          for (const Json& item : *b)
            if (item.is_string()) blockers += (blockers.empty() ? "" : ", ") + item.get<std::string>();
        message += " Blockers: " + blockers + ".";
        state = "blocked";
      }
      // A blocked PR 1 at head abc gives "green:1@abc:blocked". The blocker names are not in the
      // token, so a change in them alone does not make a new notice, while a new head or a change
      // to ready does.
      const auto sent = notify(row.scope, kSettle + row.scope + ":" + row.node,
                               "green:" + std::to_string(row.pr) + "@" + *head + ":" + state, message);
      if (sent == on::SignalOutcome::Sent) ++out.mailed;
      if (sent == on::SignalOutcome::Failed)
        notes.push_back(pr_on(row.pr, row.node) + " mail failed; the next beat retries");
    }
  }

  for (const Team& team : teams) {
    // Unless the owned set is known to be whole, a node missing from it may just be unread, and
    // treating it as freed would send a false notice.
    if (!team.owners_read) {
      notes.push_back("team " + team.scope + " owners unread; the freed scan keeps its keys");
      continue;
    }
    for (const auto& seen : on::keys_with_prefix(store, kSeen + team.scope + ":")) {
      // The node is the text after the last colon.
      const std::string node = seen.substr(seen.rfind(':') + 1);
      if (std::any_of(owned.begin(), owned.end(),
                      [&](const Owned& o) { return o.scope == team.scope && o.node == node; }))
        continue;
      const std::string settle = kSettle + team.scope + ":" + node;
      const auto token = on::stored_token(store, seen);
      const auto pr = token ? text::parse_decimal<std::int64_t>(*token, text::DecimalForm{true, true, false})
                            : std::nullopt;
      // Without a PR number the graph cannot be asked, so the mark is of no use and goes.
      if (!pr) {
        on::forget_at(store, seen);
        continue;
      }
      // A failed read says nothing about the node's fate, so both marks stay for a later pass.
      auto rows = backlog::read_pr_entries(graph, *pr);
      if (!rows) {
        notes.push_back(pr_on(*pr, node) + " graph unread: " + rows.error().message());
        continue;
      }
      graph_store::apply_defaults(*rows, false);
      // `found` points into `rows`, so the rows must stay unchanged while it is in use. If an id
      // repeats, the last row wins.
      const Json* found = nullptr;
      for (const Json& r : *rows)
        if (str_member(r, "id") == node) found = &r;
      // Either sign is enough: status "done" or merge status "merged". A node that left the set
      // for another reason loses both marks without mail.
      if (!found || (str_member(*found, "status") != "done" && str_member(*found, "merge_status") != "merged")) {
        on::forget_at(store, seen);
        on::forget_at(store, settle);
        continue;
      }
      // The freed notice shares the key of the green one but has its own token, such as "freed:1",
      // so an earlier green notice does not hold it back.
      const auto sent = notify(team.scope, settle, "freed:" + std::to_string(*pr),
                               pr_on(*pr, node) + " merged and the node closed. Plan the next dispatch.");
      // Deduped means this token was told before, so the marks can go as after a send. Any other
      // outcome keeps them, and the next scan finds the node again.
      if (sent == on::SignalOutcome::Sent || sent == on::SignalOutcome::Deduped) {
        on::forget_at(store, seen);
        on::forget_at(store, settle);
        if (sent == on::SignalOutcome::Sent) ++out.mailed;
      } else {
        notes.push_back(pr_on(*pr, node) + " mail failed; the next beat retries");
      }
    }
  }

  // Marks of a team that is gone, or whose fold did not run this pass, go.
  std::set<std::string> listed;
  // Teams with unread owners are listed too, which is why the sweep spares their marks.
  for (const Team& t : teams) listed.insert(t.scope);
  for (const std::string& prefix : {std::string(kSeen), std::string(kSettle)})
    for (const auto& key : on::keys_with_prefix(store, prefix))
      if (!listed.count(scope_of(key, prefix.size()))) on::forget_at(store, key);

  for (std::size_t i = 0; i < notes.size(); ++i) out.summary += (i ? "; " : "") + notes[i];
  return out;
}

// The graph is the state root's, whichever directory the daemon runs in.
Outcome run(const Json& payload, const fs::path& /*root*/, std::uint64_t now) {
  // The sink reports only success or failure, so the reason for a refused mail does not reach the
  // summary.
  MailSink mail = [](const std::string& scope, const std::string& message) {
    return lead_mail::send("jiv/lead-settle", scope, message).has_value();
  };
  // Dividing by 300 gives the five-minute bucket: 30000 to 30299 s are all bucket 100, and 30300 s
  // starts 101.
  return evaluate(payload, on::notify_signals_path(), org_board::scope::graph_json_path(), status_deadline_s(), mail,
                  now, now / 300);
}

}  // namespace jiv::lead_settle
