/*
 * Reads one pull request through a chain of `gh api` calls and folds the answers into one view
 * object. read_pr first gets the pull itself, because its head sha keys the later reads: check
 * runs page by page, the workflow-run scan built on them, then commit statuses. The first step
 * that fails ends the read with a RestReason, and no partial view is returned. probe_json is the
 * shared way to gh for the pull, check-run and status reads, and it hands the error text of a
 * refused call to rest_reason to be classified.
 */
#include "pr_status/core/read_pr.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "github/facts/zero_job.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status {

using json_text::Json;

namespace {

// With per_page=100 this asks for at most 1000 check runs in ten calls, even when total_count
// claims more.
constexpr int kCheckPages = 10;

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Matches whole words, where a substring search would not do: "404" is found in "status 404 here"
// but not in "HTTP 4040 odd".
bool has_word(std::string_view text, std::string_view word) {
  for (auto w : text::unicode_words(text))
    if (w == word) return true;
  return false;
}

// A missing key and an explicit null come out alike, so callers need only one null test.
Json copy_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The contains test comes first because at() throws when the path does not resolve.
Json pointer_or_null(const Json& obj, const char* pointer) {
  auto ptr = Json::json_pointer(pointer);
  return obj.contains(ptr) ? obj.at(ptr) : Json(nullptr);
}

// A value of another type counts as absent: a head sha given as a number gives nullopt, just like
// a missing one.
std::optional<std::string> text_at(const Json& obj, const char* pointer) {
  auto ptr = Json::json_pointer(pointer);
  if (!obj.contains(ptr) || !obj.at(ptr).is_string()) return std::nullopt;
  return obj.at(ptr).get<std::string>();
}

RestReason plain(std::string text) { return RestReason{std::move(text), ""}; }

std::string pr_state(const Json& pr) {
  const Json merged = copy_or_null(pr, "merged");
  // Only a missing, null or false `merged` counts as not merged. Merging is tested before `state`
  // because GitHub reports a merged pull request as "closed".
  const bool merged_flag = !merged.is_null() && !(merged.is_boolean() && !merged.get<bool>());
  if (merged_flag || text_at(pr, "/merged_at")) return "MERGED";
  auto state = text_at(pr, "/state");
  // The comparison is exact, so "Open" with a capital falls through to UNKNOWN.
  if (state == std::optional<std::string>("open")) return "OPEN";
  if (state == std::optional<std::string>("closed")) return "CLOSED";
  return "UNKNOWN";
}

}  // namespace

Result<Json, RestReason> probe_json(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                    const std::string& path) {
  auto run = probe.run_gh({"api", path}, dir);
  // Three failures are kept apart: gh did not run, gh ran and refused, and output that does not
  // parse. Only the second has error text worth classifying, so the other two carry an empty
  // rate_limit_class.
  if (!run) return Err(plain(std::move(run.error())));
  if (!run->ok) return Err(rest_reason(probe, dir, run->diagnostic));
  std::string why;
  auto doc = json_text::parse(run->out, &why);
  if (!doc) return Err(plain(fmt::format("gh api {} returned unparseable output: {}", path, why)));
  return std::move(*doc);
}

