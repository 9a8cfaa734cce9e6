/*
 * Compares review attestations across journals and works out which configured reviewers still owe
 * one. missing_global_attestations collects the global lines for one repository whose identity the
 * project text lacks, using cheap text tests to avoid parsing and FactsReader for the rest.
 * unattested_reviewers_scan walks a parsed journal in order, folds the lines into one state per
 * reviewer, and then decides for each configured name whether to list it. Much of the data is held
 * as views, so the texts, the reader and the journal must outlive the sets and maps built on them.
 */
#include "loopcheck/coverage/attestation_journal.h"

#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json_text/top_fields.h"

#include "loopcheck/coverage/journal_lines.h"

namespace jiv::loopcheck::coverage {

namespace jl = journal_lines;

std::optional<AttestationIdentity> attestation_identity(const Json& event) {
  const std::string* reviewer = jl::data_text(event, "reviewer");
  const std::string* head = jl::data_text(event, "head_sha");
  const Json* verdict = jl::data_value(event, "verdict");
  if (reviewer == nullptr || head == nullptr || verdict == nullptr) return std::nullopt;
  AttestationIdentity id;
  id.reviewer = std::string(jl::strip_slashes(*reviewer));
  id.head = *head;
  // A verdict that is present but not text still gives an identity, with an empty verdict; only an
  // absent one rejects the event.
  if (verdict->is_string()) id.verdict = verdict->get_ref<const std::string&>();
  if (const std::string* a = jl::data_text(event, "attester_session_id")) id.attester = *a;
  return id;
}

namespace {

// An identity and the repository of one attestation line, as views of the line
// (or of the reader's copies where the line was decoded).
struct LineFacts {
  std::string_view reviewer, head, verdict, attester, repo;
  // Tells an absent or non-text repo from an empty string, since both leave the view empty.
  bool repo_is_text = false;
};

// Covers the same four fields as SameIdentity and leaves repo out, as equal identities must hash
// alike. The differing factors keep equal strings in two fields from cancelling under xor.
struct IdentityHash {
  std::size_t operator()(const LineFacts& f) const {
    std::hash<std::string_view> h;
    return h(f.reviewer) ^ (h(f.head) * 3) ^ (h(f.verdict) * 5) ^ (h(f.attester) * 7);
  }
};
struct SameIdentity {
  bool operator()(const LineFacts& a, const LineFacts& b) const {
    return a.reviewer == b.reviewer && a.head == b.head && a.verdict == b.verdict && a.attester == b.attester;
  }
};

// Reads the identity of an attestation line, the plain way when it can: none
// when the line is no JSON, no attestation, or has no identity.
class FactsReader {
 public:
  // Has two routes that must agree on what counts as an identity. A line the plain reader accepts
  // is settled there, including a refusal; only one it rejects goes on to the full parse.
  std::optional<LineFacts> read(std::string_view line) {
    if (plain_.read(line)) {
      using Doc = json_text::PlainDoc;
      const auto* type = plain_.string_member(Doc::kRoot, "type");
      if (type == nullptr || !Doc::text_is(*type, "review_attestation")) return std::nullopt;
      auto data = plain_.member(Doc::kRoot, "data");
      if (!data || plain_.node(*data).kind != Doc::Node::Object) return std::nullopt;
      const auto* reviewer = plain_.string_member(*data, "reviewer");
      const auto* head = plain_.string_member(*data, "head_sha");
      auto verdict = plain_.member(*data, "verdict");
      if (reviewer == nullptr || head == nullptr || !verdict) return std::nullopt;
      LineFacts f;
      f.reviewer = journal_lines::strip_slashes(view(*reviewer));
      f.head = view(*head);
      if (plain_.node(*verdict).kind == Doc::Node::String) f.verdict = view(plain_.node(*verdict));
      if (const auto* a = plain_.string_member(*data, "attester_session_id")) f.attester = view(*a);
      if (const auto* r = plain_.string_member(*data, "repo")) {
        f.repo = view(*r);
        f.repo_is_text = true;
      }
      return f;
    }
    auto ev = jl::parse(line);
    if (!ev || !jl::has_type(*ev, "review_attestation")) return std::nullopt;
    auto id = attestation_identity(*ev);
    if (!id) return std::nullopt;
    LineFacts f;
    f.reviewer = keep(std::move(id->reviewer));
    f.head = keep(std::move(id->head));
    f.verdict = keep(std::move(id->verdict));
    f.attester = keep(std::move(id->attester));
    if (const std::string* r = jl::data_text(*ev, "repo")) {
      f.repo = keep(*r);
      f.repo_is_text = true;
    }
    return f;
  }

