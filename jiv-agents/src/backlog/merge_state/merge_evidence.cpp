/*
 * Decides from the pull requests a node names whether its work was merged.
 * resolve_merge_evidence_with reads the references in order through a reader passed in, which in
 * normal use is query_pr_state, asking GitHub through the gh command. A merged answer ends the
 * loop at once; other outcomes are collected and ranked after it. render_merge_evidence_failure
 * turns a verdict into the text shown to the user.
 */
#include "backlog/merge_state/merge_evidence.h"

#include <chrono>

#include "backlog/merge_state/merge_state.h"
#include "backlog/merge_state/repo_slug.h"
#include "backlog/session/session_cli.h"
#include "base/text/text.h"
#include "backlog/pr_url/pr_url.h"
#include "pr/push/run_labeled.h"

namespace jiv::backlog::merge_evidence {

namespace fs = std::filesystem;
namespace ms = merge_state;

namespace {

// Handed over with each gh call, so it applies to one pull request and not to a whole resolve.
constexpr std::chrono::seconds kStateSecs{60};

}  // namespace

// A blank URL is dropped because the resolver falls back to the reference's URL when a merged
// reply has none, and would otherwise report blank text.
std::vector<PrRef> node_pr_refs(const Json& node) {
  auto refs = node_ref::node_pr_refs(node);
  for (auto& r : refs)
    if (r.url && text::trim(*r.url).empty()) r.url.reset();
  return refs;
}

Result<PrStateReading, PrReadError> query_pr_state(std::int64_t pr, const std::optional<std::string>& repo,
                                                   const std::optional<fs::path>& cwd) {
  auto slug = repo ? repo : session_cli::resolve_current_repo_slug();
  // Checked before the slug becomes part of the API path.
  if (!slug || !ms::is_safe_slug(*slug)) return Err(PrReadError::make(std::string(ms::kNoRepo)));
  const std::string n = std::to_string(pr);
  auto run = pr_push::run_labeled(ms::kReadLabel, "gh", {"api", "--allow-escape-sequences", "repos/" + *slug + "/pulls/" + n},
                                  cwd.value_or(fs::path(".")), kStateSecs);
  // A command that gives no result at all counts as an availability problem; one that ran and
  // failed is reported with its error output, or its normal output when that is blank.
  if (!run) return Err(PrReadError::make(std::move(run.error()), ms::kAvailability));
  if (!run->success)
    return Err(PrReadError::make(text::trim(run->err).empty() ? std::move(run->out) : std::move(run->err)));
  std::string why;
  auto doc = json_text::parse(text::trim(run->out), &why);
  if (!doc) return Err(PrReadError::make("gh api pulls/" + n + " returned output that is not JSON: " + why, "malformed"));
  if (!doc->is_object())
    return Err(PrReadError::make("gh api pulls/<n> returned a JSON value that is not an object", "malformed"));
  // The state must be text even when `merged` is true, so a reply without it is malformed either
  // way.
  auto state = doc->find("state");
  if (state == doc->end() || !state->is_string())
    return Err(PrReadError::make("REST PR info reader omitted required PR number or state", "malformed"));
  PrStateReading out;
  // GitHub reports a merged pull request as closed, so `merged` is looked at first: closed with
  // merged true gives MERGED, closed without it gives CLOSED.
  auto merged = doc->find("merged");
  if (merged != doc->end() && merged->is_boolean() && merged->get<bool>()) {
    out.state = "MERGED";
  } else {
    out.state = ms::upper_ascii(state->get<std::string>());
    if (out.state != "CLOSED" && out.state != "OPEN")
      return Err(PrReadError::make("REST PR info reader returned malformed state " + text::debug_quoted(out.state),
                                   "malformed"));
  }
  if (auto u = doc->find("html_url"); u != doc->end() && u->is_string()) out.url = u->get<std::string>();
  return out;
}

MergeEvidence resolve_merge_evidence_with(const std::vector<PrRef>& refs, const std::optional<fs::path>& cwd,
                                          const StateReader& read) {
  MergeEvidence ev;
  if (refs.empty()) {
    ev.message = "no PR ref to evidence";
    return ev;
  }
  // A reference without a usable URL is looked up in the repository of the first reference.
  const auto fallback = pr_link::repo_slug_from_url(refs.front().url);
  std::optional<std::int64_t> first_open;
  std::optional<std::string> note;
  std::optional<std::pair<std::string, std::string>> avail;  // message, remedy
  std::optional<PrReadError> failure;
  std::optional<std::string> failure_remedy;
  for (const auto& r : refs) {
    auto own = pr_link::repo_slug_from_url(r.url);
    auto repo = own ? own : fallback;
    // The directory matters only when no repository is known from a URL.
    auto got = read(r.number, repo, repo ? std::nullopt : cwd);
    if (got) {
      if (got->state == "MERGED") {
        ev.verdict = MergeVerdict::merged;
        ev.url = got->url ? got->url : r.url;
        return ev;
      }
      if (got->state == "OPEN") {
        // Keeps the first open number and goes on, since a later reference may still be merged.
        if (!first_open) first_open = r.number;
      } else if (!note && !failure) {
        note = "PR #" + std::to_string(r.number) + " state=" + got->state + " (not merged)";
      }
      continue;
    }
    const PrReadError& e = got.error();
    if (e.kind == ms::kAvailability) {
      // The last availability problem wins, while for other failures the first one is kept.
      avail = std::make_pair(e.message, PrReadError::remedy_for(e, r.number, repo));
    } else if (!failure) {
      failure = e;
      failure_remedy = PrReadError::remedy_for(e, r.number, repo);
    }
  }
  // Ranked as failure, open, unavailable, not merged. With #5 open and #7 unavailable the verdict
  // is open for #5, and the details of #7 are attached.
  if (failure) {
    ev.verdict = MergeVerdict::refused;
    ev.message = failure->message;
    ev.kind = failure->kind;
    ev.remedy = failure_remedy;
  } else if (first_open) {
    ev.verdict = MergeVerdict::open;
    ev.open_pr = first_open;
    if (avail) {
      ev.detail = avail->first;
      ev.remedy = avail->second;
    }
  } else if (avail) {
    ev.verdict = MergeVerdict::unavailable;
    ev.detail = avail->first;
    ev.remedy = avail->second;
  } else {
    ev.verdict = MergeVerdict::refused;
    // The note is always set here: each read succeeded and none was merged or open, so the first
    // one wrote it.
    ev.message = note;
  }
  return ev;
}

MergeEvidence resolve_merge_evidence(const std::vector<PrRef>& refs, const std::optional<fs::path>& cwd) {
  return resolve_merge_evidence_with(refs, cwd, query_pr_state);
}

// Only an unavailable verdict gets the retry wording and says what state the node stays in; any
// other verdict takes the Refused form, with the remedy on its own line when there is one.
std::string render_merge_evidence_failure(std::string_view node, const MergeEvidence& ev, std::string_view kept) {
  if (ev.verdict == MergeVerdict::unavailable)
    return "Error: gh cross-check failed for " + std::string(node) + ": " + ev.detail.value_or("") + "\n" +
           ev.remedy.value_or("Retry the GitHub read when availability returns.") + " Node stays " +
           std::string(kept) + ".";
  std::string out =
      "Refused: " + std::string(node) + " cross-check failed: " + ev.message.value_or("no merged evidence");
  if (ev.remedy) out += "\n" + *ev.remedy;
  return out;
}

}  // namespace jiv::backlog::merge_evidence
