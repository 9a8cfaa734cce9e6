/*
 * Makes one watch pass: it reads the board's queues and the main-branch CI of each root, reduces
 * each to a key and a token for its present state, and tells the operator when that token is new
 * and the last notice is old enough. Both passes of `Run` end in `evaluate`, which compares with
 * the store, sends and then marks. The mark follows a successful send, so a failed one is tried
 * again on a later pass. Each step leaves a short entry, and `outcome` joins them into the detail
 * that the verb prints as one JSON line. Board reads and sending go through `WatchSeams` and can
 * be replaced by the caller, while git and gh run as commands.
 */
#include "feed/operator_notice/notify_watch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/org/read_board.h"
#include "config/agents_config/agents_settings.h"
#include "feed/operator_notice/notice_store.h"
#include "feed/operator_notice/operator_notice.h"
#include "loopcheck/coverage/ci_checks.h"
#include "os/env/program_path.h"
#include "os/env/env.h"
#include "pr/push/gh_checks.h"

namespace jiv::operator_notice {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGitBoundSecs = 10;
constexpr std::uint64_t kGhBoundSecs = 30;
// A commit younger than this (15 minutes) without check runs is not judged yet, as its jobs may
// still be on their way.
constexpr std::uint64_t kFreshCommitSecs = 900;
constexpr std::size_t kDetailChars = 200;

// Takes an unsigned char on purpose: as a signed char, a UTF-8 byte of 0x80 or more would be
// negative and count as below 0x20.
bool unsafe_byte(unsigned char c) { return c == ' ' || c < 0x20 || c == 0x7f; }

bool clean(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) { return unsafe_byte(static_cast<unsigned char>(c)); });
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The text at a JSON pointer, none when it is missing or no string. `contains` comes first because
// `at` throws on a missing path.
std::optional<std::string> text_at(const Json& v, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!v.contains(p)) return std::nullopt;
  const Json& at = v.at(p);
  if (!at.is_string()) return std::nullopt;
  return at.get<std::string>();
}

std::uint64_t unix_now() { return time_text::unix_secs_or_zero(time_text::now()); }

// The state of one pass. The clock is read once here, so each age in the pass is measured from the
// same moment; `seams` is held by reference and must outlive the object.
class Run {
 public:
  Run(std::int64_t min_interval_s, const WatchSeams& seams)
      : min_interval_s_(min_interval_s), seams_(seams), store_(notify_signals_path()), now_(unix_now()) {}

  // Without a `read_board` seam the board is an empty object, and each enabled signal ends as
  // "queue_absent" with its mark kept.
  void queue_pass(const std::vector<QueueSignal>& enabled) {
    const Json board = seams_.read_board ? seams_.read_board() : Json::object();
    const auto queues = queues_by_name(board);
    // Points into `queues`, which must stay unchanged while the result is in use.
    auto find = [&](std::string_view name) -> const Json* {
      for (const auto& [n, q] : queues)
        if (n == name) return &q;
      return nullptr;
    };
    // Checked for all enabled queues before any is evaluated: one unreadable queue ends the pass
    // with no mark touched, so a failed read is not taken for an emptied queue.
    for (const auto& s : enabled) {
      const Json* q = find(s.name);
      // The null default lets a missing or non-string status compare as unequal instead of
      // throwing.
      if (q && q->is_object() && q->value("status", Json()) == "unreadable") {
        entries_.push_back("board:unreadable");
        skip("board_unreadable");
        return;
      }
    }
    for (const auto& s : enabled) {
      const std::string name(s.name);
      const Json* q = find(s.name);
      if (!q) {
        entries_.push_back(name + ":queue_absent");
        continue;
      }
      const std::int64_t count = json_text::i64_member(*q, "count").value_or(0);
      // An empty queue drops its mark, so the same rows coming back later are told anew, with
      // neither the old token nor the gap in the way. A count that is missing reads as 0 and lands
      // here too.
      if (count < 1) {
        forget_at(store_, name);
        entries_.push_back(name + ":clear");
        continue;
      }
      // The token comes from the rows' identities, not from the count: one row swapped for another
      // is news though the count stays the same.
      const auto rows = q->find("rows");
      evaluate(name, rows_token(rows == q->end() ? Json() : *rows), fmt::format("operator: {}", s.description),
               fmt::format("{} {}. {}", count, s.description, s.pointer), std::string(s.pointer));
    }
  }

