/*
 * Judges the merge of a PR head with its current base. It refreshes the base, passes at once if
 * the head contains it, otherwise fetches the PR head into a private ref and checks that it is
 * still the commit in the facts. Then the repository's script runs, and its exit status becomes
 * the verdict. The base has to be fetched before the ancestor test, or that test would compare
 * with an outdated origin ref.
 */
#include "merge/probes/merge_result.h"

#include <string>

#include "base/text/text.h"
#include "home/paths/paths.h"

namespace jiv::gate_probes {

namespace {

constexpr std::string_view kRedPrefix = "merge-result: red - ";

std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string cut_bytes(std::string_view s, std::size_t n) {
  // Returning short texts here also keeps s[end] below within range.
  if (s.size() <= n) return std::string(s);
  // Steps back over UTF-8 continuation bytes. With n = 200 and a three-byte character at bytes 199
  // to 201, byte 200 is a continuation and byte 199 is not, so 199 bytes are kept.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

GateVerdict merge_result(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts,
                         const ProbeRunner& runner) {
  const std::string& base = facts.base_ref;
  const std::string& head = facts.head_sha;
  if (base.empty() || head.empty()) return GateVerdict::unknown("merge-result probe could not read the PR base/head");
  if (!fetch_ref(cwd, base, runner)) return GateVerdict::unknown("could not fetch base branch '" + base + "'");

  // A head that already contains the base is its own merge, and CI tested it.
  auto contained = runner({"git", "merge-base", "--is-ancestor", "origin/" + base, head}, cwd);
  // A failed or negative ancestor test is no verdict; it just leads on to the real merge test.
  if (contained && contained->code == 0) return GateVerdict::pass();

  // No "+": a forced head is not taken over silently; the refused update then
  // reads as a head that moved.
  auto fetched_run = runner({"git", "fetch", "--no-tags", "--no-write-fetch-head", "origin",
                             "refs/pull/" + std::to_string(facts.number) + "/head:" + kMergeResultRef},
                            cwd);
  // After a refused fetch the ref may still hold a commit from an earlier run, so it is not read.
  const std::string fetched = fetched_run && fetched_run->ok ? rev(cwd, kMergeResultRef, runner) : std::string();
  if (fetched != head)
    return GateVerdict::unknown("PR head moved during the probe (" + fetched.substr(0, 8) + " != " + head.substr(0, 8) +
                                ")");

  auto root = paths::canonical_repo_root(cwd);
  if (!root) return GateVerdict::unknown("could not resolve the canonical repo root for the merge-result script");
  const std::filesystem::path root_text = text::utf8_lossy(root->string());

  auto run = run_merge_script(cwd, root_text, base, head);
  if (!run) return GateVerdict::unknown("merge-result probe did not run");
  if (run->code == 0) return GateVerdict::pass();
  if (run->code == 3) {
    std::string_view detail = trimmed(run->stdout_text);
    // Trimming comes first, so a bare prefix has lost its last blank, no longer matches and is
    // reported whole.
    if (detail.size() >= kRedPrefix.size() && detail.starts_with(kRedPrefix)) detail.remove_prefix(kRedPrefix.size());
    return GateVerdict::block(std::string(detail));
  }
  // Standard error goes first so that the cut at 200 bytes favours it over ordinary output.
  const std::string joined = std::string(trimmed(run->stderr_text)) + std::string(trimmed(run->stdout_text));
  return GateVerdict::unknown("merge-result probe failed: " + cut_bytes(trimmed(joined), 200));
}

}  // namespace jiv::gate_probes
