/*
 * Keeps a JSON cache of what was folded from each transcript, so that a run reads just the bytes
 * appended since the last one. load_store brings the cache in, advance finds or starts a
 * transcript's entry and lets TailPass fold the new whole lines into it, build_row makes a session
 * row from that entry, and save_store writes the store back. Call advance before build_row and
 * hand the pass text it filled to the latter. Turns whose label depends on recorded submits stay
 * in the entry undecided and are judged again at each build_row.
 */
#include "intel/fold/rollup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "evidence/provenance/turns.h"
#include "intel/fold/fold.h"
#include "intel/fold/internal/json_member.h"
#include "intel/fold/internal/row_rules.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "session/activity_fold/activity_fold.h"

namespace jiv::intel_rollup {

namespace fs = std::filesystem;
using json_text::Json;
using intel::fold_internal::member;
using intel::fold_internal::trimmed;

namespace {

// ---- Writing ---------------------------------------------------------------

// The cache is rewritten whole at every run, so its writer appends directly.
void text_value(std::string& out, std::string_view s) {
  // Scans before it writes anything, so that a byte that needs care can hand the whole string to
  // the general writer without leaving half of it in the output. The bytes let through are exactly
  // those CanonicalText::text accepts.
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      json_text::append_compact_string(out, s, false);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

template <class N>
void number(std::string& out, N n) {
  // The longest 64-bit integers take 20 characters, sign included, so the buffer always suffices
  // and the result needs no error check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// A missing time is written as null and not left out, so the keys of a record keep their fixed
// places.
void opt_ms(std::string& out, const std::optional<std::int64_t>& v) {
  if (v)
    number(out, *v);
  else
    out += "null";
}

// The keys come out in ascending order, which the direct reader insists on.
void counts(std::string& out, const Counts& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, n] : m) {
    if (!first) out += ',';
    first = false;
    text_value(out, k);
    out += ':';
    number(out, n);
  }
  out += '}';
}

void texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    text_value(out, list[i]);
  }
  out += ']';
}

// The key order here is shared with kEntryNames and with CanonicalText::entry. A new field has to
// go into all three, at the same place; if the order differs, the direct reader gives up on the
// cache and the slower general one has to read it.
void entry_json(std::string& out, const RollupEntry& e) {
  out += "{\"offset\":";
  number(out, e.offset);
  out += ",\"head_sha\":";
  text_value(out, e.head_sha);
  out += ",\"head_len\":";
  number(out, e.head_len);
  out += ",\"session\":";
  text_value(out, e.session);
  out += ",\"counters\":";
  counts(out, e.counters);
  out += ",\"bindable\":[";
  for (std::size_t i = 0; i < e.bindable.size(); ++i) {
    const BindableTurn& b = e.bindable[i];
    out += i ? ",{\"ms\":" : "{\"ms\":";
    opt_ms(out, b.ms);
    out += b.command ? ",\"command\":true,\"prev_assistant_ms\":" : ",\"command\":false,\"prev_assistant_ms\":";
    opt_ms(out, b.prev_assistant_ms);
    out += ",\"ts\":";
    if (b.ts)
      text_value(out, *b.ts);
    else
      out += "null";
    out += '}';
  }
  out += "],\"operator_direct\":[";
  for (std::size_t i = 0; i < e.operator_direct.size(); ++i) {
    const DirectTurn& d = e.operator_direct[i];
    out += i ? ",{\"ms\":" : "{\"ms\":";
    opt_ms(out, d.ms);
    out += ",\"ts\":";
    text_value(out, d.ts);
    out += ",\"prev_assistant_ms\":";
    opt_ms(out, d.prev_assistant_ms);
    out += '}';
  }
  out += "],\"first_ms\":";
  opt_ms(out, e.first_ms);
  out += ",\"last_ms\":";
  opt_ms(out, e.last_ms);
  out += ",\"tool_use\":";
  number(out, e.tool_use);
  out += ",\"tokens\":{\"input\":";
  number(out, e.tokens.input);
  out += ",\"output\":";
  number(out, e.tokens.output);
  out += ",\"cache_read\":";
  number(out, e.tokens.cache_read);
  out += ",\"cache_write\":";
  number(out, e.tokens.cache_write);
  out += "},\"lines_added\":";
  number(out, e.lines_added);
  out += ",\"lines_removed\":";
  number(out, e.lines_removed);
  out += ",\"tool_errors\":";
  counts(out, e.tool_errors);
  out += ",\"languages\":";
  counts(out, e.languages);
  out += ",\"aborted_turns\":";
  number(out, e.aborted_turns);
  out += ",\"last_assistant_ms\":";
  opt_ms(out, e.last_assistant_ms);
  out += ",\"relay_ids\":";
  // Looks for a neighbouring pair that does not strictly ascend: c, b is one, and so is a, a. With
  // none the list is written as it stands; otherwise a copy is sorted and freed of repeats, since
  // the entry is const here.
  if (std::adjacent_find(e.relay_ids.begin(), e.relay_ids.end(), std::greater_equal<>()) == e.relay_ids.end()) {
    texts(out, e.relay_ids);
  } else {
    std::vector<std::string> ids = e.relay_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    texts(out, ids);
  }
  out += ",\"recent_message_ids\":";
  texts(out, e.recent_message_ids);
  out += ",\"markers\":";
  counts(out, e.markers);
  out += '}';
}

// Room for an entry's text, so the document is built without regrowing.
std::size_t size_hint(const RollupEntry& e) {
  // Rough sizes for the fixed keys and for each list item. A guess that is too low costs a
  // regrowth of the string and nothing else.
  std::size_t n = 900 + e.session.size() + 110 * e.bindable.size() + 90 * e.operator_direct.size();
  for (const auto& id : e.recent_message_ids) n += id.size() + 3;
  for (const auto& id : e.relay_ids) n += id.size() + 3;
  return n + 40 * (e.counters.size() + e.tool_errors.size() + e.languages.size() + e.markers.size());
}

