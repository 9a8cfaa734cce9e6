/*
 * Reports whether a checkout's default branch can be fast-forwarded to origin, and which
 * uncommitted files or local commits stand in the way. The door parses the payload, build_answer
 * reads its keys leniently, and probe runs a series of git commands, each under a time limit.
 * blocking_paths then picks the dirty files that matter, and the answer leaves as one line of JSON
 * with a fixed key order. A git command that fails leaves its field empty or null and the rest
 * goes on. Recovery commands are only written into the answer as text, not run.
 */
#include "pr_watch/canonical_check/canonical_check.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::canonical_check {

bool is_canonical_checkout(const std::filesystem::path& dir) {
  auto canon = paths::canonical_repo_root(dir);
  if (!canon) return false;
  std::error_code a, b;
  // Both paths are resolved first, so a symbolic link or a ".." in one of them does not make the
  // same directory look like two.
  auto tree = std::filesystem::weakly_canonical(paths::worktree_repo_root(dir), a);
  auto root = std::filesystem::weakly_canonical(*canon, b);
  // Each call has its own error code, because a success of the second would clear an error left by
  // the first. Any error counts as not canonical.
  return !a && !b && tree == root;
}

std::optional<std::string> default_branch(const std::filesystem::path& dir) {
  // Every linked worktree shares the main checkout's refs.
  auto canon = paths::canonical_repo_root(dir);
  if (!canon) return std::nullopt;
  // Reads the symbolic ref from its file, without starting git.
  std::ifstream in(*canon / ".git" / "refs" / "remotes" / "origin" / "HEAD");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  constexpr std::string_view kPrefix = "ref: refs/remotes/origin/";
  // A file that holds a plain commit id, or the prefix with nothing behind it, gives no branch.
  // "ref: refs/remotes/origin/release/2" gives "release/2", slash included.
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return std::nullopt;
  return line.substr(kPrefix.size());
}

}  // namespace jiv::canonical_check

// ---- The fast-forward check -------------------------------------------------

namespace jiv::canonical_check {
namespace {

using nlohmann::json;


// A newline at the end adds no empty last line, but blank lines in between are kept, so callers
// that mind them filter.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::optional<std::uint64_t> count_field(std::string_view f) {
  if (f.starts_with('+')) f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // The whole field has to be digits after one optional plus: "+3" gives 3, while "3x", "-1" and a
  // number too large for 64 bits give nothing.
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return v;
}

struct Probe {
  std::string branch;
  // Set together with behind or not at all. Unset means that the counts could not be read, which
  // is not the same as 0.
  std::optional<std::uint64_t> ahead;
  std::optional<std::uint64_t> behind;
  // Holds at most five lines, though ahead counts them all.
  std::vector<std::string> ahead_commits;
  std::vector<std::string> dirty;
  std::vector<std::string> incoming;
  std::optional<std::string> branch_head;
  // Unset on a detached HEAD, where symbolic-ref exits with an error.
  std::optional<std::string> head_branch;
};

// The remote default branch as origin's symbolic HEAD names it, "main" when unknown.
std::string remote_default_branch(const std::filesystem::path& dir, std::uint64_t limit) {
  // The short form is "origin/main". Cutting at the first slash only keeps a branch such as
  // "release/2" whole.
  auto ref = git_out(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}, limit);
  if (!ref || ref->empty()) return "main";
  auto slash = ref->find('/');
  return slash == std::string::npos ? *ref : ref->substr(slash + 1);
}

