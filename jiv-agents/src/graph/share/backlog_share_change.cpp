// The change record of backlog sharing: its JSON form, decoding of outbox rows
// and change-log batches, netting and the replay order.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "graph/share/backlog_share.h"

namespace jiv::backlog_share {

using Json = nlohmann::ordered_json;
using backlog::DbError;

namespace {

// These letters are the stored form that `from_json` reads back, so both sides must change
// together; an unrecognized letter fails the whole decode.
const char* op_letter(ChangeOp op) {
  switch (op) {
    case ChangeOp::Insert:
      return "i";
    case ChangeOp::Update:
      return "u";
    case ChangeOp::Delete:
      return "d";
  }
  return "i";
}

Json values_json(const std::vector<SqlValue>& values) {
  Json a = Json::array();
  for (const auto& v : values) a.push_back(v.to_hrana());
  return a;
}

// A missing or non-array key yields an empty list, the same form a change uses for an image it
// does not have. One unreadable element fails the whole list.
Result<std::vector<SqlValue>, DbError> values_from(const Json& obj, const char* key) {
  std::vector<SqlValue> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& el : *it) {
    auto v = SqlValue::from_hrana(el);
    if (!v) return Err(DbError::failure(v.error().text));
    out.push_back(std::move(*v));
  }
  return out;
}

// Two images match exactly when these keys are equal: the table, U+001F, and
// the compact array of the values in their wire form.
std::string image_key(const std::string& table, const std::vector<SqlValue>& values) {
  return table + "\x1f" + json_text::compact_dumps(values_json(values), false);
}

}  // namespace

Json Change::to_json() const {
  // An ordered object keeps keys in the order they are set here, so equal changes serialize to
  // equal text. `flush_with` relies on that: the batch id hashes this text, and a resend must
  // arrive at the same id.
  Json o = Json::object();
  o["op"] = op_letter(op);
  o["t"] = table;
  o["c"] = columns;
  o["o"] = values_json(old_values);
  o["n"] = values_json(new_values);
  return o;
}

Result<Change, DbError> Change::from_json(const Json& value) {
  Change c;
  if (!value.is_object()) return Err(DbError::failure("change without an op"));
  auto op = value.find("op");
  if (op == value.end() || !op->is_string()) return Err(DbError::failure("change without an op"));
  const std::string& letter = op->get_ref<const std::string&>();
  if (letter == "i") {
    c.op = ChangeOp::Insert;
  } else if (letter == "u") {
    c.op = ChangeOp::Update;
  } else if (letter == "d") {
    c.op = ChangeOp::Delete;
  } else {
    return Err(DbError::failure("change without an op"));
  }
  auto t = value.find("t");
  if (t == value.end() || !t->is_string()) return Err(DbError::failure("change without a table"));
  c.table = t->get<std::string>();
  // Column names are read leniently: without an array the list stays empty, and elements that are
  // not strings are skipped.
  if (auto cols = value.find("c"); cols != value.end() && cols->is_array())
    for (const auto& el : *cols)
      if (el.is_string()) c.columns.push_back(el.get<std::string>());
  JIV_ASSIGN_OR_RETURN(c.old_values, values_from(value, "o"));
  JIV_ASSIGN_OR_RETURN(c.new_values, values_from(value, "n"));
  return c;
}

std::string ops_json(const std::vector<Change>& changes) {
  Json a = Json::array();
  for (const auto& c : changes) a.push_back(c.to_json());
  return json_text::compact_dumps(a, false);
}

std::string change_text(const Change& change) { return json_text::compact_dumps(change.to_json(), false); }

