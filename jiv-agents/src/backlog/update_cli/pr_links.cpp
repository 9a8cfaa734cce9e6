/*
 * Works out the pull request numbers and links an update needs before the graph is written.
 * derive_pr_links reads the target node, checks the flags against one another and against the
 * stored row, and collects its findings in a DerivedPr. A URL the user gives goes through
 * check_url_shape, while a number without a URL goes to resolve_or_refuse, which builds the link
 * from --repo or from a working directory. The graph is only read here, so a refusal leaves it as
 * it was.
 */
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "backlog/pr_link/pr_link.h"
#include "backlog/pr_url/pr_url.h"
#include "backlog/update_cli/update_cli.h"
#include "backlog/update_cli/row_text.h"
#include "base/text/text.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::update_cli {

namespace {

using namespace detail;  // NOLINT

// An absent flag is not a null word, so callers can tell "not given" from "clear this field".
bool is_null_word(const std::optional<std::string>& v) { return v && !null_if(*v); }

// An optional "+" or "-", then ASCII digits only, within 64 bits.
std::optional<std::int64_t> integer_text(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is dropped here and "+12"
  // reads as 12.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is no digit and still reports success, so "12a"
  // would read as 12 without the check on the end. A number too large for 64 bits is caught by the
  // error code.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}




}  // namespace

// Makes the same reading available outside this file, where integer_text itself cannot be reached.
std::optional<std::int64_t> integer_text_value(std::string_view text) { return integer_text(text); }

// Without an expected number just the shape of the URL is checked. With one, both must name the
// same pull request: a URL ending in /pull/12 is refused when 42 is expected, and a URL without a
// readable number is reported as None.
Result<void, Refusal> check_url_shape(std::string_view url, std::string_view flag,
                                      std::optional<std::int64_t> expected) {
  const std::optional<std::string> u{std::string(url)};
  if (!pr_link::repo_slug_from_url(u))
    return Err(refused(fmt::format("Error: {} '{}' is not a GitHub PR url (expected https://{}/<owner>/<repo>/pull/<n>)",
                                   flag, url, pr_link::kGithubHost),
                       2));
  if (!expected) return {};
  auto n = pr_link::pr_number_from_url(u);
  if (n && *n == *expected) return {};
  return Err(refused(fmt::format("Error: {} names PR #{}, not #{} - a row pointing at two different PRs matches neither.",
                                 flag, n ? std::to_string(*n) : "None", *expected),
                     2));
}

// An explicit --repo decides the link at once and skips the comparison with the recorded URL,
// because the user has then named the repo. Without it the repo is derived from the directory, and
// a failure is refused so that no number is stored without a link.
Result<std::string, Refusal> resolve_or_refuse(std::int64_t number, std::string_view url_flag, bool cross_check,
                                               const std::optional<std::string>& repo,
                                               const std::optional<std::string>& cwd,
                                               const std::optional<std::string>& recorded_url) {
  if (repo) {
    if (!pr_link::is_repo_slug(*repo))
      return Err(refused(
          fmt::format("Error: --repo '{}' is not an owner/name slug (expected <owner>/<repo>, e.g. quarrow/jivane)", *repo),
          2));
    // The slug check sees the text as typed; the URL is built from the trimmed text so that outer
    // blanks cannot end up in it.
    const std::string slug(text::trim(*repo, text::Blanks::Unicode));
    std::string url = pr_link::pr_url(slug, number);
    std::fputs(fmt::format("note: stamped --repo {} {}\n", slug, url).c_str(), stderr);
    return url;
  }
  auto url = pr_link::pr_url_for_repo(number, cwd);
  if (!url)
    return Err(refused(fmt::format("Error: cannot resolve the repo for PR #{} - refusing to stamp an unattributable "
                                   "pr_number. Fix with either `gh auth login` or `{} https://{}/<owner>/<repo>/pull/{}`.",
                                   number, url_flag, pr_link::kGithubHost, number),
                       2));
  // The directory may belong to another repo than the one the node was linked to, and a silent
  // move would point the row at the wrong pull request. The comparison is skipped when either URL
  // yields no slug.
  if (cross_check && recorded_url) {
    auto was = pr_link::repo_slug_from_url(recorded_url);
    auto now = pr_link::repo_slug_from_url(url);
    // Letter case does not make a different repo, so Q/J and q/j count as equal.
    if (was && now && ascii_lower(*was) != ascii_lower(*now)) {
      const std::string n = ascii_lower(*now), w = ascii_lower(*was);
      return Err(refused(fmt::format("Error: derived {} {} names repo {}, but this node's recorded pr_url names {} - "
                                     "refusing to re-stamp a cross-repo move on a cwd derivation. Assert it with --repo "
                                     "{} (or a full {} url), or clear the link with --pr-number null first.",
                                     url_flag, *url, n, w, n, url_flag),
                         2));
    }
  }
  std::fputs(fmt::format("note: derived {} {}\n", url_flag, *url).c_str(), stderr);
  return *url;
}

Result<DerivedPr, Refusal> derive_pr_links(const UpdateArgs& a, const std::optional<std::string>& project_root,
                                           const std::filesystem::path& graph_path) {
  DerivedPr out;
  // An update without pull request flags ends here with an empty result and does not read the
  // graph.
  if (!a.pr_number && !a.pr_url && !a.repo && !a.add_pr && !a.add_pr_url && !a.add_pr_note && !a.remove_pr) return out;
  // These two are checked up front because later steps dereference integer_text of --add-pr
  // without testing it. --pr-number is left out since it may also be null.
  for (auto [flag, value] : {std::pair{"--add-pr", &a.add_pr}, std::pair{"--remove-pr", &a.remove_pr}})
    if (*value && !integer_text(**value))
      return Err(refused(fmt::format("Error: Invalid value for '{}': '{}' is not a valid integer.", flag, **value), 2));
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return Err(refused("graph read failed: " + rows.error().message(), 1));
  // Stays an empty object when the node is not found, so the lookups below simply yield no stored
  // values.
  Json node = Json::object();
  if (a.node_id)
    if (auto i = node_ref::find_node_index(*rows, *a.node_id)) node = (*rows)[*i];
  const std::optional<std::int64_t> stored_number = [&]() -> std::optional<std::int64_t> { auto it = node.find("pr_number"); if (it == node.end() || !is_i64(*it)) return std::nullopt; return it->get<std::int64_t>(); }();
  const std::optional<std::string> recorded_url = text_at(node, "pr_url");
  const bool number_null = is_null_word(a.pr_number);
  const bool url_null = is_null_word(a.pr_url);
  out.pr_number_cleared = number_null;
  if (!a.add_pr && (a.add_pr_url || a.add_pr_note))
    return Err(refused("Error: --add-pr-url and --add-pr-note require --add-pr", 2));
  // The number a --pr-number gives, when it is digits that fit.
  std::optional<std::int64_t> given_number;
  // The digit check comes first because integer_text alone would also accept a sign. The trim is
  // needed since integer_text takes no blanks.
  if (a.pr_number && is_digit_token(*a.pr_number))
    given_number = integer_text(text::trim(*a.pr_number, text::Blanks::Unicode));
  if (!a.repo) {
    // With --pr-number the URL must match that number, otherwise the number already on the row.
    // When --pr-number is null or unreadable no number is expected, and an unreadable one is
    // refused further down.
    if (a.pr_url && !url_null)
      JIV_TRY(check_url_shape(*a.pr_url, "--pr-url", a.pr_number ? given_number : stored_number));
    if (a.add_pr_url) JIV_TRY(check_url_shape(*a.add_pr_url, "--add-pr-url", integer_text(*a.add_pr)));
  } else {
    // Clearing the URL names no repo, so --pr-url null may stand beside --repo.
    if (a.pr_url && !url_null)
      return Err(refused("Error: --repo and --pr-url both name a repo; pass one, not both", 2));
    if (a.add_pr_url) return Err(refused("Error: --repo and --add-pr-url both name a repo; pass one, not both", 2));
  }
  // The project root comes first, then --cwd, then the directory stored on the node.
  std::optional<std::string> cwd = project_root;
  if (!cwd && a.cwd) cwd = abs_expand(*a.cwd);
  if (!cwd) cwd = text_at(node, "cwd");
  if (!a.pr_number || number_null) {
    // Clearing just the URL would leave a number that nobody can trace to a repo. It is accepted
    // when --pr-number null comes with it or when the row has no number.
    if (!a.pr_number && url_null && stored_number)
      return Err(refused(fmt::format("Error: --pr-url null would leave this node's pr_number ({}) unattributable. Pass "
                                     "--pr-number null too, or supply a replacement url.",
                                     *stored_number),
                         2));
    // A URL on its own also supplies the number, so /pull/12 yields 12. If the row already had a
    // number, the shape check above has made sure that it is the same one.
    if (!a.pr_number && a.pr_url && !url_null && !a.repo) out.number_from_url = pr_link::pr_number_from_url(a.pr_url);
  } else {
    // Digits past 64 bits pass the digit check but are no number: refused as one.
    if (!is_digit_token(*a.pr_number) || !given_number)
      return Err(refused(fmt::format("Error: --pr-number '{}' is not a number (or 'null')", *a.pr_number), 2));
    if (url_null)
      return Err(refused("Error: --pr-url null cannot accompany --pr-number: that writes a url-less pr_number. Clear "
                         "both, or supply a url.",
                         2));
    if (!a.pr_url) {
      JIV_ASSIGN_OR_RETURN(std::string url, resolve_or_refuse(*given_number, "--pr-url", true, a.repo, cwd, recorded_url));
      out.pr_url = std::move(url);
    }
  }
  // An additional pull request may live in another repo than the node's own, so the comparison
  // with the recorded URL is switched off.
  if (a.add_pr && !a.add_pr_url) {
    JIV_ASSIGN_OR_RETURN(std::string url,
                         resolve_or_refuse(*integer_text(*a.add_pr), "--add-pr-url", false, a.repo, cwd, recorded_url));
    out.added_pr_url = std::move(url);
  }
  return out;
}

}  // namespace jiv::backlog::update_cli
