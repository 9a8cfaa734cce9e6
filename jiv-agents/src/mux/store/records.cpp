// The document's reader and writer. Reading is strict: a value of the wrong type,
// a missing required key or a key given twice fails the whole document, and only
// keys the record does not know are read past. The reader walks the parsed value
// in text order and counts every array and object it passes, so a fault found in
// the value can still be placed at the closing brace of its record in the text.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"
#include "mux/store/squad_store.h"

namespace jiv::squad_store {

using json_text::Json;

// These words go into the document's state key, and Reader::external_state compares against them
// when reading, so both directions share one table. Changing a word here would make documents
// already holding the old word fail to read.
std::string_view spelling(ExternalState s) {
  switch (s) {
    case ExternalState::stopping:
      return "stopping";
    case ExternalState::stopped:
      return "stopped";
    case ExternalState::removing:
      return "removing";
    case ExternalState::failed:
      return "failed";
    case ExternalState::unknown:
      return "unknown";
  }
  // Reached by a value outside the enumerators, for instance one made by a cast. It is written as
  // "unknown" and so reads back as ExternalState::unknown.
  return "unknown";
}

// The prefix keeps a name and a key with the same letters apart: a squad named "k" gives "name:k",
// one with only the key "k" gives "key:k". A name wins over a key, and a squad with neither has no
// identity at all.
std::optional<std::string> identity(std::string_view name, std::string_view key) {
  if (!name.empty()) return "name:" + std::string(name);
  if (!key.empty()) return "key:" + std::string(key);
  return std::nullopt;
}

// When two rows share an identity the later one replaces the earlier, and rows without an identity
// are dropped, so the map can be smaller than the list. Rows are copied, so the result does not
// depend on the vector afterwards.
std::map<std::string, StoredSquad> squads_by_identity(const std::vector<StoredSquad>& squads) {
  std::map<std::string, StoredSquad> out;
  for (const StoredSquad& row : squads)
    if (auto id = identity(row.name, row.key)) out.insert_or_assign(std::move(*id), row);
  return out;
}

namespace {

// Which records the text opens, as it is read: a key that its record knows may
// not come twice, one it does not know may (its value is read past either way),
// and the mux's layout records refuse any key given twice, as their own reader does.
class Records : public json_text::SaxPolicy {
 public:
  // The key that was refused, set just before key() returns false; read_document puts it into the
  // duplicate field message.
  std::string repeated;
  /// Where each record object closes, records numbered in the order they open.
  std::vector<size_t> record_end;

  // By this call the new container is already the last level, so the one before it is its parent,
  // whose current key tells what the container holds. The outermost container has no parent and is
  // taken as the store record.
  bool open(std::span<const json_text::OpenLevel> levels) override {
    const Shape child =
        stack_.empty() ? Shape{Kind::record, Rec::store} : shape_in(stack_.back(), levels[levels.size() - 2].key);
    // A number goes to objects in a record's place and to nothing else. An array standing there
    // gets none, which matches Reader::enter_object, where a value that is not an object takes no
    // ordinal.
    size_t ordinal = kNoRecord;
    if (child.kind == Kind::record && levels.back().object) {
      // The number is taken on opening and the place filled in on closing, because inner records
      // close first: with one squad the store is 0 and the squad 1, yet entry 1 is filled before
      // entry 0.
      ordinal = record_end.size();
      record_end.push_back(0);
    }
    stack_.push_back(child);
    ordinals_.push_back(ordinal);
    return true;
  }
  void close(std::span<const json_text::OpenLevel>, size_t end) override {
    if (stack_.empty()) return;
    if (ordinals_.back() != kNoRecord) record_end[ordinals_.back()] = end;
    stack_.pop_back();
    ordinals_.pop_back();
  }
  // Returning false stops the read, which read_document sees as a refused stop. Lists and ignored
  // containers let repeats through.
  bool key(std::span<const json_text::OpenLevel>, std::string_view k, bool again) override {
    if (!again || stack_.empty()) return true;
    const Shape& top = stack_.back();
    // For a squad, {"name":"w","x":1,"x":2} passes since x is not known, while a second "key" is
    // refused. Inside a layout the key is not looked up, so a second "x" would be refused there
    // too.
    if (top.kind != Kind::layout && !(top.kind == Kind::record && known(top.rec, k))) return true;
    repeated = k;
    return false;
  }