Result<std::vector<Change>, DbError> decode_outbox(const std::vector<std::pair<int64_t, std::string>>& rows) {
  std::vector<Change> out;
  out.reserve(rows.size());
  // The id takes no part in decoding; order comes from the caller, which selects the rows by
  // ascending id.
  for (const auto& [id, text] : rows) {
    std::string error;
    auto parsed = json_text::parse(text, &error);
    if (!parsed) return Err(DbError::failure(error));
    JIV_ASSIGN_OR_RETURN(Change c, Change::from_json(*parsed));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Change>, DbError> decode_batch(const Json& ops) {
  std::vector<Change> out;
  if (!ops.is_array()) return Err(DbError::failure("change log ops are not a JSON array"));
  out.reserve(ops.size());
  for (const auto& el : ops) {
    JIV_ASSIGN_OR_RETURN(Change c, Change::from_json(el));
    out.push_back(std::move(c));
  }
  return out;
}

// The position in `shared_tables()` is the rank, so reordering that list reorders replay. The
// replica also treats a rank below 19 as proof that a table is shared, so the constant must stay
// in step with the list's length.
int rank(std::string_view table) {
  const auto& tables = shared_tables();
  for (size_t i = 0; i < tables.size(); ++i)
    if (tables[i] == table) return static_cast<int>(i);
  return 19;
}

// Links changes into chains wherever one's new image equals another's old image, then keeps only
// the first old and last new image. Updates A to B and B to C become A to C; insert A, update to
// B, delete B leaves nothing.
std::vector<Change> net(std::vector<Change> changes) {
  const size_t n = changes.size();
  std::unordered_map<std::string, std::vector<size_t>> by_old;
  std::unordered_set<std::string> produced;
  std::vector<std::string> new_keys(n);
  for (size_t i = 0; i < n; ++i) {
    // Indexes are appended in capture order, so when several changes share an old image the walk
    // below takes the earliest one still unmarked.
    if (!changes[i].old_values.empty()) by_old[image_key(changes[i].table, changes[i].old_values)].push_back(i);
    if (!changes[i].new_values.empty()) {
      new_keys[i] = image_key(changes[i].table, changes[i].new_values);
      produced.insert(new_keys[i]);
    }
  }
  // Chain heads first, so a chain is folded from its start; the second pass
  // picks up the changes caught in a cycle, which have no head.
  std::vector<size_t> order;
  order.reserve(2 * n);
  for (size_t i = 0; i < n; ++i)
    if (changes[i].old_values.empty() || !produced.count(image_key(changes[i].table, changes[i].old_values)))
      order.push_back(i);
  // Every index is listed again, and those already folded are skipped by their mark. Updates A to
  // B and B to A have no head; this pass starts at the first, ends at A and drops the pair.
  for (size_t i = 0; i < n; ++i) order.push_back(i);

  std::vector<bool> marked(n, false);
  std::vector<Change> folded;
  for (size_t head : order) {
    if (marked[head]) continue;
    marked[head] = true;
    size_t tail = head;
    while (!changes[tail].new_values.empty()) {
      auto it = by_old.find(new_keys[tail]);
      if (it == by_old.end()) break;
      std::optional<size_t> next;
      for (size_t j : it->second)
        if (!marked[j]) {
          next = j;
          break;
        }
      if (!next) break;
      // Marking each link as it is taken lets a change join one chain only and makes the walk end
      // on a cycle.
      marked[*next] = true;
      tail = *next;
    }
    Change out;
    out.table = changes[head].table;
    out.columns = changes[head].columns;
    out.old_values = changes[head].old_values;
    out.new_values = changes[tail].new_values;
    bool has_old = !out.old_values.empty(), has_new = !out.new_values.empty();
    // The operation follows from which images remain, not from the captured ones: an insert then
    // an update is an insert of the final row, and an update then a delete is a delete of the
    // original image, which is what the primary still holds.
    if (has_old && has_new) {
      if (out.old_values == out.new_values) continue;
      out.op = ChangeOp::Update;
    } else if (has_old) {
      out.op = ChangeOp::Delete;
    } else if (has_new) {
      out.op = ChangeOp::Insert;
    } else {
      // Neither image remains, as when a row is inserted and deleted in the same batch, or deleted
      // and inserted again unchanged.
      continue;
    }
    folded.push_back(std::move(out));
  }
  auto key = [](const Change& c) -> std::pair<int, int> {
    switch (c.op) {
      case ChangeOp::Delete:
        // Subtracting reverses the table order for deletes: rank 18 gives 1 and sorts before rank
        // 0, which gives 19.
        return {0, 19 - rank(c.table)};
      case ChangeOp::Update:
        return {1, 0};
      case ChangeOp::Insert:
        return {2, rank(c.table)};
    }
    return {1, 0};
  };
  // Stability matters because all updates share one key, as do inserts or deletes of the same
  // table; these keep the order in which their chains were folded.
  std::stable_sort(folded.begin(), folded.end(), [&](const Change& a, const Change& b) { return key(a) < key(b); });
  return folded;
}

}  // namespace jiv::backlog_share
