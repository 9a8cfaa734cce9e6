/*
 * Reads a pull request's reviews and review threads through the jiv binary and folds what the
 * configured bots did into one record per bot and two thread counts. `optional_reviews` first
 * takes the bot names from the settings, then the reviews and the web address in one call, then
 * the threads page by page from the repository named in that address. Counting starts only after
 * the paging has ended. A call that fails or output that does not parse gives `reviews_unknown()`
 * at once, dropping what earlier pages brought.
 */
#include "pr_status/reviews/optional_reviews.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "loopcheck/coverage/posture.h"
#include "loopcheck/engine/pr_request.h"
#include "loopcheck/engine/review_inputs.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_status::reviews {

using json_text::Json;

namespace {

constexpr std::uint64_t kGraphqlSecs = 60;

// Only the first comment of a thread is asked for, so a thread belongs to whoever opened it,
// whoever replied later. The cursor is nullable, which lets the first page leave it out.
constexpr const char* kThreadsQuery =
    "query($owner:String!,$name:String!,$number:Int!,$cursor:String){repository(owner:$owner,name:$name){"
    "pullRequest(number:$number){reviewThreads(first:100,after:$cursor){pageInfo{hasNextPage endCursor}nodes{"
    "isResolved isOutdated comments(first:1){nodes{author{login}}}}}}}}";

// Changes ASCII letters only, so the bytes of other UTF-8 characters stay intact and the locale
// has no say.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tests with `contains` first because `at` throws on a missing path. The result points into `v`
// and is valid only as long as `v` is.
const Json* at(const Json& v, const char* pointer) {
  auto ptr = Json::json_pointer(pointer);
  return v.contains(ptr) ? &v.at(ptr) : nullptr;
}

// Missing, null and non-text values all read as empty, so a review whose author is null simply has
// an empty login.
std::string text_at(const Json& v, const char* pointer) {
  const Json* p = at(v, pointer);
  return p && p->is_string() ? p->get<std::string>() : std::string();
}

// "owner/name" of a PR's web address; none when it names no repository.
std::optional<std::pair<std::string, std::string>> repo_of(const std::string& url) {
  const std::string host = "github.com/";
  auto start = url.find(host);
  if (start == std::string::npos) return std::nullopt;
  std::string rest = url.substr(start + host.size());
  // Text from a second host onwards is cut, so two addresses run together cannot lend each other
  // their parts.
  if (auto next = rest.find(host); next != std::string::npos) rest.resize(next);
  std::vector<std::string> parts;
  std::size_t at_ = 0;
  // Takes the first two path parts and ignores the rest: "acme/app.git.git/pull/4" gives "acme"
  // and "app.git.git", and the loop below strips both endings to leave "app".
  while (parts.size() < 2) {
    auto slash = rest.find('/', at_);
    parts.push_back(rest.substr(at_, slash == std::string::npos ? std::string::npos : slash - at_));
    if (slash == std::string::npos) break;
    at_ = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::string owner(text::trim(parts[0], text::Blanks::Unicode)), name(text::trim(parts[1], text::Blanks::Unicode));
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".git") == 0) name.resize(name.size() - 4);
  // A name made up of ".git" alone is empty by now and names no repository.
  if (owner.empty() || name.empty()) return std::nullopt;
  const std::string joined = owner + "/" + name;
  const auto slash = joined.find('/');
  if (slash == 0 || slash + 1 >= joined.size()) return std::nullopt;
  return std::make_pair(joined.substr(0, slash), joined.substr(slash + 1));
}

struct Thread {
  std::string author;
  bool resolved, outdated;
};

}  // namespace

// The counts are null rather than 0, so a reader can tell a failed read from a pull request
// without open threads.
Json reviews_unknown() {
  Json out = Json::object();
  out["optional_reviews"] = "unknown";
  out["optional_reviews_unresolved"] = nullptr;
  out["optional_reviews_resolved_unchanged"] = nullptr;
  return out;
}

std::optional<std::string> graphql_exec(const std::filesystem::path& dir, const std::vector<std::string>& words) {
  // The "--" separates the verb's own options from the words passed on, which begin with options
  // of their own in places.
  std::vector<std::string> args = {"do", "pr", "graphql-exec", "--purpose", "discretionary", "--"};
  args.insert(args.end(), words.begin(), words.end());
  bounded_cmd::Command cmd(scrape::jiv_bin(), args);
  cmd.cwd = dir;
  // A front end that hangs is an unknown answer, never a wait without end.
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), kGraphqlSecs);
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  std::string out = text::utf8_lossy(run->out);
  // Blank output counts as a failure even after exit code 0.
  if (text::trim(out, text::Blanks::Unicode).empty()) return std::nullopt;
  return out;
}

bool reviewer_matches(std::string_view login, const std::vector<std::string>& names) {
  if (login.empty()) return false;
  std::string l = lowered(login);
  // Removed before matching, or a configured name such as "bot" would match every login with this
  // suffix.
  if (l.size() >= 5 && l.compare(l.size() - 5, 5, "[bot]") == 0) l.resize(l.size() - 5);
  // A name matches anywhere in the login. Empty names are skipped because an empty text is found
  // in every login.
  for (const auto& n : names)
    if (!n.empty() && l.find(lowered(n)) != std::string::npos) return true;
  return false;
}