  void main_ci_pass(const std::vector<fs::path>& roots) {
    // Looked up once for all roots; without gh no root can be judged.
    const auto gh = env::find_on_path("gh");
    if (!gh) {
      entries_.push_back("main_ci:gh_absent");
      skip("gh_absent");
      return;
    }
    // A root that cannot be judged gets its own entry and does not stop the next one.
    for (const auto& root : roots)
      if (!main_ci(gh->string(), root)) entries_.push_back("main_ci:" + root.string() + ":unreadable");
  }

  // Joins the entries in the order they were made, with "; " between them, and cuts the text to
  // 200 characters.
  WatchOutcome outcome() const {
    std::string joined;
    for (const auto& e : entries_) joined += (joined.empty() ? "" : "; ") + e;
    return WatchOutcome{cut_chars(joined, kDetailChars), skip_reason_, sent_};
  }

 private:
  // The first reason wins: "board_unreadable" stays even when the CI pass then finds no gh.
  void skip(const char* reason) {
    if (!skip_reason_) skip_reason_ = reason;
  }

  // The one path from a signal to a notice. An equal token is deduped whatever its age, then the
  // gap may hold a new token back, then the notice is sent, and only a sent one is marked.
  void evaluate(const std::string& key, const std::string& token, const std::string& title, const std::string& body,
                const std::string& pointer) {
    // Loaded anew for each signal, so marks made earlier in the same pass count: two roots with
    // one origin and the same CI state give one notice.
    const Json store = load_store(store_);
    const auto it = store.find(key);
    if (it != store.end()) {
      const Json& mark = *it;
      if (mark.is_object() && mark.value("token", Json()) == token) {
        entries_.push_back(key + ":deduped");
        return;
      }
      // A mark that is no object has no `find`; `end()` stands in, and the test below asks
      // `is_object` again before it looks at the iterator.
      const auto ts = mark.is_object() ? mark.find("ts") : mark.end();
      if (mark.is_object() && ts != mark.end() && ts->is_string()) {
        if (auto stamp = time_text::parse_rfc3339_unix(ts->get_ref<const std::string&>())) {
          // Floored at 0, since the subtraction is unsigned; a stamp ahead of the clock therefore
          // holds the signal for as long as an interval is set.
          const std::uint64_t age = now_ > *stamp ? now_ - *stamp : 0;
          // The sign is tested before the cast, because a negative interval would turn into a huge
          // one. With 1800, an age of 1799 is held and 1800 is sent.
          if (min_interval_s_ > 0 && age < static_cast<std::uint64_t>(min_interval_s_)) {
            entries_.push_back(key + ":rate-held");
            return;
          }
        }
      }
    }
    // A missing `notify` seam counts as a failed send. The store is left alone, so the next pass
    // sees the signal as still untold.
    if (!seams_.notify || !seams_.notify(title, body, pointer)) {
      entries_.push_back(key + ":send_failed");
      return;
    }
    const std::string stamp = time_text::now_rfc3339_ms();
    // Under the store's lock, so a daemon arm's mark written meanwhile survives.
    if (auto failed = update_store(store_, [&](Json& s) {
          // Replaces the entry whole, so members of an older shape do not linger; other keys are
          // left as the locked load found them.
          s[key] = Json{{"token", token}, {"ts", stamp}};
          return true;
        }))
      std_streams::err() << "jiv-agents: notify signal state write failed: " << *failed << "\n";
    // Counted even when the mark could not be written, because the notice did go out.
    ++sent_;
    entries_.push_back(key + ":sent");
  }

