/*
 * Builds one list of reviewer verdicts from GitHub data and the local journal, then counts those
 * that cover the head. Local refusals go in first, then the GitHub side, local passes, local
 * failures that may count, and last the failures at chain heads, which are added only for
 * reviewers without a local verdict so far. The count and the unknown flag are derived once the
 * list is complete. The event data and the receipt line are both rendered from that report and
 * apply the same counting rule to its verdicts.
 */
#include "loopcheck/coverage/coverage_classify.h"

#include <algorithm>
#include <utility>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/local_attestation.h"
#include "loopcheck/coverage/range_tiling.h"
#include "loopcheck/coverage/review_info.h"

namespace jiv::loopcheck::coverage {

namespace {

using Kind = review_freshness::Freshness::Kind;

// Folds only ASCII letters; other bytes must be identical. The length check comes first so one
// index is valid for both names.
bool name_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The two fixed logins are recognised even when the configuration does not list them. Their
// reviews then give an optional verdict and are not taken for a person's approval.
bool is_review_bot_login(std::string_view login, const std::vector<std::string>& bots) {
  if (login.find("chatgpt-codex-connector") != std::string_view::npos ||
      login.find("gemini-code-assist") != std::string_view::npos) {
    return true;
  }
  for (const auto& b : bots) {
    if (login_matches_bot(login, b)) return true;
  }
  return false;
}

// Tries both orders because either argument may be the short name and the other the full login.
bool either_matches(std::string_view a, std::string_view b) { return login_matches_bot(a, b) || login_matches_bot(b, a); }

struct BotEntry {
  std::string login, commit;
  review_freshness::Freshness freshness;
};

// Builds a verdict that nobody is required to give, used for unconfigured bots and for people.
// Anything not stale counts as reviewed and passed.
ReviewerVerdict github_verdict(std::string name, std::string commit, review_freshness::Freshness f) {
  ReviewerVerdict v;
  v.producer = Producer::github_app;
  v.name = std::move(name);
  v.reviewed_sha = std::move(commit);
  v.verdict = f.is_stale() ? CoverageVerdict::stale : CoverageVerdict::reviewed;
  v.passed = !f.is_stale();
  v.freshness = f;
  v.required = false;
  return v;
}

// Works in three stages: collect the best evidence of every recognised bot, give each configured
// bot a required verdict, then add the unconfigured bots and the people who approved. The
// collected entries matter only for bots that the configuration does not name.
void github_side(const CoverageInputs& in, std::vector<ReviewerVerdict>& out) {
  const auto& reviews = array_or_empty(in.reviews);
  const auto& comments = array_or_empty(in.comments);
  std::vector<BotEntry> entries;
  for (const auto& r : reviews) {
    const std::string login = string_at(r, "/author/login");
    if (login.empty() || !is_review_bot_login(login, in.bots) || string_at(r, "/state").empty()) continue;
    BotEntry e{login, string_at(r, "/commit/oid"), {}};
    e.freshness = in.freshness_of(e.commit);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const BotEntry& x) { return either_matches(x.login, login); });
    if (it == entries.end()) {
      // One entry is kept per bot. A later review replaces the commit and freshness only when it
      // ranks strictly higher, so among equals the first in the list stays.
      entries.push_back(std::move(e));
    } else if (freshness_rank(e.freshness) > freshness_rank(it->freshness)) {
      it->commit = std::move(e.commit);
      it->freshness = e.freshness;
    }
  }
  for (const auto& c : comments) {
    const std::string login = string_at(c, "/author/login");
    if (login.empty() || !is_review_bot_login(login, in.bots)) continue;
    // Comments are consulted only for a bot without an entry, so a review, even a stale one, takes
    // precedence over a clean pass comment here. The search below covers all comments of the login
    // at once, and the entry it adds ends the search for that bot.
    if (std::any_of(entries.begin(), entries.end(), [&](const BotEntry& x) { return either_matches(x.login, login); })) {
      continue;
    }
    if (auto pass = clean_pass_review(comments, login, in.freshness_of)) {
      entries.push_back({login, pass->commit, pass->freshness});
    }
  }

