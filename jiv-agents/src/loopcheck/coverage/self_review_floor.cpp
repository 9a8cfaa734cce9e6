/*
 * Decides whether a change holds code, whether that adds the code-review reviewer to the required
 * ones, and which command runs a built-in reviewer. The classification looks at the local diff
 * first and asks for the PR's files only when that diff shows documentation alone. Both stages
 * judge names by is_documentation_path, so a change to that rule moves both. Doubt leans towards
 * code, which keeps the floor in force.
 */
#include "loopcheck/coverage/self_review_floor.h"

#include "base/text/text.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/json_pages.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/gh_read.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::coverage::self_review_floor {

// Case counts and a single "./" is removed, so "NOTES.MD" and "././docs/a.c" are both code.
bool is_documentation_path(std::string_view path) {
  std::string_view p = text::trim(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  return !p.empty() && (p.ends_with(".md") || p.starts_with("docs/"));
}

bool payload_is_code(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (!is_documentation_path(p)) return true;
  }
  return false;
}

namespace {

// The ^{commit} suffix makes git accept the ref only if it leads to a commit. A git run that fails
// reads the same as a missing ref.
bool resolves(const std::string& git, const std::filesystem::path& cwd, const std::string& ref) {
  auto r = bounded_run::git_bounded(git, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"}, cwd);
  return r && r->status == 0;
}

}  // namespace

bool classify_payload_for_floor(const std::string& gh, const std::string& git, const std::filesystem::path& cwd,
                                const std::optional<std::string>& selector) {
  std::string base;
  if (resolves(git, cwd, "origin/main")) {
    base = "origin/main";
  } else if (resolves(git, cwd, "origin/master")) {
    base = "origin/master";
  } else {
    // Without a default branch there is nothing to compare with, so the answer is code.
    return true;
  }
  // Three dots compare HEAD with its merge base, so commits the default branch gained after the
  // fork don't count as part of this change.
  auto diff = bounded_run::git_bounded(git, {"diff", "--name-only", base + "...HEAD"}, cwd);
  if (!diff || diff->status != 0) return true;
  bool code = false;
  const std::string listed = bounded_run::lossy_text(diff->out);
  // Marks the end of listed, so that the final piece is known by its address: "README.md\n" splits
  // into the name and an empty view that starts here. This works only while the pieces are views
  // into listed.
  const char* last = listed.data() + listed.size();
  journal_lines::for_each_line(listed, [&](std::string_view line) {
    // The split leaves one empty piece after the last line end; it is no path.
    // An empty line before it is one, and empty is code.
    if (line.empty() && line.data() == last) return;
    if (!code) code = !is_documentation_path(line);
  });
  // Code in the local diff settles the answer before any gh call is made.
  if (code) return true;
  auto view = gh_read::read_pr_view(gh, cwd, selector);
  if (!view) return true;
  // With no PR the local diff is all there is, and it showed only documentation. A selector asked
  // for a particular PR, so not finding one counts as code.
  if (!view.value()) return selector.has_value();
  const nlohmann::json& pr = *view.value();
  auto number = pr.find("number");
  if (number == pr.end() || !number->is_number_integer() || number->get<std::int64_t>() <= 0) return true;
  // gh itself fills {owner} and {repo} from the repository it runs in; only the number is put in
  // here, which is why it must be a positive integer.
  std::string endpoint = "repos/{owner}/{repo}/pulls/" + std::to_string(number->get<std::int64_t>()) + "/files";
  auto files = bounded_run::bounded_read(gh, {"api", "--paginate", endpoint}, cwd, "pr_files",
                                         read_bounds::stopgate_read_timeout());
  if (!files || files.value().status != 0) return true;
  // With --paginate the output can be several JSON arrays one after another, which a parser for a
  // single document would refuse.
  auto pages = parse_json_pages(files.value().out);
  if (!pages) return true;
  std::vector<std::string> names;
  for (const json_text::Json& page : *pages) {
    if (!page.is_array()) return true;
    for (const json_text::Json& f : page) {
      const std::string* name = journal_lines::text_at(f, "filename");
      if (name == nullptr) continue;
      std::string_view t = text::trim(*name);
      // Blank names are dropped here because payload_is_code would take an empty path for code.
      if (!t.empty()) names.emplace_back(t);
    }
  }
  return payload_is_code(names);
}

std::optional<std::string> floor_self_review(const std::vector<std::string>& required, bool skip, bool payload_is_code,
                                             bool floor_enabled) {
  if (skip || !(payload_is_code && floor_enabled)) return std::nullopt;
  for (const std::string& r : required) {
    // Slashes are stripped first, so a reviewer configured as "//code-review" already meets the
    // floor and is not added twice.
    if (journal_lines::strip_slashes(r) == "code-review") return std::nullopt;
  }
  return std::string("code-review");
}

namespace {

struct Row {
  std::string_view reviewer, invocation;
  bool self_certifying;
  std::string_view overrides;  ///< "harness=invocation;..."
};

constexpr Row kReviewers[] = {
    {"sigma", "/jiv:review", false, ""},
    {"code-review", "/jiv:review", false, ""},
    {"declare", "/jiv:review declare", true, ""},
};

}  // namespace

// The name must equal the row's exactly; unlike in floor_self_review no slashes are stripped, so
// "/sigma" finds no row.
std::optional<Invocation> reviewer_invocation_for(std::string_view reviewer, const std::optional<std::string>& harness) {
  for (const Row& row : kReviewers) {
    if (row.reviewer != reviewer) continue;
    Invocation inv{std::string(row.invocation), row.self_certifying};
    if (harness) {
      // Walks the pairs from the left and stops at the first match. For "a=x;b=y" and harness "b",
      // the first round leaves rest as "b=y", and the second sets the command to "y".
      std::string_view rest = row.overrides;
      while (!rest.empty()) {
        std::size_t semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        // Splits at the first '=', so a command may hold further '=' signs but no ';', which ends
        // the pair.
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == *harness) {
          inv.command = std::string(pair.substr(eq + 1));
          break;
        }
      }
    }
    return inv;
  }
  return std::nullopt;
}

}  // namespace jiv::loopcheck::coverage::self_review_floor
