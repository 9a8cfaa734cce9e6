/*
 * Turns the JSON text of the name store or the name history into typed records, or into one
 * message that says what is wrong and where. Constant tables describe the fields of each record,
 * and the reading, the checking and the building all work from them. A streaming policy stops at a
 * repeated known field, then the built value is checked against the tables; if that check fails,
 * the text is read again to learn where records end, so the message can be placed. The builders
 * run last and rely on the check: they fetch fields by table index and test no types.
 */
#include "teams/names/name_decode.h"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"

namespace jiv::team_names::name_decode {

using json_text::Json;

namespace {

// What a field may hold and whether it may be missing. opt_text and opt_record take null as
// absent, while def_text, text_list, record_map and record_list may be left out but are refused
// when given as null.
enum class Kind { text, opt_text, def_text, count, text_list, record, opt_record, record_map, record_list };

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  Kind kind;
  // Must be set for the kinds that hold records, since Checker::field dereferences it without a
  // test. Null marks a leaf, and a container found there is ignored by RecordPolicy.
  const RecordSpec* nested = nullptr;

  // A missing field of the other kinds is no fault; the builders leave it empty or absent.
  bool required() const { return kind == Kind::text || kind == Kind::count || kind == Kind::record; }
};

struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;

  // Null means the key is unknown, which the callers skip and do not report.
  const FieldSpec* field(std::string_view key) const {
    for (const auto& f : fields)
      if (f.key == key) return &f;
    return nullptr;
  }
};

// Fields in declaration order: the array form holds them in this order, and a
// missing required field is reported by the first of them.
constexpr FieldSpec kPendingFields[] = {{"successor_name", Kind::text},
                                        {"successor_session", Kind::opt_text},
                                        {"predecessor_name", Kind::text},
                                        {"predecessor_session", Kind::opt_text},
                                        {"ts", Kind::text}};
constexpr RecordSpec kPending{"PendingSuccession", kPendingFields};

constexpr FieldSpec kLeadFields[] = {{"session", Kind::text},
                                     {"scope", Kind::text},
                                     {"armed_at", Kind::text},
                                     {"started_at", Kind::text},
                                     {"term", Kind::opt_text}};
constexpr RecordSpec kLead{"LeadClock", kLeadFields};

// team_of addresses these fields by position, so its indexes 0 to 8 must follow any change of
// order here. The two required fields come first, which lets the array form stop early: ["bo",4]
// is a whole record.
constexpr FieldSpec kTeamFields[] = {{"name", Kind::text},
                                     {"generation", Kind::count},
                                     {"holder_session", Kind::opt_text},
                                     {"nodes", Kind::text_list},
                                     {"updated_at", Kind::def_text},
                                     {"theme", Kind::opt_text},
                                     {"title", Kind::opt_text},
                                     {"pending_succession", Kind::opt_record, &kPending},
                                     {"lead", Kind::opt_record, &kLead}};
constexpr RecordSpec kTeam{"TeamNameRecord", kTeamFields};

// teams may be missing, which gives a store without teams; version may not.
constexpr FieldSpec kStoreFields[] = {{"version", Kind::count}, {"teams", Kind::record_map, &kTeam}};
constexpr RecordSpec kStore{"Store", kStoreFields};

constexpr FieldSpec kEntryFields[] = {{"name", Kind::text},
                                      {"scope", Kind::text},
                                      {"session", Kind::opt_text},
                                      {"kind", Kind::text},
                                      {"ts", Kind::text}};
constexpr RecordSpec kEntry{"NameHistoryEntry", kEntryFields};

constexpr FieldSpec kHistoryFields[] = {{"version", Kind::count}, {"names", Kind::record_list, &kEntry}};
constexpr RecordSpec kHistory{"HistoryStore", kHistoryFields};

/// Where a member sits below the document root: one step per open container,
/// each step its key or index, length-prefixed so no key can pose as two steps.
void add_step(std::string& path, bool object, std::string_view key, size_t index) {
  // The record of team a gives k5:teamsk1:a, or i1:1k1:a when the store itself is an array.
  // RecordPolicy and Checker both build their paths here and must agree byte for byte, or the
  // lookup of a record's end misses.
  const std::string step = object ? std::string(key) : std::to_string(index);
  path += object ? 'k' : 'i';
  path += std::to_string(step.size());
  path += ':';
  path += step;
}

/// Follows the records as the text is read: refuses a known field given twice
/// in one record and notes where each record ends, for the position of a fault
/// found once the value is built.
class RecordPolicy : public json_text::SaxPolicy {
 public:
  /// With `track`, where each record ends is noted; only a fault needs that.
  RecordPolicy(const RecordSpec& root, bool track) : root_(root), track_(track) {}