  std::vector<std::string> kept;
  for (const auto& raw : in.bots) {
    const std::string name(text::trim(raw));
    if (name.empty()) continue;
    // Two spellings of the same bot in the configuration would otherwise give two required
    // verdicts and count one review twice. The first spelling is kept.
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return either_matches(k, name); })) continue;
    kept.push_back(name);
    const BotVerdict bv = bot_verdict(name, reviews, comments, in.freshness_of);
    ReviewerVerdict v;
    v.producer = Producer::github_app;
    v.name = name;
    v.reviewed_sha = bv.commit;
    // Freshness is set only when a commit was judged; for a refused or absent bot it stays unset.
    if (bv.kind == BotVerdict::Kind::reviewed || bv.kind == BotVerdict::Kind::stale) v.freshness = bv.freshness;
    v.verdict = bv.kind == BotVerdict::Kind::reviewed ? CoverageVerdict::reviewed
                : bv.kind == BotVerdict::Kind::stale  ? CoverageVerdict::stale
                : bv.kind == BotVerdict::Kind::refused ? CoverageVerdict::refused
                                                       : CoverageVerdict::absent;
    v.passed = v.verdict == CoverageVerdict::reviewed;
    v.required = true;
    out.push_back(std::move(v));
  }
  // A bot already judged under its configured name is left out here, or it would be counted twice.
  // The test is a substring in either direction: "chatgpt-codex-connector" lies within
  // "chatgpt-codex-connector[bot]", so that entry is dropped.
  for (const auto& e : entries) {
    const std::string lower = text::unicode_lower(e.login);
    const bool named = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      const std::string kl = text::unicode_lower(k);
      return (!kl.empty() && lower.find(kl) != std::string::npos) || kl.find(lower) != std::string::npos;
    });
    if (!named) out.push_back(github_verdict(e.login, e.commit, e.freshness));
  }

  std::vector<std::string> approving;
  for (const auto& r : reviews) {
    const std::string login = string_at(r, "/author/login");
    if (login.empty() || login.ends_with("[bot]") || is_review_bot_login(login, in.bots)) continue;
    if (std::find(approving.begin(), approving.end(), login) != approving.end()) continue;
    // A login is remembered only once it has approved, so an earlier plain comment by the same
    // person does not hide a later approval. Of several approvals the first in the list is used.
    if (string_at(r, "/state") != "APPROVED") continue;
    approving.push_back(login);
    const std::string commit = string_at(r, "/commit/oid");
    ReviewerVerdict v = github_verdict(login, commit, in.freshness_of(commit));
    v.human_approval = true;
    // When the author of the pull request is unknown, the approval is treated as the author's own
    // and therefore does not count as coverage.
    v.author_approval = !in.pr_author || posture::login_equals(*in.pr_author, login);
    out.push_back(std::move(v));
  }
}

// Adds failing attestations made at the heads of the tiled chain, so that a review which found
// problems still counts as a review once the rounds are spent. It reads the tiling without a
// check, so the caller must have one.
void tiled_failures(const CoverageInputs& in, std::vector<ReviewerVerdict>& out) {
  struct Record {
    std::string reviewer, head, branch;
    std::optional<std::string> session;
  };
  std::vector<Record> records;
  journal_lines::for_each_line(in.journal_text, [&](std::string_view line) {
    // These tests on the raw text spare most of the JSON parsing. They do not decide anything
    // alone: type and scope are tested again on the parsed event.
    if (!journal_lines::may_hold(line, "review_attestation") ||
        !journal_lines::may_be_in_scope(line, in.branch, in.head_sha)) {
      return;
    }
    auto parsed = journal_lines::parse(line);
    if (!parsed) return;
    const json_text::Json& ev = *parsed;
    if (string_at(ev, "/type") != "review_attestation") return;
    const json_text::Json::json_pointer vp("/data/verdict");
    // Only an explicit verdict other than "pass" goes on. Asking whether the path exists comes
    // first because at() throws on a missing one.
    if (!ev.contains(vp) || !ev.at(vp).is_string() || ev.at(vp).get<std::string>() == "pass") return;
    if (!string_at(ev, "/data/retracts_attester").empty()) return;
    if (zero_evidence_attestation(ev)) return;
    const json_text::Json::json_pointer rp("/data/reviewer");
    if (!ev.contains(rp) || !ev.at(rp).is_string()) return;
    std::string reviewer = ev.at(rp).get<std::string>();
    // Strips leading slashes, so "/review" and "review" are one reviewer. If the name is only
    // slashes, the search gives npos and the minimum turns that into the full length, which leaves
    // an empty name.
    reviewer.erase(0, std::min(reviewer.find_first_not_of('/'), reviewer.size()));
    const std::string head = string_at(ev, "/data/head_sha");
    const std::string branch = string_at(ev, "/data/branch");
    if (head.empty() || !attestation_in_scope(branch, head, in.branch, in.head_sha)) return;
    const auto& chain = in.tiling->chain_heads;
    if (std::find(chain.begin(), chain.end(), head) == chain.end()) return;
    const std::string session = string_at(ev, "/data/attester_session_id");
    Record rec{reviewer, head, branch, session.empty() ? std::nullopt : std::optional<std::string>(session)};
    // The last matching line in the journal wins for each reviewer, but it keeps the position of
    // that reviewer's first record.
    auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.reviewer == reviewer; });
    if (it == records.end()) {
      records.push_back(std::move(rec));
    } else {
      *it = std::move(rec);
    }
  });
  for (const auto& r : records) {
    // A reviewer that already has a local verdict of any kind is skipped. The list grows as this
    // loop runs, so of two records whose names differ only in case the second is skipped as well.
    const bool has = std::any_of(out.begin(), out.end(), [&](const ReviewerVerdict& v) {
      return v.producer == Producer::local_attestation && !v.name.empty() && name_iequal(v.name, r.reviewer);
    });
    if (has) continue;
    LocalPass pass;
    pass.reviewer = r.reviewer;
    pass.head_sha = r.head;
    pass.branch = r.branch;
    pass.attester_session_id = r.session;
    // The attestation's origin follows the same rule as any local verdict's.
    ReviewerVerdict v = local_attestation_verdict(pass, in.freshness_of, in.tiling, in.author_session);
    // Everything that decides the outcome is overwritten from here on. The result is reviewed but
    // not passed: it raises the reviewed count and leaves the passed count alone.
    v.name = r.reviewer;
    v.reviewed_sha = r.head;
    v.freshness = in.freshness_of(r.head);
    v.verdict = CoverageVerdict::reviewed;
    v.producer = Producer::local_attestation;
    v.required = true;
    v.passed = false;
    v.refusal_reason.reset();
    v.reviewer_context.reset();
    v.human_approval = v.author_approval = false;
    // An attestation without a branch can only have been matched by its head.
    v.scope = r.branch.empty() ? AttestationScope::legacy_head_match : AttestationScope::attested_branch;
    out.push_back(std::move(v));
  }
}

}  // namespace