 private:
  json_text::PlainDoc plain_;
  // A deque leaves its elements in place as it grows. In a vector, growth would move short strings
  // and leave the views already handed out dangling.
  std::deque<std::string> kept_;

  std::string_view keep(std::string s) { return kept_.emplace_back(std::move(s)); }
  std::string_view view(const json_text::PlainDoc::Node& n) {
    return n.escaped ? keep(json_text::PlainDoc::text_of(n)) : n.raw;
  }
};

}  // namespace

std::string missing_global_attestations(std::string_view global_text, std::string_view project_text,
                                        std::string_view repo) {
  if (repo.empty()) return {};
  // A global line that stands in the project text byte for byte has its
  // identity there: most global attestations are such copies, and they need
  // no reading at all.
  std::unordered_set<std::string_view> project_lines;
  bool project_read = false;
  FactsReader reader;
  std::vector<std::pair<std::string_view, LineFacts>> candidates;
  std::unordered_set<std::string_view> heads;
  jl::for_each_line(global_text, [&](std::string_view line) {
    if (!jl::may_hold(line, "review_attestation") || !jl::may_hold(line, repo)) return;
    // The project text is split only once a global line passes the first filter, so a global
    // journal without such lines costs no pass over it.
    if (!project_read) {
      jl::for_each_line(project_text, [&](std::string_view p) {
        if (jl::may_hold(p, "review_attestation")) project_lines.insert(p);
      });
      project_read = true;
    }
    if (project_lines.contains(line)) return;
    auto f = reader.read(line);
    // The earlier filter looks at the whole line, so a repo name found elsewhere in it gets this
    // far; the exact comparison drops it.
    if (!f || !f->repo_is_text || f->repo != repo) return;
    heads.insert(f->head);
    candidates.emplace_back(line, *f);
  });
  if (candidates.empty()) return {};
  std::unordered_set<LineFacts, IdentityHash, SameIdentity> seen;
  for (std::string_view line : project_lines) {
    // An identity holds its head: a line without any candidate's head holds none
    // of their identities. Many heads make the test dearer than the reading.
    if (heads.size() <= 8 && line.find('\\') == std::string_view::npos) {
      // Lines with a backslash do not reach this test, because a head written with escapes would
      // not match byte for byte.
      bool any = false;
      for (std::string_view h : heads) any = any || jl::contains(line, h);
      if (!any) continue;
    }
    if (auto f = reader.read(line)) seen.insert(*f);
  }
  std::string out;
  for (const auto& [raw, facts] : candidates) {
    // The insert fails both for an identity the project already has and for one an earlier
    // candidate brought, so the first of several duplicates is kept, in global order.
    if (!seen.insert(facts).second) continue;
    out.append(raw);
    out.push_back('\n');
  }
  return out;
}

namespace {

struct ReviewerState {
  // Empty means no counted attestation on a head that is still fresh, which differs from false, a
  // fresh one that did not pass.
  std::optional<bool> latest_pass;
  bool latest_retraction = false, keyed = false;
  std::vector<std::pair<std::string, bool>> stale;  ///< (head, pass flag of its latest attestation)
  std::unordered_map<std::string_view, std::size_t> stale_at;  ///< head -> its pair; views of the journal's heads
};

}  // namespace

UnattestedScan unattested_reviewers_scan(const ReviewJournal& journal, const std::vector<std::string>& reviewers,
                                         const FreshnessOf& freshness_of, bool rounds_exhausted) {
  UnattestedScan out;
  if (reviewers.empty()) return out;
  out.unreadable = journal.unreadable_attestations();
  std::unordered_map<std::string_view, ReviewerState> states;  // views of the journal's reviewer names
  for (const AttestationLine& ev : journal.attestations()) {
    if (!ev.reviewer_is_text) continue;
    ReviewerState& st = states[jl::strip_slashes(ev.reviewer)];
    bool passed = ev.passed();
    bool retraction = ev.retraction();
    // Set before the zero-evidence skip and the freshness test, so a failing line with keyed
    // findings marks its reviewer even if it is otherwise ignored or stale. Nothing resets it
    // later.
    if (!passed && !retraction && line_carries_keyed_findings(ev)) st.keyed = true;
    if (zero_evidence_attestation(ev)) continue;
    const std::string_view head = ev.head_sha;
    // Lines are taken in journal order, so the last fresh one decides, whatever came before it.
    if (!freshness_of(head).is_stale()) {
      st.latest_pass = passed;
      st.latest_retraction = retraction;
    } else if (!head.empty()) {
      // The size before the append is the index of the new pair. A repeated head updates its flag
      // in place: pass on A, fail on B, fail on A leaves A false, B false.
      auto [at, fresh] = st.stale_at.try_emplace(head, st.stale.size());
      if (fresh) {
        st.stale.emplace_back(std::string(head), passed);
      } else {
        st.stale[at->second].second = passed;
      }
    }
  }
  bool needs_clearing = false;
  // Comparing the optional with false holds only when it has a value, so reviewers without a fresh
  // attestation do not ask for clearing.
  for (const auto& [name, st] : states) needs_clearing = needs_clearing || (st.latest_pass == false && st.keyed);
  // The chain links are built only when a keyed failure stands and rounds remain; exhausted rounds
  // count as cleared without looking.
  bool cleared = needs_clearing && (rounds_exhausted || plans::disposition::disposition_blockers_on_links(chain_links(journal, true)).empty());
  static const ReviewerState kNone;
  for (const std::string& configured : reviewers) {
    std::string name(jl::strip_slashes(configured));
    auto it = states.find(std::string_view(name));
    const ReviewerState& st = it != states.end() ? it->second : kNone;
    bool listed;
    // With nothing fresh the reviewer is listed while rounds remain, and a pass is not listed. A
    // failure is listed until cleared; after that only a retraction or a failure without keyed
    // findings still is.
    if (!st.latest_pass) {
      listed = !rounds_exhausted;
    } else if (*st.latest_pass) {
      listed = false;
    } else if (!cleared) {
      listed = true;
    } else if (st.latest_retraction) {
      listed = true;
    } else {
      listed = !st.keyed;
    }
    if (!listed) continue;
    UnattestedReviewer u;
    u.name = name;
    for (const auto& [h, p] : st.stale) {
      // Later pairs overwrite earlier ones, so the passing head that first appeared last is
      // reported.
      if (p) u.superseded_pass_head = h;
    }
    u.attested_not_pass = st.latest_pass == false;
    out.reviewers.push_back(std::move(u));
  }
  return out;
}

UnattestedScan unattested_reviewers_scan_text(std::string_view text, const std::vector<std::string>& reviewers,
                                              const FreshnessOf& freshness_of, std::string_view branch,
                                              std::string_view head, bool rounds_exhausted) {
  if (reviewers.empty()) return {};
  // The temporary journal lives until the scan has returned, which covers the views the scan keeps
  // into it.
  return unattested_reviewers_scan(ReviewJournal(text, branch, head), reviewers, freshness_of, rounds_exhausted);
}

}  // namespace jiv::loopcheck::coverage