std::string strip_bot(std::string_view login) {
  // Only the comparison is lower-cased; the returned login keeps its spelling for display.
  if (login.size() >= 5 && lowered(login.substr(login.size() - 5)) == "[bot]") return std::string(login.substr(0, login.size() - 5));
  return std::string(login);
}

Json optional_reviews(const std::filesystem::path& repo, std::uint64_t pr) {
  namespace lc = loopcheck;
  const auto inputs = lc::review_inputs::resolve_review_inputs(repo, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt);
  const std::vector<std::string> names =
      lc::coverage::posture::resolved_optional_bots(lc::pr_request::posture_settings(inputs.settings));

  auto view_text = graphql_exec(repo, {"pr", "view", std::to_string(pr), "--json", "reviews,url"});
  if (!view_text) return reviews_unknown();
  auto view = json_text::parse(*view_text);
  if (!view || !view->is_object()) return reviews_unknown();
  auto slug = repo_of(text_at(*view, "/url"));
  if (!slug) return reviews_unknown();

  std::vector<Thread> threads;
  std::optional<std::string> cursor;
  for (int page = 1; page <= kThreadPages; ++page) {
    // gh sends `-f` values as plain strings and converts `-F` values, which gives the Int that
    // `$number` requires.
    std::vector<std::string> words = {"api", "graphql", "-f", fmt::format("query={}", kThreadsQuery),
                                      "-f", "owner=" + slug->first, "-f", "name=" + slug->second,
                                      "-F", fmt::format("number={}", pr)};
    if (cursor) {
      words.push_back("-f");
      words.push_back("cursor=" + *cursor);
    }
    auto text = graphql_exec(repo, words);
    if (!text) return reviews_unknown();
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) return reviews_unknown();
    // GraphQL can return errors beside partial data, so data with a non-null "errors" member is
    // not used.
    if (doc->contains("errors") && !(*doc)["errors"].is_null()) return reviews_unknown();
    const Json* pull = at(*doc, "/data/repository/pullRequest");
    if (!pull || pull->is_null()) return reviews_unknown();
    if (const Json* nodes = at(*pull, "/reviewThreads/nodes"); nodes && nodes->is_array())
      for (const auto& node : *nodes) {
        const Json* r = at(node, "/isResolved");
        const Json* o = at(node, "/isOutdated");
        // A thread without both flags cannot be put in either count, so the whole answer becomes
        // unknown instead of a guess.
        if (!r || !o || !r->is_boolean() || !o->is_boolean()) return reviews_unknown();
        threads.push_back({text_at(node, "/comments/nodes/0/author/login"), r->get<bool>(), o->get<bool>()});
      }
    const Json* more = at(*pull, "/reviewThreads/pageInfo/hasNextPage");
    const std::string next = text_at(*pull, "/reviewThreads/pageInfo/endCursor");
    // Also stops when a further page is promised without a cursor, since there would be nothing to
    // move forward with.
    if (!more || !more->is_boolean() || !more->get<bool>() || next.empty()) break;
    cursor = next;
  }

  std::map<std::string, Json> by_key;
  // Finds or creates a bot's record under its lower-cased login without the suffix, so spellings
  // of one login share a record. The first spelling seen is the one shown. References into a
  // std::map stay valid when others are inserted.
  auto reviewer = [&](const std::string& login) -> Json& {
    auto [it, fresh] = by_key.try_emplace(lowered(strip_bot(login)));
    if (fresh)
      it->second = Json::object({{"author", strip_bot(login)}, {"state", nullptr}, {"inline_count", 0}});
    return it->second;
  };
  if (const Json* list = at(*view, "/reviews"); list && list->is_array())
    for (const auto& review : *list) {
      const std::string login = text_at(review, "/author/login");
      if (!reviewer_matches(login, names)) continue;
      Json& who = reviewer(login);
      const std::string state = text_at(review, "/state");
      // A later state replaces an earlier one, but an empty state does not: COMMENTED followed by
      // an empty state stays COMMENTED.
      if (!state.empty()) who["state"] = state;
    }
  std::int64_t unresolved = 0, resolved_unchanged = 0;
  for (const auto& t : threads) {
    if (!reviewer_matches(t.author, names)) continue;
    Json& who = reviewer(t.author);
    const std::int64_t n = who["inline_count"].is_number_integer() ? who["inline_count"].get<std::int64_t>() : 0;
    who["inline_count"] = n + 1;
    // A thread resolved while not outdated was closed without its lines having changed, hence the
    // second count. One both resolved and outdated raises only the bot's inline_count.
    if (!t.resolved)
      ++unresolved;
    else if (!t.outdated)
      ++resolved_unchanged;
  }
  std::vector<Json> list;
  for (auto& [k, v] : by_key) list.push_back(std::move(v));
  // Orders by the shown spelling, byte by byte, so "Gemini" comes before "chatgpt", which the
  // map's lower-cased keys would put the other way round.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return text_at(a, "/author") < text_at(b, "/author");
  });
  Json out = Json::object();
  out["optional_reviews"] = Json(list);
  out["optional_reviews_unresolved"] = unresolved;
  out["optional_reviews_resolved_unchanged"] = resolved_unchanged;
  return out;
}

}  // namespace jiv::pr_status::reviews