// Whether the review passed plays no part: a review that found problems is still a review. A
// person's approval needs the setting to be on and must not come from the author.
bool verdict_counts(const ReviewerVerdict& v, bool human_approvals_counted) {
  if (v.verdict != CoverageVerdict::reviewed) return false;
  if (!v.human_approval) return true;
  return human_approvals_counted && !v.author_approval;
}

CoverageReport classify_coverage_tiled(const CoverageInputs& in) {
  CoverageReport report;
  report.human_approvals_counted = in.human_approvals_counted;
  auto& out = report.verdicts;
  std::optional<ReviewJournal> own;
  // The journal is read from text only when the caller supplies none. The optional lives at
  // function scope because the reference below may point into it.
  if (!in.journal) own.emplace(in.journal_text, in.branch, in.head_sha);
  const ReviewJournal& journal = in.journal ? *in.journal : *own;
  const LatestAttestations latest = local_latest_attestations(journal);
  for (auto& v : local_refused_verdicts(journal)) out.push_back(std::move(v));
  // Without a successful read the whole GitHub side is left out, so configured bots are not
  // reported as absent merely because nothing could be fetched.
  if (in.reviews_read) github_side(in, out);

  for (const auto& p : latest.passes) {
    if (p.passed) out.push_back(local_attestation_verdict(p, in.freshness_of, in.tiling, in.author_session));
  }
  // Selects real failures: a retraction is no review, and the pair of reviewer and session must be
  // among the keyed attestations.
  auto keyed_failure = [&](const LocalPass& p) {
    return !p.passed && !p.retraction && latest.keyed.contains(PassKey{p.reviewer, p.attester_session_id});
  };
  auto first = std::find_if(latest.passes.begin(), latest.passes.end(), keyed_failure);
  if (first != latest.passes.end()) {
    const bool exhausted = in.tiling && in.tiling->rounds_exhausted;
    // Failures count as reviews only when nothing blocks their disposition or the rounds are
    // spent. With one failure, an open blocker and rounds left, nothing is added and the head can
    // stay uncovered. The blockers are not computed when no failure exists or the rounds are
    // spent.
    if (exhausted || disposition_blockers(journal).empty()) {
      for (auto it = first; it != latest.passes.end(); ++it) {
        if (keyed_failure(*it)) out.push_back(local_attestation_verdict(*it, in.freshness_of, in.tiling, in.author_session));
      }
    }
  }
  // Must follow the local verdicts above, because it skips reviewers that are already in the list.
  if (in.tiling && in.tiling->tiled && in.tiling->rounds_exhausted) tiled_failures(in, out);

  // The result is known if GitHub was read or a local review exists. A local refusal alone does
  // not make it known.
  const bool vouched = in.reviews_read || std::any_of(out.begin(), out.end(), [](const ReviewerVerdict& v) {
                         return v.producer == Producer::local_attestation && v.verdict == CoverageVerdict::reviewed;
                       });
  for (const auto& v : out) report.reviewed_count += verdict_counts(v, in.human_approvals_counted) ? 1 : 0;
  if (in.tiling && in.tiling->rounds_exhausted) {
    report.unknown = false;
    // Spent rounds settle the matter: the report is never unknown then, and a count of 0 becomes
    // 1, so the head is rendered as covered even without a counted verdict.
    if (report.reviewed_count == 0) report.reviewed_count = 1;
  } else {
    report.unknown = !vouched;
  }
  return report;
}

