/*
 * Decodes JSON into fold rows, facets and runs the way a strict typed decoder would, and words
 * each failure as an error message. File text is read in two passes: the parse drives a Placer,
 * which notes byte offsets under each known value's path and refuses repeated record members, then
 * Node-based readers walk the parsed value and look up those offsets when something is wrong.
 * Field tables drive both passes, and a field's position in its table is the number the readers
 * branch on, so table and reader must change together. Fold rows come already parsed and skip the
 * first pass, so their faults carry no position.
 */
#include "intel/categories/records.h"

#include <functional>
#include <limits>
#include <span>
#include <utility>

#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"

namespace jiv::intel_insights {
namespace {

using json_text::invalid_type;

// What a value is read as, so that the reading pass knows which objects are
// records (where a member given twice is refused) and which values to place.
enum class Kind {
  // Everything below an ignored value is ignored too, so unknown subtrees are neither placed nor
  // checked for repeated members by the Placer.
  ignored,
  scalar,
  texts,
  run,
  category,
  categories,
  subcategory,
  subcategories,
  suggestion,
  suggestions,
  fix,
  facet,
  facet_key,
};

// A defaulted field may be left out in either form but may not be null unless its reader takes
// null. An optional one may be null, and may be missing from an object but not from an array.
enum class Presence { required, defaulted, optional };

struct Field {
  std::string_view key;
  Presence presence;
  // Only the Placer looks at the kind; the typed reader is chosen by the field's index instead.
  Kind kind = Kind::scalar;
};

struct Schema {
  // Shown to the user in wrong-type and wrong-length messages.
  std::string_view name;
  std::span<const Field> fields;
};

constexpr Presence kReq = Presence::required, kDef = Presence::defaulted, kOpt = Presence::optional;

// The order is the array form of the record and also the case numbers in fold_row, so a new field
// in the middle shifts both. Kinds stay at scalar because no Placer runs over fold rows.
constexpr Field kFoldRowFields[] = {
    {"session", kReq}, {"sampled", kDef},     {"tool_use", kReq},      {"commits", kDef},   {"duration_s", kOpt},
    {"tokens", kOpt},  {"tool_errors", kOpt}, {"interruptions", kDef}, {"pr_number", kOpt}, {"node", kOpt},
    {"mtime", kReq},   {"size", kReq},        {"relay", kDef}};
constexpr Field kRelayFields[] = {{"within_contract", kReq}};
constexpr Field kFacetFields[] = {{"key", kReq, Kind::facet_key}, {"friction", kReq}};
constexpr Field kFacetKeyFields[] = {{"session", kReq}, {"mtime", kReq}, {"size", kReq}};
// Fields with a kind of their own are the ones the Placer descends into; leaving the kind off
// would lose the offsets of everything nested inside.
constexpr Field kRunFields[] = {{"schema", kReq},
                                {"question", kDef},
                                {"question_key", kDef},
                                {"categories", kReq, Kind::categories},
                                {"suggestions", kDef, Kind::suggestions}};
constexpr Field kCategoryFields[] = {{"name", kReq},
                                     {"description", kDef},
                                     {"sessions", kReq, Kind::texts},
                                     {"subcategories", kDef, Kind::subcategories}};
constexpr Field kSubcategoryFields[] = {{"name", kReq}, {"description", kDef}, {"sessions", kReq, Kind::texts}};
constexpr Field kSuggestionFields[] = {{"friction", kReq},
                                       {"cause", kReq},
                                       {"example_sessions", kReq, Kind::texts},
                                       {"evidence", kDef},
                                       {"events", kDef, Kind::texts},
                                       {"fix", kReq, Kind::fix},
                                       {"node", kReq},
                                       {"metric", kReq}};
constexpr Field kFixFields[] = {{"kind", kReq}, {"target", kReq}, {"text", kReq}};

constexpr Schema kFoldRow{"FoldRow", kFoldRowFields};
constexpr Schema kRelay{"RelayIn", kRelayFields};
constexpr Schema kFacet{"Facet", kFacetFields};
constexpr Schema kFacetKey{"FacetKey", kFacetKeyFields};
constexpr Schema kRun{"Run", kRunFields};
constexpr Schema kCategory{"RunCategory", kCategoryFields};
constexpr Schema kSubcategory{"RunSubcategory", kSubcategoryFields};
constexpr Schema kSuggestion{"SuggestionIn", kSuggestionFields};
constexpr Schema kFix{"FixIn", kFixFields};

// A null result also marks a kind as not being a record, which is how lists and plain values are
// told apart from structs.
const Schema* schema_of(Kind k) {
  switch (k) {
    case Kind::run:
      return &kRun;
    case Kind::category:
      return &kCategory;
    case Kind::subcategory:
      return &kSubcategory;
    case Kind::suggestion:
      return &kSuggestion;
    case Kind::fix:
      return &kFix;
    case Kind::facet:
      return &kFacet;
    case Kind::facet_key:
      return &kFacetKey;
    default:
      return nullptr;
  }
}

// The kind of an element of a list kind.
Kind element_of(Kind k) {
  switch (k) {
    case Kind::texts:
      return Kind::scalar;
    case Kind::categories:
      return Kind::category;
    case Kind::subcategories:
      return Kind::subcategory;
    case Kind::suggestions:
      return Kind::suggestion;
    default:
      return Kind::ignored;
  }
}

// Unlisted keys come out as ignored, and so does any key when the parent is not a record, such as
// an object standing where a list belongs.
Kind member_kind(Kind parent, std::string_view key) {
  if (const Schema* s = schema_of(parent))
    for (const Field& f : s->fields)
      if (f.key == key) return f.kind;
  return Kind::ignored;
}

// A record may be written as an array, so its items take their kinds from the field table: item 3
// of a run array is its categories, and item 5 is past the table and ignored.
Kind item_kind(Kind parent, std::size_t i) {
  if (const Schema* s = schema_of(parent)) return i < s->fields.size() ? s->fields[i].kind : Kind::ignored;
  return element_of(parent);
}

// Where each placed value of a text begins and ends, by its path of members and
// indexes from the top.
using Places = std::map<std::string, std::pair<std::size_t, std::size_t>>;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reading pass over a run or facet file: records refuse a member of theirs
// given twice; records, their parts and their lists are placed.
class Placer : public json_text::SaxPolicy {
 public:
  // The text is only viewed and the places are filled through a reference, so both must outlive
  // the placer.
  Placer(std::string_view text, Kind root, Places& places) : text_(text), root_(root), places_(places) {}