  // Evaluates the root's main CI signal; false when it cannot be judged.
  bool main_ci(const std::string& gh, const fs::path& root) {
    auto origin = run_captured("git", {"remote", "get-url", "origin"}, root, kGitBoundSecs);
    if (!origin) return false;
    const auto slug = origin_slug(*origin);
    if (!slug) return false;
    // Reads the clone's own record of the remote's default branch, such as "origin/main", without
    // going to the network.
    auto head_ref = run_captured("git", {"symbolic-ref", "refs/remotes/origin/HEAD", "--short"}, root, kGitBoundSecs);
    if (!head_ref) return false;
    std::string branch(text::trim(*head_ref));
    // 7 is the length of "origin/"; only the leading one goes, so "origin/release/2" becomes
    // "release/2".
    if (branch.starts_with("origin/")) branch.erase(0, 7);
    if (branch.empty()) branch = "main";
    // A branch name is the repository's own text: nothing that could bend the API path.
    if (!clean(branch)) return false;
    const std::string commit_path = fmt::format("repos/{}/commits/{}", *slug, encode_branch(branch));
    // The branch is resolved to a commit first, so the checks read next belong to that one commit
    // even if the branch moves.
    auto sha_out = run_captured(gh, {"api", commit_path, "--jq", ".sha"}, root, kGhBoundSecs);
    if (!sha_out) return false;
    const std::string sha(text::trim(*sha_out));
    auto runs = pr_push::read_checks_rows(gh, root, sha);
    if (!runs) return false;
    const std::size_t n = runs->size();
    bool fresh = false;
    // No check runs can mean that they are still to come or that none will; the commit's age
    // decides which.
    if (n == 0) {
      auto commit_out = run_captured(gh, {"api", commit_path}, root, kGhBoundSecs);
      if (!commit_out) return false;
      auto commit = json_text::parse(*commit_out);
      if (!commit) return false;
      std::optional<std::uint64_t> at;
      // The committer date comes first, because a rebased or amended commit keeps its old author
      // date. The author date serves when the first is missing or does not parse.
      for (const char* p : {"/commit/committer/date", "/commit/author/date"}) {
        if (auto t = text_at(*commit, p)) at = time_text::parse_rfc3339_unix(*t);
        if (at) break;
      }
      if (!at) return false;
      const auto now = time_text::now();
      // A clock before the epoch counts as fresh, so nothing is claimed on its word. The
      // subtraction is signed, so a commit dated ahead of the clock gives a negative age and is
      // fresh too; 899 s is fresh, 900 s is not.
      fresh = now < time_text::Clock::time_point{} ||
              static_cast<std::int64_t>(now_) - static_cast<std::int64_t>(*at) < static_cast<std::int64_t>(kFreshCommitSecs);
    }
    Json payload = Json::array();
    // The rows are moved out, so from here on only `payload` holds them.
    for (auto& r : *runs) payload.push_back(std::move(r));
    const auto failing = failed_check_names(payload);
    auto classified = loopcheck::coverage::ci_checks::classify_checks_payload(payload);
    if (!classified) return false;
    // Stays empty when there is no verdict: a fresh commit without runs, or a conclusion that is
    // neither success nor failure.
    std::string word;
    using Kind = loopcheck::coverage::CiConclusion::Kind;
    // The count is asked before the classification, so an empty list is told as "none" whatever
    // the classifier makes of it.
    if (n == 0) {
      if (!fresh) word = "none";
    } else if (classified->ci.kind == Kind::success) {
      word = "success";
    } else if (classified->ci.kind == Kind::failure) {
      word = "failure";
    }
    // Leaves without touching the store, so the mark of the last verdict survives until the next
    // one.
    if (word.empty()) return false;
    std::string body;
    if (word == "none") {
      body = fmt::format("main CI on {}: no check runs (population 0); jobs may not have run.", *slug);
    } else if (word == "failure") {
      std::string names;
      for (const auto& f : failing) names += (names.empty() ? "" : ", ") + f;
      // Names come from the rows' buckets and the verdict from the classifier, so a failure may
      // arrive without names; it then reads "unnamed".
      body = fmt::format("main CI on {}: {} ({} check run(s)): {}.", *slug, word, n, names.empty() ? "unnamed" : names);
    } else {
      body = fmt::format("main CI on {}: {} ({} check run(s)).", *slug, word, n);
    }
    // The token is count and word, such as "12:success", so a success is told as well. A new
    // commit with the same count and result is deduped, while 13 runs instead of 12 is a new
    // token.
    evaluate("main_ci:" + *slug, fmt::format("{}:{}", n, word), "main CI", body,
             fmt::format("{}/{}/actions", kGithubWebHost, *slug));
    // True means judged, not sent: `evaluate` has already recorded what became of the notice.
    return true;
  }