  // The key that made key() refuse; checked() puts it into the duplicate message.
  std::string repeated;
  // Path of a record to the text position where it closed; stays empty without `track`.
  std::map<std::string, size_t> record_end;

  bool open(std::span<const json_text::OpenLevel> levels) override {
    // A container counts as ignored until its parent gives it a meaning. The path length is taken
    // before the step is added, so close() can cut back to the parent's path.
    Level child{Shape::ignored, nullptr, path_.size()};
    if (stack_.empty()) {
      // The root has the empty path, the same one checked() hands to Checker::record.
      child = {Shape::record, &root_, 0};
    } else if (const Level& parent = stack_.back(); parent.shape != Shape::ignored) {
      // The last level is the container just opened, so its parent is the one before. The parent's
      // size already counts the new element, hence the minus one for its index.
      const json_text::OpenLevel& at = levels[levels.size() - 2];
      if (track_) add_step(path_, at.object, at.key, at.size - 1);
      child.shape_of(parent, at);
    }
    // Ignored containers are pushed too, so each close() pops the level that its own open()
    // pushed.
    stack_.push_back(child);
    return true;
  }

  bool key(std::span<const json_text::OpenLevel>, std::string_view k, bool again) override {
    const Level& top = stack_.back();
    // Only a known field of a record is refused. The keys of a record map are data, so a team
    // given twice passes here.
    if (!again || top.shape != Shape::record || !top.spec->field(k)) return true;
    repeated = k;
    return false;
  }

  void close(std::span<const json_text::OpenLevel>, size_t end) override {
    const Level top = stack_.back();
    stack_.pop_back();
    if (!track_) return;
    // Assigned, not inserted: when a team is given twice, the later end replaces the earlier one,
    // just as the later value is the one kept.
    if (top.shape == Shape::record) record_end[path_] = end;
    path_.resize(top.path_start);
  }

 private:
  // How the members of an open container are to be taken; ignored passes down to everything inside
  // it.
  enum class Shape { ignored, record, record_map, record_list };

  struct Level {
    Shape shape;
    // A record's own table, or for a map or list the table of its elements; null when ignored.
    const RecordSpec* spec;
    size_t path_start;

    // Settles this level from its parent; a return without an assignment leaves it ignored.
    void shape_of(const Level& parent, const json_text::OpenLevel& at) {
      switch (parent.shape) {
        case Shape::record: {
          // An object finds the field by key, an array by position. An element past the last field
          // finds none, and the surplus is left for Checker to report.
          const FieldSpec* f = nullptr;
          if (at.object) {
            f = parent.spec->field(at.key);
          } else if (at.size - 1 < parent.spec->fields.size()) {
            f = &parent.spec->fields[at.size - 1];
          }
          if (!f || !f->nested) return;
          spec = f->nested;
          // The shape follows the field's kind and not the bracket in the text, since a record may
          // be written as an object or as an array.
          shape = f->kind == Kind::record_map    ? Shape::record_map
                  : f->kind == Kind::record_list ? Shape::record_list
                                                 : Shape::record;
          return;
        }
        case Shape::record_map:
          // A map written as an array leaves its elements ignored; Checker then reports the wrong
          // type.
          if (at.object) shape = Shape::record, spec = parent.spec;
          return;
        case Shape::record_list:
          if (!at.object) shape = Shape::record, spec = parent.spec;
          return;
        case Shape::ignored:
          return;
      }
    }
  };

  const RecordSpec& root_;
  const bool track_;
  std::vector<Level> stack_;
  std::string path_;
};

/// Checks a built value against its records, in document order, as a streaming
/// reader would meet the faults.
class Checker {
 public:
  /// Without `ends` no fault is placed better than the end of the text, and no
  /// path is built on the way.
  Checker(std::string_view text, const std::map<std::string, size_t>* ends) : text_(text), ends_(ends) {}

