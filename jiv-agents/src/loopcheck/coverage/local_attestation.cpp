/*
 * Reads a journal of JSON lines once and derives verdicts, chains, blockers and round counts from
 * what it kept. The ReviewJournal constructor sifts lines by cheap text searches, reads the
 * survivors with the plain reader or a whole JSON parse, and keeps views into the text or into its
 * Store. The readers then walk the kept lines in journal order, which is what lets a later line
 * replace an earlier one. Both the text and the journal must outlive the views, so results that
 * leave the journal copy their strings. Marking owed verdicts stands apart and needs no journal.
 */
#include "loopcheck/coverage/local_attestation.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/json_text/top_fields.h"
#include "base/json_text/valid.h"
#include "base/text/lower.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/range_tiling.h"

namespace jiv::loopcheck::coverage {

namespace jl = journal_lines;
using review_freshness::Freshness;

namespace {

// Folds a null from data_text into an empty view, so callers cannot tell a missing member from an
// empty string.
std::string_view data_text_or_empty(const Json& ev, std::string_view key) {
  const std::string* s = jl::data_text(ev, key);
  return s != nullptr ? std::string_view(*s) : std::string_view{};
}

// A JSON integer that fits a signed 64-bit value, or none (fractions included).
std::optional<std::int64_t> int64_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // Tested before the general integer case, which also accepts unsigned values and would skip the
  // range check.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // Without this the cast would wrap: 18446744073709551615 would come out as -1.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A number as the plain reader keeps it (at most 18 digits, no exponent):
// its value when it is an integer.
std::optional<std::int64_t> plain_integer(std::string_view raw) {
  bool negative = !raw.empty() && raw.front() == '-';
  if (negative) raw.remove_prefix(1);
  // Eighteen digits reach at most 999999999999999999, below the signed 64-bit limit, so the loop
  // needs no overflow check. A lone "-" is empty by now and gives none.
  if (raw.empty() || raw.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : raw) {
    // A fraction such as "1.0" stops at the point and gives none, as int64_of does for it.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Names the members that from_plain has no way to fill. Seeing one forces the whole reading;
// otherwise findings would silently look absent.
bool data_key_needs_document(std::string_view key) {
  return key == "findings" || key == "dispositions" || key == "findings_truncated";
}

// Copies the views into owned strings, so the result may outlive the journal.
LocalPass pass_of(const AttestationLine& a) {
  LocalPass p;
  p.reviewer = std::string(jl::strip_slashes(a.reviewer));
  p.head_sha = std::string(a.head_sha);
  p.branch = std::string(a.branch);
  p.reviewed_base_sha = std::string(a.reviewed_base_sha);
  p.retraction = a.retraction();
  // A retraction is filed under the session it retracts, whatever its own session is.
  // local_latest_attestations picks the attester of its keys the same way, and the two must agree.
  if (p.retraction) {
    p.attester_session_id = std::string(a.retracts_attester);
  } else if (!a.attester_session_id.empty()) {
    p.attester_session_id = std::string(a.attester_session_id);
  }
  // An empty context text stays an empty string; only a context that is no text is left absent.
  if (a.reviewer_context_is_text) p.reviewer_context = std::string(a.reviewer_context);
  p.passed = a.passed();
  return p;
}

}  // namespace

struct ReviewJournal::Store {
  // Both lists are deques because appending to one never moves its elements. In a vector, growth
  // would move the strings and documents and leave the views and pointers of earlier lines
  // dangling.
  std::deque<std::string> texts;  ///< decoded strings the lines' views point into
  std::deque<Json> docs;          ///< lines read whole
  json_text::PlainDoc plain;
  std::once_flag checked;  ///< the out-of-scope lines are checked once, on the first ask

  // Stores the string first and views the stored copy, so the view does not hang on the argument.
  std::string_view keep(std::string s) { return texts.emplace_back(std::move(s)); }
};

// Defined here because Store is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
ReviewJournal::~ReviewJournal() = default;

namespace {

// Fills `a` from the plain reading of a line; false when the line must be read
// whole (its data holds findings, dispositions or a truncation mark, or is no object).
bool from_plain(const json_text::PlainDoc& doc, std::size_t data, AttestationLine& a,
                const std::function<std::string_view(std::string)>& keep) {
  using Node = json_text::PlainDoc::Node;
  if (doc.node(data).kind != Node::Object) return false;
  // A node's `end` is the index of its next sibling, so nested values are stepped over and only
  // direct members of the data are seen.
  for (std::size_t i = doc.first_child(data); i < doc.node(data).end; i = doc.node(i).end) {
    const Node& n = doc.node(i);
    std::string_view key = n.key;
    // This can leave `a` partly filled; the constructor then runs from_document over the same `a`.
    if (data_key_needs_document(key)) return false;
    auto text = [&](std::string_view* out, bool* is_text) {
      bool t = n.kind == Node::String;
      if (is_text != nullptr) *is_text = t;
      // A member that is no string leaves the view untouched, with its null data(); the
      // constructor relies on that to notice a missing head. An escaped string has no decoded form
      // in the journal text, so its copy goes to the Store.
      if (t) *out = n.escaped ? keep(json_text::PlainDoc::text_of(n)) : n.raw;
    };
    auto integer = [&](std::optional<std::int64_t>* out) {
      if (n.kind == Node::Other) *out = plain_integer(n.raw);
    };
    if (key == "reviewer") text(&a.reviewer, &a.reviewer_is_text);
    else if (key == "head_sha") text(&a.head_sha, nullptr);
    else if (key == "branch") text(&a.branch, nullptr);
    else if (key == "verdict") { a.verdict_present = true; text(&a.verdict, &a.verdict_is_text); }
    else if (key == "attester_session_id") text(&a.attester_session_id, nullptr);
    else if (key == "retracts_attester") text(&a.retracts_attester, nullptr);
    else if (key == "reviewed_base_sha") text(&a.reviewed_base_sha, nullptr);
    else if (key == "reviewed_head_sha") text(&a.reviewed_head_sha, nullptr);
    else if (key == "reviewer_context") text(&a.reviewer_context, &a.reviewer_context_is_text);
    else if (key == "reviewed_line_count") integer(&a.reviewed_line_count);
    else if (key == "reviewed_file_count") integer(&a.reviewed_file_count);
    else if (key == "review_round") integer(&a.review_round);
  }
  return true;
}

// Fills the same fields from a parsed event, plus the findings and dispositions. Views and
// pointers borrow from `ev`, which must stay in place as long as `a` is used.
void from_document(const Json& ev, AttestationLine& a) {
  auto text = [&](std::string_view key, std::string_view* out, bool* is_text) {
    const std::string* s = jl::data_text(ev, key);
    if (is_text != nullptr) *is_text = s != nullptr;
    if (s != nullptr) *out = *s;
  };
  text("reviewer", &a.reviewer, &a.reviewer_is_text);
  text("head_sha", &a.head_sha, nullptr);
  text("branch", &a.branch, nullptr);
  // Presence is noted apart from the text, so a verdict of another type still differs from a
  // missing one.
  a.verdict_present = jl::data_value(ev, "verdict") != nullptr;
  text("verdict", &a.verdict, &a.verdict_is_text);
  text("attester_session_id", &a.attester_session_id, nullptr);
  text("retracts_attester", &a.retracts_attester, nullptr);
  text("reviewed_base_sha", &a.reviewed_base_sha, nullptr);
  text("reviewed_head_sha", &a.reviewed_head_sha, nullptr);
  text("reviewer_context", &a.reviewer_context, &a.reviewer_context_is_text);
  a.reviewed_line_count = int64_of(jl::data_value(ev, "reviewed_line_count"));
  a.reviewed_file_count = int64_of(jl::data_value(ev, "reviewed_file_count"));
  a.review_round = int64_of(jl::data_value(ev, "review_round"));
  a.findings = jl::data_value(ev, "findings");
  a.dispositions = jl::data_value(ev, "dispositions");
  const Json* t = jl::data_value(ev, "findings_truncated");
  // Only a literal true counts; 1 or "true" reads as not truncated.
  a.findings_truncated = t != nullptr && t->is_boolean() && t->get<bool>();
}

}  // namespace

ReviewJournal::ReviewJournal(std::string_view text, std::string_view branch, std::string_view head)
    : branch_(branch), head_(head), store_(std::make_unique<Store>()) {
  auto keep = [this](std::string s) { return store_->keep(std::move(s)); };
  jl::Occurrences heads(text, head_), branches(text, branch_);
  jl::for_each_line(text, [&](std::string_view line) {
    bool escaped = line.find('\\') != std::string_view::npos;
    bool names_attestation = jl::contains(line, "review_attestation");
    // Without a head no invocation can be wanted, so a line that names no attestation is done
    // here.
    if (!escaped && !names_attestation && head_.empty()) return;
    // These tests may only err towards reading too much. A head found anywhere in the line is
    // enough, even inside another member; the exact comparison comes after the reading.
    bool holds_head = escaped || (!head_.empty() && heads.in(line));
    bool wanted_attestation = (escaped || names_attestation) && (holds_head || (!branch_.empty() && branches.in(line)));
    bool wanted_invocation = !head_.empty() && holds_head && (escaped || jl::contains(line, "review_invocation"));
    if (!wanted_attestation && !wanted_invocation) {
      // Out of scope whatever it says; it counts only when it cannot be read.
      if (names_attestation) unchecked_.push_back(line);
      return;
    }
    AttestationLine a;
    a.raw = line;
    bool read = false;
    // The plain reader is tried for possible attestations only; a line wanted just as an
    // invocation goes straight to the whole parse.
    if (wanted_attestation && store_->plain.read(line)) {
      const json_text::PlainDoc& doc = store_->plain;
      const auto* type = doc.string_member(json_text::PlainDoc::kRoot, "type");
      if (type == nullptr || !json_text::PlainDoc::text_is(*type, "review_attestation")) {
        // Some other event, or an invocation: only the whole reading says which.
        if (!(wanted_invocation && type != nullptr && json_text::PlainDoc::text_is(*type, "review_invocation"))) return;
      } else {
        auto data = doc.member(json_text::PlainDoc::kRoot, "data");
        if (!data) return;  // no "/data/head_sha"
        read = from_plain(doc, *data, a, keep);
      }
    }
    // Reached when the plain reader was not tried or gave up, when the data needs a document, or
    // when the line is an invocation.
    if (!read) {
      auto ev = json_text::parse(line);
      if (!ev) {
        // Lines set aside in unchecked_ never get here, so no broken line is counted twice.
        if (names_attestation) ++unreadable_;
        return;
      }
      if (jl::has_type(*ev, "review_invocation")) {
        std::string_view h = data_text_or_empty(*ev, "head_sha");
        // The head is compared again on the decoded value, since the search may have matched
        // another member. An event at another head or another stage is dropped.
        if (data_text_or_empty(*ev, "stage") == "refused" && !h.empty() && h == head_) refused_.push_back(std::move(*ev));
        return;
      }
      if (!jl::has_type(*ev, "review_attestation")) return;
      // The event moves into the Store before from_document runs; taken from the local `ev`, the
      // views and the findings pointer would dangle once this line is done.
      const Json& kept = store_->docs.emplace_back(std::move(*ev));
      from_document(kept, a);
      // A missing or non-text head drops the line, but an empty text goes on and may still be in
      // scope by its branch. The null data() test of the plain path draws the same distinction.
      if (jl::data_text(kept, "head_sha") == nullptr) return;
    } else if (a.head_sha.data() == nullptr) {
      return;  // "/data/head_sha" is not a text
    }
    a.pass = a.verdict_is_text && a.verdict == "pass";
    // The exact scope test, on decoded values, settles what the text searches only guessed.
    if (attestation_in_scope(a.branch, a.head_sha, branch_, head_)) attestations_.push_back(a);
  });
}

std::uint64_t ReviewJournal::unreadable_attestations() const {
  // Concurrent first callers wait here until the count is complete, so each of them returns the
  // full number. The call is const, hence the mutable members.
  std::call_once(store_->checked, [this] {
    for (std::string_view line : unchecked_) {
      if (!json_text::is_valid(line)) ++unreadable_;
    }
    // The views are not needed again once counted, so their memory is given back.
    unchecked_.clear();
    unchecked_.shrink_to_fit();
  });
  return unreadable_;
}

// Either match suffices: an attestation of another branch at this head is in scope, and so is one
// of this branch at an older head. The empty checks keep an absent branch or head from matching an
// empty one.
bool attestation_in_scope(std::string_view att_branch, std::string_view att_head, std::string_view branch,
                          std::string_view head) {
  return (!att_head.empty() && att_head == head) || (!att_branch.empty() && att_branch == branch);
}

// A stated count of 0 lines is zero evidence unless a positive file count stands beside it: 0
// lines with 3 files is evidence, 0 lines alone is not. An absent line count proves nothing and
// gives false.
bool zero_evidence_attestation(const AttestationLine& a) {
  if (!a.reviewed_line_count || *a.reviewed_line_count != 0) return false;
  return !(a.reviewed_file_count && *a.reviewed_file_count > 0);
}

// One finding with a non-empty key is enough. Lines read by the plain reader have null findings,
// which is right because that reader refuses lines holding any.
bool line_carries_keyed_findings(const AttestationLine& a) {
  if (a.findings == nullptr || !a.findings->is_array() || a.findings->empty()) return false;
  for (const Json& el : *a.findings) {
    const std::string* k = jl::text_at(el, "finding_key");
    if (k != nullptr && !k->empty()) return true;
  }
  return false;
}

// The views in the local line borrow from `event` just for this call.
bool zero_evidence_attestation(const Json& event) {
  AttestationLine a;
  from_document(event, a);
  a.pass = a.verdict_is_text && a.verdict == "pass";
  return zero_evidence_attestation(a);
}

bool line_carries_keyed_findings(const Json& event) {
  AttestationLine a;
  from_document(event, a);
  return line_carries_keyed_findings(a);
}

// Keeps one record per reviewer and attester, the last in journal order. The keyed set only grows:
// a later pass replaces the record but leaves the key in the set.
LatestAttestations local_latest_attestations(const ReviewJournal& journal) {
  // Keys hold views of the journal until the end, so a reviewer attested a
  // thousand times costs one record, not a thousand.
  using ViewKey = std::pair<std::string_view, std::optional<std::string_view>>;
  struct KeyHash {
    std::size_t operator()(const ViewKey& k) const {
      std::hash<std::string_view> h;
      // An absent attester hashes differently from an empty one. The multiplication keeps a
      // reviewer and an attester of the same text from cancelling out in the xor.
      return h(k.first) ^ (k.second ? h(*k.second) * 31 + 1 : 0);
    }
  };
  std::unordered_map<ViewKey, const AttestationLine*, KeyHash> latest;
  std::set<ViewKey> keyed;
  for (const AttestationLine& ev : journal.attestations()) {
    if (!ev.reviewer_is_text || ev.head_sha.empty()) continue;
    // Skipped before it can touch the map, so a line without evidence neither replaces an earlier
    // record nor retracts one.
    if (zero_evidence_attestation(ev)) continue;
    std::optional<std::string_view> attester;
    if (ev.retraction()) {
      attester = ev.retracts_attester;
    } else if (!ev.attester_session_id.empty()) {
      attester = ev.attester_session_id;
    }
    ViewKey key{jl::strip_slashes(ev.reviewer), attester};
    if (ev.retraction()) {
      auto it = latest.find(key);
      // A retraction takes effect only at the head its target's record stands at: one at "OLD"
      // leaves a pass at "H" alone. With no record to compare, it is stored as it is.
      if (it != latest.end() && it->second->head_sha != ev.head_sha) continue;
    }
    if (!ev.passed() && !ev.retraction() && line_carries_keyed_findings(ev)) keyed.insert(key);
    // Lines come in journal order, so overwriting keeps the latest. The pointers hold because the
    // journal's list no longer changes.
    latest.insert_or_assign(key, &ev);
  }
  // Reviewer, then attester with none first; one record per key leaves the head
  // nothing to order.
  std::vector<std::pair<ViewKey, const AttestationLine*>> ordered(latest.begin(), latest.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  LatestAttestations out;
  out.passes.reserve(ordered.size());
  for (const auto& [key, ev] : ordered) out.passes.push_back(pass_of(*ev));
  // Keys become owned strings here, as the text-taking form destroys its journal on return.
  for (const auto& [reviewer, attester] : keyed) {
    out.keyed.insert({std::string(reviewer), attester ? std::optional<std::string>(*attester) : std::nullopt});
  }
  return out;
}

LatestAttestations local_latest_attestations(std::string_view text, std::string_view branch, std::string_view head) {
  return local_latest_attestations(ReviewJournal(text, branch, head));
}

// Turns one attestation into a verdict, judging coverage, scope and origin independently of
// whether it passed.
ReviewerVerdict local_attestation_verdict(const LocalPass& pass, const FreshnessOf& freshness_of,
                                          const RangeTiling* tiling, const std::optional<std::string>& author_session) {
  Freshness f = freshness_of(pass.head_sha);
  ReviewerVerdict v;
  bool on_chain = false;
  // A head on a tiled chain counts as reviewed even when it is stale by itself; the freshness
  // field still reports it stale. The chain of an incomplete tiling is ignored.
  if (tiling != nullptr && tiling->tiled) {
    for (const std::string& h : tiling->chain_heads) on_chain = on_chain || h == pass.head_sha;
  }
  v.verdict = on_chain || !f.is_stale() ? CoverageVerdict::reviewed : CoverageVerdict::stale;
  v.freshness = f;
  v.name = pass.reviewer;
  v.reviewed_sha = pass.head_sha;
  v.reviewer_context = pass.reviewer_context;
  v.producer = Producer::local_attestation;
  v.required = true;
  v.passed = pass.passed;
  // The scope follows from whether the attestation names a branch, not from which rule let it in.
  v.scope = pass.branch.empty() ? AttestationScope::legacy_head_match : AttestationScope::attested_branch;
  // Without an attester the origin is unknown even if the author's session is known; unmeasured
  // means the attester is known and the author is not.
  if (!pass.attester_session_id) {
    v.attestation_origin = AttestationOrigin::unknown;
  } else if (!author_session) {
    v.attestation_origin = AttestationOrigin::unmeasured;
  } else {
    v.attestation_origin =
        *pass.attester_session_id == *author_session ? AttestationOrigin::self_attested : AttestationOrigin::other_session;
  }
  return v;
}

// Gives one verdict per refused event, repeats included.
std::vector<ReviewerVerdict> local_refused_verdicts(const ReviewJournal& journal) {
  std::vector<ReviewerVerdict> out;
  for (const Json& ev : journal.refused_invocations()) {
    ReviewerVerdict v;
    const std::string* verb = jl::data_text(ev, "verb");
    std::string_view name = jl::strip_slashes(verb != nullptr ? std::string_view(*verb) : std::string_view("review"));
    // The name is checked after stripping, so a verb of just "/" falls back to "review" like a
    // missing verb.
    v.name = name.empty() ? "review" : std::string(name);
    v.reviewed_sha = journal.head();
    // An empty reason is treated as no reason.
    if (std::string_view r = data_text_or_empty(ev, "reason"); !r.empty()) v.refusal_reason = std::string(r);
    v.producer = Producer::local_attestation;
    v.required = true;
    v.attestation_origin = AttestationOrigin::unknown;
    v.verdict = CoverageVerdict::refused;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<ReviewerVerdict> local_refused_verdicts(std::string_view text, std::string_view head) {
  // Refusals are matched by head alone, so the branch is left empty.
  return local_refused_verdicts(ReviewJournal(text, "", head));
}

std::vector<Json> in_scope_chain(const ReviewJournal& journal) {
  std::vector<Json> out;
  for (const AttestationLine& ev : journal.attestations()) {
    if (ev.head_sha.empty()) continue;
    // Parsed from the raw line because lines read by the plain reader have no document in the
    // Store. Retractions and zero-evidence lines stay in.
    if (auto doc = json_text::parse(ev.raw)) out.push_back(std::move(*doc));
  }
  return out;
}

std::vector<Json> in_scope_chain(std::string_view text, std::string_view branch, std::string_view head) {
  return in_scope_chain(ReviewJournal(text, branch, head));
}

std::vector<plans::disposition::ChainLink> chain_links(const ReviewJournal& journal, bool with_reviewer_only) {
  std::vector<plans::disposition::ChainLink> links;
  links.reserve(journal.attestations().size());
  for (const AttestationLine& a : journal.attestations()) {
    // The flag swaps the test rather than adding one: with it set, a line with an empty head
    // passes if its reviewer is a text.
    if (with_reviewer_only ? !a.reviewer_is_text : a.head_sha.empty()) continue;
    // The findings and dispositions are pointers into the journal's documents, so the journal must
    // stay alive while the links are used.
    links.push_back({a.head_sha, a.findings, a.dispositions, a.findings_truncated});
  }
  return links;
}

std::vector<plans::disposition::DispositionBlocker> disposition_blockers(const ReviewJournal& journal) {
  return plans::disposition::disposition_blockers_on_links(chain_links(journal, false));
}

std::vector<plans::disposition::DispositionBlocker> disposition_blockers(std::string_view text, std::string_view branch,
                                                                         std::string_view head) {
  // The temporary journal lives until this full expression ends, so the links stay valid during
  // the call.
  return disposition_blockers(ReviewJournal(text, branch, head));
}

// Takes the larger of the highest stated round and the number of distinct commits seen without
// one. Rounds 1 and 2 with three reviewed commits give max(2, 3) = 3. The verdict of a line plays
// no part.
std::int64_t rounds_since_last_pass(const ReviewJournal& journal, const Json* reviews) {
  std::int64_t highest = 0;
  std::unordered_set<std::string_view> commits;
  for (const AttestationLine& ev : journal.attestations()) {
    std::string_view h = ev.head_sha;
    if (h.empty()) continue;
    const auto& round = ev.review_round;
    // A negative, fractional or oversized round counts as unstated, so the line contributes its
    // commit instead. Round 0 is stated and adds no commit.
    if (round && *round >= 0) {
      highest = std::max(highest, *round);
    } else {
      commits.emplace(h);
    }
  }
  if (reviews != nullptr && reviews->is_array()) {
    for (const Json& r : *reviews) {
      const std::string* state = jl::text_at(r, "state");
      if (state == nullptr || state->empty() || !r.is_object()) continue;
      auto c = r.find("commit");
      if (c == r.end()) continue;
      const std::string* oid = jl::text_at(*c, "oid");
      // The same set takes both sources, so a commit both attested and reviewed counts once.
      if (oid != nullptr && !oid->empty()) commits.insert(std::string_view(*oid));
    }
  }
  return std::max(highest, static_cast<std::int64_t>(commits.size()));
}

std::int64_t rounds_since_last_pass(std::string_view text, std::string_view branch, std::string_view head,
                                    const Json* reviews) {
  return rounds_since_last_pass(ReviewJournal(text, branch, head), reviews);
}

void mark_owed_verdicts(std::vector<ReviewerVerdict>& verdicts, const std::vector<std::string>& owed) {
  std::vector<std::string> lowered;
  for (const std::string& o : owed) {
    // An empty owed name is dropped because it is part of every name and would mark all GitHub
    // verdicts.
    if (!o.empty()) lowered.push_back(text::unicode_lower(o));
  }
  for (ReviewerVerdict& v : verdicts) {
    if (v.producer != Producer::github_app) continue;
    std::string name = text::unicode_lower(v.name);
    // Cleared first, so marking again with a shorter list removes old marks. Verdicts of other
    // producers keep their value.
    v.required = false;
    for (const std::string& o : lowered) v.required = v.required || name.find(o) != std::string::npos;
  }
}

}  // namespace jiv::loopcheck::coverage
