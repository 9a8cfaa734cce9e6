#pragma once
// The search language of the boards and the feed overlay. A query parses for
// one domain (backlog nodes or feed events) into AND groups of OR terms, or
// into one error line ready to show in place of results.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::search_query {

enum class Kind { Value, Text, Date, Number, Age, Flag, Sort };

/// The lower-case word a kind is written as in the key list.
std::string_view kind_word(Kind kind);

/// One row of the key table: the first name is canonical, the second (when not
/// empty) an alias.
struct KeyDef {
  std::string_view name;
  std::string_view alias;
  Kind kind;
  bool node;
  bool event;
};

/// The key table in the order the help, the key list and the suggestion use.
inline constexpr std::array<KeyDef, 40> kKeys{{
    {"id", "n", Kind::Value, true, true},
    {"session", "sid", Kind::Value, true, true},
    {"spawner", "by", Kind::Value, true, true},
    {"agent", "a", Kind::Value, true, true},
    {"actor", "", Kind::Value, false, true},
    {"pr", "", Kind::Value, true, true},
    {"status", "s", Kind::Value, true, false},
    {"column", "col", Kind::Value, true, false},
    {"priority", "p", Kind::Value, true, false},
    {"size", "z", Kind::Value, true, false},
    {"difficulty", "diff", Kind::Value, true, false},
    {"type", "t", Kind::Value, true, false},
    {"origin", "", Kind::Value, true, false},
    {"tag", "", Kind::Value, true, false},
    {"project", "proj", Kind::Value, true, true},
    {"epic", "e", Kind::Value, true, true},
    {"in", "", Kind::Value, true, true},
    {"lead", "l", Kind::Value, true, true},
    {"domain", "d", Kind::Value, true, false},
    {"area", "ar", Kind::Value, true, true},
    {"harness", "h", Kind::Value, true, true},
    {"model", "m", Kind::Value, true, true},
    {"effort", "ef", Kind::Value, true, true},
    {"phase", "ph", Kind::Value, true, true},
    {"account", "acct", Kind::Value, true, false},
    {"kind", "k", Kind::Value, false, true},
    {"reason", "", Kind::Text, false, true},
    {"created", "", Kind::Date, true, false},
    {"updated", "", Kind::Date, true, false},
    {"done", "completed", Kind::Date, true, false},
    {"ts", "at", Kind::Date, false, true},
    {"is", "", Kind::Flag, true, true},
    {"has", "", Kind::Flag, true, true},
    {"votes", "", Kind::Number, true, false},
    {"children", "", Kind::Number, true, false},
    {"age", "", Kind::Age, true, true},
    {"cost", "", Kind::Number, true, false},
    {"title", "", Kind::Text, true, true},
    {"details", "body", Kind::Text, true, true},
    {"sort", "", Kind::Sort, true, false},
}};

namespace detail {
// A name typed by the user must find exactly one row.
constexpr bool names_unique() {
  std::array<std::string_view, 80> seen{};
  size_t n = 0;
  for (const auto& k : kKeys) {
    for (auto name : {k.name, k.alias}) {
      if (name.empty()) continue;
      for (size_t i = 0; i < n; ++i)
        if (seen[i] == name) return false;
      seen[n++] = name;
    }
  }
  return true;
}
static_assert(names_unique(), "every key name and alias is unique");
}  // namespace detail

struct SortDef {
  std::string_view name;
  std::string_view field;
};
inline constexpr std::array<SortDef, 9> kSorts{{
    {"created", "created_at"},
    {"updated", "updated_at"},
    {"votes", "encounters"},
    {"priority", "priority"},
    {"id", "id"},
    {"title", "title"},
    {"status", "status"},
    {"size", "size"},
    {"lead", "lead"},
}};
static_assert([] {
  for (size_t i = 0; i < kSorts.size(); ++i)
    for (size_t j = i + 1; j < kSorts.size(); ++j)
      if (kSorts[i].name == kSorts[j].name) return false;
  return true;
}(), "every sort name is unique");

struct Tok {
  enum class Type { Word, Or } type = Type::Word;
  std::string text;  ///< quotes kept, a negating minus sign dropped
  bool negated = false;
};

enum class Cmp { Gt, Ge, Lt, Le, Eq };

struct ValuePred {
  std::string key;
  std::string value;
  bool exact = false;
};
struct TextPred {
  std::string key;
  std::string value;
};
struct FlagPred {
  std::string key;
  std::string value;
};
struct DatePred {
  std::string key;
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
};
struct NumPred {
  std::string key;
  Cmp op = Cmp::Eq;
  double bound = 0;
  std::optional<double> upper;
};
struct AgePred {
  Cmp op = Cmp::Eq;
  double bound = 0;
  std::optional<double> upper;
};
struct BarePred {
  std::string word;
  bool exact = false;
};
struct SessionIdPred {
  std::string prefix;
};
struct NodeIdPred {
  std::string id;
};

using Pred = std::variant<ValuePred, TextPred, FlagPred, DatePred, NumPred, AgePred, BarePred, SessionIdPred,
                          NodeIdPred>;

struct Term {
  std::vector<Pred> preds;
  bool negated = false;
};

/// A flat description of one backlog node or one feed event: field name to
/// its values. A predicate hits when it hits any value; a missing field never hits.
using Row = std::map<std::string, std::vector<std::string>, std::less<>>;

/// What the feed reader can apply before it builds rows: one filter per group
/// (AND across filters, OR within one) and the one window on `ts`.
struct Pushdown {
  struct Window {
    std::optional<int64_t> lo;
    std::optional<int64_t> hi;
  };
  std::optional<Window> window;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

struct Parsed {
  bool keeps(const Row& row) const;
  /// Absent when the query cannot be applied by the feed reader.
  std::optional<Pushdown> pushdown() const;
  /// Whether any term asks for `has:question`, negated or not.
  bool wants_questions() const;

  std::vector<std::vector<Term>> groups;
  std::optional<std::string> sort;  ///< the sort field, led by '-' when descending
  int64_t now = 0;
};

/// The query read for nodes (`for_events` false) or feed events, or the one
/// line that says what is wrong with it.
Result<Parsed, std::string> parse(std::string_view query, bool for_events, int64_t now);

/// A number predicate for `key` from a value such as ">3", "2..5" or "=1e3".
Result<NumPred, std::string> num_pred(std::string_view key, std::string_view value);

/// The epoch second a date value stands for: a calendar day's first second, or
/// `now` less a relative age such as "-7d".
std::optional<int64_t> date_bound(std::string_view value, int64_t now);

std::string help_text(bool for_events);

/// A lower-case word against the row's `text` (whole values) and `details`
/// (one word at a time).
bool bare_hit(const Row& row, std::string_view word, bool exact);

/// Whether the needle's characters occur in order in the haystack.
bool fuzzy_hit(std::string_view needle, std::string_view haystack);

/// An RFC 3339 stamp, a "%Y-%m-%dT%H:%M:%S" UTC stamp or a calendar day, in epoch seconds.
std::optional<int64_t> stamp_epoch(std::string_view text);

/// The areas a node's title words and path-like words put it in, in area-table order.
std::vector<std::string> areas_for_node(std::string_view title, std::string_view details);

/// The areas an event kind belongs to, in area-table order.
std::vector<std::string> areas_for_kind(std::string_view kind);

/// The key table and the sort table as one compact JSON object.
std::string keys_json();

/// Whole seconds since the epoch, or 0 before it.
int64_t now_secs();

}  // namespace jiv::search_query