  // Set just before key() stops the parse, so that the parse error can name the member.
  std::string repeated;

  bool scalar(std::size_t) override {
    auto [kind, path] = next_child();
    if (kind == Kind::ignored) return true;
    // For `[12,3]`, the 12 is reported once the comma is read, at offset 4; the byte before that
    // is the comma, so the end becomes 3, just past the 2. A number that closes the text has no
    // such byte and is left alone.
    std::size_t at = read_pos ? *read_pos : 0;
    // A number ends only once the byte after it is read; strings and literals end on their own.
    if (at > 0 && at <= text_.size() &&
        (json_space(text_[at - 1]) || text_[at - 1] == ',' || text_[at - 1] == ']' || text_[at - 1] == '}'))
      --at;
    // Start and end are the same because faults on plain values only ever use the end.
    places_[path] = {at, at};
    return true;
  }
  bool open(std::span<const json_text::OpenLevel> levels) override {
    // Must run before the push below, since it reads the parent from the top of the stack.
    auto [kind, path] = next_child();
    if (kind != Kind::ignored) places_[path] = {read_pos ? *read_pos : 0, 0};
    // Ignored levels are pushed as well, so that each close() pops the level its own open()
    // pushed.
    stack_.push_back(Level{kind, levels.back().object, std::move(path), 0, {}});
    return true;
  }
  bool key(std::span<const json_text::OpenLevel>, std::string_view k, bool again) override {
    Level& top = stack_.back();
    top.key = std::string(k);
    // Only members listed in the record's table are refused when repeated; repeats of unknown
    // members, or inside a plain map, do not stop the parse here.
    if (again && schema_of(top.kind) && member_kind(top.kind, k) != Kind::ignored) {
      repeated = top.key;
      return false;
    }
    return true;
  }
  void close(std::span<const json_text::OpenLevel>, std::size_t end) override {
    // Completes the entry open() began with an end of 0.
    if (stack_.back().kind != Kind::ignored) places_[stack_.back().path].second = end;
    stack_.pop_back();
  }

 private:
  struct Level {
    Kind kind;
    bool object;
    std::string path;
    // Array elements begun so far, which is the index of the next one.
    std::size_t items;
    // The member name last read, kept until its value arrives.
    std::string key;
  };