Probe probe(const std::filesystem::path& dir, bool fetch, const Limits& limits) {
  Probe p;
  // The fetch has to come before the other commands, since they compare against the
  // remote-tracking refs it updates.
  if (fetch) {
    // A failed fetch leaves the remote-tracking refs as they were; the counts say so.
    (void)bounded_cmd::output_with_timeout_result(
        bounded_cmd::Command("git", {"-C", dir.string(), "fetch", "--quiet", "origin"}), limits.fetch_secs);
  }
  const std::uint64_t lim = limits.git_secs;
  p.branch = remote_default_branch(dir, lim);
  // The same text serves two commands. For rev-list it spans the commits on either side but not
  // both, left being local and right origin, so "2 3" means 2 ahead and 3 behind. For diff it
  // means the changes on origin's side since the merge base.
  const std::string three_dot = p.branch + "...origin/" + p.branch;
  if (auto counts = git_out(dir, {"rev-list", "--left-right", "--count", three_dot}, lim)) {
    std::istringstream in(*counts);
    std::string a, b;
    if (in >> a >> b) {
      auto av = count_field(a), bv = count_field(b);
      // One unreadable number discards both, so the answer cannot pair a real count with a missing
      // one.
      if (av && bv) {
        p.ahead = av;
        p.behind = bv;
      }
    }
  }
  if (p.behind && *p.behind > 0) {
    // Without rename detection a moved file is listed under its old and its new path, so a local
    // edit to either can be recognised as blocking.
    if (auto diff = git_out(dir, {"diff", "--name-only", "--no-renames", three_dot}, lim))
      for (auto& l : lines_of(*diff))
        if (!l.empty()) p.incoming.push_back(l);
  }
  if (auto log = git_out(dir, {"--no-pager", "log", "--format=%h %s", "origin/" + p.branch + ".." + p.branch}, lim)) {
    auto ls = lines_of(*log);
    for (std::size_t i = 0; i < ls.size() && i < 5; ++i) p.ahead_commits.push_back(ls[i]);
  }
  p.branch_head = git_out(dir, {"rev-parse", p.branch}, lim);
  p.head_branch = git_out(dir, {"symbolic-ref", "--quiet", "--short", "HEAD"}, lim);
  if (auto status = git_out(dir, {"status", "--porcelain"}, lim)) {
    for (auto& l : lines_of(*status)) {
      // A status line is two state characters, a blank and the path, so " M src/a.cpp" yields
      // "src/a.cpp" from position 3. Anything under four characters has no path.
      if (l.size() < 4) continue;
      std::string path = l.substr(3);
      // For a rename git prints "old -> new"; the new path is the one that exists in the working
      // tree.
      if (auto arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
      p.dirty.push_back(c_unquote(path));
    }
  }
  return p;
}

// A dirty path blocks when the caller listed it or the incoming commits touch it. With a, b and c
// dirty, c listed and a incoming, the result is a and c.
std::vector<std::string> blocking_paths(const Probe& p, const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& d : p.dirty) {
    if (std::find(files.begin(), files.end(), d) != files.end() ||
        std::find(p.incoming.begin(), p.incoming.end(), d) != p.incoming.end())
      out.push_back(d);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The text joiner over owned strings only, so a braced list of lines picks it.
std::string join(const std::vector<std::string>& items, std::string_view sep) { return text::join(items, sep); }

json opt_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Recovery lines are pasted into a shell: a word holding anything beyond the
// characters of an ordinary path is quoted, so a blank or a quote in it cannot
// change the command.
std::string shell_word(const std::string& word) {
  // The empty word is tested separately because all_of is true for it, and unquoted it would
  // vanish from the command. The cast is needed since isalnum is undefined for negative char
  // values.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
  });
  return plain ? word : shell_quote::posix_quote(word);
}

// A path in single quotes; a single quote inside it closes, escapes and reopens.
std::string single_quoted(const std::string& path) {
  std::string out = "'";
  // For example, it's becomes 'it'\''s', which a shell reads back as the original text.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Sets both the content and the order of the printed answer: answer_text writes these keys and no
// others, so a new field in build_answer stays invisible until it is listed here.
constexpr const char* kAnswerKeys[] = {"default_branch", "head_branch", "ahead",    "behind", "ahead_commits",
                                       "dirty",          "blocking",    "refusal", "notes"};

}  // namespace

