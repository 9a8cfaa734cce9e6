/*
 * Carries the findings of a recorded review from a journal to a GitHub comment, using the gh
 * runner passed in for each read and write. publish_held reads the pull request first, because its
 * head branch selects the attestation and its URL gives the repository slug. It then looks through
 * the existing comments for the marker and posts only if that is not found. How far the run got is
 * told by the HeldAnswer's status and reason. held_comment_body and the search in publish_held
 * share held_marker, and a second run recognises the first one's comment only while both build the
 * same text.
 */
#include "review/publish/publish_held.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"
#include "review/publish/fields.h"

namespace jiv::publish_review {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

HeldAnswer HeldAnswer::done(std::string status, std::string reason, std::string reviewed_head, std::string pr_head) {
  return {std::move(status), std::move(reason), std::move(reviewed_head), std::move(pr_head), {}};
}

// Callable only on an rvalue, so it chains onto the temporary that done() returns and moves the
// whole answer out.
HeldAnswer HeldAnswer::with_findings(std::vector<Json> f) && {
  findings = std::move(f);
  return std::move(*this);
}

Json HeldAnswer::to_json() const {
  Json o;
  o["status"] = status;
  o["reviewed_head"] = reviewed_head;
  o["pr_head"] = pr_head;
  o["reason"] = reason;
  // Set before the loop so that an answer without findings still carries the key, as an empty
  // array.
  o["findings"] = Json::array();
  for (const auto& f : findings) o["findings"].push_back(f);
  return o;
}

std::string held_marker(std::string_view branch, std::string_view reviewed_head) {
  // The PR's current head is left out on purpose of the key: new commits alone do not cause a
  // second comment, while an attestation for another reviewed head does.
  return "<!-- jiv-held-review branch=" + std::string(branch) + " head=" + std::string(reviewed_head) + " -->";
}

std::string held_comment_body(std::string_view branch, std::string_view reviewed_head, std::string_view pr_head,
                              const std::vector<Json>& findings) {
  std::string body = "jiv held review (branch `" + std::string(branch) + "`)\n";
  if (reviewed_head != pr_head)
    body += "\nreviewed at " + std::string(reviewed_head) + "; PR head is " + std::string(pr_head) +
            "; this review does not cover the newer commits\n";
  for (const auto& f : findings) {
    // "f1:security" with category "security" is cut from 11 to 11 - 8 - 1 = 2 characters, "f1".
    // "k2:style" with category "logic" stays whole.
    std::string key = fields::text(f, "finding_key");
    const std::string category = fields::text(f, "category");
    // A key the review lane suffixed with its category lists it once, in brackets.
    if (key.ends_with(":" + category)) key.resize(key.size() - category.size() - 1);
    body += "\n- `" + key + "` [" + category + "] " + fields::text(f, "summary");
  }
  body += "\n\n" + held_marker(branch, reviewed_head);
  return body;
}

std::optional<Json> newest_branch_attestation(const std::vector<std::filesystem::path>& journals,
                                              std::string_view branch) {
  std::optional<Json> best;
  std::string best_ts;
  // A line without a backslash holds the branch as a JSON string only as the
  // branch's own bytes between quotes, so the rest are passed over unparsed.
  const std::string quoted = "\"" + std::string(branch) + "\"";
  for (const auto& journal : journals) {
    auto lines = loopcheck::stored_event_lines(journal, {"review_attestation"}, std::nullopt);
    // A journal that gives no result is passed over, so the remaining ones still count.
    if (!lines) continue;
    for (const auto& [type, line] : *lines) {
      std::string_view l = line;
      if (l.ends_with('\r')) l.remove_suffix(1);
      // A hit is only a hint, as the quoted text may belong to another field; the parsed
      // data.branch is compared again below.
      if (l.find('\\') == std::string_view::npos && l.find(quoted) == std::string_view::npos) continue;
      // With exceptions turned off, a malformed line comes back as discarded and is skipped
      // instead of ending the scan.
      Json ev = Json::parse(l, nullptr, false);
      if (ev.is_discarded() || !ev.is_object() || fields::text(ev, "type") != "review_attestation") continue;
      auto data = ev.find("data");
      if (data == ev.end() || !data->is_object()) continue;
      auto b = data->find("branch");
      if (b == data->end() || !b->is_string() || b->get<std::string>() != branch) continue;
      std::string ts = fields::text(ev, "ts");
      // Times are compared as text, which gives time order only while they share one format, such
      // as 2026-01-04T00:00:00Z.
      if (!best || ts >= best_ts) {
        best = *data;
        best_ts = std::move(ts);
      }
    }
  }
  return best;
}

// Answers at the first step that cannot go on. "skipped" means nothing was sent; findings are
// attached only when a comment already exists or a post was tried.
HeldAnswer publish_held(const Json& payload, const Gh& gh, const std::vector<std::filesystem::path>& journals) {
  std::string cwd = fields::text(payload, "cwd");
  // The contains test has to come before the const operator[], which is undefined for a missing
  // key.
  if (!payload.is_object() || !payload.contains("cwd") || !payload["cwd"].is_string()) cwd = ".";
  const std::optional<std::uint64_t> pr_number = fields::count(payload, "pr_number");

  std::vector<std::string> read = {"pr", "view"};
  // Without a number, gh picks the pull request of the branch checked out in cwd.
  if (pr_number) read.push_back(std::to_string(*pr_number));
  read.insert(read.end(), {"--json", "number,headRefOid,headRefName,url"});
  const GhOutput view_run = gh(read, std::nullopt, cwd);
  const Json view = view_run.ok ? Json::parse(text::trim(view_run.out), nullptr, false) : Json(nullptr);
  // Covers a failed gh run, output that is not JSON, and a literal null.
  if (!view_run.ok || view.is_discarded() || view.is_null()) return HeldAnswer::done("skipped", "could not read PR");
  const std::optional<std::uint64_t> number = fields::count(view, "number");
  if (!number) return HeldAnswer::done("skipped", "could not read PR number");
  const std::string pr_head = fields::text(view, "headRefOid"), branch = fields::text(view, "headRefName");
  if (pr_head.empty() || branch.empty()) return HeldAnswer::done("skipped", "could not read PR head or branch");
  const std::string slug = slug_from_url(fields::text(view, "url"));
  if (slug.empty()) return HeldAnswer::done("skipped", "could not resolve repo slug", "", pr_head);

  const std::optional<Json> att = newest_branch_attestation(journals, branch);
  if (!att) return HeldAnswer::done("skipped", "no held attestation for branch " + branch, "", pr_head);
  const std::string reviewed = fields::text(*att, "head_sha");
  auto f = att->find("findings");
  if (f == att->end() || !f->is_array() || f->empty())
    return HeldAnswer::done("skipped", "held attestation carries no findings; the verdict mirror covers it", reviewed,
                            pr_head);
  // A copy, since the attestation is const; it is later moved into the answer, so the comment body
  // must be built before that.
  std::vector<Json> findings(f->begin(), f->end());
  const std::string num = std::to_string(*number);

  // A failed read of the comments is no proof the findings are absent; posting
  // a second copy is the lesser fault than never posting them.
  const GhOutput comments =
      gh({"api", "--paginate", "/repos/" + slug + "/issues/" + num + "/comments?per_page=100"}, std::nullopt, cwd);
  // The marker is sought in the raw output of all pages, so it is found beyond the first 100
  // comments too.
  if (comments.ok && comments.out.find(held_marker(branch, reviewed)) != std::string::npos)
    return HeldAnswer::done("already-posted", "held findings for " + reviewed + " already posted on #" + num, reviewed,
                            pr_head)
        .with_findings(std::move(findings));

  const std::string body = held_comment_body(branch, reviewed, pr_head, findings);
  const GhOutput post =
      gh({"api", "-X", "POST", "/repos/" + slug + "/issues/" + num + "/comments", "-f", "body=" + body}, std::nullopt, cwd);
  if (!post.ok)
    return HeldAnswer::done("failed",
                            "gh api POST comment failed (exit " + std::to_string(post.code) +
                                "): " + std::string(text::trim(post.err)),
                            reviewed, pr_head)
        .with_findings(std::move(findings));
  // With reviewed head r1 and PR head h2 the status is "stale-posted"; the findings are posted
  // either way.
  return HeldAnswer::done(pr_head == reviewed ? "posted" : "stale-posted", "held findings posted on #" + num, reviewed,
                          pr_head)
      .with_findings(std::move(findings));
}

}  // namespace jiv::publish_review