// ---- Reading ---------------------------------------------------------------
// The document was parsed with a key repeated in one of the records refused
// (`RecordKeys`), so each reader below only checks presence, types and widths.

// What an open array or object of the cache is, so that a repeated key is
// refused in a record and kept with its last value in a map.
enum class Part { ignored, cache, entries, entry, tokens, bindable_list, direct_list, bindable, direct, counts };

// The two lists run in parallel: next_child finds a key's index in the names and takes the part at
// that index.
struct PartFields {
  Part part;
  std::span<const std::string_view> names;
  std::span<const Part> kinds;  // the part each field's value is, in field order
};

constexpr std::array<std::string_view, 2> kCacheNames = {"version", "entries"};
constexpr Part kCacheKinds[] = {Part::ignored, Part::entries};
// The order matters beyond error messages: entry_of reads the fields by these indexes, and an
// entry written as an array holds its values in this order. The one field an array may leave off
// has to stay last.
constexpr std::array<std::string_view, 20> kEntryNames = {
    "offset",      "head_sha",      "head_len",      "session",     "counters",      "bindable",
    "operator_direct", "first_ms",  "last_ms",       "tool_use",    "tokens",        "lines_added",
    "lines_removed", "tool_errors", "languages",     "aborted_turns", "last_assistant_ms", "relay_ids",
    "recent_message_ids", "markers"};
// Lines up with the names above: index 4 (counters) is a count map, 5 and 6 are the two turn
// lists, 10 is the tokens record, and 13, 14 and 19 are count maps again.
constexpr Part kEntryKinds[] = {Part::ignored, Part::ignored,      Part::ignored,     Part::ignored, Part::counts,
                                Part::bindable_list, Part::direct_list, Part::ignored, Part::ignored, Part::ignored,
                                Part::tokens,  Part::ignored,      Part::ignored,     Part::counts,  Part::counts,
                                Part::ignored, Part::ignored,      Part::ignored,     Part::ignored, Part::counts};
constexpr std::array<std::string_view, 4> kTokenNames = {"input", "output", "cache_read", "cache_write"};
constexpr Part kTokenKinds[] = {Part::ignored, Part::ignored, Part::ignored, Part::ignored};
constexpr std::array<std::string_view, 4> kBindableNames = {"ms", "command", "prev_assistant_ms", "ts"};
constexpr Part kBindableKinds[] = {Part::ignored, Part::ignored, Part::ignored, Part::ignored};
constexpr std::array<std::string_view, 3> kDirectNames = {"ms", "ts", "prev_assistant_ms"};
constexpr Part kDirectKinds[] = {Part::ignored, Part::ignored, Part::ignored};

// Null for lists, maps and ignored values, which is how RecordKeys tells them from records with a
// fixed set of keys.
const PartFields* fields_of_part(Part p) {
  static const PartFields kAll[] = {{Part::cache, kCacheNames, kCacheKinds},
                                    {Part::entry, kEntryNames, kEntryKinds},
                                    {Part::tokens, kTokenNames, kTokenKinds},
                                    {Part::bindable, kBindableNames, kBindableKinds},
                                    {Part::direct, kDirectNames, kDirectKinds}};
  for (const PartFields& f : kAll)
    if (f.part == p) return &f;
  return nullptr;
}

// Refuses a listed key given twice in one record; a key repeated in the
// entries or in a count map keeps its last value, and whatever an unlisted
// key holds is not looked at.
class RecordKeys : public json_text::SaxPolicy {
 public:
  // The key that made the parse stop; read_cache passes it to the parser along with the policy.
  std::string repeated;

  // A plain value has no part of its own, but it still takes up a position when its record is
  // written as an array, so it has to be counted.
  bool scalar(std::size_t) override {
    next_child();
    return true;
  }
  bool open(std::span<const json_text::OpenLevel> levels) override {
    // next_child looks at the enclosing level and so has to run before the new one is pushed; as
    // an argument of the push it does.
    stack_.push_back(Level{next_child(), levels.back().object, 0, {}});
    return true;
  }
  bool key(std::span<const json_text::OpenLevel>, std::string_view k, bool again) override {
    Level& top = stack_.back();
    // Remembered until the key's value starts, when next_child uses it to find the part.
    top.key = std::string(k);
    const PartFields* f = fields_of_part(top.part);
    // All three conditions are needed: the key came before, the object is a record, and the key is
    // one of its fields. A repeated unlisted key passes.
    if (again && f && std::find(f->names.begin(), f->names.end(), k) != f->names.end()) {
      repeated = top.key;
      return false;
    }
    return true;
  }
  void close(std::span<const json_text::OpenLevel>, std::size_t) override { stack_.pop_back(); }

 private:
  // For an object, the key holds the latest one read; for a record in array form, items counts the
  // values already begun.
  struct Level {
    Part part;
    bool object;
    std::size_t items;
    std::string key;
  };

  // Says what the value about to start is, judged from the level around it. In the entries map and
  // the two turn lists the children are of one kind whatever their key or position; elsewhere the
  // key or the position decides.
  Part next_child() {
    if (stack_.empty()) return Part::cache;
    Level& top = stack_.back();
    switch (top.part) {
      case Part::entries:
        return Part::entry;
      case Part::bindable_list:
        return Part::bindable;
      case Part::direct_list:
        return Part::direct;
      default:
        break;
    }
    const PartFields* f = fields_of_part(top.part);
    if (!f) return Part::ignored;
    if (top.object) {
      const auto at = std::find(f->names.begin(), f->names.end(), top.key);
      return at == f->names.end() ? Part::ignored : f->kinds[static_cast<std::size_t>(at - f->names.begin())];
    }
    // Counts up for a plain value as well as for an array or object, so the fifth value of an
    // entry in array form is index 4, its counters.
    const std::size_t i = top.items++;
    return i < f->kinds.size() ? f->kinds[i] : Part::ignored;
  }