  // A fault is placed at the end of the record it is in. Where the path has no entry, as for the
  // string in "teams":{"a":"x"}, it falls back to `outer_end`, the end of the enclosing record.
  Result<void, std::string> record(const Json& v, const RecordSpec& spec, const std::string& path,
                                   size_t outer_end) const {
    const size_t end = end_of(path, outer_end);
    if (v.is_object()) {
      // Fields that are present are checked before missing ones are looked for, so {"nodes":"n"}
      // is reported for the type of nodes although name is missing too.
      for (auto it = v.begin(); it != v.end(); ++it) {
        const FieldSpec* f = spec.field(it.key());
        if (!f) continue;
        JIV_TRY(field(*it, *f, step(path, true, it.key(), 0), end));
      }
      for (const auto& f : spec.fields)
        if (f.required() && !v.contains(f.key)) return fail("missing field `" + std::string(f.key) + "`", end);
      return {};
    }
    if (v.is_array()) {
      // The length reported is the index of the first required field not reached, not the size of
      // the array. ["bo"] as a PendingSuccession has one element, passes over the optional index 1
      // and fails at 2, giving "invalid length 2".
      for (size_t i = 0; i < spec.fields.size(); ++i) {
        if (i < v.size()) {
          JIV_TRY(field(v[i], spec.fields[i], step(path, false, {}, i), end));
        } else if (spec.fields[i].required()) {
          return fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.name) +
                          " with " + std::to_string(spec.fields.size()) + " elements",
                      end);
        }
      }
      // Comes last, so a wrong type among the known elements is reported before the surplus.
      if (v.size() > spec.fields.size())
        return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array", end);
      return {};
    }
    return invalid(v, "struct " + std::string(spec.name), end);
  }

 private:
  size_t end_of(const std::string& path, size_t fallback) const {
    if (!ends_) return fallback;
    auto it = ends_->find(path);
    return it == ends_->end() ? fallback : it->second;
  }

  std::string step(const std::string& path, bool object, std::string_view key, size_t index) const {
    if (!ends_) return path;
    std::string child = path;
    add_step(child, object, key, index);
    return child;
  }

  Result<void, std::string> fail(const std::string& why, size_t at) const {
    return Err(why + json_text::position_suffix(text_, at));
  }

  Result<void, std::string> invalid(const Json& v, const std::string& expected, size_t at) const {
    return fail("invalid type: " + json_text::found_word(v) + ", expected " + expected, at);
  }

  Result<void, std::string> field(const Json& v, const FieldSpec& f, const std::string& path, size_t end) const {
    switch (f.kind) {
      case Kind::opt_text:
        if (v.is_null()) return {};
        // Null is settled above; any other value must be a string, as for the plain text kinds.
        [[fallthrough]];
      case Kind::text:
      case Kind::def_text:
        if (!v.is_string()) return invalid(v, "a string", end);
        return {};
      case Kind::count:
        // The library holds non-negative integers as unsigned. So 4294967295 passes, 4294967296
        // fails the range test, -1 falls to the integer test below, and 1.0 ends as a wrong type.
        if (v.is_number_unsigned()) {
          if (v.get<uint64_t>() > UINT32_MAX)
            return fail("invalid value: " + json_text::found_word(v) + ", expected u32", end);
          return {};
        }
        if (v.is_number_integer()) return fail("invalid value: " + json_text::found_word(v) + ", expected u32", end);
        return invalid(v, "u32", end);
      case Kind::text_list:
        if (!v.is_array()) return invalid(v, "a sequence", end);
        for (const auto& item : v)
          if (!item.is_string()) return invalid(item, "a string", end);
        return {};
      case Kind::opt_record:
        if (v.is_null()) return {};
        [[fallthrough]];
      case Kind::record:
        return record(v, *f.nested, path, end);
      case Kind::record_map:
        if (!v.is_object()) return invalid(v, "a map", end);
        for (auto it = v.begin(); it != v.end(); ++it) {
          // `end` is still that of the record holding the map; an entry that is a record finds its
          // own end by its path.
          JIV_TRY(record(*it, *f.nested, step(path, true, it.key(), 0), end));
        }
        return {};
      case Kind::record_list:
        if (!v.is_array()) return invalid(v, "a sequence", end);
        for (size_t i = 0; i < v.size(); ++i) {
          JIV_TRY(record(v[i], *f.nested, step(path, false, {}, i), end));
        }
        return {};
    }
    return {};
  }

  std::string_view text_;
  const std::map<std::string, size_t>* ends_;
};

/// The field's value in either form; nothing when absent or null.
const Json* at(const Json& v, const RecordSpec& spec, size_t i) {
  const Json* out = nullptr;
  if (v.is_object()) {
    auto it = v.find(spec.fields[i].key);
    if (it != v.end()) out = &*it;
  } else if (i < v.size()) {
    out = &v[i];
  }
  return out && !out->is_null() ? out : nullptr;
}

// Absence gives an empty string. After the check this can happen just for a def_text field, as
// Kind::text is required.
std::string text_at(const Json& v, const RecordSpec& spec, size_t i) {
  const Json* f = at(v, spec, i);
  return f ? f->get<std::string>() : std::string();
}

std::optional<std::string> opt_at(const Json& v, const RecordSpec& spec, size_t i) {
  const Json* f = at(v, spec, i);
  return f ? std::optional<std::string>(f->get<std::string>()) : std::nullopt;
}

uint32_t count_at(const Json& v, const RecordSpec& spec, size_t i) {
  // Neither null nor range is tested: a count is a required field, and the check has refused
  // values above UINT32_MAX, so the cast loses nothing.
  return static_cast<uint32_t>(at(v, spec, i)->get<uint64_t>());
}

