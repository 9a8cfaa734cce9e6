// Which source checkout a machine-wide update installs the front end from, and
// the gate against checkout states that must not be installed.

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "pr_watch/source_pin/source_pin.h"

namespace jiv::source_pin {
namespace fs = std::filesystem;

namespace {

// A plain C string, so joining it to a literal needs one side wrapped in std::string, as the calls
// below do.
constexpr const char* kPrefix = "jiv-agents source-pin: ";
constexpr const char* kUsage =
    "usage: jiv-agents source-pin resolve [--override <cli>] [--env-source <cli>]\n"
    "[--cache <file>] [--candidate <cli>]...\n"
    "| sync --source <cli>\n"
    "| record --cache <file> --companion <file>   (resolve JSON on stdin)\n";

// An unset field becomes null instead of a missing key, so readers of the JSON find the same keys
// in each answer.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json nullable(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// A path inside a command the operator pastes: quoted only when it holds a
// character the shell could read otherwise.
std::string pasted(std::string_view path) {
  // The cast matters because passing a negative char to isalnum is undefined. A path such as
  // /a/b-1 passes through unchanged, while /a/with blank comes back quoted.
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
      return shell_quote::posix_quote(path);
  return std::string(path);
}

// Decides whether a directory is the CLI source by the project name in its pyproject.toml. A
// missing table or a name that is not a string gives an empty optional, and malformed TOML throws
// and is caught, so each of these means "no" and the search can go on.
bool qualifies(const std::string& path) {
  auto text = safe_read::read_regular(fs::path(path) / "pyproject.toml", 4u << 20);
  if (!text) return false;
  try {
    const toml::table doc = toml::parse(*text);
    auto name = doc["project"]["name"].value<std::string>();
    return name && *name == "jiv";
  } catch (const toml::parse_error&) {
    return false;
  }
}

// The flag tells whether the entry must be a directory (true) or a regular file (false). When
// several are present, the earliest one here is the one reported.
const std::pair<const char*, bool> kMarkers[] = {
    {"MERGE_HEAD", false}, {"CHERRY_PICK_HEAD", false}, {"rebase-merge", true}, {"rebase-apply", true}};
// Matched to kMarkers by index, so the two arrays must keep the same length and order; a marker
// without a reason would make mid_operation read past the end.
const char* const kMarkerReasons[] = {"a merge in progress (MERGE_HEAD present)",
                                      "a cherry-pick in progress (CHERRY_PICK_HEAD present)",
                                      "a rebase in progress (rebase-merge dir present)",
                                      "a rebase in progress (rebase-apply dir present)"};

// Asks git where each marker would be instead of assuming .git below the checkout, because a
// linked worktree keeps these entries in its own git directory. When git gives no answer the
// marker is skipped, so a directory outside any checkout yields nothing.
std::optional<std::string> mid_operation(const fs::path& p) {
  for (size_t i = 0; i < std::size(kMarkers); ++i) {
    auto where = git_ok(p, {"rev-parse", "--git-path", kMarkers[i].first});
    if (!where) continue;
    fs::path at(*where);
    // Git may print a path relative to the directory it was asked about. Unjoined, it would be
    // looked up from this process's working directory.
    if (at.is_relative()) at = p / at;
    std::error_code ec;
    // With the error code passed in, a failed lookup reads as absent instead of throwing.
    const bool there = kMarkers[i].second ? fs::is_directory(at, ec) : fs::is_regular_file(at, ec);
    if (there) return kMarkerReasons[i];
  }
  return std::nullopt;
}

}  // namespace

// The order of the pairs is the order of the keys in the output, and resolve_test.cpp pins it.
// Unset optionals are written as null.
Json ResolveAnswer::to_json() const {
  return Json{{"decision", decision},
              {"path", nullable(path)},
              {"origin", nullable(origin)},
              {"worktree_kind", nullable(worktree_kind)},
              {"branch", nullable(branch)},
              {"detached", nullable(detached)},
              {"source_head", nullable(source_head)},
              {"remote_ref", nullable(remote_ref)},
              {"remote_head", nullable(remote_head)},
              {"ancestor", nullable(ancestor)},
              {"eligibility", eligibility},
              {"behind", behind ? Json(*behind) : Json(nullptr)},
              {"warning", nullable(warning)},
              {"refusal", nullable(refusal)},
              {"guidance", nullable(guidance)},
              {"detail", nullable(detail)}};
}

// With a path, the explicit override was rejected; without one, no candidate qualified. Only
// decision, eligibility and refusal are filled in, so even a rejected path shows up just in the
// refusal text and `path` stays null.
ResolveAnswer no_source_answer(const std::optional<std::string>& path) {
  ResolveAnswer a;
  a.decision = "refuse";
  if (path) {
    a.eligibility = "invalid_override";
    a.refusal = fmt::format(
        "--source {} does not contain a pyproject.toml with name = 'jiv'. Pass a path to the jiv CLI source directory.",
        *path);
  } else {
    a.eligibility = "no_source";
    a.refusal =
        "Could not locate the jiv CLI source. Run it from inside an jiv checkout, pass --source /path/to/jiv/cli, set "
        "$JIV_SOURCE, or install the jiv plugin (the Claude plugins directory).";
  }
  return a;
}

// Works in stages: collect the candidates, take the first that qualifies, gather git evidence into
// the answer, derive the eligibility, and turn that into a refusal or a warning. Only an allowed
// checkout goes on to the comparison with its remote at the end.
ResolveAnswer resolve(const ResolveArgs& args) {
  // Pairs of origin and path, in order of precedence. The list must not change once `chosen`
  // points into it.
  std::vector<std::pair<std::string, std::string>> candidates;
  if (args.override_path) candidates.emplace_back("explicit", *args.override_path);
  if (args.env_source) candidates.emplace_back("env", *args.env_source);
  if (args.checkout) candidates.emplace_back("checkout", *args.checkout);
  if (args.cache)
    if (auto text = safe_read::read_regular(*args.cache, 1u << 20)) {
      // Trimmed because a stored path may end in a line feed, which would otherwise become part of
      // the directory name. A blank cache adds no candidate.
      std::string t(text::trim(text::utf8_lossy(*text), text::Blanks::Unicode));
      if (!t.empty()) candidates.emplace_back("cache", t);
    }
  for (const auto& c : args.candidates) candidates.emplace_back("candidate", c);

  std::vector<std::string> seen;
  const std::pair<std::string, std::string>* chosen = nullptr;
  for (const auto& c : candidates) {
    // Paths are compared as text, and the first mention keeps its origin: /a given by both env and
    // candidate is reported as env.
    if (std::find(seen.begin(), seen.end(), c.second) != seen.end()) continue;
    seen.push_back(c.second);
    if (qualifies(c.second)) {
      chosen = &c;
      break;
    }
    // A failed override ends the search, since falling through would install from a place the
    // operator did not name. Failures from other origins just move on to the next candidate.
    if (c.first == "explicit") return no_source_answer(c.second);
  }
  if (!chosen) return no_source_answer(std::nullopt);

  const std::string& P = chosen->second;
  const fs::path p(P);
  const bool explicit_source = chosen->first == "explicit";
  ResolveAnswer a;
  a.path = P;
  a.origin = chosen->first;

  // Looked up here but applied only after the ancestry check, so a checkout in mid-operation still
  // reports its branch, heads and ancestor.
  const auto mid = mid_operation(p);
  // Both paths are requested as absolute so that they can be compared as text. They are equal in a
  // main checkout; a linked worktree has its own git directory below the common one. If either is
  // unavailable the source counts as non_git.
  auto common = git_ok(p, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  auto gitdir = git_ok(p, {"rev-parse", "--path-format=absolute", "--git-dir"});
  a.worktree_kind = !common || !gitdir ? "non_git" : *common == *gitdir ? "main_checkout" : "linked_worktree";
  const bool linked = a.worktree_kind == "linked_worktree";
  std::string branch_state = "unreadable branch state";
  if (auto abbrev = git_ok(p, {"rev-parse", "--abbrev-ref", "HEAD"})) {
    // Git prints the literal HEAD here when no branch is checked out. If the command fails,
    // branch, detached and source_head all stay null.
    if (*abbrev == "HEAD") {
      a.detached = true;
      branch_state = "detached HEAD";
    } else {
      a.branch = *abbrev;
      a.detached = false;
      branch_state = "branch " + *abbrev;
    }
    a.source_head = git_ok(p, {"rev-parse", "HEAD"});
  }
  // The dereferences below need this to hold a name even when the ref does not exist; outside a
  // checkout it is origin/main.
  a.remote_ref = remote_ref(p);
  // The ^{commit} suffix makes git resolve the name to a commit, so a ref that cannot be resolved
  // leaves remote_head empty.
  a.remote_head = git_ok(p, {"rev-parse", "--verify", *a.remote_ref + "^{commit}"});

  if (a.worktree_kind == "non_git") {
    a.eligibility = "eligible";
  } else if (!a.remote_head) {
    // Without a remote to compare against, a main checkout is let through, but a linked worktree
    // needs proof.
    a.eligibility = linked ? "ancestry_unknown" : "eligible";
    if (linked)
      a.detail = fmt::format(
          "remote-default ref {} does not resolve (origin/HEAD and its origin/main fallback both unreadable)",
          *a.remote_ref);
  } else {
    // Exit code 0 means HEAD is contained in the remote ref and 1 means it is not. Any other code,
    // or no run at all, proves nothing, so `ancestor` stays null and `detail` records why.
    auto run = git(p, {"merge-base", "--is-ancestor", "HEAD", *a.remote_ref});
    if (run && run->code == 0) {
      a.eligibility = "eligible";
      a.ancestor = true;
    } else if (run && run->code == 1) {
      a.eligibility = "divergent";
      a.ancestor = false;
    } else {
      a.detail = run ? fmt::format("git merge-base --is-ancestor exited {}: {}", run->code,
                                   text::trim(run->err, text::Blanks::Unicode))
                     : "git merge-base --is-ancestor could not be run (timeout or spawn failure)";
      a.eligibility = linked ? "ancestry_unknown" : "eligible";
    }
  }
  // Overrides whatever the ancestry check found, even a proven ancestor.
  if (mid) a.eligibility = "mid_operation";

  // `src` is the form for use inside commands, while the refusal sentences name the raw path.
  const std::string h = short_id(a.source_head), r = short_id(a.remote_head), ref = *a.remote_ref, src = pasted(P);
  std::optional<std::string> refusal;
  // The one gate that an explicit source does not get past: explicit_source is not consulted here.
  if (a.eligibility == "mid_operation") {
    refusal = fmt::format(
        "refusing source {}: {}. A checkout mid-operation holds conflict resolutions HEAD never committed; installing "
        "ships a half-done tree. Finish or abort the operation, then re-run jiv doctor update.",
        P, *mid);
  } else if (a.eligibility == "divergent") {
    // The same finding has three outcomes: a warning for an explicit source, and otherwise a
    // refusal worded for a main checkout or for a linked worktree.
    if (explicit_source)
      a.warning = fmt::format("warning: --source {} is a divergent {} ({} HEAD {} vs {} HEAD {}); installing by explicit request",
                              src, linked ? "linked worktree" : "main checkout", branch_state, h, ref, r);
    else if (!linked)
      refusal = fmt::format(
          "refusing source {0}: main checkout {1} HEAD {2} is not an ancestor of {3} HEAD {4}, so it holds commits {3} "
          "never merged. A machine-wide install ships them to every jiv process on the machine. Save those commits on "
          "a branch and reset the checkout to {3}, or re-run with --source {5} to install it on purpose.",
          P, branch_state, h, ref, r, src);
    else
      refusal = fmt::format(
          "refusing source {0}: linked worktree {1} HEAD {2} is not an ancestor of {3} HEAD {4}. A machine-wide install "
          "from a feature worktree reverts every jiv binary on the machine. Re-run with --source {5} to override, or "
          "run the update from the canonical checkout to repin the cache.",
          P, branch_state, h, ref, r, src);
  } else if (a.eligibility == "ancestry_unknown") {
    // Reached only for linked worktrees, since a main checkout with the same lack of evidence was
    // marked eligible above.
    const std::string why = a.detail.value_or("git evidence unreadable");
    if (explicit_source)
      a.warning = fmt::format(
          "warning: --source {} is a linked worktree whose ancestry could not be proven ({}); installing by explicit "
          "request",
          src, why);
    else
      refusal = fmt::format(
          "refusing source {0}: linked worktree ancestry could not be proven ({1}). Refusing rather than installing "
          "from unproven state. Re-run with --source {2} to override.",
          P, why, src);
  }
  // Returns before the comparison with the remote, so `behind` is null in a refusal.
  if (refusal) {
    a.decision = "refuse";
    a.refusal = refusal;
    a.guidance = "update blocked: " + *refusal;
    a.warning.reset();
    return a;
  }
  a.decision = "allow";
  // A plain directory has no remote to lag behind, so it is allowed without a sync reading.
  if (a.worktree_kind == "non_git") return a;
  const SyncAnswer s = sync(p);
  if (s.status == "behind" && s.behind) {
    a.behind = s.behind;
    // The source is the cli directory, so the pull command names its parent: /w/jiv/cli gives git
    // -C /w/jiv. A path without a parent is used as it stands.
    const std::string d = p.has_parent_path() ? text::utf8_lossy(p.parent_path().string()) : P;
    a.guidance = fmt::format(
        "source checkout {} is {} commit(s) behind {} {}; merged changes there are not installed. Sync it (git -C {} "
        "pull --ff-only), then run jiv doctor update",
        short_id(s.source_head), *s.behind, ref, short_id(s.remote_head), pasted(d));
    // The warning of an explicit request takes precedence; the lag then shows only in `behind` and
    // `guidance`.
    if (!a.warning)
      a.warning = fmt::format(
          "warning: source {} is {} commit(s) behind {}; this installs the older snapshot. Sync first: git -C {} pull "
          "--ff-only",
          P, *s.behind, ref, pasted(d));
  }
  return a;
}

// Exits with 2 for usage errors and 1 when recording fails. A refused source is still printed as
// an ordinary answer, so callers must read `decision` and not the exit code.
int run_source_pin(std::span<const std::string> args) {
  // Help is looked for in every position before anything is parsed, so -h wins even where a flag's
  // value would stand.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << std::flush;
      return 0;
    }
  auto usage_error = [](const std::string& text) {
    std::cerr << text << "\n";
    return 2;
  };
  if (args.empty()) return usage_error("jiv-agents source-pin: a subcommand is required (resolve|sync|record)");
  const std::string& sub = args[0];
  const auto rest = args.subspan(1);
  if (sub == "resolve") {
    ResolveArgs r;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      // Accepted without effect, because the answer is printed as JSON either way.
      if (a == "-J" || a == "--json") continue;
      if (a != "--override" && a != "--env-source" && a != "--cache" && a != "--candidate")
        return usage_error(kPrefix + fmt::format("unknown flag: {}", a));
      if (i + 1 >= rest.size()) return usage_error(kPrefix + fmt::format("{} requires a value", a));
      // The next argument is taken whatever it looks like, even another flag. Repeating a
      // single-value flag keeps the last value, while --candidate adds to the list in order.
      const std::string& v = rest[++i];
      if (a == "--override") r.override_path = v;
      if (a == "--env-source") r.env_source = v;
      if (a == "--cache") r.cache = fs::path(v);
      if (a == "--candidate") r.candidates.push_back(v);
    }
    // The checkout is only offered as a candidate: if the working directory is unreadable or lies
    // in no repository the field stays unset, and whether cli there is the right project is
    // decided in resolve.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec)
      if (auto root = paths::canonical_repo_root(cwd)) r.checkout = text::utf8_lossy((*root / "cli").string());
    return print_json(resolve(r).to_json());
  }
  // The first occurrence of `flag`: its value, "" for one standing last, nothing when absent.
  auto first = [&](const char* flag) -> std::optional<std::string> {
    for (size_t i = 0; i < rest.size(); ++i)
      if (rest[i] == flag) return i + 1 < rest.size() ? rest[i + 1] : std::string();
    return std::nullopt;
  };
  // Looks at the first occurrence, like `first`, and tells a flag with no value apart from one
  // given an empty string, which `first` reports alike.
  auto stands_last = [&](const char* flag) {
    for (size_t i = 0; i < rest.size(); ++i)
      if (rest[i] == flag) return i + 1 == rest.size();
    return false;
  };
  if (sub == "sync") {
    if (stands_last("--source")) return usage_error(kPrefix + std::string("--source requires a value"));
    auto source = first("--source");
    if (!source) return usage_error(kPrefix + std::string("--source is required"));
    // Unlike resolve, this subcommand does not reject arguments it does not know.
    return print_json(sync(*source).to_json());
  }
  if (sub == "record") {
    // These checks come before the required-flags check so that a trailing flag gets the more
    // precise message.
    if (stands_last("--cache")) return usage_error(kPrefix + std::string("--cache requires a value"));
    if (stands_last("--companion")) return usage_error(kPrefix + std::string("--companion requires a value"));
    auto cache = first("--cache"), companion = first("--companion");
    if (!cache || cache->empty() || !companion || companion->empty())
      return usage_error(kPrefix + std::string("--cache and --companion are required"));
    // Standard input is handed over only once both flags have passed, so a usage error leaves it
    // unread.
    auto got = record(*cache, *companion, std::cin);
    if (!got) {
      std::cerr << kPrefix << got.error() << "\n";
      return 1;
    }
    return print_json(*got);
  }
  return usage_error(fmt::format("jiv-agents source-pin: unknown subcommand: {}", sub));
}

}  // namespace jiv::source_pin