json_text::Json coverage_event_data_full(std::int64_t pr, const CoverageReport& report, std::string_view head_sha,
                                         std::string_view repo, const std::optional<std::string>& author_session,
                                         const RangeTiling* tiling, const posture::PostureVerdict* posture) {
  using Json = json_text::Json;
  std::uint64_t counting = 0, self = 0, passed = 0;
  bool refused_required = false;
  Json verdicts = Json::array();
  for (const auto& v : report.verdicts) {
    verdicts.push_back(verdict_json(v));
    // A refusal matters for the state only when that reviewer is required; an optional one leaves
    // the state at unreviewed.
    if (v.verdict == CoverageVerdict::refused && v.required) refused_required = true;
    if (!verdict_counts(v, report.human_approvals_counted)) continue;
    ++counting;
    if (v.attestation_origin == AttestationOrigin::self_attested) ++self;
    if (v.passed) ++passed;
  }
  Json d = Json::object();
  d["pr"] = pr;
  d["coverage"] = report.unknown ? "unknown" : report.reviewed_count > 0 ? "covered" : "uncovered";
  d["verdicts"] = std::move(verdicts);
  d["head_sha"] = head_sha;
  // An unknown report carries no review state at all, so a reader cannot mistake a failed read for
  // a missing review.
  if (!report.unknown) {
    const bool reviewed = (tiling && tiling->rounds_exhausted && report.reviewed_count > 0) || counting > 0;
    d["review_state"] = review_state_text(reviewed           ? ReviewState::reviewed
                                          : refused_required ? ReviewState::reviewer_refused
                                                             : ReviewState::unreviewed);
  }
  std::uint64_t reviewed_count = report.unknown ? counting : report.reviewed_count;
  // The larger number is written: one counted verdict and three rounds used give 3. The event can
  // therefore show more reviews than it has counted verdicts.
  if (tiling && tiling->rounds_used > reviewed_count) reviewed_count = tiling->rounds_used;
  d["reviewed_count"] = reviewed_count;
  // Without the author's session there is nothing to compare with, so the key is left out instead
  // of showing a misleading 0.
  if (author_session && !report.unknown) d["self_attested_count"] = self;
  d["passed_count"] = passed;
  if (author_session) d["author_session_id"] = *author_session;
  if (!repo.empty()) d["repo"] = repo;
  if (tiling) {
    Json t = Json::object();
    t["tiled"] = tiling->tiled;
    Json gaps = Json::array();
    // Writes each gap in the two-dot form of a git range, such as "a..b".
    for (const auto& [from, to] : tiling->gaps) gaps.push_back(from + ".." + to);
    t["gaps"] = std::move(gaps);
    t["dropped"] = tiling->dropped;
    t["chain_heads"] = tiling->chain_heads;
    Json carried = Json::array();
    for (const auto& [head, fresh] : tiling->carried) carried.push_back(Json{{"head", head}, {"freshness", fresh}});
    t["carried"] = std::move(carried);
    d["range_tiling"] = std::move(t);
    d["rounds_used"] = tiling->rounds_used;
    d["rounds_max"] = tiling->rounds_max;
    d["rounds_exhausted"] = tiling->rounds_exhausted;
  }
  if (posture) {
    Json p = Json::object();
    // Several keys differ from the field names: cost holds the reviews field, freshness the
    // context field and diversity the family field. Renaming a field must not change the key.
    p["posture"] = posture->name;
    p["rank"] = posture->rung;
    p["source"] = posture->source;
    p["cost"] = posture->reviews;
    p["freshness"] = posture->context;
    p["diversity"] = posture->family;
    p["posture_satisfied"] = posture->satisfied;
    p["posture_gaps"] = posture->unsatisfied;
    d["review_posture"] = std::move(p);
  }
  return d;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Shared by the two reasons that ask for a review. It has no final full stop because the receipt
// adds one.
constexpr std::string_view kReviewAtHead =
    "close every finding, commit and push first, then review and attest at the final head (`bash "
    "skills/review/scripts/emit-attestation.sh <reviewer>` is recovery if a confirmed clean native review hook failed)";

}  // namespace

