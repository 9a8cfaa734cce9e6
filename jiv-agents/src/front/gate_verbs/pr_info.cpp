/*
 * Asks the gh tool about one pull request and prints its facts as one JSON object under the verb's
 * own keys. run checks the optional number, runs gh under a time bound and gives its output to
 * facts_of. Only the PR number is required there; the other fields have fallbacks.
 */
#include "front/gate_verbs/pr_info.h"

#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::front::gate_verbs::pr_info {

namespace {

using Json = json_text::Json;

constexpr const char* kUsage = "usage: jiv do pr info [<pr-number>]";
// facts_of looks these names up again, so the two must change together. A field dropped here
// raises no error but falls back: empty text, "OPEN" for the state, null for auto-merge. Without
// number each answer is refused.
constexpr const char* kFields = "number,url,headRefOid,headRefName,baseRefName,state,body,autoMergeRequest";
// Inside the merge door's own 15 s bound on this verb, with room to answer.
constexpr std::uint64_t kGhSecs = 12;

// A null or otherwise non-text value becomes "", so a reader of the answer can rely on text in
// these places.
Json text_or_empty(const Json& view, const char* key) {
  auto it = view.find(key);
  return it != view.end() && it->is_string() ? *it : Json("");
}

}  // namespace

Result<Json, std::string> facts_of(std::string_view text) {
  auto view = json_text::parse(text);
  if (!view || !view->is_object()) return Err(std::string("gh pr view answered no JSON object"));
  auto number = view->find("number");
  if (number == view->end() || !number->is_number_unsigned())
    return Err(std::string("gh pr view answered no PR number"));
  Json out = Json::object();
  out["pr"] = *number;
  out["url"] = text_or_empty(*view, "url");
  out["head_sha"] = text_or_empty(*view, "headRefOid");
  out["head_ref"] = text_or_empty(*view, "headRefName");
  out["base_ref"] = text_or_empty(*view, "baseRefName");
  auto state = view->find("state");
  out["state"] = state != view->end() && state->is_string() ? *state : Json("OPEN");
  out["body"] = text_or_empty(*view, "body");
  auto armed = view->find("autoMergeRequest");
  // Handed on as GitHub gave it, so an armed auto-merge is an object and not a plain true.
  out["auto_merge"] = armed != view->end() ? *armed : Json(nullptr);
  return out;
}

int run(std::span<const std::string> tail) {
  std::optional<std::string> pr;
  for (const auto& w : tail) {
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    // Once a number is held, n is forced to nullopt, so a second word is refused by the same test
    // as a non-number or 0.
    auto n = pr ? std::nullopt : text::parse_decimal<std::uint64_t>(w);
    if (!n || *n == 0) {
      std::fprintf(stderr, "do pr info: unexpected argument %s\n%s\n", text::debug_quoted(w).c_str(), kUsage);
      return 2;
    }
    pr = w;
  }
  std::vector<std::string> args = {"pr", "view"};
  if (pr) args.push_back(*pr);
  args.insert(args.end(), {"--json", kFields});
  auto run = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("gh", std::move(args)), kGhSecs);
  if (!run || run->timed_out || !run->success()) {
    // The order of the cases matters: without a result there is no run->timed_out to read, and a
    // timeout is named before stderr is consulted, which may be empty then.
    std::string why = !run              ? run.error().message()
                      : run->timed_out ? "timed out after " + std::to_string(kGhSecs) + "s"
                                       : std::string(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode));
    std::fprintf(stderr, "do pr info: gh pr view failed: %s\n", text::visible_controls(why).c_str());
    return 1;
  }
  auto facts = facts_of(run->out);
  // gh can exit with success and still print something unusable; that too ends with 1 and nothing
  // on stdout.
  if (!facts) {
    std::fprintf(stderr, "do pr info: %s\n", facts.error().c_str());
    return 1;
  }
  std::printf("%s\n", facts->dump().c_str());
  return 0;
}

}  // namespace jiv::front::gate_verbs::pr_info