 private:
  enum class Rec { store, squad, member, tab_spec, tab_tree, lifecycle };
  // A list is an array whose elements are records, a layout applies its rule at every depth below
  // it, and an ignored container is neither checked for repeats nor numbered.
  enum class Kind { record, list, layout, ignored };
  struct Shape {
    Kind kind;
    Rec rec;  ///< record: itself; list: its elements
  };

  // These lists must stay in step with the keys the Reader methods test for. A key read there but
  // absent here could be given twice without a refusal, and the Reader would not notice.
  static bool known(Rec rec, std::string_view k) {
    static constexpr std::string_view kStore[] = {"version", "generations", "next_pane_id", "squads",
                                                  "external_lifecycle"};
    static constexpr std::string_view kSquad[] = {"name",       "key",       "origins",   "members",
                                                  "created_at", "tab_specs", "tab_trees", "active_tab"};
    static constexpr std::string_view kMember[] = {"attach_id",          "tombstone", "tombstone_reason", "detached",
                                                   "tab_name",           "cwd",       "worker",           "harness",
                                                   "harness_session_id", "pane_id"};
    static constexpr std::string_view kSpec[] = {"tab_name", "spec"};
    static constexpr std::string_view kTree[] = {"tab_name", "tree", "slots", "focus"};
    static constexpr std::string_view kRecord[] = {"attach_id",  "name",       "cwd",   "state",
                                                   "generation", "updated_at", "reason"};
    auto in = [k](std::span<const std::string_view> keys) {
      return std::find(keys.begin(), keys.end(), k) != keys.end();
    };
    switch (rec) {
      case Rec::store:
        return in(kStore);
      case Rec::squad:
        return in(kSquad);
      case Rec::member:
        return in(kMember);
      case Rec::tab_spec:
        return in(kSpec);
      case Rec::tab_tree:
        return in(kTree);
      case Rec::lifecycle:
        return in(kRecord);
    }
    return false;
  }

  // What a container opened under `parent` holds; `key` is the parent's current
  // key when the parent is an object.
  static Shape shape_in(const Shape& parent, std::string_view key) {
    // For ignored and layout shapes the rec member carries no meaning; Rec::store merely fills the
    // place.
    const Shape ignored{Kind::ignored, Rec::store};
    switch (parent.kind) {
      case Kind::layout:
        // Passing the parent's shape on unchanged is what carries the strict rule down through
        // nested trees and slots.
        return parent;
      case Kind::ignored:
        return ignored;
      case Kind::list:
        return {Kind::record, parent.rec};
      case Kind::record:
        break;
    }
    switch (parent.rec) {
      case Rec::store:
        if (key == "squads") return {Kind::list, Rec::squad};
        if (key == "external_lifecycle") return {Kind::list, Rec::lifecycle};
        // The generations object lands here as well, so its identities are not checked for
        // repeats.
        return ignored;
      case Rec::squad:
        if (key == "members") return {Kind::list, Rec::member};
        if (key == "tab_specs") return {Kind::list, Rec::tab_spec};
        if (key == "tab_trees") return {Kind::list, Rec::tab_tree};
        return ignored;
      case Rec::tab_spec:
        // The layout object itself gets no record number; a fault in it is placed at the tab
        // record around it.
        return key == "spec" ? Shape{Kind::layout, Rec::store} : ignored;
      case Rec::tab_tree:
        // The slots list holds layout records only.
        return key == "tree" || key == "slots" ? Shape{Kind::layout, Rec::store} : ignored;
      // The known keys of these two records hold plain values, so a container found here is either
      // under an unknown key or a type fault that the Reader will report.
      case Rec::member:
      case Rec::lifecycle:
        return ignored;
    }
    return ignored;
  }

  static constexpr size_t kNoRecord = static_cast<size_t>(-1);
  // Both stacks hold one entry per open container and must be pushed and popped together, since
  // close() takes the ordinal that belongs to the shape on top.
  std::vector<Shape> stack_;
  std::vector<size_t> ordinals_;
};

// Turns the parsed value into the stored records, stopping at the first fault: a method that meets
// one records it through fail() and the false travels up through its callers. The ordinals taken
// here must agree with those in Records::record_end, so both must count the same objects in the
// same order. A new kind of nested record therefore needs a shape in Records and an enter_object
// call here.
class Reader {
 public:
  // Marks a fault with no record around it, such as a document that is not an object. It is larger
  // than the count of records, so read_document falls back to the end of the text.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::string fault;
  size_t fault_at = kNone;  ///< ordinal of the record the fault was found in