  // Zero or less switches the gap off, leaving only the token test.
  std::int64_t min_interval_s_;
  const WatchSeams& seams_;
  fs::path store_;
  std::uint64_t now_;
  std::vector<std::string> entries_;
  std::optional<std::string> skip_reason_;
  std::uint64_t sent_ = 0;
};

}  // namespace

// Walks the table and not the request, so the result has the table's order, names it does not know
// are dropped and a repeated name counts once.
std::vector<QueueSignal> chosen_signals(const std::vector<std::string>& requested) {
  std::vector<QueueSignal> out;
  for (const auto& s : kQueueSignals)
    if (std::find(requested.begin(), requested.end(), s.name) != requested.end()) out.push_back(s);
  return out;
}

// The board's queues by name, in the order the names first appear. Of two with one name the later
// replaces the earlier in its place; entries without a string name are left out.
std::vector<std::pair<std::string, Json>> queues_by_name(const Json& board) {
  std::vector<std::pair<std::string, Json>> out;
  if (!board.is_object()) return out;
  const auto queues = board.find("queues");
  if (queues == board.end() || !queues->is_array()) return out;
  for (const Json& q : *queues) {
    if (!q.is_object()) continue;
    const auto name = q.find("name");
    if (name == q.end() || !name->is_string()) continue;
    const std::string n = name->get<std::string>();
    auto at = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == n; });
    if (at != out.end())
      at->second = q;
    else
      out.emplace_back(n, q);
  }
  return out;
}

// One identity per object row: its string `id`, else its `number`, else an empty string, so a row
// with neither still changes the token.
std::vector<std::string> row_identities(const Json& rows) {
  std::vector<std::string> ids;
  if (!rows.is_array()) return ids;
  for (const Json& r : rows) {
    if (!r.is_object()) continue;
    const auto id = r.find("id");
    if (id != r.end() && id->is_string()) {
      ids.push_back(id->get<std::string>());
      continue;
    }
    const auto n = json_text::i64_member(r, "number");
    ids.push_back(n ? std::to_string(*n) : std::string());
  }
  return ids;
}

// Hashes the sorted identities, so the same rows in another order give the same token. The newline
// after each keeps "ab", "c" apart from "a", "bc".
std::string rows_token(const Json& rows) {
  auto ids = row_identities(rows);
  std::sort(ids.begin(), ids.end());
  digest::Sha256 h;
  for (const auto& id : ids) {
    h.update(id);
    h.update("\n");
  }
  return digest::hex(h.finish());
}

// The names of rows whose bucket is "fail" or "cancel", in row order and with repeats kept; rows
// without a string name are passed over.
std::vector<std::string> failed_check_names(const Json& runs) {
  std::vector<std::string> names;
  if (!runs.is_array()) return names;
  for (const Json& r : runs) {
    if (!r.is_object()) continue;
    const auto bucket = r.find("bucket");
    const auto name = r.find("name");
    if (bucket == r.end() || !bucket->is_string() || name == r.end() || !name->is_string()) continue;
    if (*bucket == "fail" || *bucket == "cancel") names.push_back(name->get<std::string>());
  }
  return names;
}

// Turns a remote's address into "owner/repo": what follows the host's slash in a URL, or the first
// colon in the `host:owner/repo.git` form. The host itself is not looked at, and a plain local
// path has no slug.
std::optional<std::string> origin_slug(std::string_view origin) {
  std::string_view s = text::trim(origin);
  while (s.ends_with(".git")) s = text::trim(s.substr(0, s.size() - 4));
  std::string_view path;
  // The scheme is tried first, because a URL contains a colon too.
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = s.substr(scheme + 3);
    const auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  } else if (const auto colon = s.find(':'); colon != std::string_view::npos) {
    path = s.substr(colon + 1);
  }
  path = trim_slashes(path);
  const auto slash = path.find('/');
  // Exactly one slash may remain: "group/sub/repo" is refused, as is a lone name.
  if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  if (!clean(path.substr(0, slash)) || !clean(path.substr(slash + 1))) return std::nullopt;
  // Copied, because `path` is a view into the caller's text.
  return std::string(path);
}