// Gives one of three lines: unknown, covered with names and origins, or blocked with tallies and a
// single reason. Unknown is tested first because the count means nothing then.
std::string coverage_receipt_line(const CoverageReport& report, const std::optional<std::string>& hint,
                                  const ReceiptRounds& rounds) {
  if (report.unknown) return "review coverage: unknown (review read failed)";
  if (report.reviewed_count > 0) {
    std::vector<std::string> names;
    std::uint64_t self = 0, other = 0, unmeasured = 0, unknown = 0;
    for (const auto& v : report.verdicts) {
      if (!verdict_counts(v, report.human_approvals_counted)) continue;
      names.push_back(v.name);
      switch (v.attestation_origin) {
        case AttestationOrigin::self_attested: ++self; break;
        case AttestationOrigin::other_session: ++other; break;
        case AttestationOrigin::unmeasured: ++unmeasured; break;
        case AttestationOrigin::unknown: ++unknown; break;
      }
    }
    return "review coverage: " + std::to_string(report.reviewed_count) + " reviewed (" + joined(names) +
           ") - all origins counted; self " + std::to_string(self) + ", other " + std::to_string(other) +
           ", unmeasured " + std::to_string(unmeasured) + ", unknown " + std::to_string(unknown);
  }
  std::vector<std::string> refused, required_absent, optional_absent, stale;
  std::uint64_t errored = 0;
  // The second flag starts true and means something only together with the first. If one stale bot
  // has no commit and another has old1234, it turns false and the reason speaks of an older
  // commit.
  bool app_stale = false, app_stale_all_empty = true;
  for (const auto& v : report.verdicts) {
    switch (v.verdict) {
      case CoverageVerdict::refused: refused.push_back(v.name); break;
      case CoverageVerdict::errored: ++errored; break;
      case CoverageVerdict::absent: (v.required ? required_absent : optional_absent).push_back(v.name); break;
      case CoverageVerdict::stale:
        stale.push_back(v.name);
        if (v.producer == Producer::github_app) {
          app_stale = true;
          app_stale_all_empty = app_stale_all_empty && v.reviewed_sha.empty();
        }
        break;
      // Reached for a review that did not count, such as a person's approval while approvals are
      // off. It enters none of the tallies.
      case CoverageVerdict::reviewed: break;
    }
  }
  std::string reason;
  // The first matching reason wins, so a required bot that has not answered hides a stale one.
  // Stale reviews without any commit come before other stale ones, because their remedy is a newer
  // gh and not just another review.
  if (!required_absent.empty()) {
    reason = "waiting on " + joined(required_absent) +
             " - if a reviewer there is uninstalled or no longer configured, check config.review";
  } else if (!stale.empty() && app_stale && app_stale_all_empty) {
    reason = "no review carries a reviewed commit (" + joined(stale) +
             ") - `gh pr view --json reviews` must return `commit.oid`; upgrade gh, then ask for a re-read";
  } else if (!stale.empty()) {
    reason = joined(stale) + " reviewed an older commit whose code no longer matches HEAD - ask for a re-read";
  } else if (rounds.exhausted) {
    reason = "the review round budget is spent (" + std::to_string(rounds.used) + "/" + std::to_string(rounds.max) +
             ") - the configured rounds are spent: the review phase is complete; open findings stay in the PR "
             "conversation; merge on green CI; the operator lever is config.review.max_rounds";
  } else if (hint) {
    reason = "run the review verb at HEAD - `" + *hint + "` - " + std::string(kReviewAtHead);
  } else {
    reason = "run the review verb at HEAD - " + std::string(kReviewAtHead);
  }
  // Added to whichever reason was chosen, since optional reviewers do not hold anything up. They
  // are still part of the absent total below.
  if (!optional_absent.empty()) reason += " (not owed, still not responding: " + joined(optional_absent) + ")";
  const std::string refused_part = refused.empty() ? std::string() : " (" + joined(refused) + ")";
  return "review coverage: 0 reviewed, " + std::to_string(refused.size()) + " refused" + refused_part + ", " +
         std::to_string(errored) + " errored, " + std::to_string(stale.size()) + " stale, " +
         std::to_string(required_absent.size() + optional_absent.size()) +
         " absent. No head-pinned pass attestation for this head - " + reason + ".";
}

}  // namespace jiv::loopcheck::coverage