// Arguments go to git as a list, with no shell in between, so they need no quoting here. A failed
// start, a timeout and a failing exit all come back as nullopt. Only the end of the output is
// trimmed: the first status line may begin with a blank that is part of its state columns.
std::optional<std::string> git_out(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   std::uint64_t limit_secs) {
  std::vector<std::string> argv{"-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", std::move(argv)), limit_secs);
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  std::string text = text::utf8_lossy(run->out);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string c_unquote(std::string_view text) {
  // Git quotes only paths with special characters, so text without both quotes is already the
  // plain path.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    char n = in[i + 1];
    if (n == '"' || n == '\\') {
      out += n;
      ++i;
    } else if (n == 'n') {
      out += '\n';
      ++i;
    } else if (n == 't') {
      out += '\t';
      ++i;
    } else if (n >= '0' && n <= '7') {
      unsigned v = 0;
      std::size_t j = i + 1;
      // Takes up to three octal digits as one byte. \303\251 becomes the bytes C3 and A9, which
      // together are one é, so the UTF-8 conversion has to wait until the whole text is decoded.
      for (int k = 0; k < 3 && j < in.size() && in[j] >= '0' && in[j] <= '7'; ++k, ++j) v = v * 8 + (in[j] - '0');
      out += static_cast<char>(v & 0xFF);
      // The loop adds one itself, so i stops on the last digit used.
      i = j - 1;
    } else {
      out += '\\';  // the next character is read normally
    }
  }
  return text::utf8_lossy(out);
}

std::string show_cap(const std::vector<std::string>& items) {
  // Five items are shown in full. Seven are shown as the first five followed by "(+2 more)".
  if (items.size() < 6) return join(items, ", ");
  std::vector<std::string> head(items.begin(), items.begin() + 5);
  return join(head, ", ") + ", (+" + std::to_string(items.size() - 5) + " more)";
}

json build_answer(const json& payload, const Limits& limits) {
  // Has to be a named object, since p below is a reference that may refer to it for the rest of
  // the function.
  const json empty = json::object();
  const json& p = payload.is_object() ? payload : empty;
  auto text_key = [&](const char* k) -> std::optional<std::string> {
    auto it = p.find(k);
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string checkout = text_key("canonical").value_or(".");
  std::vector<std::string> files;
  if (auto it = p.find("files"); it != p.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) files.push_back(f.get<std::string>());
  // Stays "0" when the number is missing, negative or not an integer. The unsigned case is read on
  // its own so that values above the signed range are printed correctly.
  std::string pr = "0";
  if (auto it = p.find("pr"); it != p.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) pr = std::to_string(it->get<std::uint64_t>());
    else if (it->get<std::int64_t>() >= 0) pr = std::to_string(it->get<std::int64_t>());
  }
  std::string sha = "unknown";
  if (auto s = text_key("sha")) sha = s->substr(0, 12);
  bool fetch = false;
  if (auto it = p.find("fetch"); it != p.end() && it->is_boolean()) fetch = it->get<bool>();

  Probe pr_state = probe(checkout, fetch, limits);
  auto blocking = blocking_paths(pr_state, files);
  const std::string& br = pr_state.branch;
  const std::string git_c = "git -C " + shell_word(checkout);
  const std::string br_word = shell_word(br);

  std::vector<std::string> refusals;
  // The displayed list is capped, but the stash command names each blocking path, so running it
  // covers those beyond the fifth too. The -u option is needed for untracked files, which a plain
  // stash leaves behind.
  if (!blocking.empty()) {
    std::vector<std::string> quoted;
    for (const auto& b : blocking) quoted.push_back(single_quoted(b));
    // The first ten characters of the time stamp are its date, as in "2026-01-01".
    const std::string date = time_text::rfc3339_seconds(time_text::now()).substr(0, 10);
    refusals.push_back(join(
        {"post-merge sync: canonical checkout is dirty - the pull would refuse:", "  checkout: " + checkout,
         "  blocking (uncommitted + touched by the incoming commits): " + show_cap(blocking),
         "  recovery: " + git_c + " stash push -u -m \"jiv post-merge sync " + date + " PR #" + pr + " " +
             sha + "\" -- " + join(quoted, " "),
         "  marker withheld, will retry once the blocking paths are committed or stashed"},
        "\n"));
  }
  // Checked independently of the dirty files, so one answer can hold both refusals, joined by a
  // newline.
  if (pr_state.ahead && *pr_state.ahead > 0) {
    const std::uint64_t ahead = *pr_state.ahead;
    std::string commits = join(pr_state.ahead_commits, "; ");
    // At most five commits were collected, so with 7 ahead the text ends in "(+2 more)".
    if (ahead >= 6) commits += " (+" + std::to_string(ahead - 5) + " more)";
    const std::string short_head = pr_state.branch_head ? pr_state.branch_head->substr(0, 12) : "unknown";
    // Git refuses to force-move a branch that is checked out, so that case resets instead. With
    // --keep the reset stops rather than overwrite uncommitted changes. Otherwise moving the
    // branch leaves the working tree alone.
    const std::string reset = pr_state.head_branch && *pr_state.head_branch == br
                                  ? git_c + " reset --keep " + shell_word("origin/" + br)
                                  : git_c + " branch -f " + br_word + " " + shell_word("origin/" + br);
    // The recovery creates the rescue branch first and joins the steps with &&, so the default
    // branch is moved only once its commits have another name.
    refusals.push_back(join(
        {"post-merge sync: canonical " + br + " is " + std::to_string(ahead) + " ahead of origin/" + br +
             " - the pull cannot fast-forward:",
         "  checkout: " + checkout, "  local commits: " + commits,
         "  recovery: " + git_c + " branch " + shell_word("rescue/canonical-" + short_head) + " " + br_word + " && " +
             reset,
         "  marker withheld, will retry once the local commits are saved to a branch and " + br + " matches origin"},
        "\n"));
  }

  json notes = json::array();
  // Being behind is what a fast-forward cures, so it gives a note but no refusal.
  if (pr_state.behind && *pr_state.behind > 0)
    notes.push_back("local default branch " + std::to_string(*pr_state.behind) + " behind origin");
  if (pr_state.ahead && *pr_state.ahead > 0)
    notes.push_back("local default branch " + std::to_string(*pr_state.ahead) + " ahead of origin: " +
                    (pr_state.ahead_commits.empty() ? std::string() : pr_state.ahead_commits.front()));
  if (!pr_state.dirty.empty()) notes.push_back("canonical dirty: " + show_cap(pr_state.dirty));
  if (!blocking.empty()) notes.push_back("fast-forward blocked by: " + show_cap(blocking));

  json answer = json::object();
  answer["default_branch"] = br;
  answer["head_branch"] = pr_state.head_branch ? json(*pr_state.head_branch) : json(nullptr);
  answer["ahead"] = opt_json(pr_state.ahead);
  answer["behind"] = opt_json(pr_state.behind);
  answer["ahead_commits"] = pr_state.ahead_commits;
  answer["dirty"] = pr_state.dirty;
  answer["blocking"] = blocking;
  // Null means that no obstacle was found. When the counts could not be read, ahead and behind are
  // null as well, which tells that case apart.
  answer["refusal"] = refusals.empty() ? json(nullptr) : json(join(refusals, "\n"));
  answer["notes"] = notes;
  return answer;
}

}  // namespace jiv::canonical_check