  // The version must be present and fit in 32 bits, but its value is not judged here. Absent
  // optional keys leave the fields of out as the caller passed them. On failure out may be partly
  // filled.
  bool document(const Json& v, StoreFile& out) {
    size_t at = 0;
    if (!enter_object(v, "struct StoreFile", at, kNone)) return false;
    bool version = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "version") {
        uint64_t n = 0;
        ok = integer(val, n, std::numeric_limits<uint32_t>::max(), "u32", at);
        // The cast loses nothing, because integer() has already refused values above the u32
        // maximum. When it has refused, n is still 0 and the check after the branches ends the
        // read.
        out.version = static_cast<uint32_t>(n);
        version = true;
      } else if (k == "generations") {
        ok = generations(val, out.generations, at);
      } else if (k == "next_pane_id") {
        ok = integer(val, out.next_pane_id, std::numeric_limits<uint64_t>::max(), "u64", at);
      } else if (k == "squads") {
        // The lambda hands on the store's ordinal as the parent, so for "squads":[5] the fault is
        // placed in the store, there being no squad record to point at.
        ok = list(val, out.squads, at, [this, at](const Json& e, StoredSquad& s) { return squad(e, s, at); });
      } else if (k == "external_lifecycle") {
        ok = list(val, out.external_lifecycle, at,
                  [this, at](const Json& e, ExternalLifecycle& r) { return lifecycle(e, r, at); });
      }
      if (!ok) return false;
    }
    // Keys may come in any order, so a required one can be called missing only after the loop has
    // seen them all.
    if (!version) return missing("version", at);
    return true;
  }

 private:
  // The next ordinal to hand out. It is not reset, so a Reader serves one document.
  size_t next_ = 0;

  // Returning false lets callers write return fail(...). Since they return at once on false, the
  // first fault is the one kept.
  bool fail(std::string text, size_t at) {
    fault = std::move(text);
    fault_at = at;
    return false;
  }
  bool missing(std::string_view key, size_t at) { return fail("missing field `" + std::string(key) + "`", at); }
  bool wrong(const Json& v, std::string_view expected, size_t at) {
    return fail("invalid type: " + json_text::found_word(v) + ", expected " + std::string(expected), at);
  }

  // A record's ordinal among the records of the text; a value that is not an
  // object is faulted in the record that holds it.
  bool enter_object(const Json& v, std::string_view what, size_t& at, size_t parent) {
    if (!v.is_object()) return wrong(v, what, parent);
    // Taken before the record's keys are walked, so a squad gets its number ahead of its members,
    // just as Records numbers them on opening.
    at = next_++;
    return true;
  }