  std::vector<Level> stack_;
};

using Fail = std::string;

Fail missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

Result<std::uint64_t, Fail> count_of(const Json& v) {
  return json_text::unsigned_field(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// A null pointer, meaning the field was left out, and a JSON null both read as no time.
Result<std::optional<std::int64_t>, Fail> ms_of(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  if (v->is_number_unsigned()) {
    // Checked before the cast, which would otherwise turn a value above the signed range into a
    // negative time.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Err(Fail("invalid value: integer `" + v->dump() + "`, expected i64"));
    return std::optional<std::int64_t>{static_cast<std::int64_t>(v->get<std::uint64_t>())};
  }
  if (v->is_number_integer()) return std::optional<std::int64_t>{v->get<std::int64_t>()};
  return Err(json_text::invalid_type(*v, "i64"));
}

Result<Counts, Fail> counts_of(const Json& v) {
  if (!v.is_object()) return Err(json_text::invalid_type(v, "a map"));
  Counts out;
  for (const auto& [k, n] : v.items()) {
    auto c = count_of(n);
    if (!c) return Err(c.error());
    // Assignment, so the last value of a repeated key wins, as RecordKeys promises for maps.
    out[k] = *c;
  }
  return out;
}

Result<std::string, Fail> take_text(Json& v);

Result<std::vector<std::string>, Fail> take_texts(Json& v) {
  if (!v.is_array()) return Err(json_text::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& s : v) {
    auto t = take_text(s);
    if (!t) return Err(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// The members of a record, looked up by name; a missing required one fails in
// the record's order. The writer puts each key in its place, so that place is
// looked at first.
// A record written as the array of its values in field order has every
// position, save that the last `may_leave` ones may be left off.
template <std::size_t N>
Result<std::array<Json*, N>, Fail> fields_of(Json& v, const std::array<std::string_view, N>& names,
                                             std::initializer_list<std::string_view> optional, std::string_view record,
                                             std::size_t may_leave = 0) {
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n > N) return Err(Fail("invalid length " + std::to_string(n) + ", expected fewer elements in array"));
    // An entry may leave off one value, so an array of 19 or 20 passes and one of 18 fails. The
    // pointer of the value left off stays null, which the caller has to check.
    if (n + may_leave < N)
      return Err(Fail("invalid length " + std::to_string(n) + ", expected struct " + std::string(record) + " with " +
                      std::to_string(N) + " elements"));
    std::array<Json*, N> out{};
    for (std::size_t i = 0; i < n; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return Err(json_text::invalid_type(v, "struct " + std::string(record)));
  auto& members = json_text::members(v);
  std::array<Json*, N> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view n = names[i];
    Json* p = nullptr;
    // The position moves on only when a field was found, so a left-out optional field does not
    // throw off the ones after it. With the writer's order each lookup hits at once; another order
    // or an unlisted key in between just costs the search below.
    if (at < members.size() && members[at].first == n) {
      p = &members[at].second;
    } else {
      for (auto& m : members)
        if (m.first == n) {
          p = &m.second;
          break;
        }
    }
    if (p) {
      ++at;
    } else if (std::find(optional.begin(), optional.end(), n) == optional.end()) {
      // Fields are checked in the order of the names, so of several missing ones the first listed
      // is reported.
      return Err(missing(n));
    }
    out[i] = p;
  }
  return out;
}

// A string member taken out of the parsed document rather than copied.
Result<std::string, Fail> take_text(Json& v) {
  if (!v.is_string()) return Err(json_text::invalid_type(v, "a string"));
  // Moves the text out, so a value of the document can be taken once; afterwards its content must
  // not be relied on.
  return std::move(v.get_ref<std::string&>());
}

// Stores the value or returns the error from the function it stands in, so it fits only functions
// that return a Result with a Fail error. The do-while makes it a single statement, which lets it
// follow an if without braces.
#define JIV_TAKE(target, expr)        \
  do {                                \
    auto taken_ = (expr);             \
    if (!taken_) return Err(taken_.error()); \
    target = std::move(*taken_);      \
  } while (0)

// Of the four fields, the command flag alone is required, so its pointer is used without a check;
// the others may be null, which ms_of and the test before ts allow for.
Result<BindableTurn, Fail> bindable_of(Json& v) {
  std::array<Json*, 4> f;
  JIV_TAKE(f, fields_of(v, kBindableNames, {"ms", "prev_assistant_ms", "ts"}, "BindableTurn"));
  BindableTurn b;
  JIV_TAKE(b.ms, ms_of(f[0]));
  if (!f[1]->is_boolean()) return Err(json_text::invalid_type(*f[1], "a boolean"));
  b.command = f[1]->get<bool>();
  JIV_TAKE(b.prev_assistant_ms, ms_of(f[2]));
  if (f[3] && !f[3]->is_null()) JIV_TAKE(b.ts, take_text(*f[3]));
  return b;
}

// The text of the time is required here, unlike in a bindable turn, because build_row lists it
// among the operator turns without a test.
Result<DirectTurn, Fail> direct_of(Json& v) {
  std::array<Json*, 3> f;
  JIV_TAKE(f, fields_of(v, kDirectNames, {"ms", "prev_assistant_ms"}, "DirectTurn"));
  DirectTurn d;
  JIV_TAKE(d.ms, ms_of(f[0]));
  JIV_TAKE(d.ts, take_text(*f[1]));
  JIV_TAKE(d.prev_assistant_ms, ms_of(f[2]));
  return d;
}

// The first item that does not read fails the whole list, and through entry_of and read_cache the
// whole cache.
template <class T, class F>
Result<std::vector<T>, Fail> list_of(Json& v, F&& one) {
  if (!v.is_array()) return Err(json_text::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (auto& item : v) {
    auto r = one(item);
    if (!r) return Err(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<RollupEntry, Fail> entry_of(Json& v) {
  std::array<Json*, 20> f;
  // The fields named here may be missing and are therefore passed on as pointers or tested first;
  // the others are certain to be there and are dereferenced directly.
  JIV_TAKE(f, fields_of(v, kEntryNames, {"first_ms", "last_ms", "last_assistant_ms", "markers"}, "RollupEntry", 1));
  RollupEntry e;
  JIV_TAKE(e.offset, count_of(*f[0]));
  JIV_TAKE(e.head_sha, take_text(*f[1]));
  JIV_TAKE(e.head_len, count_of(*f[2]));
  JIV_TAKE(e.session, take_text(*f[3]));
  JIV_TAKE(e.counters, counts_of(*f[4]));
  JIV_TAKE(e.bindable, list_of<BindableTurn>(*f[5], bindable_of));
  JIV_TAKE(e.operator_direct, list_of<DirectTurn>(*f[6], direct_of));
  JIV_TAKE(e.first_ms, ms_of(f[7]));
  JIV_TAKE(e.last_ms, ms_of(f[8]));
  JIV_TAKE(e.tool_use, count_of(*f[9]));
  JIV_TAKE(e.tokens, session_activity::tokens_from_json(*f[10]));
  JIV_TAKE(e.lines_added, count_of(*f[11]));
  JIV_TAKE(e.lines_removed, count_of(*f[12]));
  JIV_TAKE(e.tool_errors, counts_of(*f[13]));
  JIV_TAKE(e.languages, counts_of(*f[14]));
  JIV_TAKE(e.aborted_turns, count_of(*f[15]));
  JIV_TAKE(e.last_assistant_ms, ms_of(f[16]));
  JIV_TAKE(e.relay_ids, take_texts(*f[17]));
  // note_relay_ids and build_row search this list by halving, which gives wrong answers on an
  // unsorted one, so a cache written in another order is put right here.
  if (std::adjacent_find(e.relay_ids.begin(), e.relay_ids.end(), std::greater_equal<>()) != e.relay_ids.end()) {
    std::sort(e.relay_ids.begin(), e.relay_ids.end());
    e.relay_ids.erase(std::unique(e.relay_ids.begin(), e.relay_ids.end()), e.relay_ids.end());
  }
  JIV_TAKE(e.recent_message_ids, take_texts(*f[18]));
  if (f[19]) JIV_TAKE(e.markers, counts_of(*f[19]));
  return e;
}

#undef JIV_TAKE

// ---- The cache's own text, read directly ---------------------------------------
// The cache is almost always exactly what the writer above wrote: the same keys
// in the same order, plain ASCII strings, maps and sets in ascending order.
// Such text is read here without building a JSON document; anything else (an
// escape, another key order, a missing or unknown key, a key out of order or
// repeated) is left to the general reader, which gives every answer and error.
class CanonicalText {
 public:
  // Keeps a view and no copy, so the text has to outlive the reader.
  explicit CanonicalText(std::string_view text) : t_(text) {}

  // An empty result means that the text does not have the writer's exact shape, not that it is
  // wrong; whatever was filled in by then is dropped and read_cache starts over with the parser.
  std::optional<RollupCache> read() {
    RollupCache cache;
    std::uint64_t version = 0;
    if (!lit("{\"version\":") || !count(version) || version > std::numeric_limits<std::uint32_t>::max() ||
        !lit(",\"entries\":{"))
      return std::nullopt;
    cache.version = static_cast<std::uint32_t>(version);
    if (!lit("}")) {
      do {
        std::string key;
        if (!text(key) || !lit(":")) return std::nullopt;
        // Demands a key strictly above the last one, which rules out repeats too and makes the end
        // the right place for the hinted insertion.
        if (!cache.entries.empty() && !(cache.entries.rbegin()->first < key)) return std::nullopt;
        RollupEntry e;
        if (!entry(e)) return std::nullopt;
        cache.entries.emplace_hint(cache.entries.end(), std::move(key), std::move(e));
      } while (lit(","));
      if (!lit("}")) return std::nullopt;
    }
    // The text has to end right here; even a single line feed after the last brace sends it to the
    // general reader.
    if (!lit("}") || at_ != t_.size()) return std::nullopt;
    return cache;
  }

 private:
  // Moves on only after a match, so a failed try leaves the position alone and the caller can try
  // something else, as the loops do with a comma and then the closing bracket.
  bool lit(std::string_view s) {
    if (t_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }
  bool count(std::uint64_t& out) {
    const std::size_t from = at_;
    // JSON allows 0 but not 07, while from_chars would read 7 from it, so a zero followed by a
    // digit is refused first.
    if (at_ < t_.size() && t_[at_] == '0' && at_ + 1 < t_.size() && t_[at_ + 1] >= '0' && t_[at_ + 1] <= '9')
      return false;
    const auto r = std::from_chars(t_.data() + at_, t_.data() + t_.size(), out);
    if (r.ec != std::errc() || r.ptr == t_.data() + from) return false;
    at_ = static_cast<std::size_t>(r.ptr - t_.data());
    // 12.5 or 1e3 would otherwise be read as 12 or 1 with the rest left over; the general reader
    // decides about such numbers.
    return at_ >= t_.size() || (t_[at_] != '.' && t_[at_] != 'e' && t_[at_] != 'E');
  }
  bool ms(std::optional<std::int64_t>& out) {
    if (lit("null")) {
      out.reset();
      return true;
    }
    const bool negative = at_ < t_.size() && t_[at_] == '-';
    if (negative) ++at_;
    std::uint64_t n = 0;
    if (!count(n)) return false;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: 2^63 is refused as a positive value but allowed after
    // a minus sign, as the lowest 64-bit value.
    if (negative ? n > kMax + 1 : n > kMax) return false;
    // Subtracting from 0 as unsigned avoids a signed overflow for that lowest value. For 5 it
    // gives 2^64 - 5, which the cast turns into -5.
    out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
    return true;
  }
  bool text(std::string& out) {
    if (!lit("\"")) return false;
    const std::size_t from = at_;
    while (at_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') break;
      // A backslash would start an escape, and other bytes outside plain ASCII are left to the
      // general reader, so the slice between the quotes is the value itself.
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++at_;
    }
    if (at_ >= t_.size()) return false;
    out.assign(t_.substr(from, at_ - from));
    ++at_;
    return true;
  }
  bool counts(Counts& out) {
    if (!lit("{")) return false;
    if (lit("}")) return true;
    do {
      std::string k;
      std::uint64_t n = 0;
      if (!text(k) || !lit(":") || !count(n)) return false;
      // Strictly ascending, as for the entries, so a repeated key is left to the general reader,
      // which keeps the last value.
      if (!out.empty() && !(out.rbegin()->first < k)) return false;
      out.emplace_hint(out.end(), std::move(k), n);
    } while (lit(","));
    return lit("}");
  }
  // Order is demanded for the relay ids, a sorted set; the recent message ids are in the order
  // they were seen and must not be checked for it.
  bool texts(std::vector<std::string>& out, bool ascending) {
    if (!lit("[")) return false;
    if (lit("]")) return true;
    do {
      std::string s;
      if (!text(s)) return false;
      if (ascending && !out.empty() && !(out.back() < s)) return false;
      out.push_back(std::move(s));
    } while (lit(","));
    return lit("]");
  }
  // Follows entry_json literal by literal. The conditions run from left to right and stop at the
  // first mismatch, so each read starts where the one before it ended and their order must not
  // change.
  bool entry(RollupEntry& e) {
    if (!lit("{\"offset\":") || !count(e.offset) || !lit(",\"head_sha\":") || !text(e.head_sha) ||
        !lit(",\"head_len\":") || !count(e.head_len) || !lit(",\"session\":") || !text(e.session) ||
        !lit(",\"counters\":") || !counts(e.counters) || !lit(",\"bindable\":["))
      return false;
    if (!lit("]")) {
      do {
        BindableTurn b;
        if (!lit("{\"ms\":") || !ms(b.ms)) return false;
        if (lit(",\"command\":true"))
          b.command = true;
        else if (!lit(",\"command\":false"))
          return false;
        if (!lit(",\"prev_assistant_ms\":") || !ms(b.prev_assistant_ms) || !lit(",\"ts\":")) return false;
        if (!lit("null")) {
          std::string ts;
          if (!text(ts)) return false;
          b.ts = std::move(ts);
        }
        if (!lit("}")) return false;
        e.bindable.push_back(std::move(b));
      } while (lit(","));
      if (!lit("]")) return false;
    }
    if (!lit(",\"operator_direct\":[")) return false;
    if (!lit("]")) {
      do {
        DirectTurn d;
        if (!lit("{\"ms\":") || !ms(d.ms) || !lit(",\"ts\":") || !text(d.ts) || !lit(",\"prev_assistant_ms\":") ||
            !ms(d.prev_assistant_ms) || !lit("}"))
          return false;
        e.operator_direct.push_back(std::move(d));
      } while (lit(","));
      if (!lit("]")) return false;
    }
    return lit(",\"first_ms\":") && ms(e.first_ms) && lit(",\"last_ms\":") && ms(e.last_ms) &&
           lit(",\"tool_use\":") && count(e.tool_use) && lit(",\"tokens\":{\"input\":") && count(e.tokens.input) &&
           lit(",\"output\":") && count(e.tokens.output) && lit(",\"cache_read\":") && count(e.tokens.cache_read) &&
           lit(",\"cache_write\":") && count(e.tokens.cache_write) && lit("},\"lines_added\":") &&
           count(e.lines_added) && lit(",\"lines_removed\":") && count(e.lines_removed) &&
           lit(",\"tool_errors\":") && counts(e.tool_errors) && lit(",\"languages\":") && counts(e.languages) &&
           lit(",\"aborted_turns\":") && count(e.aborted_turns) && lit(",\"last_assistant_ms\":") &&
           ms(e.last_assistant_ms) && lit(",\"relay_ids\":") && texts(e.relay_ids, true) &&
           lit(",\"recent_message_ids\":") && texts(e.recent_message_ids, false) && lit(",\"markers\":") &&
           counts(e.markers) && lit("}");
  }

  std::string_view t_;
  std::size_t at_ = 0;
};

// ---- The tail pass ---------------------------------------------------------

std::int64_t floor_div_1000(std::int64_t ms) {
  // C++ division cuts towards zero, which for times before 1970 is a second too late: -1500 / 1000
  // gives -1 and is lowered to -2, while -2000 stays -2.
  std::int64_t q = ms / 1000;
  if (ms % 1000 != 0 && ms < 0) --q;
  return q;
}

// One buffer for every pass of a thread: a fresh zeroed 8 MiB per transcript
// would cost more than the appended bytes it reads.
char* tail_buffer() {
  // The next pass on the same thread overwrites the content, so no view into it may be kept; run
  // copies what it folds into the pass text.
  thread_local const std::unique_ptr<char[]> buffer(new char[kTailBuffer]());
  return buffer.get();
}

class TailPass {
 public:
  TailPass(RollupEntry& entry, const transcript_source::TranscriptSource& source, const intel::FoldCtx& ctx)
      : entry_(entry), source_(source), ctx_(ctx), last_assistant_ms_(entry.last_assistant_ms),
        window_(entry.recent_message_ids.begin(), entry.recent_message_ids.end()) {
    // Hands the fold the message ids remembered from earlier passes, so that a message whose rows
    // continue after the old offset is known as seen.
    fold_.seen_message_ids.insert(entry.recent_message_ids.begin(), entry.recent_message_ids.end());
  }

  // Folds the whole lines between the entry's offset and `size`; the text read
  // goes to `pass_text`.
  void run(int fd, std::uint64_t size, std::string& pass_text) {
    char* buf = tail_buffer();
    std::uint64_t pos = entry_.offset;
    while (pos < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kTailBuffer, size - pos));
      std::size_t got = 0;
      while (got < want) {
        // Reads at an explicit position and may deliver less than was asked for, so the loop goes
        // on until the piece is full, the file ends or an error other than an interruption comes
        // up.
        const ssize_t r = ::pread(fd, buf + got, want - got, static_cast<off_t>(pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      // The file became shorter or could not be read. What was folded before still counts, and the
      // next run resumes at this position.
      if (got == 0) break;
      const std::string_view read(buf, got);
      // Cuts behind the last line feed. Of "a\nb\nc" four bytes are taken, and c waits for a later
      // run, when its line may be complete.
      std::size_t take = read.rfind('\n');
      if (take == std::string_view::npos) {
        // Only a line longer than the whole buffer is split; a shorter partial
        // line waits for its line feed.
        if (got < kTailBuffer || size - pos < kTailBuffer) break;
        take = got;
      } else {
        ++take;
      }
      // Kept as an index and not as a view, because appending may move the string. Just the part
      // added in this round is split into lines.
      const std::size_t from = pass_text.size();
      const std::string_view taken = read.substr(0, take);
      if (text::valid_utf8(taken))
        pass_text.append(taken);
      else
        pass_text += text::utf8_lossy(taken);
      intel::fold_internal::each_line(std::string_view(pass_text).substr(from),
                                      [this](std::string_view line) { fold_line(line); });
      // Advances by the bytes of the file, not by the text appended, whose length differs once
      // invalid UTF-8 has been replaced.
      pos += take;
    }
    // Runs after an early stop too, so that the folded lines and the offset behind them are
    // recorded together; otherwise the next run would count those lines again.
    finish(pos);
  }

 private:
  void fold_line(std::string_view line) {
    const auto row = json_text::parse(line);
    // A line that is no JSON is passed over but still lies behind the new offset, so it is not
    // tried again.
    if (!row) return;
    fold_.row(*row);
    // Brought up to date before the turns of this line are looked at, since a bindable turn stores
    // it as the start of its response time.
    if (!fold_.activity.turn_times.empty()) last_assistant_ms_ = intel::turn_ms(fold_.activity.turn_times.back());
    // An id equal to the newest in the window is not added again, so a message spread over several
    // rows in a run takes up one place and does not push older ids out.
    if (auto id = session_activity::assistant_message_id(*row); id && (window_.empty() || window_.back() != *id)) {
      window_.push_back(std::move(*id));
      while (window_.size() > kRecentIds) window_.pop_front();
    }
    for (const auto& turn : source_.line_turns(line, *row)) {
      // A blank turn counts under no label and does not move the first or last time.
      if (trimmed(turn.text).empty()) continue;
      std::optional<std::int64_t> ms;
      if (turn.ts) {
        ms = intel::turn_ms(*turn.ts);
        // Takes the minimum and not just the first time seen, because rows need not be in time
        // order and the entry already holds the times of earlier passes.
        entry_.first_ms = entry_.first_ms ? std::min(*entry_.first_ms, *ms) : *ms;
        entry_.last_ms = entry_.last_ms ? std::max(*entry_.last_ms, *ms) : *ms;
      }
      const provenance::Provenance p = provenance::classify_turn(turn.row, &ctx_.bus, entry_.session);
      const bool command =
          p.origin == provenance::Origin::Harness && p.harness == provenance::HarnessKind::CommandInvocation;
      // The labels of these turns can still change or affect others: an unknown turn may turn out
      // to be the operator's, and a command may use up a submit. The remaining labels are final
      // and are counted right away.
      if (p.origin == provenance::Origin::Unknown || command) {
        BindableTurn b{ms, command, last_assistant_ms_, std::nullopt};
        // Keeps the transcript's own text of the time, which build_row lists among the operator
        // turns should this one bind.
        if (const Json* ts = member(turn.row, "timestamp"); ts && ts->is_string()) b.ts = ts->get<std::string>();
        entry_.bindable.push_back(std::move(b));
      } else {
        ++entry_.counters[std::string(p.label())];
      }
    }
    entry_.tool_use += source_.line_tool_uses(line, *row);
  }

  void finish(std::uint64_t pos) {
    // Has to be read before the fold is moved from on the next line.
    const bool totals_seen = fold_.codex_totals;
    session_activity::Activity act = std::move(fold_).finish();
    // Per-message counts are added to those of earlier passes. For a running total the last one
    // replaces the stored one: after 30 a later 50 gives 50 and not 80, and a pass without any
    // total keeps the 30.
    if (!source_.tokens_cumulative()) {
      entry_.tokens.input += act.tokens.input;
      entry_.tokens.output += act.tokens.output;
      entry_.tokens.cache_read += act.tokens.cache_read;
      entry_.tokens.cache_write += act.tokens.cache_write;
    } else if (totals_seen) {
      entry_.tokens = act.tokens;  // a running total already holds everything before it
    }
    entry_.lines_added += act.lines_added;
    entry_.lines_removed += act.lines_removed;
    entry_.aborted_turns += act.aborted_turns;
    for (const auto& [k, n] : act.tool_errors) entry_.tool_errors[k] += n;
    for (const auto& [k, n] : act.languages) entry_.languages[k] += n;
    // The last assistant time and the id window go back into the entry so that the next pass
    // starts where this one stopped.
    entry_.last_assistant_ms = last_assistant_ms_;
    entry_.recent_message_ids.assign(window_.begin(), window_.end());
    entry_.offset = pos;
  }

  RollupEntry& entry_;
  const transcript_source::TranscriptSource& source_;
  const intel::FoldCtx& ctx_;
  session_activity::ActivityFold fold_;
  std::optional<std::int64_t> last_assistant_ms_;
  // The newest message ids, oldest in front, held to kRecentIds so that the cache does not grow
  // with the transcript.
  std::deque<std::string> window_;
};

// Mail to the session found in this pass stays delivered in later runs, whose
// passes no longer hold its text.
void note_relay_ids(RollupEntry& entry, const provenance::BusIndex& bus, std::string_view session,
                    std::string_view pass_text) {
  if (pass_text.empty()) return;
  for (const auto& r : bus.rows) {
    // An empty id has to be left out because searching for an empty text always succeeds; the body
    // is tested for the same reason below.
    if (!r.to_session || *r.to_session != session || r.id.empty()) continue;
    // The one search serves two ends: it tells whether the id is known already and gives the place
    // where inserting it keeps the list sorted.
    const auto at = std::lower_bound(entry.relay_ids.begin(), entry.relay_ids.end(), r.id);
    if (at != entry.relay_ids.end() && *at == r.id) continue;
    const std::string_view body = trimmed(r.body);
    if (pass_text.find(r.id) != std::string_view::npos || (!body.empty() && pass_text.find(body) != std::string_view::npos))
      entry.relay_ids.insert(at, std::string(r.id));
  }
}

void response_gap(std::vector<std::uint64_t>& out, const std::optional<std::int64_t>& ms,
                  const std::optional<std::int64_t>& prev) {
  if (!ms || !prev) return;
  // The turn is cut to its whole second while the assistant's time keeps its fraction: 105900 ms
  // after 100400 ms gives 105 - 100.4 = 4.6, stored as 4.
  const double gap = static_cast<double>(floor_div_1000(*ms)) - static_cast<double>(*prev) / 1000.0;
  // Gaps under two seconds or over an hour are left out and not clamped to the bounds.
  if (gap >= 2.0 && gap <= 3600.0) out.push_back(static_cast<std::uint64_t>(gap));
}

}  // namespace

namespace {

// Takes the version and the entries apart, so that save_store can write its entries without
// copying them into a RollupCache first.
std::string document(std::uint32_t version, const std::map<std::string, RollupEntry>& entries) {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"entries\":{";
  std::size_t hint = 64;
  for (const auto& [k, e] : entries) hint += k.size() + 4 + size_hint(e);
  out.reserve(hint);
  bool first = true;
  for (const auto& [k, e] : entries) {
    if (!first) out += ',';
    first = false;
    text_value(out, k);
    out += ':';
    entry_json(out, e);
  }
  out += "}}";
  return out;
}

}  // namespace

std::string cache_json(const RollupCache& cache) { return document(cache.version, cache.entries); }

Result<RollupCache, std::string> read_cache(std::string_view text) {
  // Failing here costs nothing but time: the parser below reads the same text from the start.
  if (auto canonical = CanonicalText(text).read()) return std::move(*canonical);
  RecordKeys policy;
  auto parsed = json_text::parse_with(text, policy, policy.repeated);
  if (!parsed) return Err(parsed.error().message());
  std::optional<Json> doc = std::move(parsed->value);
  std::array<Json*, 2> f;
  {
    auto r = fields_of(*doc, kCacheNames, {}, "RollupCache");
    if (!r) return Err(r.error());
    f = std::move(*r);
  }
  RollupCache cache;
  auto version = json_text::unsigned_field(*f[0], std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!version) return Err(version.error());
  cache.version = static_cast<std::uint32_t>(*version);
  if (!f[1]->is_object()) return Err(json_text::invalid_type(*f[1], "a map"));
  for (auto& [k, v] : json_text::members(*f[1])) {
    auto e = entry_of(v);
    if (!e) return Err(e.error());
    // Also keeps the last of two entries with the same path, which RecordKeys lets through.
    cache.entries.insert_or_assign(cache.entries.end(), k, std::move(*e));  // written in key order
  }
  return cache;
}

void RollupStore::retain_existing() {
  std::erase_if(entries, [](const auto& kv) {
    struct stat st {};
    // Any failure of the lookup drops the entry, not just a deleted file; such a transcript is
    // read from its start if it turns up again.
    return ::stat(kv.first.c_str(), &st) != 0;
  });
}

// Does not report failure: a cache that is missing, unreadable or of another version gives an
// empty store, and the transcripts are read from their start. The path is set in each case, so
// that saving works afterwards.
RollupStore load_store(const fs::path& path) {
  RollupStore store;
  store.path = path;
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text) return store;
  auto cache = read_cache(*text);
  if (!cache || cache->version != kVersion) return store;
  store.entries = std::move(cache->entries);
  return store;
}

void save_store(RollupStore& store) {
  store.retain_existing();
  std::string doc;
  try {
    // The whole text is built before the disk is touched, so a failure in here cannot harm the
    // cache that is there.
    doc = document(kVersion, store.entries);
  } catch (const std::exception&) {
    return;  // text the writer refuses; the old cache stays
  }
  std::error_code ec;
  if (store.path.has_parent_path()) fs::create_directories(store.path.parent_path(), ec);
  fs::path tmp = store.path;
  // The temporary file stays in the same directory, because a rename replaces its target in one
  // step only within a file system.
  tmp.replace_extension("json.tmp");
  // O_NOFOLLOW makes the open fail on a symbolic link instead of writing through it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A temporary file left by an older run may carry other bits.
  const bool written = ::fchmod(fd, 0600) == 0 && atomic_file::write_all(fd, doc) == 0;
  // A failed write may show up only at close, so both have to succeed before the new file takes
  // the old one's place.
  if (::close(fd) != 0 || !written) return;
  fs::rename(tmp, store.path, ec);
}

// The pointer leads into the store's map: adding other entries leaves it valid, but removing this
// one, as retain_existing may, does not. It is null when the start of a transcript that needs a
// new entry cannot be read.
const RollupEntry* advance(RollupStore& store, const transcript_source::SessionFile& file,
                           const transcript_source::TranscriptSource& source, const intel::FoldCtx& ctx,
                           std::string& pass_text) {
  const std::string key = text::utf8_lossy(file.path.string());
  RollupEntry* entry = nullptr;
  if (auto found = store.entries.find(key); found != store.entries.end()) {
    const auto head = activity_fold::head_sample(file.path, found->second.head_len);
    // The entry is trusted to go on only if the file still reaches its offset and starts with the
    // same bytes; a file that was cut or rewritten gets a new entry and is read from the start.
    if (head && file.bytes >= found->second.offset && *head == found->second.head_sha) entry = &found->second;
  }
  if (!entry) {
    // The head length is fixed now: a transcript first seen short is known by
    // those bytes for the life of its entry.
    RollupEntry fresh;
    fresh.head_len = std::min(file.bytes, kHeadCap);
    auto head = activity_fold::head_sample(file.path, fresh.head_len);
    if (!head) return nullptr;  // the store keeps what it had under this path
    fresh.head_sha = std::move(*head);
    fresh.session = file.session_id;
    // Replaces an outdated entry as a whole, so no count from the old content gets into the new
    // one.
    entry = &store.entries.insert_or_assign(key, std::move(fresh)).first->second;
  }
  // The stored entry is advanced in place: what a pass folded stays folded
  // even when a later read of it fails.
  if (entry->offset < file.bytes) {
    // If the file does not open, the entry stands as earlier passes left it and a row can still be
    // built from it.
    if (auto fd = safe_read::open_regular(file.path, O_RDONLY | O_CLOEXEC, 0)) {
      // Reads up to the size in the session file record; bytes appended since then wait for the
      // next run.
      TailPass(*entry, source, ctx).run(*fd, file.bytes, pass_text);
      ::close(*fd);
    }
  }
  // Needs the text of the pass just made. The whole string is searched, so the caller should hand
  // it in empty, or older text counts as part of this transcript.
  note_relay_ids(*entry, ctx.bus, file.session_id, pass_text);
  return entry;
}

intel::SessionRow build_row(std::string_view harness, const transcript_source::SessionFile& file,
                            const RollupEntry& entry, std::string_view pass_text, intel::FoldCtx& ctx) {
  intel::SessionRow row = intel::fold_internal::row_head(harness, file);
  // The row starts with its known labels at 0, and a stored label that is not among them is
  // dropped and not added.
  for (const auto& [label, n] : entry.counters)
    if (auto it = row.counters.find(label); it != row.counters.end()) it->second = n;

  for (const DirectTurn& d : entry.operator_direct) {
    ++row.counters["operator"];
    row.operator_turns.push_back(d.ts);
    response_gap(row.response_s, d.ms, d.prev_assistant_ms);
  }
  // Offered again at every run: a submit recorded since the last one binds now.
  // A session the witness holds no submit for binds none of them.
  const bool witnessed = ctx.witness.has_session(row.session);
  std::uint64_t commands = 0, bound_turns = 0, unbound = 0;
  for (const BindableTurn& b : entry.bindable) {
    // Commands are offered to the witness too, so that a command uses up its own submit and a
    // later turn cannot take it. Binding changes the witness, so it comes last, after the checks
    // for a known session and a time.
    const bool bound = witnessed && b.ms && ctx.witness.bind(row.session, *b.ms);
    if (b.command) {
      // Counted as a command whether or not a submit was bound; the binding mattered just for the
      // turns after it.
      ++commands;
    } else if (bound) {
      ++bound_turns;
      if (b.ts) row.operator_turns.push_back(*b.ts);
      response_gap(row.response_s, b.ms, b.prev_assistant_ms);
    } else {
      ++unbound;
    }
  }
  // Added and not assigned, because the stored counters and the direct operator turns may already
  // have put something under these labels.
  row.counters["harness_command_invocation"] += commands;
  row.counters["operator"] += bound_turns;
  row.counters["unknown"] += unbound;

  // Sees just the text read in this run, so mail delivered earlier looks undelivered at first; the
  // stored ids correct that below, and they can set the mark but not take it back.
  row.relay = intel::relay_facets(ctx.bus, row.session, pass_text);
  for (auto& f : row.relay)
    if (!f.id.empty() && std::binary_search(entry.relay_ids.begin(), entry.relay_ids.end(), f.id)) f.delivered = true;

  if (entry.first_ms && entry.last_ms) {
    // Floors to the whole second, so a first turn at 0.25 s past the second reports that second
    // itself.
    row.started = intel::fold_internal::started_at(floor_div_1000(*entry.first_ms));
    // turn_ms can saturate at both ends of the 64-bit range, and the difference of two such times
    // would overflow 64 bits. From 250 ms to 60700 ms is 60450 ms, which is cut to 60 s.
    const __int128 span = static_cast<__int128>(*entry.last_ms) - *entry.first_ms;
    const __int128 secs = span / 1000;
    row.duration_s = secs > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                                       : static_cast<std::int64_t>(secs);
  }
  row.tool_use = entry.tool_use;
  // The tokens, lines, tool errors and languages are set even when they are zero or empty, so a
  // row built here always has the four together.
  row.tokens = entry.tokens;
  row.lines = intel::Lines{entry.lines_added, entry.lines_removed};
  row.tool_errors = entry.tool_errors;
  row.languages = entry.languages;
  // Comes last because it works from the counters, the duration and the modification time set
  // before it.
  intel::fold_internal::finish_row(row, ctx, entry.aborted_turns);
  return row;
}

}  // namespace jiv::intel_rollup