  // Names the value about to begin, as in `/categories/0/sessions/2`. It advances the array index,
  // so it must be called exactly once per value; a second call would shift the paths of all later
  // items.
  std::pair<Kind, std::string> next_child() {
    if (stack_.empty()) return {root_, ""};
    Level& top = stack_.back();
    // Neither a path nor an index is kept below an ignored value, as nothing there is placed.
    if (top.kind == Kind::ignored) return {Kind::ignored, {}};
    if (top.object) return {member_kind(top.kind, top.key), top.path + "/" + top.key};
    const std::size_t i = top.items++;
    return {item_kind(top.kind, i), top.path + "/" + std::to_string(i)};
  }

  std::string_view text_;
  Kind root_;
  Places& places_;
  std::vector<Level> stack_;
};

// A fault and the offset where reading stopped (0 for values read unplaced).
struct Fault {
  std::string message;
  std::size_t at = 0;
};

template <class T>
using Got = Result<T, Fault>;

// One value being read, with where it stands in its text when it has one.
struct Node {
  // Held by reference, so the parsed document must outlive every node made from it.
  const Json& value;
  // Has to be spelled exactly as Placer::next_child spells it, or the lookup finds nothing and the
  // fault falls back to offset 0.
  std::string path;
  // Null when the value did not come from text read here.
  const Places* places = nullptr;

  // The key must exist in the object; callers pass only keys they are iterating over.
  Node member(std::string_view key) const {
    return Node{value.at(std::string(key)), path + "/" + std::string(key), places};
  }
  Node item(std::size_t i) const { return Node{value.at(i), path + "/" + std::to_string(i), places}; }
  std::size_t end() const { return bound(false); }
  // A wrong type is found at the bracket that opens a list or object, after any other value.
  Fault wrong(std::string_view expected) const {
    // A list or object given where a string belongs is reported at its opening bracket, while a
    // number given there is reported just past its last digit.
    return Fault{invalid_type(value, expected), value.is_structured() ? bound(true) : end()};
  }