  bool text(const Json& v, std::string& out, size_t at) {
    if (!v.is_string()) {
      return wrong(v, "a string", at);
    }
    out = v.get_ref<const std::string&>();
    return true;
  }
  // A null and an absent key come to the same thing, an empty optional. The value goes through a
  // local string, so a fault leaves out untouched.
  bool opt_text(const Json& v, std::optional<std::string>& out, size_t at) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(v, s, at)) return false;
    out = std::move(s);
    return true;
  }
  // Strict on null as well: "detached":null is a fault, not false.
  bool flag(const Json& v, bool& out, size_t at) {
    if (!v.is_boolean()) {
      return wrong(v, "a boolean", at);
    }
    out = v.get<bool>();
    return true;
  }
  // Separates a number out of range from a value of the wrong type. With max at the u32 limit,
  // 4294967295 passes and 4294967296 is an invalid value; -1 is an invalid value too, while 1.5 or
  // "3" is an invalid type. out is written on success only.
  bool integer(const Json& v, uint64_t& out, uint64_t max, std::string_view width, size_t at) {
    if (v.is_number_unsigned()) {
      const uint64_t n = v.get<uint64_t>();
      if (n > max) return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(width), at);
      out = n;
      return true;
    }
    // The library also answers true here for unsigned numbers, so this test has to come second;
    // what reaches it is a negative integer.
    if (v.is_number_integer())
      return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(width), at);
    return wrong(v, width, at);
  }
  // Null clears the value, whereas 0 is kept as a present 0.
  bool opt_integer(const Json& v, std::optional<uint64_t>& out, size_t at) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    uint64_t n = 0;
    if (!integer(v, n, std::numeric_limits<uint64_t>::max(), "u64", at)) return false;
    out = n;
    return true;
  }
  bool texts(const Json& v, std::vector<std::string>& out, size_t at) {
    return list(v, out, at, [this, at](const Json& e, std::string& s) { return text(e, s, at); });
  }
  // The callback fills one element and returns false on a fault, which ends the list with the
  // earlier elements left in out. The ordinal at is used for a value that is not an array; element
  // faults carry whatever ordinal the callback gives them.
  template <class T, class Each>
  bool list(const Json& v, std::vector<T>& out, size_t at, Each&& each) {
    if (!v.is_array()) {
      return wrong(v, "a sequence", at);
    }
    out.clear();
    out.reserve(v.size());
    for (const Json& e : v) {
      // A fresh value for each element, so keys absent from one record keep their defaults and do
      // not inherit from the record before it.
      T item{};
      if (!each(e, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  // The keys are taken as they stand; nothing checks that they have the form identity() builds.
  // Only the counts are tested, each against the full u64 range.
  bool generations(const Json& v, Generations& out, size_t at) {
    if (!v.is_object()) {
      return wrong(v, "a map", at);
    }
    out.clear();
    for (const auto& [k, n] : v.get_ref<const Json::object_t&>()) {
      uint64_t g = 0;
      if (!integer(n, g, std::numeric_limits<uint64_t>::max(), "u64", at)) return false;
      out[k] = g;
    }
    return true;
  }
  // A layout record goes through the mux records' own reader.
  template <class T>
  bool layout(const Json& v, T& out, size_t at) {
    auto r = proto::records::read<T>(v, proto::records::Form::value);
    if (!r) return fail(r.error(), at);
    out = std::move(*r);
    return true;
  }

  // Only name is required, and it may be empty: {"name":"","key":"a"} reads, while {"key":"a"}
  // fails.
  bool squad(const Json& v, StoredSquad& out, size_t parent) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredSquad", at, parent)) return false;
    bool name = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "name") {
        ok = text(val, out.name, at);
        name = true;
      } else if (k == "key") {
        ok = text(val, out.key, at);
      } else if (k == "origins") {
        ok = texts(val, out.origins, at);
      } else if (k == "members") {
        ok = list(val, out.members, at, [this, at](const Json& e, StoredMember& m) { return member(e, m, at); });
      } else if (k == "created_at") {
        ok = text(val, out.created_at, at);
      } else if (k == "tab_specs") {
        ok = list(val, out.tab_specs, at, [this, at](const Json& e, StoredTabSpec& s) { return tab_spec(e, s, at); });
      } else if (k == "tab_trees") {
        ok = list(val, out.tab_trees, at, [this, at](const Json& e, StoredTabTree& t) { return tab_tree(e, t, at); });
      } else if (k == "active_tab") {
        ok = opt_integer(val, out.active_tab, at);
      }
      if (!ok) return false;
    }
    if (!name) return missing("name", at);
    return true;
  }

  // No key is required here, so {} reads as a member with default fields.
  bool member(const Json& v, StoredMember& out, size_t parent) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredMember", at, parent)) return false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "attach_id")
        ok = text(val, out.attach_id, at);
      else if (k == "tombstone")
        ok = flag(val, out.tombstone, at);
      else if (k == "tombstone_reason")
        ok = opt_text(val, out.tombstone_reason, at);
      else if (k == "detached")
        ok = flag(val, out.detached, at);
      else if (k == "tab_name")
        ok = opt_text(val, out.tab_name, at);
      else if (k == "cwd")
        ok = opt_text(val, out.cwd, at);
      else if (k == "worker")
        ok = opt_text(val, out.worker, at);
      else if (k == "harness")
        ok = opt_text(val, out.harness, at);
      else if (k == "harness_session_id")
        ok = opt_text(val, out.harness_session_id, at);
      else if (k == "pane_id")
        ok = opt_integer(val, out.pane_id, at);
      if (!ok) return false;
    }
    return true;
  }

  // Both keys are required; when both are absent, tab_name is the one reported.
  bool tab_spec(const Json& v, StoredTabSpec& out, size_t parent) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredTabSpec", at, parent)) return false;
    bool tab_name = false, spec = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "tab_name") {
        ok = text(val, out.tab_name, at);
        tab_name = true;
      } else if (k == "spec") {
        ok = layout(val, out.spec, at);
        spec = true;
      }
      if (!ok) return false;
    }
    if (!tab_name) return missing("tab_name", at);
    if (!spec) return missing("spec", at);
    return true;
  }

  // Unlike a tab spec, a tree may lack its tab_name or have it null. The tree and slots keys must
  // be there, though an empty slots array will do.
  bool tab_tree(const Json& v, StoredTabTree& out, size_t parent) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredTabTree", at, parent)) return false;
    bool tree = false, slots = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "tab_name") {
        ok = opt_text(val, out.tab_name, at);
      } else if (k == "tree") {
        ok = layout(val, out.tree, at);
        tree = true;
      } else if (k == "slots") {
        // The slots go straight to layout() without enter_object, because Records gives them no
        // number either. Numbering them on one side alone would shift the place reported for
        // faults in later records.
        ok = list(val, out.slots, at, [this, at](const Json& e, proto::LayoutSlot& s) { return layout(e, s, at); });
        slots = true;
      } else if (k == "focus") {
        ok = opt_text(val, out.focus, at);
      }
      if (!ok) return false;
    }
    if (!tree) return missing("tree", at);
    if (!slots) return missing("slots", at);
    return true;
  }

  // A record needs its attach_id and state; the other keys may be absent and then leave the
  // defaults in place.
  bool lifecycle(const Json& v, ExternalLifecycle& out, size_t parent) {
    size_t at = 0;
    if (!enter_object(v, "struct ExternalLifecycle", at, parent)) return false;
    bool attach = false, state = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "attach_id") {
        ok = text(val, out.attach_id, at);
        attach = true;
      } else if (k == "name") {
        ok = text(val, out.name, at);
      } else if (k == "cwd") {
        ok = text(val, out.cwd, at);
      } else if (k == "state") {
        ok = external_state(val, out.state, at);
        state = true;
      } else if (k == "generation") {
        ok = integer(val, out.generation, std::numeric_limits<uint64_t>::max(), "u64", at);
      } else if (k == "updated_at") {
        ok = text(val, out.updated_at, at);
      } else if (k == "reason") {
        ok = opt_text(val, out.reason, at);
      }
      if (!ok) return false;
    }
    if (!attach) return missing("attach_id", at);
    if (!state) return missing("state", at);
    return true;
  }

  bool external_state(const Json& v, ExternalState& out, size_t at) {
    std::string s;
    if (!text(v, s, at)) return false;
    // The comparison is exact, so "Stopped" is refused. A new state has to be added to this list
    // and to the message below as well as to spelling().
    for (ExternalState e : {ExternalState::stopping, ExternalState::stopped, ExternalState::removing,
                            ExternalState::failed, ExternalState::unknown}) {
      if (s == spelling(e)) {
        out = e;
        return true;
      }
    }
    return fail("unknown variant `" + s + "`, expected one of `stopping`, `stopped`, `removing`, `failed`, `unknown`",
                at);
  }
};

