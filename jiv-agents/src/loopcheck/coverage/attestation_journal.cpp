#include "loopcheck/coverage/attestation_journal.h"

#include <set>
#include <unordered_map>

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
  if (verdict->is_string()) id.verdict = verdict->get_ref<const std::string&>();
  if (const std::string* a = jl::data_text(event, "attester_session_id")) id.attester = *a;
  return id;
}

namespace {

struct GlobalLine {
  std::string_view raw;
  AttestationIdentity id;
};

}  // namespace

std::string missing_global_attestations(std::string_view global_text, std::string_view project_text,
                                        std::string_view repo) {
  if (repo.empty()) return {};
  // The global lines of this repository first: most fires find none, and then
  // the project text need not be read at all.
  std::vector<GlobalLine> candidates;
  std::set<std::string> heads;
  jl::for_each_line(global_text, [&](std::string_view line) {
    if (!jl::may_hold(line, "review_attestation") || !jl::may_hold(line, repo)) return;
    auto ev = jl::parse(line);
    if (!ev || !jl::has_type(*ev, "review_attestation")) return;
    const std::string* r = jl::data_text(*ev, "repo");
    if (r == nullptr || *r != repo) return;
    auto id = attestation_identity(*ev);
    if (!id) return;
    heads.insert(id->head);
    candidates.push_back({line, std::move(*id)});
  });
  if (candidates.empty()) return {};
  std::set<AttestationIdentity> seen;
  jl::for_each_line(project_text, [&](std::string_view line) {
    if (!jl::may_hold(line, "review_attestation")) return;
    // An identity holds its head: a line without any candidate's head holds none
    // of their identities. Many heads make the test dearer than the parse.
    if (heads.size() <= 8 && line.find('\\') == std::string_view::npos) {
      bool any = false;
      for (const std::string& h : heads) any = any || line.find(h) != std::string_view::npos;
      if (!any) return;
    }
    auto ev = jl::parse(line);
    if (!ev || !jl::has_type(*ev, "review_attestation")) return;
    if (auto id = attestation_identity(*ev)) seen.insert(std::move(*id));
  });
  std::string out;
  for (GlobalLine& c : candidates) {
    if (!seen.insert(c.id).second) continue;
    out.append(c.raw);
    out.push_back('\n');
  }
  return out;
}

namespace {

struct ReviewerState {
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
  std::unordered_map<std::string, ReviewerState> states;
  for (const AttestationLine& ev : journal.attestations()) {
    if (!ev.reviewer_is_text) continue;
    ReviewerState& st = states[std::string(jl::strip_slashes(ev.reviewer))];
    bool passed = ev.passed();
    bool retraction = ev.retraction();
    if (!passed && !retraction && line_carries_keyed_findings(ev)) st.keyed = true;
    if (zero_evidence_attestation(ev)) continue;
    const std::string_view head = ev.head_sha;
    if (!freshness_of(head).is_stale()) {
      st.latest_pass = passed;
      st.latest_retraction = retraction;
    } else if (!head.empty()) {
      auto [at, fresh] = st.stale_at.try_emplace(head, st.stale.size());
      if (fresh) {
        st.stale.emplace_back(std::string(head), passed);
      } else {
        st.stale[at->second].second = passed;
      }
    }
  }
  bool needs_clearing = false;
  for (const auto& [name, st] : states) needs_clearing = needs_clearing || (st.latest_pass == false && st.keyed);
  bool cleared = needs_clearing && (rounds_exhausted || plans::disposition::disposition_blockers_on_links(chain_links(journal, true)).empty());
  static const ReviewerState kNone;
  for (const std::string& configured : reviewers) {
    std::string name(jl::strip_slashes(configured));
    auto it = states.find(name);
    const ReviewerState& st = it != states.end() ? it->second : kNone;
    bool listed;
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
  return unattested_reviewers_scan(ReviewJournal(text, branch, head), reviewers, freshness_of, rounds_exhausted);
}

}  // namespace jiv::loopcheck::coverage
