/*
 * Turns JSON about a pull request into PrFacts, or into an error text when a needed field is
 * missing. head_probe::read() runs the jiv binary under a time limit, parses its output and hands
 * it to parse_pr_facts(); facts_from_pulls() takes a payload already in memory, with other key
 * names and stricter demands on url and body. Both parsers settle the number first, since later
 * errors quote it, then the head, then share fill_common() for the rest.
 */
#include "merge/authorized_merge/pr_facts.h"

#include <sys/wait.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::authorized_merge {

using json_text::Json;

namespace {

// A missing key and a value of another type both give an empty string, so callers that need the
// field must test for empty.
std::string text_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts whole non-negative numbers only: 3.0 is a float and -1 is negative, so both give none,
// as does a string.
std::optional<std::uint64_t> count_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  // The library keeps signed and unsigned integers apart; reading unsigned ones directly avoids
  // passing values above the int64 maximum through a signed type.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

void fill_common(PrFacts& f, const Json& doc, const char* head_ref, const char* base_ref, const char* url) {
  f.head_ref = text_of(doc, head_ref);
  f.base_ref = text_of(doc, base_ref);
  f.url = text_of(doc, url);
  auto state = doc.find("state");
  // Only a missing or non-string state becomes "OPEN"; an empty string is kept as it is.
  f.state = state != doc.end() && state->is_string() ? state->get<std::string>() : "OPEN";
  auto am = doc.find("auto_merge");
  // Presence is what counts: anything but null turns this on, even false or an empty object.
  f.auto_merge = am != doc.end() && !am->is_null();
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

}  // namespace

Result<PrFacts, std::string> parse_pr_facts(const Json& answer) {
  if (!answer.is_object()) return Err(std::string("jiv do pr info carried no PR number"));
  // Tested before the number, so an answer's own error wins even when it also carries a usable
  // number and head.
  if (auto err = answer.find("error"); err != answer.end() && err->is_string()) return Err(err->get<std::string>());
  auto number = count_of(answer, "pr");
  if (!number) return Err(std::string("jiv do pr info carried no PR number"));
  PrFacts f;
  f.number = *number;
  f.head_sha = trimmed(text_of(answer, "head_sha"));
  if (f.head_sha.empty()) return Err("jiv do pr info carried no head sha for PR " + std::to_string(f.number));
  fill_common(f, answer, "head_ref", "base_ref", "url");
  // Body stays unset only when the key is absent; null or a value of another type becomes an empty
  // string.
  if (auto body = answer.find("body"); body != answer.end())
    f.body = body->is_string() ? body->get<std::string>() : std::string();
  return f;
}

Result<PrFacts, std::string> facts_from_pulls(const Json& pull, std::optional<std::uint64_t> fallback_number) {
  if (!pull.is_object()) {
    if (!fallback_number) return Err(std::string("the pull payload carried no PR number"));
    return Err("the pull payload carried no head sha for PR " + std::to_string(*fallback_number));
  }
  auto number = count_of(pull, "number");
  // The payload's own number wins; the fallback also covers one that is negative or not an
  // integer.
  if (!number) number = fallback_number;
  if (!number) return Err(std::string("the pull payload carried no PR number"));
  PrFacts f;
  f.number = *number;
  f.head_sha = trimmed(text_of(pull, "headRefOid"));
  if (f.head_sha.empty()) return Err("the pull payload carried no head sha for PR " + std::to_string(f.number));
  auto url = pull.find("html_url");
  auto body = pull.find("body");
  // Unlike parse_pr_facts(), a null or missing body is refused here, and so is an empty url.
  if (url == pull.end() || !url->is_string() || url->get_ref<const std::string&>().empty() || body == pull.end() ||
      !body->is_string())
    return Err(std::string("the pull payload predates the url/body fields"));
  fill_common(f, pull, "headRefName", "baseRefName", "html_url");
  f.body = body->get<std::string>();
  return f;
}

namespace head_probe {

Result<PrFacts, std::string> read(const std::filesystem::path& cwd, std::optional<std::uint64_t> pr) {
  std::vector<std::string> args{"do", "pr", "info"};
  // Without a number, jiv itself settles which PR is meant.
  if (pr) args.push_back(std::to_string(*pr));
  auto run = loopcheck::bounded_run::bounded_read(scrape::jiv_bin(), args, cwd, "PR head",
                                                  std::chrono::seconds(kHeadProbeSecs));
  if (!run) return Err(loopcheck::bounded_run::bounded_read_diagnostic("PR head", run.error()));
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a process
  // ended by a signal counts as failed.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    return Err("jiv do pr info failed: " + trimmed(text::utf8_lossy(run->err)));
  std::string error;
  auto doc = json_text::parse(run->out, &error);
  if (!doc) return Err("jiv do pr info returned unreadable JSON: " + error);
  return parse_pr_facts(*doc);
}

}  // namespace head_probe

}  // namespace jiv::authorized_merge
