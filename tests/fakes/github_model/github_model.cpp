/*
 * Models a small GitHub on disk: bare git repositories under root() hold the commits, and
 * state.json beside them holds pull requests, issues, tokens and knobs. seed() changes that state
 * from the words of a setup call, answer_gh() answers gh command lines from it, and ssh_shim()
 * hands git's transport command to the matching bare repository. Seeding and answering share the
 * state through Locked, and a change lasts only if save() runs before the lock ends. Branch heads
 * are read from git when a call is answered, so a push shows up without a change to the state
 * file.
 */
#include "fakes/github_model/github_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fakes/fake_support.h"

namespace jiv::fakes::github {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// ---- git -----------------------------------------------------------------------

struct GitRun {
  // Stays -1 when no pipe could be made or git was ended by a signal; 127 means the child could
  // not enter `cwd` or start git. Callers need only compare with 0.
  int status = -1;
  std::string out;
};

// git with `args`, stdout captured, stderr passed through.
GitRun git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // The directory changes in the child alone, so the caller's own working directory stays put.
    // _exit() skips the exit handlers, which would otherwise flush the parent's buffered output a
    // second time.
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>("git")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("git", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  GitRun r;
  char buf[4096];
  // Reading goes on until end of file before waitpid(), because a git that fills the pipe would
  // block and never exit. End of file arrives only because the parent has closed its own write end
  // first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Mostly for the newline git puts after an id. The casts matter because isspace() is undefined for
// negative char values; blank input gives an empty string.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Empty lines are dropped, so empty git output gives an empty vector and not one blank entry.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// ---- names ---------------------------------------------------------------------

bool safe_part(const std::string& p) {
  // "." and ".." consist of allowed characters but would let bare_of() step out of its owner
  // directory, so they are refused by name.
  if (p.empty() || p == "." || p == "..") return false;
  for (unsigned char c : p)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// "O/R" when both parts are plain names.
std::optional<std::string> slug_of(std::string s) {
  // "acme/widgets.git" becomes "acme/widgets". The length test keeps a bare ".git" from shrinking
  // to nothing.
  if (s.size() > 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  auto slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // The split is at the first slash, so for "a/b/c" the second part is "b/c", whose slash
  // safe_part() refuses. Exactly two parts can pass.
  if (!safe_part(s.substr(0, slash)) || !safe_part(s.substr(slash + 1))) return std::nullopt;
  return s;
}

// Expects a slug that came through slug_of(): "acme/widgets" maps to acme/widgets.git below
// root().
fs::path bare_of(const std::string& slug) { return root() / (slug + ".git"); }

// Follows Linux's /proc link to the running program, so seed_clone() can find the github-ssh
// program in the same directory whatever the PATH is.
std::string exe_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// Puts origin first and leaves the other remotes in git's order, which origin_slug() relies on for
// its preference. Outside a repository git prints no names and the list is empty.
std::vector<std::string> remote_names(const fs::path& cwd) {
  auto names = lines(git({"remote"}, cwd).out);
  std::stable_partition(names.begin(), names.end(), [](const std::string& r) { return r == "origin"; });
  return names;
}

// "owner/repo" of a remote address on github.com: scp form, URL form, a port.
std::optional<std::string> github_slug(std::string url) {
  if (auto s = url.find("://"); s != std::string::npos) url.erase(0, s + 3);
  // An "@" counts as the end of a user name only before the first slash; later it belongs to the
  // path. Without a slash find() gives npos, which is larger than any position, so the test still
  // holds.
  if (auto at = url.find('@'); at != std::string::npos && url.find('/') > at) url.erase(0, at + 1);
  const std::string host = "github.com";
  if (url.size() <= host.size()) return std::nullopt;
  // Host names ignore case, so the address is lowered while comparing. This only checks a prefix:
  // "github.com.example/a/b" gets past it and is refused below, where the next character must be
  // ":" or "/".
  for (std::size_t i = 0; i < host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != host[i]) return std::nullopt;
  url.erase(0, host.size());
  // A digit after the colon marks a port, which is dropped up to the next slash. In the scp form
  // "github.com:acme/widgets" a letter follows, and the colon stays as the separator.
  if (url.size() > 1 && url[0] == ':' && std::isdigit(static_cast<unsigned char>(url[1]))) {
    auto slash = url.find('/');
    if (slash == std::string::npos) return std::nullopt;
    url.erase(0, slash);
  }
  if (url.empty() || (url[0] != ':' && url[0] != '/')) return std::nullopt;
  url.erase(0, 1);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // First and last slash must be the same one, so deeper paths are refused; a path with no slash
  // at all passes here and fails in slug_of().
  if (url.find('/') != url.rfind('/')) return std::nullopt;
  return slug_of(url);
}

// The modelled repository a remote address names: a GitHub address, or the
// bare repository's own path.
std::optional<std::string> modelled_slug(const std::string& url) {
  std::optional<std::string> slug = github_slug(url);
  if (!slug) {
    std::error_code ec;
    // Both paths are made canonical before they are compared, so a symbolic link or a ".." in
    // either does not hide that the address lies below root(). A path outside gives a relative
    // path starting with "..", while root()/acme/widgets.git gives "acme/widgets.git" and so the
    // slug.
    fs::path p = fs::weakly_canonical(fs::absolute(url, ec), ec);
    fs::path base = fs::weakly_canonical(root(), ec);
    auto rel = p.lexically_relative(base).string();
    if (!rel.empty() && rel.rfind("..", 0) != 0) slug = slug_of(rel);
  }
  std::error_code ec;
  // A well-formed GitHub address is not enough: its bare repository must exist here, so a remote
  // that names an unseeded repository is passed over.
  if (!slug || !fs::is_directory(bare_of(*slug), ec)) return std::nullopt;
  return slug;
}

// The repository gh takes a checkout for: the first remote, origin first, that
// names a modelled repository.
std::optional<std::string> origin_slug(const fs::path& cwd) {
  for (const auto& r : remote_names(cwd)) {
    auto url = git({"remote", "get-url", r}, cwd);
    if (url.status != 0) continue;
    if (auto slug = modelled_slug(trimmed(url.out))) return slug;
  }
  return std::nullopt;
}

// UTC with fixed-width fields, so stamps sort as plain strings and their first ten characters are
// the day, which the issue search compares.
std::string now_stamp() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// ---- the state file --------------------------------------------------------------

// The state file held under its lock for one change or read.
class Locked {
 public:
  // The lock sits on its own file because save() replaces state.json by a rename, and a lock on
  // the old file would no longer exclude anyone who opens the new one. The call waits until the
  // holder lets go. It does not nest: a second Locked in the same process opens a new descriptor
  // and waits for the first forever, so helpers take an existing one by reference.
  Locked() {
    fs::create_directories(root());
    fd_ = ::open((root() / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    std::ifstream in(root() / "state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exceptions are switched off, so malformed text yields a discarded value, which the next line
    // turns into an empty object. A missing file reads as empty text and ends the same way.
    state = text.empty() ? Json::object() : Json::parse(text, nullptr, false);
    if (!state.is_object()) state = Json::object();
    // Later code looks things up in "repos" and "knobs" without testing for them. Other keys, such
    // as "tokens", may be absent and need a check.
    for (const char* k : {"repos", "knobs"})
      if (!state.contains(k)) state[k] = Json::object();
  }
  // Closing the descriptor releases the lock. Nothing is written here, so an early return after a
  // refused change leaves the file as it was.
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  // The text goes to a temporary file that is renamed over the real one, so state.json is never
  // seen half written. The unnamed stream closes at the end of its statement, which flushes it
  // before the rename.
  void save() {
    fs::path tmp = root() / "state.json.tmp";
    std::ofstream(tmp) << state.dump(2);
    fs::rename(tmp, root() / "state.json");
  }
  // The pointer leads into `state`. ordered_json keeps its members in a vector, so adding another
  // repository may move them and leave the pointer dangling; look it up again after an insert.
  Json* repo(const std::string& slug) {
    auto it = state["repos"].find(slug);
    return it == state["repos"].end() ? nullptr : &*it;
  }
  // A missing repository and a missing number both give null. The pointer is good until the "prs"
  // array grows.
  Json* pr(const std::string& slug, long n) {
    Json* r = repo(slug);
    if (!r) return nullptr;
    for (auto& p : (*r)["prs"])
      if (p["number"] == n) return &p;
    return nullptr;
  }
  Json state;

 private:
  int fd_ = -1;
};

// ---- seeding ---------------------------------------------------------------------

int usage(const std::string& why) {
  // Status 2 marks a wrong seeding call, apart from the 1 that modelled GitHub failures return.
  // Returning the code lets callers write `return usage(...)`.
  std::cerr << "fake-github: " << why << "\n";
  return 2;
}

// The value after `flag` among `args`, when given.
std::optional<std::string> flag(const std::vector<std::string>& args, const std::string& name) {
  // Takes the word after the first match, whatever that word is; a flag standing last has no value
  // and counts as absent. In {"--head", "x", "--draft"}, "--head" gives "x" and "--draft" gives
  // nothing, so switches need has_flag().
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

std::optional<std::string> ref_sha(const std::string& slug, const std::string& ref) {
  // The refs/heads/ prefix limits the lookup to branches, so a tag or a commit id does not match.
  // With -q a missing branch is just a non-zero status without a message.
  auto r = git({"--git-dir", bare_of(slug).string(), "rev-parse", "--verify", "-q", "refs/heads/" + ref});
  if (r.status != 0) return std::nullopt;
  return trimmed(r.out);
}

// The paths `range` (one or two revisions, or "a...b") changes.
std::vector<std::string> diff_names(const std::string& slug, std::vector<std::string> range) {
  std::vector<std::string> args{"--git-dir", bare_of(slug).string(), "diff", "--name-only"};
  args.insert(args.end(), range.begin(), range.end());
  return lines(git(args).out);
}

// May be repeated: an existing bare repository and an existing record are both kept, and the path
// is printed either way. A record made earlier by `issue open` gains its git repository here.
int seed_repo(const std::string& slug) {
  fs::path bare = bare_of(slug);
  if (!fs::exists(bare)) {
    fs::create_directories(bare.parent_path());
    if (git({"init", "-q", "--bare", "-b", "main", bare.string()}).status != 0) return usage("git init failed");
    // A first empty commit on main, so branches have a base to start from.
    auto c = git({"-c", "user.name=fake", "-c", "user.email=fake@example.invalid", "--git-dir", bare.string(),
                  "commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "initial"});
    // commit-tree only writes the commit object, which suits a bare repository without a working
    // tree. Branch main exists once update-ref points it at that object.
    if (c.status != 0 ||
        git({"--git-dir", bare.string(), "update-ref", "refs/heads/main", trimmed(c.out)}).status != 0)
      return usage("first commit failed");
  }
  Locked l;
  if (!l.repo(slug)) l.state["repos"][slug] = Json::object({{"prs", Json::array()}});
  l.save();
  std::cout << bare.string() << "\n";
  return 0;
}

int seed_clone(const std::string& slug, const std::string& dir) {
  if (!fs::exists(bare_of(slug))) return usage("no repository " + slug);
  ::setenv("GIT_SSH_COMMAND", (exe_dir() + "/github-ssh").c_str(), 1);
  // Cloning by the ssh address, not by path, gives the checkout an origin that looks like
  // GitHub's. The git child inherits GIT_SSH_COMMAND and so runs github-ssh in place of ssh. The
  // variable is set for this process and its children only; later fetches in the checkout need it
  // in their own environment.
  if (git({"clone", "-q", "git@github.com:" + slug + ".git", dir}).status != 0) return usage("clone failed");
  std::cout << dir << "\n";
  return 0;
}

int seed_pr_open(const std::string& slug, const std::vector<std::string>& args) {
  auto head = flag(args, "--head");
  if (!head) return usage("pr open needs --head");
  std::string base = flag(args, "--base").value_or("main");
  // Both branches must already be in the bare repository, so a test pushes its head before opening
  // the pull request.
  if (!ref_sha(slug, *head) || !ref_sha(slug, base)) return usage("no branch " + *head + " or " + base + " in " + slug);
  Json checks = Json::array();
  if (auto text = flag(args, "--checks")) {
    // Parsing without exceptions turns malformed text into a value that is no array, so bad JSON
    // and JSON of another type meet the same complaint.
    checks = Json::parse(*text, nullptr, false);
    if (!checks.is_array()) return usage("--checks takes a JSON array of check runs and status contexts");
  }
  Locked l;
  Json* repo = l.repo(slug);
  if (!repo) return usage("no repository " + slug);
  long n = static_cast<long>((*repo)["prs"].size()) + 1;
  (*repo)["prs"].push_back(Json::object({{"number", n},
                                         {"title", flag(args, "--title").value_or("PR " + std::to_string(n))},
                                         {"body", flag(args, "--body").value_or("")},
                                         {"head", *head},
                                         {"head_repo", flag(args, "--head-repo").value_or(slug)},
                                         {"base", base},
                                         {"base_repo", slug},
                                         {"state", "open"},
                                         {"merged", false},
                                         {"merged_at", nullptr},
                                         {"merge_commit", nullptr},
                                         {"author", flag(args, "--author").value_or("fake-user")},
                                         {"association", flag(args, "--association").value_or("MEMBER")},
                                         {"reviews", Json::array()},
                                         {"files", nullptr},
                                         {"draft", has_flag(args, "--draft")},
                                         // What the open listing reports: GitHub's merge state word and
                                         // the check runs and status contexts of the head.
                                         {"mergeable", flag(args, "--mergeable").value_or("MERGEABLE")},
                                         {"checks", checks}}));
  l.save();
  std::cout << n << "\n";
  return 0;
}

// Adds a review by `login` (any state; "COMMENTED" by default) to a PR.
int seed_pr_review(const std::string& slug, long n, const std::string& login, const std::string& state) {
  // The state word is stored as given. review_decision() counts only APPROVED and
  // CHANGES_REQUESTED, so the default COMMENTED leaves the decision unchanged.
  Locked l;
  Json* pr = l.pr(slug, n);
  if (!pr) return usage("no PR " + std::to_string(n) + " in " + slug);
  (*pr)["reviews"].push_back(Json::object({{"author", {{"login", login}}}, {"state", state}}));
  l.save();
  return 0;
}

// Writes a merge commit of the head into the base and closes the PR as merged.
int seed_pr_merge(const std::string& slug, long n) {
  Locked l;
  Json* pr = l.pr(slug, n);
  if (!pr) return usage("no PR " + std::to_string(n) + " in " + slug);
  if ((*pr)["state"] != "open") return usage("PR " + std::to_string(n) + " is not open");
  std::string base = (*pr)["base"], head = (*pr)["head"];
  auto base_sha = ref_sha(slug, base);
  auto head_sha = ref_sha(slug, head);
  if (!base_sha || !head_sha) return usage("branch missing");
  std::string gd = bare_of(slug).string();
  // Merges inside the object store, since a bare repository has no working tree. The first output
  // line is the id of the merged tree; a conflict gives a non-zero status and the pull request
  // stays open.
  auto tree = git({"--git-dir", gd, "merge-tree", "--write-tree", *base_sha, *head_sha});
  if (tree.status != 0) return usage("PR " + std::to_string(n) + " does not merge cleanly");
  // The file list has to be taken now. Once the base contains the head, their merge base is the
  // head itself and the "base...head" diff in pr_files() would be empty.
  auto files = diff_names(slug, {*base_sha, lines(tree.out).front()});
  // The order of the parents matters: base first, head second. seed_revert() reads the first
  // parent as the base before the merge.
  auto c = git({"-c", "user.name=fake", "-c", "user.email=fake@example.invalid", "--git-dir", gd, "commit-tree",
                lines(tree.out).front(), "-p", *base_sha, "-p", *head_sha, "-m",
                "Merge pull request #" + std::to_string(n) + " from " + head});
  std::string sha = trimmed(c.out);
  if (c.status != 0 || git({"--git-dir", gd, "update-ref", "refs/heads/" + base, sha}).status != 0)
    return usage("merge commit failed");
  (*pr)["state"] = "closed";
  (*pr)["merged"] = true;
  (*pr)["merged_at"] = now_stamp();
  (*pr)["merge_commit"] = sha;
  (*pr)["files"] = files;
  l.save();
  std::cout << sha << "\n";
  return 0;
}

// Leaves "merged" alone; that field is how the answers tell MERGED from CLOSED, as both have the
// state "closed".
int seed_pr_close(const std::string& slug, long n) {
  Locked l;
  Json* pr = l.pr(slug, n);
  if (!pr) return usage("no PR " + std::to_string(n) + " in " + slug);
  (*pr)["state"] = "closed";
  l.save();
  return 0;
}

// GitHub's auto-merge switched on for an open PR, as `gh pr merge N --auto` leaves it.
int seed_pr_arm(const std::string& slug, long n, const std::string& method) {
  Locked l;
  Json* pr = l.pr(slug, n);
  if (!pr) return usage("no PR " + std::to_string(n) + " in " + slug);
  // Arming only records the setting on the pull request. The merge itself still takes a separate
  // `pr merge` call.
  if ((*pr)["state"] != "open") return usage("PR " + std::to_string(n) + " is not open");
  (*pr)["auto_merge"] = Json::object({{"merge_method", method}, {"enabled_by", {{"login", (*pr)["author"]}}}});
  l.save();
  return 0;
}

// `gh pr merge N --disable-auto`: auto-merge switched off where it is on;
// GitHub refuses a PR that has none.
// The repository a `gh pr` call names with --repo, else the checkout's origin;
// none, with gh's complaint on stderr, when neither names one.
std::optional<std::string> base_repo(const std::vector<std::string>& args, const fs::path& cwd) {
  // A --repo value that is not a plain owner/repo gives none, even when the checkout has a usable
  // origin. The slug may still name an unknown repository, so callers look it up in the state
  // themselves.
  auto slug = flag(args, "--repo") ? slug_of(*flag(args, "--repo")) : origin_slug(cwd);
  if (!slug) std::cerr << "could not determine base repo: no git remotes found\n";
  return slug;
}

int answer_pr_disable_auto(Locked& l, const std::vector<std::string>& args, const fs::path& cwd) {
  auto slug = base_repo(args, cwd);
  if (!slug) return 1;
  // answer_gh() has checked that this word exists. Text that is no number becomes 0, which matches
  // no seeded pull request because numbering starts at 1.
  long n = std::atol(args[2].c_str());
  Json* pr = l.repo(*slug) ? l.pr(*slug, n) : nullptr;
  if (!pr) {
    std::cerr << "GraphQL: Could not resolve to a PullRequest with the number of " << args[2]
              << ". (repository.pullRequest)\n";
    return 1;
  }
  // The key is absent on a pull request that was never armed and null on one switched off before;
  // both are refused alike.
  if (!pr->contains("auto_merge") || (*pr)["auto_merge"].is_null()) {
    std::cerr << "GraphQL: Can't disable auto-merge for this pull request. (disablePullRequestAutoMerge)\n";
    return 1;
  }
  (*pr)["auto_merge"] = nullptr;
  l.save();
  std::cout << "! Auto-merge disabled for pull request #" << n << "\n";
  return 0;
}

// `gh pr ready N [--repo O/R]`: a draft becomes ready for review; one that
// already is stays so; a closed one is refused; one that does not exist prints
// "no PR" on stdout.
int answer_pr_ready(Locked& l, const std::vector<std::string>& args, const fs::path& cwd) {
  auto slug = base_repo(args, cwd);
  if (!slug) return 1;
  long n = std::atol(args[2].c_str());
  Json* pr = l.repo(*slug) ? l.pr(*slug, n) : nullptr;
  if (!pr) {
    std::cout << "no PR\n";
    return 1;
  }
  // Tested before the draft flag, so a closed draft is refused and not made ready.
  if ((*pr)["state"] != "open") {
    std::cerr << "Pull request " << *slug << "#" << n
              << " is closed. Only draft pull requests can be marked as \"ready for review\"\n";
    return 1;
  }
  // This is a success with a note on stderr, so repeating the call does no harm and writes
  // nothing.
  if (!pr->value("draft", false)) {
    std::cerr << "! Pull request " << *slug << "#" << n << " is already \"ready for review\"\n";
    return 0;
  }
  (*pr)["draft"] = false;
  l.save();
  std::cerr << "✓ Pull request " << *slug << "#" << n << " is marked as \"ready for review\"\n";
  return 0;
}

// A merged PR that takes the base back to before PR n's merge commit.
int seed_revert(const std::string& slug, long n) {
  std::string title, head, base;
  std::optional<std::string> merge;
  {
    // The block ends the lock before the calls below: seed_pr_open() and seed_pr_merge() each take
    // their own and would wait on this one forever. What they need is therefore copied out first.
    Locked l;
    Json* pr = l.pr(slug, n);
    if (!pr || !(*pr)["merged"].get<bool>()) return usage("PR " + std::to_string(n) + " is not merged");
    title = (*pr)["title"];
    merge = (*pr)["merge_commit"].get<std::string>();
    head = "revert-" + std::to_string(n) + "-" + (*pr)["head"].get<std::string>();
    base = (*pr)["base"];
  }
  std::string gd = bare_of(slug).string();
  auto base_sha = ref_sha(slug, base);
  if (!base_sha) return usage("no branch " + base);
  // Makes a commit with an old tree on top of the current base. If PR 1 merged as M with parents B
  // and H, "M^1^{tree}" is B's tree, and the new commit's parent is the base's tip. The whole tree
  // goes back, so work that reached the base after M is undone as well. Since the tip is its
  // parent, merging it cannot conflict.
  auto c = git({"-c", "user.name=fake", "-c", "user.email=fake@example.invalid", "--git-dir", gd, "commit-tree",
                *merge + "^1^{tree}", "-p", *base_sha, "-m", "Revert \"" + title + "\""});
  if (c.status != 0 || git({"--git-dir", gd, "update-ref", "refs/heads/" + head, trimmed(c.out)}).status != 0)
    return usage("revert commit failed");
  std::ostringstream open_out;
  // seed_pr_open() reports the new number on stdout only, so its output is caught in a string. The
  // buffer is put back before the result is tested, since std::cout must not keep pointing at a
  // local stream.
  auto* saved = std::cout.rdbuf(open_out.rdbuf());
  int rc = seed_pr_open(slug, {"--head", head, "--base", base, "--title", "Revert \"" + title + "\"", "--body",
                               "Reverts " + slug + "#" + std::to_string(n)});
  std::cout.rdbuf(saved);
  if (rc != 0) return rc;
  long r = std::stol(open_out.str());
  // With failbit set std::cout drops what is written to it, which hides the merge commit id.
  // clear() ends that, and the caller sees just the number of the revert.
  std::cout.setstate(std::ios::failbit);
  rc = seed_pr_merge(slug, r);
  std::cout.clear();
  if (rc == 0) std::cout << r << "\n";
  return rc;
}

// ---- answers ---------------------------------------------------------------------

int not_found() {
  // The message object goes to stdout and the readable line to stderr, so a reader that parses
  // stdout without looking at the exit status gets an object without the fields it wants.
  std::cout << R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest","status":"404"})" << "\n";
  std::cerr << "gh: Not Found (HTTP 404)\n";
  return 1;
}

std::string html_url(const std::string& slug, long n) {
  return "https://github.com/" + slug + "/pull/" + std::to_string(n);
}

std::vector<std::string> pr_files(const std::string& slug, const Json& pr) {
  // "files" is null until seed_pr_merge() fills it. A merged pull request therefore keeps its
  // list, while an unmerged one is compared afresh and follows later pushes.
  if (pr["files"].is_array()) return pr["files"].get<std::vector<std::string>>();
  auto base = ref_sha(slug, pr["base"]);
  auto head = ref_sha(slug, pr["head"]);
  if (!base || !head) return {};
  // Three dots compare the head with the merge base, so commits that reached the base after the
  // branch split off are not listed.
  return diff_names(slug, {*base + "..." + *head});
}

// The record is const here, and operator[] on a const object requires the key to exist. Fields a
// record may lack go through value() or contains(); a new optional field needs the same.
Json pull_object(const std::string& slug, const Json& pr) {
  long n = pr["number"];
  return Json::object({{"number", n},
                       {"state", pr["state"]},
                       {"title", pr["title"]},
                       {"body", pr["body"]},
                       {"user", {{"login", pr["author"]}}},
                       {"author_association", pr.value("association", Json(nullptr))},
                       {"html_url", html_url(slug, n)},
                       {"merged", pr["merged"]},
                       {"merged_at", pr["merged_at"]},
                       {"merge_commit_sha", pr["merge_commit"]},
                       {"auto_merge", pr.contains("auto_merge") ? pr["auto_merge"] : Json(nullptr)},
                       {"head", {{"ref", pr["head"]}, {"repo", {{"full_name", pr["head_repo"]}}}}},
                       {"base", {{"ref", pr["base"]}, {"repo", {{"full_name", pr["base_repo"]}}}}}});
}

// The list row GitHub sends: `merged_at`, never `merged`.
Json list_row(const std::string& slug, const Json& pr) {
  Json o = pull_object(slug, pr);
  o.erase("merged");
  o.erase("merge_commit_sha");
  return o;
}

// "state=all&page=2" gives page "2" and state "all". A piece without "=" is dropped, the last of a
// repeated name wins, and percent escapes are left as they are.
std::map<std::string, std::string> query_of(const std::string& q) {
  std::map<std::string, std::string> out;
  std::istringstream in(q);
  for (std::string kv; std::getline(in, kv, '&');) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

// A knob set for this request path (or "*"): the status to end with, if any.
std::optional<int> apply_knob(const Json& knobs, const std::string& path) {
  // A knob for the exact path wins over "*", and the two are not combined.
  const Json* k = nullptr;
  if (auto it = knobs.find(path); it != knobs.end()) k = &*it;
  else if (auto all = knobs.find("*"); all != knobs.end()) k = &*all;
  if (!k) return std::nullopt;
  // The delay can accompany any other setting. On its own it falls through to the end, and the
  // normal answer follows late. The caller's lock is held meanwhile, so other calls on the same
  // state wait too.
  if (k->contains("delay_ms")) sleep_ms((*k)["delay_ms"].get<long>());
  if (k->value("hang", false)) {
    ::sleep(600);
    return 1;
  }
  if (k->contains("http")) {
    int code = (*k)["http"];
    std::string text = code == 401   ? "Bad credentials"
                       : code == 404 ? "Not Found"
                       : code == 500 ? "Internal Server Error"
                       : code == 502 ? "Bad Gateway"
                       : code == 503 ? "Service Unavailable"
                                     : "Server Error";
    std::cout << Json::object({{"message", text}, {"status", std::to_string(code)}}).dump() << "\n";
    std::cerr << "gh: " << text << " (HTTP " << code << ")\n";
    return 1;
  }
  // Exit status 0 with a body that is not JSON: the reader has to notice it while parsing, as the
  // status tells it nothing.
  if (k->value("garbage", false)) {
    std::cout << "<html><body>unicorn</body></html>\n";
    return 0;
  }
  if (k->value("graphql", false)) {
    std::cerr << "GraphQL: Could not resolve to a PullRequest with the number of "
              << path.substr(path.rfind('/') + 1) << ". (repository.pullRequest)\n";
    return 1;
  }
  return std::nullopt;
}

int answer_api(Locked& l, const std::string& full, bool paginate = false) {
  std::string path = full, query;
  // The query is cut off and a leading slash dropped before the knobs are consulted, so a knob for
  // "repos/acme/widgets/pulls" also applies to "/repos/acme/widgets/pulls?page=2".
  if (auto q = full.find('?'); q != std::string::npos) {
    path = full.substr(0, q);
    query = full.substr(q + 1);
  }
  if (path.rfind("/", 0) == 0) path.erase(0, 1);
  if (auto rc = apply_knob(l.state["knobs"], path)) return *rc;
  std::vector<std::string> seg;
  std::istringstream in(path);
  for (std::string s; std::getline(in, s, '/');) seg.push_back(s);
  if (seg.size() == 6 && seg[0] == "repos" && seg[3] == "issues" && seg[5] == "comments") {
    auto slug = slug_of(seg[1] + "/" + seg[2]);
    // Issue comments are kept on the pull request's record, where answer_api_post() adds them; a
    // number that belongs to an issue is not found here.
    Json* pr = slug && l.repo(*slug) ? l.pr(*slug, std::atol(seg[4].c_str())) : nullptr;
    if (!pr) return not_found();
    auto q = query_of(query);
    const std::size_t per_page = q.count("per_page") ? std::stoul(q["per_page"]) : 30;
    const Json all = pr->contains("comments") && (*pr)["comments"].is_array() ? (*pr)["comments"] : Json::array();
    // --paginate prints each page as it came, one array after another.
    const std::size_t first = paginate ? 0 : (q.count("page") ? std::stoul(q["page"]) - 1 : 0) * per_page;
    // The first pass always runs, so a list without comments still prints "[]". With pagination,
    // 45 comments and 30 a page, `at` takes 0 and 30 and stops at 60: an array of 30 and one of 15
    // are printed back to back, which together are not one JSON document.
    for (std::size_t at = first; at == first || (paginate && at < all.size()); at += per_page) {
      Json page = Json::array();
      for (std::size_t i = at; i < all.size() && i < at + per_page; ++i) page.push_back(all[i]);
      std::cout << page.dump();
      if (!paginate) break;
    }
    std::cout << "\n";
    return 0;
  }
  if (seg.size() < 4 || seg[0] != "repos" || seg[3] != "pulls") return not_found();
  auto slug = slug_of(seg[1] + "/" + seg[2]);
  Json* repo = slug ? l.repo(*slug) : nullptr;
  if (!repo) return not_found();
  auto q = query_of(query);
  long per_page = q.count("per_page") ? std::stol(q["per_page"]) : 30;
  long page = q.count("page") ? std::stol(q["page"]) : 1;
  // Page 2 with 30 a page covers the indexes 30 to 59, cut at the end of the list; a page past the
  // end is an empty array.
  auto slice = [&](const Json& all) {
    Json out = Json::array();
    for (long i = (page - 1) * per_page; i < static_cast<long>(all.size()) && i < page * per_page; ++i)
      out.push_back(all[static_cast<std::size_t>(i)]);
    return out;
  };
  if (seg.size() == 4) {
    std::string want = q.count("state") ? q["state"] : "open";
    Json rows = Json::array();
    const Json& prs = (*repo)["prs"];
    // Pull requests are appended as they are opened, so walking backwards gives the newest first.
    // The state filter comes before the paging, so pages count only matching rows.
    for (auto it = prs.rbegin(); it != prs.rend(); ++it)
      if (want == "all" || (*it)["state"] == want) rows.push_back(list_row(*slug, *it));
    std::cout << slice(rows).dump() << "\n";
    return 0;
  }
  char* end = nullptr;
  long n = std::strtol(seg[4].c_str(), &end, 10);
  // The whole segment must be a number: "7x" stops strtol() at the "x" and is not found, where
  // atol() would have read 7.
  Json* pr = (*end == '\0') ? l.pr(*slug, n) : nullptr;
  if (!pr) return not_found();
  if (seg.size() == 5) {
    std::cout << pull_object(*slug, *pr).dump() << "\n";
    return 0;
  }
  if (seg.size() == 6 && seg[5] == "files") {
    Json rows = Json::array();
    for (const auto& f : pr_files(*slug, *pr))
      rows.push_back(Json::object({{"filename", f}, {"status", "modified"}}));
    std::cout << slice(rows).dump() << "\n";
    return 0;
  }
  return not_found();
}

// An HTTP failure as gh prints it: GitHub's message object on stdout, the line on stderr.
int http_error(int code, const std::string& text) {
  std::cout << Json::object({{"message", text}, {"status", std::to_string(code)}}).dump() << "\n";
  std::cerr << "HTTP " << code << ": " << text << "\n";
  return 1;
}

// The login a call acts as: the one `fake-github token` mapped GH_TOKEN to, or
// gh's own login when no token is given; none for a token the model does not know.
std::optional<std::string> caller_login(const Locked& l) {
  const char* token = std::getenv("GH_TOKEN");
  if (!token) return std::string("fake-user");
  // "tokens" exists only after the first `token` call. Before that, a call with GH_TOKEN set finds
  // no login and its caller answers 401.
  const Json& tokens = l.state.contains("tokens") ? l.state["tokens"] : Json::object();
  auto it = tokens.find(token);
  if (it == tokens.end()) return std::nullopt;
  return it->get<std::string>();
}

// The review decision GitHub derives: each login's last approving or
// change-requesting review counts; a change request outweighs approvals.
std::string review_decision(const Json& pr) {
  // Later reviews overwrite earlier ones by the same login. If one login requests changes and then
  // approves while another only comments, the map holds a single APPROVED and that is the
  // decision; without any entry it is REVIEW_REQUIRED.
  std::map<std::string, std::string> last;
  for (const auto& r : pr.value("reviews", Json::array())) {
    const std::string state = r.value("state", "");
    if (state == "APPROVED" || state == "CHANGES_REQUESTED") last[r["author"].value("login", "")] = state;
  }
  bool approved = false;
  for (const auto& [login, state] : last) {
    if (state == "CHANGES_REQUESTED") return "CHANGES_REQUESTED";
    approved = true;
  }
  return approved ? "APPROVED" : "REVIEW_REQUIRED";
}

// `api -X POST` on a pull request's reviews or an issue's comments, with its `-f` fields.
int answer_api_post(Locked& l, std::string path, const std::map<std::string, std::string>& fields) {
  if (path.rfind("/", 0) == 0) path.erase(0, 1);
  std::vector<std::string> seg;
  std::istringstream in(path);
  for (std::string s; std::getline(in, s, '/');) seg.push_back(s);
  if (seg.size() != 6 || seg[0] != "repos" || (seg[3] != "pulls" && seg[3] != "issues")) return not_found();
  auto slug = slug_of(seg[1] + "/" + seg[2]);
  Json* pr = slug && l.repo(*slug) ? l.pr(*slug, std::atol(seg[4].c_str())) : nullptr;
  if (!pr) return not_found();
  // The pull request is looked up first, so an unknown number gives 404 even with an unknown
  // token.
  auto login = caller_login(l);
  if (!login) return http_error(401, "Bad credentials");
  auto field = [&](const char* k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  };
  if (seg[3] == "pulls" && seg[5] == "reviews") {
    const std::string event = field("event");
    // The request names an action and the record keeps the resulting state. A missing or unknown
    // event maps to the empty string and is refused with 422 before anything is stored.
    const std::string state = event == "APPROVE"           ? "APPROVED"
                              : event == "REQUEST_CHANGES" ? "CHANGES_REQUESTED"
                              : event == "COMMENT"         ? "COMMENTED"
                                                           : "";
    if (state.empty()) return http_error(422, "Unprocessable Entity: event " + event);
    const std::string head = ref_sha(*slug, (*pr)["head"]).value_or("");
    // A commit id is optional, but one that is given must be the branch's present head. After
    // another push a review written for the older commit is refused.
    if (!field("commit_id").empty() && field("commit_id") != head)
      return http_error(422, "Unprocessable Entity: commit_id is not the head of the pull request");
    Json review = Json::object({{"author", {{"login", *login}}},
                                {"state", state},
                                {"commit_id", field("commit_id").empty() ? head : field("commit_id")},
                                {"body", field("body")}});
    (*pr)["reviews"].push_back(review);
    l.save();
    // The review has been appended by now, so the size is its one-based id: the first review gets
    // 1.
    std::cout << Json::object({{"id", (*pr)["reviews"].size()}, {"user", {{"login", *login}}}, {"state", state}}).dump()
              << "\n";
    return 0;
  }
  if (seg[3] == "issues" && seg[5] == "comments") {
    // operator[] creates the key with null when it is missing, and the next line turns that into
    // an array. The id is taken before the append, hence the + 1 below.
    Json& comments = (*pr)["comments"];
    if (!comments.is_array()) comments = Json::array();
    Json c = Json::object({{"id", comments.size() + 1}, {"user", {{"login", *login}}}, {"body", field("body")}});
    comments.push_back(c);
    l.save();
    std::cout << c.dump() << "\n";
    return 0;
  }
  return not_found();
}

// The open pull request whose head is the branch checked out in `cwd`.
Json* pr_of_branch(Locked& l, const std::string& slug, const fs::path& cwd) {
  // The output is empty for a detached HEAD, and then no pull request can match.
  const std::string branch = trimmed(git({"branch", "--show-current"}, cwd).out);
  Json* repo = l.repo(slug);
  if (!repo || branch.empty()) return nullptr;
  for (auto& pr : (*repo)["prs"])
    if (pr["head"] == branch && pr["state"] == "open") return &pr;
  return nullptr;
}

int answer_pr_view(Locked& l, const std::vector<std::string>& args, const fs::path& cwd) {
  if (args.size() < 3) return usage("pr view needs a number or --json");
  auto slug = base_repo(args, cwd);
  if (!slug) return 1;
  // Without a number gh takes the pull request of the checked-out branch.
  if (args[2].rfind("-", 0) == 0) {
    Json* mine = pr_of_branch(l, *slug, cwd);
    if (!mine) {
      std::cerr << "no pull requests found for branch \"" << trimmed(git({"branch", "--show-current"}, cwd).out)
                << "\"\n";
      return 1;
    }
    std::vector<std::string> numbered = args;
    // The number is put where the caller could have written it, so "pr view --json title" becomes
    // "pr view 7 --json title". The nested call then finds a number in that place and does not
    // come back here.
    numbered.insert(numbered.begin() + 2, std::to_string((*mine)["number"].get<long>()));
    return answer_pr_view(l, numbered, cwd);
  }
  long n = std::atol(args[2].c_str());
  // Uses the same key as the REST path, so one knob affects `gh api` and `gh pr view` alike. It is
  // consulted before the lookup, so it also works for a number that does not exist.
  if (auto rc = apply_knob(l.state["knobs"], "repos/" + *slug + "/pulls/" + args[2])) return *rc;
  Json* pr = l.repo(*slug) ? l.pr(*slug, n) : nullptr;
  if (!pr) {
    std::cerr << "GraphQL: Could not resolve to a PullRequest with the number of " << args[2]
              << ". (repository.pullRequest)\n";
    return 1;
  }
  // "merged" is tested first because a merged pull request also has the state "closed".
  std::string state = (*pr)["merged"].get<bool>() ? "MERGED" : (*pr)["state"] == "open" ? "OPEN" : "CLOSED";
  Json all = Json::object({{"number", n},
                           {"title", (*pr)["title"]},
                           {"body", (*pr)["body"]},
                           {"url", html_url(*slug, n)},
                           {"state", state},
                           {"mergedAt", (*pr)["merged_at"]},
                           {"headRefName", (*pr)["head"]},
                           {"baseRefName", (*pr)["base"]},
                           {"reviews", pr->value("reviews", Json::array())},
                           {"isDraft", pr->value("draft", false)}});
  all["author"] = Json::object({{"login", (*pr)["author"]}});
  all["headRefOid"] = ref_sha(*slug, (*pr)["head"]).value_or("");
  all["reviewDecision"] = review_decision(*pr);
  Json files = Json::array();
  for (const auto& f : pr_files(*slug, *pr)) files.push_back(Json::object({{"path", f}, {"additions", 1}, {"deletions", 0}}));
  all["files"] = files;
  Json out = Json::object();
  // Copies the requested fields in the order asked. A name the model does not keep is left out
  // silently, unlike in answer_pr_list(), which refuses it.
  std::istringstream fields(flag(args, "--json").value_or(""));
  for (std::string f; std::getline(fields, f, ',');)
    if (all.contains(f)) out[f] = all[f];
  // The lookup is in the selected fields, so ".title" prints a title only if --json asked for it
  // too; otherwise the output is "null".
  if (auto jq = flag(args, "--jq")) {
    // Only the ".field" form: a string prints raw, as jq -r does.
    auto it = jq->size() > 1 && (*jq)[0] == '.' ? out.find(jq->substr(1)) : out.end();
    if (it == out.end()) std::cout << "null\n";
    else std::cout << (it->is_string() ? it->get<std::string>() : it->dump()) << "\n";
    return 0;
  }
  std::cout << out.dump() << "\n";
  return 0;
}

// `pr list` as the health report asks it: every pull request of one
// repository in any state, newest first, at most 200, with only the number and
// the state. And as the board asks it: the open pull requests of the checkout's
// repository, newest first, at most --limit, with the fields it names among
// those the model keeps. Any other shape of the call is refused, so a reader
// that asks for more than it parses is caught.
int answer_pr_list(Locked& l, const std::vector<std::string>& args, const fs::path& cwd) {
  const std::vector<std::string> head{"pr", "list", "--state", "all", "--limit", "200", "--repo"};
  // The size is tested first, since std::equal() reads as many words from `args` as `head` holds.
  // The repository, word 7, is the only word free to vary.
  const bool health = args.size() == 10 && std::equal(head.begin(), head.end(), args.begin()) &&
                      args[8] == "--json" && args[9] == "number,state";
  const bool open = args.size() == 8 && args[2] == "--state" && args[3] == "open" && args[4] == "--limit" &&
                    !args[5].empty() && std::all_of(args[5].begin(), args[5].end(), ::isdigit) && args[6] == "--json";
  if (!health && !open) {
    std::cerr << "gh (stand-in): pr list answers only --state all --limit 200 --repo O/R --json number,state, or "
                 "--state open --limit N --json FIELDS\n";
    return 1;
  }
  // The health form reads its repository straight from its fixed place. An ill-formed name there
  // passes the next line and is reported as an unknown repository.
  auto slug = health ? slug_of(args[7]) : base_repo(args, cwd);
  if (!health && !slug) return 1;
  Json* repo = slug ? l.repo(*slug) : nullptr;
  if (!repo) {
    std::cerr << "GraphQL: Could not resolve to a Repository with the name '" << (health ? args[7] : *slug)
              << "'. (repository)\n";
    return 1;
  }
  if (auto rc = apply_knob(l.state["knobs"], "repos/" + *slug + "/pulls")) return *rc;
  Json out = Json::array();
  const Json& prs = (*repo)["prs"];
  if (health) {
    for (auto it = prs.rbegin(); it != prs.rend() && out.size() < 200; ++it) {
      std::string state = (*it)["merged"].get<bool>() ? "MERGED" : (*it)["state"] == "open" ? "OPEN" : "CLOSED";
      out.push_back(Json::object({{"number", (*it)["number"]}, {"state", state}}));
    }
    std::cout << out.dump() << "\n";
    return 0;
  }
  std::vector<std::string> fields;
  std::istringstream named(args[7]);
  for (std::string f; std::getline(named, f, ',');) {
    static const std::set<std::string> known{"number", "title", "state", "mergeable", "statusCheckRollup",
                                             "headRefName", "isCrossRepository", "url", "body"};
    // Names are checked before any pull request is read, so an unknown field fails even when the
    // list would be empty.
    if (!known.contains(f)) {
      std::cerr << "Unknown JSON field: \"" << f << "\"\n";
      return 1;
    }
    fields.push_back(f);
  }
  const auto limit = std::stoul(args[5]);
  // The limit counts rows kept, not records visited, so closed pull requests on the way do not use
  // it up.
  for (auto it = prs.rbegin(); it != prs.rend() && out.size() < limit; ++it) {
    const Json& pr = *it;
    if (pr["state"] != "open" || pr["merged"].get<bool>()) continue;
    const long n = pr["number"].get<long>();
    // Each row is built in full and then cut down to the requested fields in their order. A head
    // repository that differs from the base repository, as with a fork, makes isCrossRepository
    // true.
    Json all = Json::object({{"number", n},
                             {"title", pr["title"]},
                             {"state", "OPEN"},
                             {"mergeable", pr.value("mergeable", "MERGEABLE")},
                             {"statusCheckRollup", pr.value("checks", Json::array())},
                             {"headRefName", pr["head"]},
                             {"isCrossRepository", pr.value("head_repo", *slug) != pr.value("base_repo", *slug)},
                             {"url", html_url(*slug, n)},
                             {"body", pr["body"]}});
    Json row = Json::object();
    for (const auto& f : fields) row[f] = all[f];
    out.push_back(std::move(row));
  }
  std::cout << out.dump() << "\n";
  return 0;
}


// ---- issues ----------------------------------------------------------------------

std::string issue_url(const std::string& slug, long n) {
  return "https://github.com/" + slug + "/issues/" + std::to_string(n);
}

// Accepts a null repository, so the result of Locked::repo() can be passed in directly. A record
// without an "issues" array has no issues.
Json* issue_of(Json* repo, long n) {
  if (!repo || !(*repo)["issues"].is_array()) return nullptr;
  for (auto& i : (*repo)["issues"])
    if (i["number"] == n) return &i;
  return nullptr;
}

// `issue open O/R --title T [--body B] [--created TS]`: a new open issue; its
// number, shared with the pull requests as on GitHub, is printed. The repository
// record is made when missing: issues need no git repository.
int seed_issue_open(const std::string& slug, const std::vector<std::string>& args) {
  auto title = flag(args, "--title");
  if (!title) return usage("issue open needs --title");
  Locked l;
  Json* repo = l.repo(slug);
  if (!repo) {
    l.state["repos"][slug] = Json::object({{"prs", Json::array()}});
    // Looked up again after the insert, because the earlier lookup gave null and the insert may
    // have moved the records.
    repo = l.repo(slug);
  }
  if (!(*repo)["issues"].is_array()) (*repo)["issues"] = Json::array();
  // Takes the highest number in either list and adds one: with pull requests 1 and 2 and issue 3,
  // the next issue is 4.
  long n = 0;
  for (const char* list : {"prs", "issues"})
    for (const auto& item : (*repo)[list]) n = std::max(n, item.value("number", 0L));
  ++n;
  (*repo)["issues"].push_back(Json::object({{"number", n},
                                            {"title", *title},
                                            {"body", flag(args, "--body").value_or("")},
                                            {"state", "open"},
                                            {"url", issue_url(slug, n)},
                                            {"created_at", flag(args, "--created").value_or(now_stamp())},
                                            {"closed_at", nullptr}}));
  l.save();
  std::cout << n << "\n";
  return 0;
}

// `at` lets a test place the closing in the past for the closed:>= search. The text is stored
// unchecked, so it should begin with a YYYY-MM-DD day.
int seed_issue_close(const std::string& slug, long n, const std::optional<std::string>& at) {
  Locked l;
  Json* issue = issue_of(l.repo(slug), n);
  if (!issue) return usage("no issue " + std::to_string(n) + " in " + slug);
  (*issue)["state"] = "closed";
  (*issue)["closed_at"] = at.value_or(now_stamp());
  l.save();
  return 0;
}

// gh's words for a repository or issue GitHub cannot find.
int no_repository(const std::string& slug) {
  std::cerr << "GraphQL: Could not resolve to a Repository with the name '" << slug << "'. (repository)\n";
  return 1;
}
int no_issue(long n) {
  std::cerr << "GraphQL: Could not resolve to an issue or pull request with the number of " << n
            << ". (repository.issue)\n";
  return 1;
}

// The issue as `--json FIELDS` shows it: only the fields asked, in the order asked.
std::optional<Json> issue_fields(const Json& issue, const std::string& fields) {
  Json out = Json::object();
  std::stringstream in(fields);
  for (std::string f; std::getline(in, f, ',');) {
    if (f == "number") out[f] = issue["number"];
    else if (f == "title") out[f] = issue["title"];
    else if (f == "body") out[f] = issue["body"];
    else if (f == "url") out[f] = issue["url"];
    else if (f == "state") out[f] = issue["state"] == "open" ? "OPEN" : "CLOSED";
    else if (f == "createdAt") out[f] = issue["created_at"];
    else if (f == "closedAt") out[f] = issue["closed_at"];
    else {
      std::cerr << "Unknown JSON field: \"" << f << "\"\n";
      // The complaint is already on stderr, so callers just return 1. Issue lists collect their
      // rows before printing, so no partial list appears on stdout.
      return std::nullopt;
    }
  }
  return out;
}

// `issue list -R O/R --state open|closed [--search closed:>=DATE] --json FIELDS --limit N`,
// newest first; `issue view N -R O/R --json FIELDS`; `issue close N -R O/R`.
int answer_issue(Locked& l, const std::vector<std::string>& args) {
  auto repo_name = flag(args, "-R");
  if (!repo_name) {
    std::cerr << "gh (stand-in): issue calls name their repository with -R\n";
    return 1;
  }
  Json* repo = l.repo(*repo_name);
  if (!repo) return no_repository(*repo_name);
  // This is a copy for the listing. `issue close` has to change the record through issue_of(), as
  // an edit made here would not be saved.
  const Json issues = (*repo)["issues"].is_array() ? (*repo)["issues"] : Json::array();
  if (args[1] == "list") {
    auto state = flag(args, "--state");
    auto fields = flag(args, "--json");
    auto limit = flag(args, "--limit");
    if (!state || (*state != "open" && *state != "closed") || !fields || !limit || limit->empty() ||
        !std::all_of(limit->begin(), limit->end(), ::isdigit)) {
      std::cerr << "gh (stand-in): issue list answers --state open|closed [--search closed:>=DATE] --json FIELDS "
                   "--limit N\n";
      return 1;
    }
    std::optional<std::string> since;
    if (auto search = flag(args, "--search")) {
      if (search->rfind("closed:>=", 0) != 0) {
        std::cerr << "gh (stand-in): issue list searches only closed:>=DATE\n";
        return 1;
      }
      // Nine is the length of "closed:>=", so "closed:>=2024-05-01" leaves "2024-05-01". An issue
      // closed at "2024-05-02T11:30:00Z" compares as "2024-05-02" and is kept, and so is one
      // closed on the day itself.
      since = search->substr(9);
    }
    Json out = Json::array();
    const auto most = std::stoul(*limit);
    for (auto it = issues.rbegin(); it != issues.rend() && out.size() < most; ++it) {
      if ((*it)["state"] != *state) continue;
      // GitHub compares the closing date (UTC) with the day asked for.
      if (since && (!(*it)["closed_at"].is_string() || (*it)["closed_at"].get<std::string>().substr(0, 10) < *since))
        continue;
      auto shown = issue_fields(*it, *fields);
      if (!shown) return 1;
      out.push_back(*shown);
    }
    std::cout << out.dump() << "\n";
    return 0;
  }
  // The number is checked before the subcommand, so the conversion below only sees digits, and an
  // unknown subcommand without a number gets this complaint.
  if (args.size() < 3 || args[2].empty() || !std::all_of(args[2].begin(), args[2].end(), ::isdigit)) {
    std::cerr << "gh (stand-in): issue " << args[1] << " takes an issue number\n";
    return 1;
  }
  const long n = std::stol(args[2]);
  Json* issue = issue_of(repo, n);
  if (!issue) return no_issue(n);
  if (args[1] == "view") {
    auto fields = flag(args, "--json");
    if (!fields) {
      std::cerr << "gh (stand-in): issue view answers only --json FIELDS\n";
      return 1;
    }
    auto shown = issue_fields(*issue, *fields);
    if (!shown) return 1;
    std::cout << shown->dump() << "\n";
    return 0;
  }
  if (args[1] == "close") {
    // Closing twice succeeds and keeps the first closing time.
    if ((*issue)["state"] == "closed") {
      std::cerr << "! Issue " << *repo_name << "#" << n << " (" << (*issue)["title"].get<std::string>()
                << ") is already closed\n";
      return 0;
    }
    (*issue)["state"] = "closed";
    (*issue)["closed_at"] = now_stamp();
    l.save();
    std::cerr << "Closed issue " << *repo_name << "#" << n << " (" << (*issue)["title"].get<std::string>() << ")\n";
    return 0;
  }
  std::cerr << "gh (stand-in): issue answers list, view and close\n";
  return 1;
}

}  // namespace

fs::path root() { return fake_dir() / "github"; }

// state.json appears with the first save(), so the model takes over only after something was
// seeded. Merely taking the lock creates the directory and the lock file but does not switch it
// on.
bool active() {
  auto d = named_fake_dir();
  return d && fs::exists(*d / "github" / "state.json");
}

int seed(const std::vector<std::string>& a) {
  // Gives an empty string for a word that is missing, so the comparisons below need no bounds
  // checks, not even for an empty call.
  auto at = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
  // Decides where the repository stands: third in "pr open O/R", "issue close O/R 3" and "repo
  // create O/R", second in "clone O/R DIR" and "revert O/R 3".
  const bool two_words = !a.empty() && (a[0] == "pr" || a[0] == "issue" || (a[0] == "repo" && at(1) == "create"));
  auto slug = slug_of(at(two_words ? 2 : 1));
  if (a.empty()) return usage("no words");
  if (a[0] == "logout" || a[0] == "login") {
    Locked l;
    l.state["logged_out"] = a[0] == "logout";
    l.save();
    return 0;
  }
  if (a[0] == "token") {
    // token TOKEN LOGIN: calls carrying GH_TOKEN=TOKEN act as LOGIN.
    if (a.size() < 3) return usage("token TOKEN LOGIN");
    Locked l;
    l.state["tokens"][a[1]] = a[2];
    l.save();
    return 0;
  }
  if (a[0] == "knob") {
    // knob PATH --http CODE | --delay-ms N | --hang | --garbage | --graphql | --clear
    if (a.size() < 3) return usage("knob PATH and one setting");
    Locked l;
    // Starts from an empty object, so a new knob replaces the former one for that path and does
    // not add to it.
    Json k = Json::object();
    if (auto h = flag(a, "--http")) k["http"] = std::stoi(*h);
    if (auto d = flag(a, "--delay-ms")) k["delay_ms"] = std::stol(*d);
    for (const char* f : {"hang", "garbage", "graphql"})
      if (has_flag(a, std::string("--") + f)) k[f] = true;
    if (has_flag(a, "--clear")) l.state["knobs"].erase(a[1]);
    else l.state["knobs"][a[1]] = k;
    l.save();
    return 0;
  }
  // Checked only now because the login, token and knob words name no repository.
  if (!slug) return usage("no owner/repo");
  if (a[0] == "repo") return seed_repo(*slug);
  if (a[0] == "clone" && a.size() >= 3) return seed_clone(*slug, a[2]);
  if (a[0] == "revert" && a.size() >= 3) return seed_revert(*slug, std::atol(a[2].c_str()));
  // A valid slug for "pr" and "issue" came from the third word, so at least three words exist and
  // begin() + 3 stays within range.
  if (a[0] == "pr" && at(1) == "open") return seed_pr_open(*slug, {a.begin() + 3, a.end()});
  if (a[0] == "issue" && at(1) == "open") return seed_issue_open(*slug, {a.begin() + 3, a.end()});
  if (a[0] == "issue" && at(1) == "close" && a.size() >= 4)
    return seed_issue_close(*slug, std::atol(a[3].c_str()), flag(a, "--at"));
  if (a[0] == "pr" && at(1) == "merge" && a.size() >= 4) return seed_pr_merge(*slug, std::atol(a[3].c_str()));
  if (a[0] == "pr" && at(1) == "close" && a.size() >= 4) return seed_pr_close(*slug, std::atol(a[3].c_str()));
  if (a[0] == "pr" && at(1) == "review" && a.size() >= 5)
    return seed_pr_review(*slug, std::atol(a[3].c_str()), a[4], flag(a, "--state").value_or("COMMENTED"));
  if (a[0] == "pr" && at(1) == "arm" && a.size() >= 4)
    return seed_pr_arm(*slug, std::atol(a[3].c_str()), flag(a, "--method").value_or("squash"));
  return usage("unknown words");
}

std::optional<int> answer_gh(const std::vector<std::string>& args, const fs::path& cwd) {
  if (args.size() >= 2 && args[0] == "repo" && args[1] == "view") {
    // The words are compared exactly, order included, so a reader that asks for another field is
    // refused and not given a wrong answer.
    const std::vector<std::string> wanted{"repo", "view", "--json", "nameWithOwner", "-q", ".nameWithOwner"};
    if (args != wanted) {
      std::cerr << "gh (stand-in): repo view answers only --json nameWithOwner -q .nameWithOwner\n";
      return 1;
    }
    auto slug = origin_slug(cwd);
    if (!slug) {
      std::cerr << "none of the git remotes configured for this repository point to a known GitHub host\n";
      return 1;
    }
    std::cout << *slug << "\n";
    return 0;
  }
  // The version needs no login, on the model as on GitHub's own gh.
  if (!active() || args == std::vector<std::string>{"--version"}) return std::nullopt;
  // One lock covers the whole call, from the login check to the save. The answer functions borrow
  // it by reference and must not create their own.
  Locked l;
  if (l.state.value("logged_out", false)) {
    std::cerr << "You are not logged into any GitHub hosts. To log in, run: gh auth login\n";
    // gh itself uses exit status 4 when authentication is missing, which lets a caller tell this
    // from an ordinary failure.
    return 4;
  }
  if (!args.empty() && args[0] == "api") {
    std::string method = "GET";
    std::optional<std::string> path;
    std::map<std::string, std::string> fields;
    // A flag that takes a value consumes the next word as well, so "POST" in "-X POST" is not
    // mistaken for the path. The first remaining word without a dash is the path; --paginate is
    // passed over here and looked up again below.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if ((args[i] == "-X" || args[i] == "--method") && i + 1 < args.size()) {
        method = args[++i];
      } else if ((args[i] == "-f" || args[i] == "--raw-field") && i + 1 < args.size()) {
        const std::string& kv = args[++i];
        const auto eq = kv.find('=');
        // The split is at the first "=", so "body=a=b" stores "a=b". Without an "=", substr() with
        // npos takes the whole word as the key, and the value is empty.
        fields[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      } else if (args[i].rfind("-", 0) != 0 && !path) {
        path = args[i];
      }
    }
    if (!path) return usage("api needs a path");
    if (method == "POST") return answer_api_post(l, *path, fields);
    return answer_api(l, *path, has_flag(args, "--paginate"));
  }
  if (args.size() >= 2 && args[0] == "issue") return answer_issue(l, args);
  if (args.size() >= 2 && args[0] == "pr" && args[1] == "view") return answer_pr_view(l, args, cwd);
  if (args.size() >= 2 && args[0] == "pr" && args[1] == "list") return answer_pr_list(l, args, cwd);
  if (args.size() >= 3 && args[0] == "pr" && args[1] == "ready") return answer_pr_ready(l, args, cwd);
  if (args.size() >= 4 && args[0] == "pr" && args[1] == "merge" && has_flag(args, "--disable-auto"))
    return answer_pr_disable_auto(l, args, cwd);
  // Words the model does not know go back to the caller, which may answer them some other way.
  return std::nullopt;
}

int ssh_shim(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("ssh shim: host and command");
  // git puts any ssh options first and the host and command last, so counting from the end ignores
  // the options.
  const std::string& host = args[args.size() - 2];
  std::string command = args.back();
  if (host != "git@github.com" && host != "github.com") return usage("ssh shim: unknown host " + host);
  auto space = command.find(' ');
  if (space == std::string::npos) return usage("ssh shim: no repository");
  std::string verb = command.substr(0, space);
  std::string where = command.substr(space + 1);
  if (where.size() >= 2 && where.front() == '\'' && where.back() == '\'') where = where.substr(1, where.size() - 2);
  if (!where.empty() && where.front() == '/') where.erase(0, 1);
  auto slug = slug_of(where);
  if (!slug || (verb != "git-upload-pack" && verb != "git-receive-pack")) return usage("ssh shim: refused " + command);
  fs::path bare = bare_of(*slug);
  if (!fs::exists(bare)) {
    std::cerr << "ERROR: Repository not found.\n";
    return 128;
  }
  // Dropping "git-" turns "git-upload-pack" into the subcommand "upload-pack". git then replaces
  // this process and inherits its stdin and stdout, over which the other git speaks.
  std::string sub = verb.substr(4);
  ::execlp("git", "git", sub.c_str(), bare.c_str(), static_cast<char*>(nullptr));
  // Reached only when git could not be started, since a successful execlp() does not return.
  return 127;
}

}  // namespace jiv::fakes::github