// Writes an absent value as null, for keys that stay in the document even when unset.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json layout_json(const T& record) {
  // The mux records keep one writer per record; its compact text is read back so
  // the store's indentation covers the embedded records too.
  auto parsed = json_text::parse(proto::records::to_text(record));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The attach_id, tombstone, tab_name, cwd and worker keys are written for each member, with null
// where an optional is empty. The other five appear only when they carry something; the reader
// gives the same member for the absent key.
Json member_json(const StoredMember& m) {
  Json o = Json::object();
  o["attach_id"] = m.attach_id;
  o["tombstone"] = m.tombstone;
  if (m.tombstone_reason) o["tombstone_reason"] = *m.tombstone_reason;
  if (m.detached) o["detached"] = true;
  o["tab_name"] = opt(m.tab_name);
  o["cwd"] = opt(m.cwd);
  o["worker"] = opt(m.worker);
  if (m.harness) o["harness"] = *m.harness;
  if (m.harness_session_id) o["harness_session_id"] = *m.harness_session_id;
  if (m.pane_id) o["pane_id"] = *m.pane_id;
  return o;
}

Json squad_json(const StoredSquad& s) {
  Json o = Json::object();
  o["name"] = s.name;
  o["key"] = s.key;
  // Set to an array before the loop so that no origins are written as []. Left unset, the key
  // would hold null, which the reader refuses as not a sequence.
  o["origins"] = Json::array();
  for (const auto& origin : s.origins) o["origins"].push_back(origin);
  Json members = Json::array();
  for (const auto& m : s.members) members.push_back(member_json(m));
  o["members"] = std::move(members);
  o["created_at"] = s.created_at;
  Json specs = Json::array();
  for (const auto& t : s.tab_specs) {
    Json e = Json::object();
    e["tab_name"] = t.tab_name;
    e["spec"] = layout_json(t.spec);
    specs.push_back(std::move(e));
  }
  o["tab_specs"] = std::move(specs);
  Json trees = Json::array();
  for (const auto& t : s.tab_trees) {
    Json e = Json::object();
    e["tab_name"] = opt(t.tab_name);
    e["tree"] = layout_json(t.tree);
    Json slots = Json::array();
    for (const auto& slot : t.slots) slots.push_back(layout_json(slot));
    e["slots"] = std::move(slots);
    e["focus"] = opt(t.focus);
    trees.push_back(std::move(e));
  }
  o["tab_trees"] = std::move(trees);
  // An active tab of 0 is written as 0; null stands for no active tab.
  o["active_tab"] = s.active_tab ? Json(*s.active_tab) : Json(nullptr);
  return o;
}

}  // namespace

