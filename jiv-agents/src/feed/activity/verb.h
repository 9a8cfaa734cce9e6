#pragma once
// The `feed` verb: its arguments, the seven sources ("legs") it reads and where
// they live, which legs a kind or area filter leaves unread, the row filters,
// the cursor paging and the output. It only reads.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "feed/activity/row.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::feed {

struct UnorderedProjection;

/// The verb's arguments; an empty filter value is absent.
struct FeedArgs {
  std::optional<std::uint64_t> since_epoch, until_epoch;  ///< seconds
  std::uint64_t limit = 200;
  std::optional<std::string> before, after;  ///< cursors that passed the cursor rule
  std::optional<std::string> node, kind, area, session, agent, harness, lead;
  bool json = false;
};

/// The arguments of the words after the verb, or the refusal message.
std::variant<FeedArgs, std::string> parse_args(const std::vector<std::string>& words);

/// The six strings of a cursor text, or why it is not one.
std::variant<std::vector<std::string>, std::string> parse_cursor(std::string_view text);

/// The graph anchor: `JIV_GRAPH_JSON` as set, else "graph.json" placed under
/// the agents home's parent directory (the current directory without one).
std::filesystem::path graph_path(const paths::AgentsHome& home);

/// Whether the kind and area filters leave a leg yielding `kinds` unread.
bool leg_skipped(const FeedArgs& args, std::span<const std::string_view> kinds);

/// The lines of `types` in the agents home's journal within the bounds
/// (milliseconds); empty when the journal cannot be read.
std::string agents_journal(const paths::AgentsHome& home, const std::vector<std::string>& types,
                           std::optional<std::int64_t> since_ms, std::optional<std::int64_t> until_ms);

/// The team lines of the agents home's journal, then a line break and those of
/// the parent directory's journal when that one reads.
std::string team_journals(const paths::AgentsHome& home);

/// The main store's lines (the parent directory's journal) and the warning of
/// a leg that could not be read.
struct LegText {
  std::string text;
  std::optional<std::string> warning;
};
LegText main_store_journal(const paths::AgentsHome& home, std::optional<std::int64_t> since_ms,
                           std::optional<std::int64_t> until_ms);

/// The page of projected rows (ascending) that the filters, bounds and cursors
/// of `args` keep, at most `args.limit` of them.
std::vector<FeedRow> filter_rows(std::vector<FeedRow> rows, const FeedArgs& args);
/// The page of an unordered projection, as `filter_rows` gives it of the
/// sorted rows, each with its area and cursor set; the page's rows are moved
/// out of `p`.
std::vector<FeedRow> page_of(UnorderedProjection& p, const FeedArgs& args);

/// The verb: 0 after any page, 2 on an argument error.
int run_feed(const std::vector<std::string>& words, const paths::AgentsHome& home, std::ostream& out,
             std::ostream& err);
/// The verb on the process's standard streams, as the dispatcher calls it.
int run_feed_verb(std::span<const std::string> words, const paths::AgentsHome& home);

}  // namespace jiv::feed
