#pragma once
// The members of a node row that the selection's stages, guards and sort key
// read, found in one walk over the row's members: a row's members are searched
// from the first and most of those looked for are absent, so asking each by
// name costs a walk over the row per question.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/ready/internal/fields.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog_ready::row_record {

/// Names looked for in one walk: each name's slot receives the value of the
/// first member of that name. The names must be distinct.
template <std::size_t N>
class Finder {
 public:
  explicit Finder(const std::array<const char*, N>& names) : names_(names) {
    for (std::size_t i = 0; i < N; ++i) longest_ = std::max(longest_, length_[i] = std::strlen(names_[i]));
    slots_.resize(longest_ + 1);
    for (std::size_t i = 0; i < N; ++i) slots_[length_[i]].push_back(i);
  }
  std::string_view name(std::size_t i) const { return {names_[i], length_[i]}; }
  /// Fills `found` (all null to begin with) from the members of an object row.
  void find(const json_text::Json& row, const json_text::Json* (&found)[N]) const {
    if (!row.is_object()) return;
    for (const auto& [name, value] : row.get_ref<const json_text::Json::object_t&>()) {
      if (name.size() > longest_) continue;
      for (std::size_t slot : slots_[name.size()])
        if (name[0] == names_[slot][0] && std::memcmp(name.data(), names_[slot], name.size()) == 0) {
          if (!found[slot]) found[slot] = &value;
          break;
        }
    }
  }

 private:
  std::array<const char*, N> names_;
  std::size_t longest_ = 0;
  std::size_t length_[N] = {};
  std::vector<std::vector<std::size_t>> slots_;
};

/// The members a selection reads of each candidate.
enum Field : std::size_t {
  id, status, parent, contained_in, completed_at, pr_number, batch, priority, created_at, touched_at,
  rank, encounters, sessions, roadmap_id, mission_id, project, difficulty, superseded_by, deferred_at, session_id, blocked_by,
  type, orphan_ok, plan_path, cwd, dispatch_hold, locked_by, locked_at, kFields
};

inline const Finder<kFields>& finder() {
  static const Finder<kFields> f({"id", "status", "parent", "contained_in", "completed_at", "pr_number", "batch",
                                  "priority", "created_at", "touched_at", "rank", "encounters", "sessions",
                                  "roadmap_id", "mission_id", "project", "difficulty", "superseded_by", "deferred_at", "session_id", "blocked_by",
                                  "type", "orphan_ok", "plan_path", "cwd", "dispatch_hold", "locked_by", "locked_at"});
  return f;
}

/// One row's members of those names, null where it has none.
struct Record {
  const json_text::Json* at[kFields] = {};
  explicit Record(const json_text::Json& row) { finder().find(row, at); }
  const json_text::Json* operator[](Field f) const { return at[f]; }
  /// The member's text when it is a string.
  const std::string* text(Field f) const {
    const json_text::Json* v = at[f];
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  }
  bool text_is(Field f, std::string_view want) const {
    const std::string* s = text(f);
    return s && *s == want;
  }
};

/// The records of a run of rows, one a row in their order.
struct RecordSpan {
  const json_text::Json* data = nullptr;
  std::size_t size = 0;
  const Record* records = nullptr;
  /// The record of a row of the run, else null.
  const Record* of(const json_text::Json& row) const {
    const std::less<const json_text::Json*> before;
    if (!data || before(&row, data) || !before(&row, data + size)) return nullptr;
    return records + (&row - data);
  }
};

/// Reads a row's members: from its record when the row is one of the span's,
/// else by name, which finds the same member (the first of its name).
class Reader {
 public:
  Reader() = default;
  explicit Reader(const RecordSpan* span) : span_(span) {}
  const json_text::Json* get(const json_text::Json& row, Field f) const {
    if (span_)
      if (const Record* r = span_->of(row)) return (*r)[f];
    return fields::member(row, finder().name(f));
  }
  const std::string* text(const json_text::Json& row, Field f) const {
    const json_text::Json* v = get(row, f);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  }
  bool text_is(const json_text::Json& row, Field f, std::string_view want) const {
    const std::string* s = text(row, f);
    return s && *s == want;
  }

 private:
  const RecordSpan* span_ = nullptr;
};

}  // namespace jiv::backlog_ready::row_record