// Works in two passes: the text is parsed while Records checks for repeated keys and notes where
// records end, then Reader checks the types and fills the StoreFile. Syntax, depth and repeated
// key faults are therefore reported ahead of a type fault, even one that stands earlier in the
// text. The error messages built here end in a position.
Result<StoreFile, std::string> read_document(std::string_view text) {
  Records policy;
  json_text::SaxRead read = json_text::sax_read(text, policy, true);
  if (read.stop) {
    const json_text::SaxStop& stop = *read.stop;
    switch (stop.kind) {
      case json_text::SaxStop::Kind::syntax:
        return Err(json_text::library_error_text(stop.library_text) +
                   json_text::position_suffix(text, stop.library_pos));
      case json_text::SaxStop::Kind::too_deep:
        return Err("recursion limit exceeded" + json_text::position_suffix(text, stop.pos));
      // Of the methods Records defines, only key() returns false, and it sets repeated first, so
      // the name is there to print.
      case json_text::SaxStop::Kind::refused:
        return Err("duplicate field `" + policy.repeated + "`" + json_text::position_suffix(text, stop.pos));
    }
  }
  if (!read.complete) return Err("EOF while parsing a value" + json_text::position_suffix(text, text.size()));
  StoreFile out;
  Reader reader;
  if (reader.document(read.value, out)) return out;
  // Translates the fault's ordinal into a place in the text. For a first squad without a name the
  // ordinal is 1, after the store's 0, so record_end[1] is used.
  const size_t at = reader.fault_at < policy.record_end.size() ? policy.record_end[reader.fault_at] : text.size();
  return Err(reader.fault + json_text::position_suffix(text, at));
}

// Builds the whole document as a value and then prints it. Keys come out in the order they are
// assigned, so moving an assignment changes the text of the document.
Result<std::string, std::string> write_document(const StoreFile& file) {
  Json doc = Json::object();
  // Written as 1 whatever file.version holds.
  doc["version"] = 1;
  // Starting from an object makes an empty map print as {} and not as null, which generations()
  // would refuse.
  Json gens = Json::object();
  for (const auto& [id, g] : file.generations) gens[id] = g;
  doc["generations"] = std::move(gens);
  doc["next_pane_id"] = file.next_pane_id;
  Json squads = Json::array();
  for (const auto& s : file.squads) squads.push_back(squad_json(s));
  doc["squads"] = std::move(squads);
  Json records = Json::array();
  for (const auto& r : file.external_lifecycle) {
    Json e = Json::object();
    e["attach_id"] = r.attach_id;
    e["name"] = r.name;
    e["cwd"] = r.cwd;
    e["state"] = std::string(spelling(r.state));
    e["generation"] = r.generation;
    e["updated_at"] = r.updated_at;
    e["reason"] = opt(r.reason);
    records.push_back(std::move(e));
  }
  doc["external_lifecycle"] = std::move(records);
  // Strings are put into the value unchecked and the library tests their encoding while printing,
  // so the dump is where the exception arises. Catching it here gives callers an error result in
  // place of a throw.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 (a path taken from the file system) cannot be stored.
    return Err(std::string(e.what()));
  }
}

}  // namespace jiv::squad_store
