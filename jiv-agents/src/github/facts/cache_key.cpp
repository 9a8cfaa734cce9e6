/*
 * Builds the cache key of a pull request's status. The request's head and state, the auto-merge
 * settings, the hold verdict, the merge-slot claims and the journal's review lines for the head
 * are joined into one text, and a short digest of it ends the key. A failed hold check or claim
 * listing still adds fixed text or nothing, so it does not stop the key from being built.
 */
#include "github/facts/cache_key.h"

#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_settings.h"
#include "evidence/scrape/scrape.h"
#include "github/facts/internal/json_read.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::pr_status_facts {

using json_text::Json;

namespace {

std::string short_digest(std::string_view text) { return digest::hex(digest::sha256(text)).substr(0, 12); }

// The hold verdict as a stable word: the same state always gives the same word,
// a check that cannot start or does not end in time included.
std::string hold_word(const std::filesystem::path& cwd, std::uint64_t pr, std::chrono::nanoseconds timeout) {
  namespace br = loopcheck::bounded_run;
  auto run = br::bounded_read(scrape::jiv_bin(), {"do", "pr", "hold-check", std::to_string(pr)}, cwd,
                              "pr-status hold-check", timeout);
  if (!run) {
    if (run.error().kind == br::GhReadError::Kind::timeout) return "timeout";
    return "spawn-failed";
  }
  // A child ended by a signal has no exit code and gives None. Exit code 3 with the output held,
  // padded by blanks, gives Some(3):held.
  const std::string code = WIFEXITED(run->status) ? fmt::format("Some({})", WEXITSTATUS(run->status)) : "None";
  return code + ":" + std::string(text::trim(br::lossy_text(run->out), text::Blanks::Unicode));
}

}  // namespace

Json status_cache_key(const Json& request, std::chrono::nanoseconds hold_timeout) {
  const std::filesystem::path cwd = json_read::text_of(request, "cwd").value_or(".");
  const std::uint64_t pr = json_read::count_of(request, "pr").value_or(0);
  const std::string head = json_read::text_of(request, "head_sha").value_or("");
  const std::string state = json_read::text_of(request, "pr_state").value_or("");
  const std::string slug = json_read::text_of(request, "slug").value_or("");

  std::string material = fmt::format("{}|{}|{}|{}|", head, state, agents_config::auto_merge_enabled(cwd),
                                     agents_config::auto_merge_grant_dispatches(cwd));
  // A given word, even an empty one, spares the child process.
  if (auto word = json_read::text_of(request, "hold_probe_word"))
    material += *word;
  else
    material += hold_word(cwd, pr, hold_timeout);
  material += '|';
  // A failed listing adds nothing, while an empty one adds [], so the two give different material.
  if (auto claims = claim_store::list_repo_space("merge-slot:", true)) {
    Json list = Json::array();
    for (const auto& r : *claims) list.push_back(claims::to_json(r));
    material += list.dump();
  }
  material += '|';
  // An empty head would be found in each line, so without this test unrelated review events would
  // change the key.
  if (!head.empty()) {
    const std::string text = event_store::journal_text(
        paths::events_path(cwd),
        {"review_attestation", "review_coverage", "review_finding", "review_finding_resolved", "review_invocation"});
    std::size_t count = 0;
    std::string last;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find(head) != std::string_view::npos) {
        ++count;
        last = std::string(line);
      }
      // The last line may lack a newline; it has been checked by now, so the loop can end.
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // The count shows a further matching line even when its text repeats the last one.
    material += fmt::format("{}|{}", count, short_digest(last));
  }
  return Json::object({{"key", fmt::format("{}-{}-{}", slug, pr, short_digest(material))}});
}

}  // namespace jiv::pr_status_facts