PendingSuccession pending_of(const Json& v) {
  return PendingSuccession{text_at(v, kPending, 0), opt_at(v, kPending, 1), text_at(v, kPending, 2),
                           opt_at(v, kPending, 3), text_at(v, kPending, 4)};
}

LeadClock lead_of(const Json& v) {
  return LeadClock{text_at(v, kLead, 0), text_at(v, kLead, 1), text_at(v, kLead, 2), text_at(v, kLead, 3),
                   opt_at(v, kLead, 4)};
}

// Needs a value that has passed the check against kTeam; on a wrong type get would throw, and
// nothing here catches it.
TeamNameRecord team_of(const Json& v) {
  TeamNameRecord r;
  r.name = text_at(v, kTeam, 0);
  r.generation = count_at(v, kTeam, 1);
  r.holder_session = opt_at(v, kTeam, 2);
  if (const Json* nodes = at(v, kTeam, 3))
    for (const auto& n : *nodes) r.nodes.push_back(n.get<std::string>());
  r.updated_at = text_at(v, kTeam, 4);
  r.theme = opt_at(v, kTeam, 5);
  r.title = opt_at(v, kTeam, 6);
  if (const Json* p = at(v, kTeam, 7)) r.pending_succession = pending_of(*p);
  if (const Json* l = at(v, kTeam, 8)) r.lead = lead_of(*l);
  return r;
}

/// Reads the text and checks it against `spec`: the value, or the fault with its
/// place. A record fault is placed by a second read that notes where records end,
/// so a sound document pays for no places.
Result<Json, std::string> checked(std::string_view text, const RecordSpec& spec) {
  // Turns each way a read can fail into a message. The policy comes in by reference because a
  // refusal leaves the repeated key in it.
  auto read_once = [&](RecordPolicy& policy) -> Result<json_text::SaxRead, std::string> {
    json_text::SaxRead read;
    try {
      read = json_text::sax_read(text, policy, true);
    } catch (const nlohmann::json::exception& e) {
      return Err(json_text::library_error_text(e.what()));
    }
    if (read.stop) {
      const json_text::SaxStop& s = *read.stop;
      switch (s.kind) {
        case json_text::SaxStop::Kind::syntax:
          return Err(json_text::library_error_text(s.library_text) + json_text::position_suffix(text, s.library_pos));
        case json_text::SaxStop::Kind::too_deep:
          return Err("recursion limit exceeded" + json_text::position_suffix(text, s.pos));
        case json_text::SaxStop::Kind::refused:
          return Err("duplicate field `" + policy.repeated + "`" + json_text::position_suffix(text, s.pos));
      }
    }
    if (!read.complete) return Err("EOF while parsing a value" + json_text::position_suffix(text, text.size()));
    return read;
  };
  RecordPolicy quick(spec, false);
  JIV_ASSIGN_OR_RETURN(auto read, read_once(quick));
  // True means no fault. A fault found here would be placed at the end of the text, so its message
  // is dropped and worked out again below.
  if (Checker(text, nullptr).record(read.value, spec, std::string(), text.size())) return std::move(read.value);
  // The quick policy noted no ends, so the text is read again with a new one. The same checks then
  // meet the same fault, now with the end of its record at hand.
  RecordPolicy placing(spec, true);
  JIV_ASSIGN_OR_RETURN(auto again, read_once(placing));
  JIV_TRY(Checker(text, &placing.record_end).record(again.value, spec, std::string(), text.size()));
  return std::move(again.value);
}

}  // namespace

Result<Store, std::string> store(std::string_view text) {
  JIV_ASSIGN_OR_RETURN(auto doc, checked(text, kStore));
  Store out;
  out.version = count_at(doc, kStore, 0);
  if (const Json* teams = at(doc, kStore, 1))
    for (auto it = teams->begin(); it != teams->end(); ++it) out.teams[it.key()] = team_of(*it);
  return out;
}

Result<HistoryStore, std::string> history(std::string_view text) {
  JIV_ASSIGN_OR_RETURN(auto doc, checked(text, kHistory));
  HistoryStore out;
  out.version = count_at(doc, kHistory, 0);
  // Entries keep their order in the text. Objects and arrays may be mixed in one list, as each
  // lookup goes by the form of its own entry.
  if (const Json* names = at(doc, kHistory, 1))
    for (const auto& e : *names)
      out.names.push_back(NameHistoryEntry{text_at(e, kEntry, 0), text_at(e, kEntry, 1), opt_at(e, kEntry, 2),
                                           text_at(e, kEntry, 3), text_at(e, kEntry, 4)});
  return out;
}

}  // namespace jiv::team_names::name_decode