namespace jiv::canonical_check {

std::string answer_text(const json& answer) {
  // The plain json type sorts its keys, so the ordered one is needed to print them in the order of
  // the list.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* k : kAnswerKeys) {
    auto it = answer.find(k);
    // Each value crosses between the two JSON types as text. A key that the answer lacks is
    // printed as null, so readers always find the same set.
    out[k] = it == answer.end() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json::parse(it->dump());
  }
  // An indent of -1 keeps the answer on one line, which the door relies on when it adds a single
  // newline.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns 0 once an answer is written and 2 when the payload is missing or is not JSON; the
// message then goes to err and out stays empty. A refusal still returns 0, so callers have to read
// the answer. Valid JSON that is no object is treated as an empty payload.
int canonical_check_door(const std::optional<std::string>& payload_text, std::FILE* out, std::FILE* err) {
  if (!payload_text) {
    std::fputs("canonical-check: cannot read payload\n", err);
    return 2;
  }
  json payload;
  try {
    payload = json::parse(*payload_text);
  } catch (const json::parse_error& e) {
    std::fprintf(err, "canonical-check: bad payload: %s\n", e.what());
    return 2;
  }
  const std::string line = answer_text(build_answer(payload)) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return 0;
}

int run_canonical_check() {
  auto text = safe_read::read_request("cannot read payload");
  // Binds the door to the process's own streams; the door itself takes them as parameters and can
  // be run with others.
  return canonical_check_door(text ? std::optional<std::string>(*text) : std::nullopt, stdout, stderr);
}

}  // namespace jiv::canonical_check