// Percent-encodes byte by byte all but ASCII letters, digits and "-._~", so a branch stays one
// path segment: "release/2" becomes "release%2F2". The 0x80 test keeps a locale from letting
// higher bytes through.
std::string encode_branch(std::string_view branch) {
  std::string out;
  for (unsigned char c : branch) {
    if (std::isalnum(c) && c < 0x80)
      out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Counts UTF-8 characters, not bytes: each step takes one byte and the continuation bytes after
// it, so a cut never splits a character. "aéb" cut to 2 gives the three bytes of "aé".
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0, at = 0;
  while (at < text.size()) {
    if (chars == max_chars) return std::string(text.substr(0, at));
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  return std::string(text);
}

WatchSeams real_seams() {
  WatchSeams s;
  s.read_board = [] {
    org_board::BoardOpts opts;
    opts.budget_ms = 30000;
    opts.max_pr_reads = 50;
    return org_board::read_board(opts);
  };
  // Uses the confirmed form because `evaluate` marks the signal on this answer.
  s.notify = [](const std::string& title, const std::string& body, const std::string& pointer) {
    return notify_operator_confirmed(title, body, pointer);
  };
  return s;
}

WatchOutcome run_notify_watch(const std::vector<std::string>& signals, const std::vector<fs::path>& roots,
                              std::int64_t min_interval_s, const WatchSeams& seams) {
  Run run(min_interval_s, seams);
  // The board is read only when a queue signal was chosen; "main_ci" is matched by name below and
  // runs after the queues.
  const auto queues = chosen_signals(signals);
  if (!queues.empty()) run.queue_pass(queues);
  if (std::find(signals.begin(), signals.end(), "main_ci") != signals.end()) run.main_ci_pass(roots);
  return run.outcome();
}

WatchOutcome run_notify_watch(const std::vector<std::string>& signals, const std::vector<fs::path>& roots,
                              std::int64_t min_interval_s) {
  // The temporary seams live until the call returns, which is long enough for the reference that
  // `Run` holds.
  return run_notify_watch(signals, roots, min_interval_s, real_seams());
}

// The skip reason is written as null when there is none, so the line has the same three members
// each time.
std::string summary_line(const WatchOutcome& o) {
  Json line = Json::object();
  line["acted"] = o.acted;
  line["skip_reason"] = o.skip_reason ? Json(*o.skip_reason) : Json(nullptr);
  line["detail"] = o.detail;
  return json_text::compact_dumps(line, false);
}

// Returns 2 for a bad command line and 0 otherwise: failed sends and skipped passes show up only
// in the printed JSON.
int run_notify_watch_verb(const std::vector<std::string>& args) {
  std::vector<fs::path> roots;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--root") {
      if (i + 1 >= args.size()) {
        std_streams::err() << "jiv-agents notify-watch: --root needs a path\n";
        return 2;
      }
      // Takes the next argument as the path whatever it looks like, and steps over it.
      roots.emplace_back(args[++i]);
    } else if (a == "--json" || a == "-J") {
      continue;  // the answer is always JSON
    } else {
      std_streams::err() << "jiv-agents notify-watch: unknown flag " << a << "\n";
      return 2;
    }
  }
  std::error_code ec;
  // The error-code form does not throw when the current directory is gone; "." then stands in for
  // reading the settings.
  fs::path here = fs::current_path(ec);
  if (ec) here = ".";
  const auto signals = agents_config::notify_signals(here);
  // With no signals set, the answer is printed in the shape of `summary_line`, and neither the
  // board nor the store is read.
  if (signals.empty()) {
    std_streams::out() << R"({"acted":0,"skip_reason":"notify_off","detail":"[notify] signals empty"})" "\n";
    return 0;
  }
  const auto outcome = run_notify_watch(signals, roots, agents_config::notify_min_interval_s(here));
  std_streams::out() << summary_line(outcome) << "\n";
  return 0;
}

}  // namespace jiv::operator_notice