RestReason rest_reason(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                       const std::string& stderr_text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // After a trailing newline `at` equals the size. That last pass sees an empty line, drops it,
  // finds no further newline and leaves the loop.
  while (at <= stderr_text.size()) {
    std::size_t nl = stderr_text.find('\n', at);
    std::string_view line = text::trim(
        std::string_view(stderr_text).substr(at, nl == std::string::npos ? std::string::npos : nl - at),
        text::Blanks::Unicode);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  const std::string first = lines.empty() ? "gh api failed with no message" : lines.front();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? " " : "") + lines[i];
  // Chooses the line to quote. The tests below run on all lines joined by spaces, so a phrase
  // split over two lines can match there and in no single line; the first line is then quoted.
  auto first_line = [&](auto&& pred) {
    for (const auto& l : lines)
      if (pred(l)) return l;
    return first;
  };
  // Tested before authentication and not-found, so "HTTP 401" followed by "rate limit hit" is
  // reported as a rate limit.
  if (lower(joined).find("rate limit") != std::string::npos) {
    const std::string line = first_line([](const std::string& l) { return lower(l).find("rate limit") != std::string::npos; });
    // The rate-limit endpoint does not count against the quota: the live bucket
    // tells the spent core quota from the secondary limit.
    std::optional<std::int64_t> remaining;
    // Calls run_gh directly rather than probe_json, which would come back into rest_reason when
    // this read is refused too and could recurse without end.
    if (auto bucket = probe.run_gh({"api", "rate_limit"}, dir); bucket && bucket->ok)
      if (auto doc = json_text::parse(bucket->out)) {
        auto ptr = Json::json_pointer("/resources/core/remaining");
        if (doc->contains(ptr)) {
          const Json& v = doc->at(ptr);
          // An unsigned value above INT64_MAX does not fit the signed result, so it leaves
          // `remaining` empty, as an unreadable bucket does.
          if (v.is_number_integer() &&
              !(v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
            remaining = v.get<std::int64_t>();
        }
      }
    // Only a reading of exactly 0 means the core quota. With 4000 left, or with no reading at all,
    // the answer is "secondary".
    if (remaining == std::optional<std::int64_t>(0))
      return {line + " | this is the CORE REST quota (the live exempt bucket reads 0 core remaining). Check `gh api "
                     "rate_limit --jq .resources.core` and wait for its reset.",
              "core"};
    const std::string note = remaining ? fmt::format("the live exempt bucket reads {} core remaining", *remaining)
                                       : "the exempt rate_limit endpoint itself was unreadable, so the bucket could "
                                         "not be checked and this backs off rather than trust the wording";
    return {fmt::format("{} | this is the SECONDARY rate limit (request rate, not budget: {}). Back off - retrying on "
                        "a fixed interval sustains the refusal.",
                        line, note),
            "secondary"};
  }
  auto auth = [](const std::string& t) {
    return t.find("gh auth login") != std::string::npos || t.find("401") != std::string::npos;
  };
  // The word "authentication" is tested here but not in the lambda, so text that matches by that
  // word alone is quoted by its first line.
  if (auth(joined) || lower(joined).find("authentication") != std::string::npos) {
    const std::string line = first_line(auth);
    return plain(line +
                 " | this is an AUTHENTICATION failure (gh is not logged in). Run `gh auth login`. It is not a verdict "
                 "about this PR, and any blocker derived from this read is not content.");
  }
  auto not_found = [](const std::string& t) {
    return lower(t).find("not found") != std::string::npos || has_word(t, "404");
  };
  if (not_found(joined)) {
    const std::string line = first_line(not_found);
    return plain(line +
                 " | not found. Check the PR number (and that this branch still has an open PR); this is not a "
                 "verdict about any PR.");
  }
  return plain(first);
}

Result<Json, RestReason> read_pr(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                 const std::string& repo, std::uint64_t number, const std::optional<Json>& prefetched) {
  Json pr;
  // A prefetched value that is not an object, such as null or an array, is ignored and the pull is
  // fetched.
  if (prefetched && prefetched->is_object()) {
    pr = *prefetched;
  } else {
    auto got = probe_json(probe, dir, fmt::format("repos/{}/pulls/{}", repo, number));
    if (!got) return Err(std::move(got.error()));
    pr = std::move(*got);
  }
  // A reply of another type becomes an empty object, so it ends in the missing-sha error below.
  if (!pr.is_object()) pr = Json::object();
  auto sha = text_at(pr, "/head/sha");
  if (!sha || sha->empty()) return Err(plain("the PR read carried no head sha"));
  const std::string head_ref = text_at(pr, "/head/ref").value_or("");

  std::vector<Json> check_runs;
  for (int page = 1; page <= kCheckPages; ++page) {
    auto reply =
        probe_json(probe, dir, fmt::format("repos/{}/commits/{}/check-runs?per_page=100&page={}", repo, *sha, page));
    if (!reply) return Err(std::move(reply.error()));
    if (!reply->is_object() || !reply->contains("check_runs") || !(*reply)["check_runs"].is_array())
      return Err(plain("gh api check-runs carried malformed check_runs"));
    for (const auto& r : (*reply)["check_runs"]) check_runs.push_back(r);
    auto total = reply->find("total_count");
    // Without an integer total there is no way to tell whether more pages exist, so paging stops
    // after this one.
    if (total == reply->end() || !total->is_number_integer()) break;
    // Compares in the signedness the total was parsed with, so neither side is converted out of
    // range. With a total of 250 the count goes 100, 200, 250 and the third page is the last; a
    // total of 0 stops after the first.
    if (total->is_number_unsigned() ? check_runs.size() >= total->get<std::uint64_t>()
                                    : static_cast<std::int64_t>(check_runs.size()) >= total->get<std::int64_t>())
      break;
  }
  auto scan = pr_status_facts::zero_job_scan(probe, dir, repo, *sha, check_runs);
  if (!scan) return Err(plain(std::move(scan.error())));
  Json runs = Json::array();
  for (const auto& r : scan->runs) runs.push_back(r);
  // The names have to exist before the check runs become rows, since each row is given its
  // workflow from them. Rows keep the order check runs, zero-job rows, commit statuses.
  const rows::WorkflowNames names = rows::workflow_names(runs);
  Json rollup = Json::array();
  for (const auto& c : scan->check_runs) rollup.push_back(rows::check_run_row(c, names));
  for (const auto& z : scan->rows) rollup.push_back(z);

  auto status = probe_json(probe, dir, fmt::format("repos/{}/commits/{}/status", repo, *sha));
  if (!status) return Err(std::move(status.error()));
  if (!status->is_object() || !status->contains("statuses") || !(*status)["statuses"].is_array())
    return Err(plain("gh api status carried malformed statuses"));
  for (const auto& s : (*status)["statuses"]) {
    Json row = Json::object();
    // An entry that is not an object still yields a row, with null fields and an empty state, so
    // the number of rows matches the number of statuses.
    const Json obj = s.is_object() ? s : Json::object();
    row["context"] = copy_or_null(obj, "context");
    // REST gives states in lower case and the view uses upper case: "pending" becomes "PENDING",
    // and a missing state becomes an empty string.
    row["state"] = obj.contains("state") && obj["state"].is_string() ? upper(obj["state"].get<std::string>()) : "";
    row["createdAt"] = copy_or_null(obj, "created_at");
    row["targetUrl"] = copy_or_null(obj, "target_url");
    rollup.push_back(std::move(row));
  }

  Json view = Json::object();
  view["number"] = copy_or_null(pr, "number");
  view["state"] = pr_state(pr);
  view["statusCheckRollup"] = std::move(rollup);
  view["headRefOid"] = *sha;
  view["headRefName"] = head_ref;
  const Json mergeable = copy_or_null(pr, "mergeable");
  // A null or missing `mergeable` stays UNKNOWN. GitHub sends null while it is still working the
  // answer out, so it must not be read as a conflict.
  view["mergeable"] = mergeable.is_boolean() ? (mergeable.get<bool>() ? "MERGEABLE" : "CONFLICTING") : "UNKNOWN";
  view["mergeStateStatus"] = copy_or_null(pr, "mergeable_state");
  view["baseRefName"] = pointer_or_null(pr, "/base/ref");
  view["html_url"] = copy_or_null(pr, "html_url");
  view["body"] = copy_or_null(pr, "body");
  view["auto_merge"] = copy_or_null(pr, "auto_merge");
  view["workflowRuns"] = std::move(runs);
  return view;
}

}  // namespace jiv::pr_status
