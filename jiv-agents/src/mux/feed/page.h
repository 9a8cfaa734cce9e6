#pragma once
// The activity feed's pages: the event record read strictly from the JSON
// array `jiv agents feed --json --limit 200` prints (a missing `ts` or `kind`,
// a repeated key or a value of the wrong type refuses the whole page; unknown
// keys are skipped), the part of a search the feed verb applies itself and the
// flags it becomes, and the bounded child run with one line for each failure.
// Every value travels as its own argument of the child, never a shell line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jiv::feed_overlay {

/// One event of the feed.
struct FeedItem {
  std::string ts, kind;
  std::optional<std::string> node, cwd, session_id, harness;
  std::string title;
  std::optional<std::string> ref, name, actor, model, effort, phase, detail, reason, role, holder, owner, parent, url,
      lead;
  bool lead_current = false;
  std::string area, cursor;
  bool operator==(const FeedItem&) const = default;
};

/// What the feed verb filters while it reads; an unset field adds no flag.
struct FeedFilter {
  std::optional<std::uint64_t> since_epoch, until_epoch;
  std::optional<std::string> node, kind, area, session, agent, harness, lead;
  bool operator==(const FeedFilter&) const = default;
  /// The flags and their values, each its own argument, in the verb's fixed order.
  std::vector<std::string> to_args() const;
};

/// Which page to ask for: the newest, the one before a cursor, the one after
/// it, or the live look for rows newer than the window (fetched as "after").
struct PageReq {
  enum class Kind : std::uint8_t { Latest, Before, After, Poll } kind = Kind::Latest;
  std::string cursor;
  bool operator==(const PageReq&) const = default;
  static PageReq latest() { return {}; }
  static PageReq before(std::string c) { return {Kind::Before, std::move(c)}; }
  static PageReq after(std::string c) { return {Kind::After, std::move(c)}; }
  static PageReq poll(std::string c) { return {Kind::Poll, std::move(c)}; }
};

/// A fetched page: the request and the events in the order the verb printed them.
struct FeedPage {
  PageReq req;
  std::vector<FeedItem> items;
};

/// Why a fetch gave no page; `text()` is the line the panel shows.
struct FeedError {
  enum class Kind : std::uint8_t { Timeout, Spawn, NonZero, Malformed } kind = Kind::Timeout;
  std::string detail;
  bool operator==(const FeedError&) const = default;
  std::string text() const;
};

/// How long a fetch may run before its child is killed.
inline constexpr std::chrono::seconds kFetchBound{10};
/// The most rows one page asks for.
inline constexpr int kPageLimit = 200;

/// The child's arguments for a request and an optional filter.
std::vector<std::string> page_argv(const PageReq& req, const std::optional<FeedFilter>& filter);
/// The first line of `bytes` without its carriage return, at most 160
/// characters; `fallback` when it is not UTF-8 or the line is empty.
std::string stderr_first_line(std::string_view bytes, std::string_view fallback);
/// The page in `out`, or the malformed error naming the reader's fault and the first line of `err`.
std::variant<std::vector<FeedItem>, FeedError> parse_feed(std::string_view out, std::string_view err);
/// Runs `program` with `page_argv` and reads its page, blocking the calling
/// thread (a worker's) for at most `bound`.
std::variant<FeedPage, FeedError> fetch_page(const std::string& program, const PageReq& req,
                                             const std::optional<FeedFilter>& filter,
                                             std::chrono::seconds bound = kFetchBound);

}  // namespace jiv::feed_overlay