 private:
  std::size_t bound(bool start) const {
    if (!places) return 0;
    auto it = places->find(path);
    if (it == places->end()) return 0;
    return start ? it->second.first : it->second.second;
  }
};

Got<std::uint64_t> count(const Node& n) {
  // The limit is the full u64 range, so whatever unsigned_field refuses becomes a fault at the end
  // of the value.
  auto v = json_text::unsigned_field(n.value, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!v) return Err(Fault{v.error(), n.end()});
  return *v;
}

Got<std::int64_t> signed_count(const Node& n) {
  // Tested first because is_number_integer() also holds for unsigned values, and reading a large
  // one as i64 would wrap. 9223372036854775807 passes, while one more is refused as an invalid
  // value, not as a wrong type.
  if (n.value.is_number_unsigned()) {
    if (n.value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Err(Fault{"invalid value: integer `" + n.value.dump() + "`, expected i64", n.end()});
    return static_cast<std::int64_t>(n.value.get<std::uint64_t>());
  }
  // Negative integers land here; fractions and non-numbers go on to the wrong-type fault.
  if (n.value.is_number_integer()) return n.value.get<std::int64_t>();
  return Err(n.wrong("i64"));
}

Got<std::string> text(const Node& n) {
  if (!n.value.is_string()) return Err(n.wrong("a string"));
  return n.value.get<std::string>();
}

Got<bool> boolean(const Node& n) {
  if (!n.value.is_boolean()) return Err(n.wrong("a boolean"));
  return n.value.get<bool>();
}

template <class T, class Read>
Got<std::vector<T>> list(const Node& n, Read read) {
  if (!n.value.is_array()) return Err(n.wrong("a sequence"));
  std::vector<T> out;
  out.reserve(n.value.size());
  // Stops at the first bad element, and nothing read before it is returned.
  for (std::size_t i = 0; i < n.value.size(); ++i) {
    auto got = read(n.item(i));
    if (!got) return Err(got.error());
    out.push_back(std::move(*got));
  }
  return out;
}

Got<std::vector<std::string>> texts(const Node& n) { return list<std::string>(n, text); }

using Take = std::function<Got<void>(std::size_t field, const Node& value)>;

// A struct read as a typed decoder reads one: an object by its members, in the
// order written (unlisted ones skipped), or an array of its values in member
// order, short arrays taking the defaults of the positions they leave out.
Got<void> read_struct(const Node& n, const Schema& s, const Take& take) {
  const auto& fields = s.fields;
  if (n.value.is_object()) {
    // Tells a missing member from one that was present but null, for the check after the loop.
    std::vector<bool> seen(fields.size());
    for (const auto& [key, value] : n.value.items()) {
      std::size_t f = 0;
      while (f < fields.size() && fields[f].key != key) ++f;
      if (f == fields.size()) continue;
      seen[f] = true;
      // A null leaves the field as the fresh record had it. For a defaulted or required field the
      // null goes on to the reader, so `"sampled": null` fails as not being a boolean.
      if (fields[f].presence == Presence::optional && value.is_null()) continue;
      if (auto took = take(f, n.member(key)); !took) return took;
    }
    // Runs after all members are read, so a bad value is reported ahead of a missing one. Among
    // several missing fields, the first in table order is named.
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (!seen[f] && fields[f].presence == Presence::required)
        return Err(Fault{"missing field `" + std::string(fields[f].key) + "`", n.end()});
    return {};
  }
  if (n.value.is_array()) {
    // A fold row of 12 items is accepted because only the defaulted relay is left out. One of 4
    // items fails at index 4, the optional duration_s, with "invalid length 4, expected struct
    // FoldRow with 13 elements".
    const std::size_t given = n.value.size();
    for (std::size_t i = 0; i < given && i < fields.size(); ++i) {
      if (fields[i].presence == Presence::optional && n.value[i].is_null()) continue;
      if (auto took = take(i, n.item(i)); !took) return took;
    }
    // A missing position takes its default; the first one without (optional ones too) fails.
    for (std::size_t i = given; i < fields.size(); ++i)
      if (fields[i].presence != Presence::defaulted)
        return Err(Fault{"invalid length " + std::to_string(i) + ", expected struct " + std::string(s.name) + " with " +
                             std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"),
                         n.end()});
    // Checked last, so a fault in one of the known positions is reported before the surplus.
    if (given > fields.size())
      return Err(Fault{"invalid length " + std::to_string(given) + ", expected fewer elements in array", n.end()});
    return {};
  }
  return Err(n.wrong("struct " + std::string(s.name)));
}

// Assigns a read value to `slot`, or hands the fault on.
template <class T, class U>
Got<void> into(T& slot, Got<U> got) {
  // On a fault the slot keeps its value. The types may differ as long as the slot can be assigned
  // from what was read.
  if (!got) return Err(got.error());
  slot = std::move(*got);
  return {};
}

// A record of schema `s` read into a fresh T, `fill` taking each present field.
template <class T, class Fill>
Got<T> record(const Node& n, const Schema& s, Fill fill) {
  // Fields that are absent, or optional and null, keep whatever T's own initialisers give them, so
  // the defaults live in the record types and not in the schemas.
  T out;
  auto read = read_struct(n, s, [&](std::size_t f, const Node& v) -> Got<void> { return fill(out, f, v); });
  if (!read) return Err(read.error());
  return out;
}

Got<RelayIn> relay_in(const Node& n) {
  // The schema has a single field, so the index is not needed.
  return record<RelayIn>(n, kRelay,
                         [](RelayIn& r, std::size_t, const Node& v) { return into(r.within_contract, boolean(v)); });
}

Got<std::map<std::string, std::uint64_t>> count_map(const Node& n) {
  // Unlike a record, every key is accepted here and each value must be a u64; an empty object
  // gives an empty map.
  if (!n.value.is_object()) return Err(n.wrong("a map"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& [key, value] : n.value.items()) {
    auto c = count(n.member(key));
    if (!c) return Err(c.error());
    out[key] = *c;
  }
  return out;
}

Got<FoldRow> fold_row(const Node& n) {
  return record<FoldRow>(n, kFoldRow, [](FoldRow& r, std::size_t f, const Node& v) -> Got<void> {
    // Case numbers are positions in kFoldRowFields, and the default case is relay, the last of
    // them at index 12.
    switch (f) {
      case 0:
        return into(r.session, text(v));
      case 1:
        return into(r.sampled, boolean(v));
      case 2:
        return into(r.tool_use, count(v));
      case 3:
        return into(r.commits, count(v));
      case 4:
        return into(r.duration_s, signed_count(v));
      case 5: {
        auto t = session_activity::tokens_from_json(v.value);
        // The token reader supplies its own message, and only the offset is added here.
        if (!t) return Err(Fault{t.error(), v.end()});
        r.tokens = *t;
        return {};
      }
      case 6:
        return into(r.tool_errors, count_map(v));
      case 7:
        return into(r.interruptions, count(v));
      case 8:
        return into(r.pr_number, count(v));
      case 9:
        return into(r.node, text(v));
      case 10:
        return into(r.mtime, count(v));
      case 11:
        return into(r.size, count(v));
      default:
        return into(r.relay, list<RelayIn>(v, relay_in));
    }
  });
}

Got<FacetKey> facet_key(const Node& n) {
  return record<FacetKey>(n, kFacetKey, [](FacetKey& k, std::size_t f, const Node& v) -> Got<void> {
    if (f == 0) return into(k.session, text(v));
    // Index 1 is mtime and index 2 is size; both are plain counts, so swapping them in the table
    // would go unnoticed by the type checks.
    return into(f == 1 ? k.mtime : k.size, count(v));
  });
}

Got<Facet> facet(const Node& n) {
  return record<Facet>(n, kFacet, [](Facet& out, std::size_t f, const Node& v) -> Got<void> {
    if (f == 0) return into(out.key, facet_key(v));
    return into(out.friction, text(v));
  });
}

Got<RunSubcategory> subcategory(const Node& n) {
  return record<RunSubcategory>(n, kSubcategory, [](RunSubcategory& s, std::size_t f, const Node& v) -> Got<void> {
    // The sessions are the only list; the two other fields are strings and share the line below.
    if (f == 2) return into(s.sessions, texts(v));
    return into(f == 0 ? s.name : s.description, text(v));
  });
}

Got<RunCategory> category(const Node& n) {
  return record<RunCategory>(n, kCategory, [](RunCategory& c, std::size_t f, const Node& v) -> Got<void> {
    switch (f) {
      case 0:
        return into(c.name, text(v));
      case 1:
        return into(c.description, text(v));
      case 2:
        return into(c.sessions, texts(v));
      default:
        return into(c.subcategories, list<RunSubcategory>(v, subcategory));
    }
  });
}

Got<FixIn> fix(const Node& n) {
  return record<FixIn>(n, kFix, [](FixIn& x, std::size_t f, const Node& v) {
    return into(f == 0 ? x.kind : f == 1 ? x.target : x.text, text(v));
  });
}

Got<SuggestionIn> suggestion(const Node& n) {
  return record<SuggestionIn>(n, kSuggestion, [](SuggestionIn& s, std::size_t f, const Node& v) -> Got<void> {
    // Follows the order of kSuggestionFields, with metric, at index 7, as the default case.
    switch (f) {
      case 0:
        return into(s.friction, text(v));
      case 1:
        return into(s.cause, text(v));
      case 2:
        return into(s.example_sessions, texts(v));
      case 3:
        return into(s.evidence, text(v));
      case 4:
        return into(s.events, texts(v));
      case 5:
        return into(s.fix, fix(v));
      case 6:
        return into(s.node, text(v));
      default:
        return into(s.metric, text(v));
    }
  });
}

Got<Run> run(const Node& n) {
  return record<Run>(n, kRun, [](Run& r, std::size_t f, const Node& v) -> Got<void> {
    // The default case is suggestions, at index 4. A run array of four items is therefore complete
    // and keeps the default for them.
    switch (f) {
      case 0:
        return into(r.schema, count(v));
      case 1:
        return into(r.question, text(v));
      case 2:
        return into(r.question_key, text(v));
      case 3:
        return into(r.categories, list<RunCategory>(v, category));
      default:
        return into(r.suggestions, list<SuggestionIn>(v, suggestion));
    }
  });
}

// Reads a record of `root` kind from a file's text with `read`; every fault placed.
template <class T, class Read>
Result<T, std::string> from_text(std::string_view text, Kind root, Read read) {
  // Shared by both passes: the placer fills it during the parse and the nodes only read it, so it
  // has to live until the reader returns.
  Places places;
  Placer placer(text, root, places);
  auto parsed = json_text::parse_with(text, placer, placer.repeated);
  // Syntax errors and repeated members end here, and their message is passed on as it is, with no
  // suffix added.
  if (!parsed) return Err(parsed.error().message());
  // The empty path matches the one the placer gives the top value.
  auto got = read(Node{parsed->value, "", &places});
  // Turns the fault's byte offset into the position text that ends the message.
  if (!got) return Err(got.error().message + json_text::position_suffix(text, got.error().at));
  return std::move(*got);
}

}  // namespace

Result<FoldRow, std::string> read_fold_row(const Json& value) {
  // With no places, every fault sits at offset 0, so only its message is returned.
  auto got = fold_row(Node{value, "", nullptr});
  if (!got) return Err(got.error().message);
  return std::move(*got);
}

// The kind and the reader must describe the same record; a mismatch would leave faults without
// their true offsets.
Result<Facet, std::string> read_facet(std::string_view text) { return from_text<Facet>(text, Kind::facet, facet); }

Result<Run, std::string> read_run(std::string_view text) { return from_text<Run>(text, Kind::run, run); }

}  // namespace jiv::intel_insights
