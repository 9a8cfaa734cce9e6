/*
 * Converts spawn origins and owners to JSON and back, checks whole spawn requests, and decides
 * whether a carried origin and owner are accepted. To read a tagged record, split_tag takes off
 * the kind, then read_fields fills a C++ record from the rest through a table of setters; nested
 * records are read inside those setters, so an error travels straight up to the caller. Reading
 * judges structure only, so validate must run before the contents are relied on.
 * carried_provenance chains these steps: read both texts, validate them in a filler request,
 * compare them with the ancestry proof, and write them back as JSON.
 */
#include "registry/identity/spawn_contract.h"

#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "registry/identity/identity.h"
#include "registry/identity/naming.h"

namespace jiv::spawn_contract {
namespace {

using json_text::found_word;

ReadError err(std::string text) { return ReadError{std::move(text)}; }

// ---------------------------------------------------------------------------
// Writing

Json session_ref_members(const SessionRef& r) {
  // Json is nlohmann's ordered_json, so members come out in the order they are assigned here. The
  // array form in read_session_ref takes its values in the same order; keep the two in step.
  Json o = Json::object();
  o["harness"] = r.harness;
  o["session_id"] = r.session_id;
  o["cwd"] = r.cwd;
  return o;
}

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

// ---------------------------------------------------------------------------
// Reading. One field of a record: its key, whether it may be missing (or null),
// and how its value lands in the record being built.

struct Field {
  const char* key;
  // In an object this allows a missing key or a null. In an array the slot must still be there,
  // and only its value may be null.
  bool optional;
  // A failing setter ends the whole read, and its error passes up unchanged, so a type error tells
  // what was expected but not which key held the value.
  std::function<Result<void, ReadError>(const Json&)> set;
};

// Takes the string as it stands, blank or not; blank text is left for validate to refuse. A null
// is a wrong type here, not an empty string.
Result<void, ReadError> read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return Err(err(fmt::format("invalid type: {}, expected a string", found_word(v))));
  out = v.get<std::string>();
  return {};
}

// Fills an unsigned field and refuses what does not fit. For a u32, 4294967295 is stored,
// 4294967296 and -1 give "invalid value", and 1.5 falls through to "invalid type".
template <typename Uint>
Result<void, ReadError> read_uint(const Json& v, Uint& out, const char* width) {
  // This test must come first: nlohmann's is_number_integer is true for unsigned values too, so
  // the other order would refuse every number.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Checked before the cast, which would keep only the low bits: 4294967297 would turn into pid
    // 1. When Uint is uint64_t the test can never be true.
    if (n > std::numeric_limits<Uint>::max())
      return Err(err(fmt::format("invalid value: integer `{}`, expected {}", n, width)));
    out = static_cast<Uint>(n);
    return {};
  }
  // A value held as a signed integer is refused whatever its sign. Records built in memory
  // therefore need unsigned numbers, which to_json produces because pid and start_token are
  // unsigned in the structs.
  if (v.is_number_integer())
    return Err(err(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), width)));
  return Err(err(fmt::format("invalid type: {}, expected {}", found_word(v), width)));
}

// The setter writes through a reference to `out`, so the Field may be used only while the record
// that owns `out` is alive and in place.
Field text_field(const char* key, std::string& out) {
  return {key, false, [&out](const Json& v) { return read_string(v, out); }};
}

// Reads the fields of a plain record or of a variant's content, from an object
// (any key order, unknown keys ignored) or from an array of the values in order.
Result<void, ReadError> read_fields(const Json& v, std::string_view expectation, std::vector<Field>& fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        seen[i] = true;
        // The setter is skipped, so the member keeps its default, which is an absent optional. A
        // null in a required field does reach its setter and is refused there as a wrong type.
        if (fields[i].optional && it.value().is_null()) break;
        JIV_TRY(fields[i].set(it.value()));
        break;
      }
    }
    // Runs only after every present value has been read, so a bad value is reported ahead of a
    // missing key: a daemon with just {"exe":1} fails on the type of exe, not on the missing arm.
    // Among missing keys, the order of the table decides.
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].optional) return Err(err(fmt::format("missing field `{}`", fields[i].key)));
    return {};
  }
  if (v.is_array()) {
    // The array form is positional, so the length must match exactly, optional fields included.
    // Shell content with three values is refused as "invalid length 3, expected struct variant
    // NonSessionSource::Shell with 4 elements"; an absent start_token has to be written as null.
    size_t n = fields.size();
    if (v.size() < n)
      return Err(err(fmt::format("invalid length {}, expected {} with {} element{}", v.size(), expectation, n,
                                 n == 1 ? "" : "s")));
    if (v.size() > n) return Err(err(fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    for (size_t i = 0; i < n; ++i) {
      if (fields[i].optional && v[i].is_null()) continue;
      JIV_TRY(fields[i].set(v[i]));
    }
    return {};
  }
  return Err(err(fmt::format("invalid type: {}, expected {}", found_word(v), expectation)));
}

// A tagged record: finds the tag (anywhere in an object, first in an array) and
// hands the rest, without the tag, to the reader of the chosen variant.
struct Tagged {
  std::string tag;
  // Keeps the shape of the input, an object without its kind member or an array without its first
  // element, so read_fields can take either one.
  Json content;
};

Result<Tagged, ReadError> split_tag(const Json& v, std::string_view expectation,
                                    const std::vector<std::string_view>& tags, std::string_view expected_list) {
  // Points into `v`, which outlives this call, while `content` receives copies. Null after the
  // scan means no tag was found.
  const Json* tag = nullptr;
  Json content;
  if (v.is_object()) {
    content = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "kind")
        tag = &it.value();
      else
        content[it.key()] = it.value();
    }
  } else if (v.is_array()) {
    // An empty array leaves the tag null and ends in the same missing-kind error as an object
    // without that key.
    if (!v.empty()) tag = &v[0];
    content = Json::array();
    // Later length errors do not count the tag: the origin ["session"] leaves [] and is refused as
    // "invalid length 0, expected struct variant SpawnOrigin::Session with 2 elements".
    for (size_t i = 1; i < v.size(); ++i) content.push_back(v[i]);
  } else {
    return Err(err(fmt::format("invalid type: {}, expected {}", found_word(v), expectation)));
  }
  if (!tag) return Err(err("missing field `kind`"));
  if (!tag->is_string())
    return Err(err(fmt::format("invalid type: {}, expected variant identifier", found_word(*tag))));
  std::string t = tag->get<std::string>();
  // The match is exact, case included. The callers' final else branches rely on this list: a tag
  // added to it without a branch of its own would be read as the caller's last variant.
  for (auto known : tags)
    if (t == known) return Tagged{std::move(t), std::move(content)};
  return Err(err(fmt::format("unknown variant `{}`, expected {}", t, expected_list)));
}

Result<SessionRef, ReadError> read_session_ref(const Json& v) {
  SessionRef r;
  std::vector<Field> f{text_field("harness", r.harness), text_field("session_id", r.session_id),
                       text_field("cwd", r.cwd)};
  JIV_TRY(read_fields(v, "struct SessionRef", f));
  return r;
}

Result<InvocationRef, ReadError> read_invocation(const Json& v) {
  InvocationRef r;
  // This kind is ordinary data, not a tag, so it goes through read_fields like any other text and
  // is not held against a list of names.
  std::vector<Field> f{text_field("kind", r.kind), text_field("reference", r.reference)};
  JIV_TRY(read_fields(v, "struct InvocationRef", f));
  return r;
}

Result<NonSessionSource, ReadError> read_source(const Json& v) {
  JIV_ASSIGN_OR_RETURN(auto t, split_tag(v, "internally tagged enum NonSessionSource",
                                         {"daemon", "launch_agent", "shell", "test_script"},
                                         "one of `daemon`, `launch_agent`, `shell`, `test_script`"));
  NonSessionSource out;
  if (t.tag == "daemon") {
    NonSessionSource::Daemon d;
    std::vector<Field> f{text_field("exe", d.exe), text_field("arm", d.arm), text_field("cause", d.cause)};
    JIV_TRY(read_fields(t.content, "struct variant NonSessionSource::Daemon", f));
    // The move has to wait until read_fields has returned, because the setters in the table write
    // into `d` by reference.
    out.v = std::move(d);
  } else if (t.tag == "launch_agent") {
    NonSessionSource::LaunchAgent d;
    std::vector<Field> f{text_field("label", d.label), text_field("cause", d.cause)};
    JIV_TRY(read_fields(t.content, "struct variant NonSessionSource::LaunchAgent", f));
    out.v = std::move(d);
  } else if (t.tag == "shell") {
    NonSessionSource::Shell d;
    std::vector<Field> f{text_field("exe", d.exe),
                         text_field("tty", d.tty),
                         {"pid", false, [&d](const Json& x) { return read_uint<uint32_t>(x, d.pid, "u32"); }},
                         {"start_token", true, [&d](const Json& x) -> Result<void, ReadError> {
                            // The number goes into a plain integer first, so start_token is set
                            // only when the read succeeds. A null never gets this far, since
                            // read_fields skips it for an optional field.
                            uint64_t n = 0;
                            JIV_TRY(read_uint<uint64_t>(x, n, "u64"));
                            d.start_token = n;
                            return {};
                          }}};
    JIV_TRY(read_fields(t.content, "struct variant NonSessionSource::Shell", f));
    out.v = std::move(d);
  } else {
    // Only test_script can get here, as split_tag has already refused tags outside its list.
    NonSessionSource::TestScript d;
    std::vector<Field> f{text_field("path", d.path), text_field("run_id", d.run_id)};
    JIV_TRY(read_fields(t.content, "struct variant NonSessionSource::TestScript", f));
    out.v = std::move(d);
  }
  return out;
}

Result<SpawnOrigin, ReadError> read_origin(const Json& v) {
  JIV_ASSIGN_OR_RETURN(auto t, split_tag(v, "internally tagged enum SpawnOrigin", {"session", "non_session"},
                                         "`session` or `non_session`"));
  SpawnOrigin out;
  if (t.tag == "session") {
    SpawnOrigin::Session s;
    // The order of this table is also the order of the array form: ["session", parent,
    // invocation], where parent and invocation may themselves be objects or arrays.
    std::vector<Field> f{{"parent", false,
                          [&s](const Json& x) -> Result<void, ReadError> {
                            JIV_ASSIGN_OR_RETURN(s.parent, read_session_ref(x));
                            return {};
                          }},
                         {"invocation", true, [&s](const Json& x) -> Result<void, ReadError> {
                            JIV_ASSIGN_OR_RETURN(auto inv, read_invocation(x));
                            s.invocation = std::move(inv);
                            return {};
                          }}};
    JIV_TRY(read_fields(t.content, "struct variant SpawnOrigin::Session", f));
    out.v = std::move(s);
  } else {
    SpawnOrigin::NonSession n;
    std::vector<Field> f{{"source", false, [&n](const Json& x) -> Result<void, ReadError> {
                            JIV_ASSIGN_OR_RETURN(n.source, read_source(x));
                            return {};
                          }}};
    JIV_TRY(read_fields(t.content, "struct variant SpawnOrigin::NonSession", f));
    out.v = std::move(n);
  }
  return out;
}

Result<SpawnOwner, ReadError> read_owner(const Json& v) {
  JIV_ASSIGN_OR_RETURN(
      auto t, split_tag(v, "internally tagged enum SpawnOwner", {"session", "mission", "role", "operator", "test_run"},
                        "one of `session`, `mission`, `role`, `operator`, `test_run`"));
  SpawnOwner out;
  if (t.tag == "session") {
    // A session owner has no nested object: what remains without the kind is the session reference
    // itself, as in ["session", harness, session_id, cwd]. Its structural errors therefore speak
    // of "struct SessionRef".
    JIV_ASSIGN_OR_RETURN(auto ref, read_session_ref(t.content));
    out.v = SpawnOwner::Session{std::move(ref)};
  } else if (t.tag == "mission") {
    SpawnOwner::Mission d;
    std::vector<Field> f{text_field("project", d.project), text_field("mission", d.mission)};
    JIV_TRY(read_fields(t.content, "struct variant SpawnOwner::Mission", f));
    out.v = std::move(d);
  } else if (t.tag == "role") {
    // The JSON tag is "role" while the type is Team and validate names the paths "owner.team". The
    // tag is the stored form, so changing it here or in to_json alone would break reading back
    // what was written.
    SpawnOwner::Team d;
    std::vector<Field> f{text_field("project", d.project), text_field("scope", d.scope)};
    JIV_TRY(read_fields(t.content, "struct variant SpawnOwner::Team", f));
    out.v = std::move(d);
  } else if (t.tag == "operator") {
    SpawnOwner::Operator d;
    std::vector<Field> f{text_field("tty", d.tty)};
    JIV_TRY(read_fields(t.content, "struct variant SpawnOwner::Operator", f));
    out.v = std::move(d);
  } else {
    SpawnOwner::TestRun d;
    std::vector<Field> f{text_field("script", d.script), text_field("run_id", d.run_id)};
    JIV_TRY(read_fields(t.content, "struct variant SpawnOwner::TestRun", f));
    out.v = std::move(d);
  }
  return out;
}

Result<SpawnProvenance, ReadError> read_provenance_value(const Json& v) {
  SpawnProvenance p;
  // Both halves are required, and a null counts as a wrong type for either. In array form the
  // origin comes first.
  std::vector<Field> f{{"origin", false,
                        [&p](const Json& x) -> Result<void, ReadError> {
                          JIV_ASSIGN_OR_RETURN(p.origin, read_origin(x));
                          return {};
                        }},
                       {"owner", false, [&p](const Json& x) -> Result<void, ReadError> {
                          JIV_ASSIGN_OR_RETURN(p.owner, read_owner(x));
                          return {};
                        }}};
  JIV_TRY(read_fields(v, "struct SpawnProvenance", f));
  return p;
}

// Parses the text, then hands the value to one of the record readers above. The reader is a plain
// function pointer, so T follows from the function passed in.
template <typename T>
Result<T, ReadError> read_text(std::string_view text, Result<T, ReadError> (*reader)(const Json&)) {
  auto parsed = json_text::parse_strict(text);
  // A syntax error keeps the parser's own text; only errors from the reader get the position added
  // below.
  if (!parsed) return Err(err(parsed.error().text));
  auto r = reader(parsed->value);
  // The position comes from where parsing ended, not from the field at fault, so every reader
  // error for one text carries the same place.
  if (!r) return Err(err(r.error().text + json_text::position_suffix(text, parsed->end)));
  return std::move(*r);
}

}  // namespace

SpawnWork SpawnWork::make(std::string_view name, std::string_view second, std::string_view cwd) {
  SpawnWork w;
  w.name = std::string(name);
  w.second = std::string(second);
  w.cwd = std::string(cwd);
  return w;
}

SpawnHow SpawnHow::make(std::string_view harness, std::string_view substrate) {
  SpawnHow h;
  h.harness = std::string(harness);
  h.substrate = std::string(substrate);
  return h;
}

Json to_json(const SessionRef& r) { return session_ref_members(r); }

Json to_json(const InvocationRef& r) {
  Json o = Json::object();
  o["kind"] = r.kind;
  o["reference"] = r.reference;
  return o;
}

// Writes the kind first and then the members in the order read_source lists them, so the reader
// accepts the result and gives back an equal record.
Json to_json(const NonSessionSource& r) {
  Json o = Json::object();
  std::visit(
      [&o](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, NonSessionSource::Daemon>) {
          o["kind"] = "daemon";
          o["exe"] = s.exe;
          o["arm"] = s.arm;
          o["cause"] = s.cause;
        } else if constexpr (std::is_same_v<T, NonSessionSource::LaunchAgent>) {
          o["kind"] = "launch_agent";
          o["label"] = s.label;
          o["cause"] = s.cause;
        } else if constexpr (std::is_same_v<T, NonSessionSource::Shell>) {
          o["kind"] = "shell";
          o["exe"] = s.exe;
          o["tty"] = s.tty;
          o["pid"] = s.pid;
          // The key is written even without a value; the null reads back as an absent token.
          o["start_token"] = s.start_token ? Json(*s.start_token) : Json(nullptr);
        } else {
          o["kind"] = "test_script";
          o["path"] = s.path;
          o["run_id"] = s.run_id;
        }
      },
      r.v);
  return o;
}

Json to_json(const SpawnOrigin& r) {
  Json o = Json::object();
  if (const auto* s = std::get_if<SpawnOrigin::Session>(&r.v)) {
    o["kind"] = "session";
    o["parent"] = to_json(s->parent);
    o["invocation"] = s->invocation ? to_json(*s->invocation) : Json(nullptr);
  } else {
    o["kind"] = "non_session";
    o["source"] = to_json(std::get<SpawnOrigin::NonSession>(r.v).source);
  }
  return o;
}

Json to_json(const SpawnOwner& r) {
  Json o = Json::object();
  std::visit(
      [&o](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SpawnOwner::Session>) {
          o["kind"] = "session";
          // The three session keys stand beside the kind, matching read_owner, which reads them
          // from the same level.
          o["harness"] = s.ref.harness;
          o["session_id"] = s.ref.session_id;
          o["cwd"] = s.ref.cwd;
        } else if constexpr (std::is_same_v<T, SpawnOwner::Mission>) {
          o["kind"] = "mission";
          o["project"] = s.project;
          o["mission"] = s.mission;
        } else if constexpr (std::is_same_v<T, SpawnOwner::Team>) {
          o["kind"] = "role";
          o["project"] = s.project;
          o["scope"] = s.scope;
        } else if constexpr (std::is_same_v<T, SpawnOwner::Operator>) {
          o["kind"] = "operator";
          o["tty"] = s.tty;
        } else {
          o["kind"] = "test_run";
          o["script"] = s.script;
          o["run_id"] = s.run_id;
        }
      },
      r.v);
  return o;
}

Json to_json(const SpawnProvenance& r) {
  Json o = Json::object();
  o["origin"] = to_json(r.origin);
  o["owner"] = to_json(r.owner);
  return o;
}

std::string to_text(const SessionRef& r) { return compact(to_json(r)); }
std::string to_text(const InvocationRef& r) { return compact(to_json(r)); }
std::string to_text(const NonSessionSource& r) { return compact(to_json(r)); }
std::string to_text(const SpawnOrigin& r) { return compact(to_json(r)); }
std::string to_text(const SpawnOwner& r) { return compact(to_json(r)); }
std::string to_text(const SpawnProvenance& r) { return compact(to_json(r)); }

Result<SpawnOrigin, ReadError> read_origin_text(std::string_view text) { return read_text(text, &read_origin); }
Result<SpawnOwner, ReadError> read_owner_text(std::string_view text) { return read_text(text, &read_owner); }
Result<SpawnProvenance, ReadError> read_provenance_text(std::string_view text) {
  return read_text(text, &read_provenance_value);
}
// Works on a value that is already parsed, so its errors carry no position.
Result<SpawnProvenance, ReadError> read_provenance(const Json& value) { return read_provenance_value(value); }

// ---------------------------------------------------------------------------
// Validation

std::string SpawnError::message() const {
  switch (kind) {
    case Kind::Malformed:
      return "spawn request malformed: " + detail;
    case Kind::Contradiction:
      return "spawn request contradicts itself: " + detail;
    case Kind::NoOwner:
      return "spawn request has no owner: " + detail;
  }
  // Reached only if kind holds a value outside the three enumerators.
  return detail;
}

// The set is built from the naming codes on the first call, so later changes to those codes are
// not seen. It is never deleted, which keeps the returned reference valid until the process ends.
const std::set<std::string, std::less<>>& allowed_causes() {
  static std::once_flag once;
  static std::set<std::string, std::less<>>* allowed = nullptr;
  // Concurrent first callers wait here until the set is complete. If building it throws, the next
  // caller tries again.
  std::call_once(once, [] {
    auto* set = new std::set<std::string, std::less<>>();
    // "sob" is retired: a cause of that code is never allowed, even if the codes list it.
    for (const auto& code : naming::codes().sources)
      if (code != "sob") set->insert(code);
    allowed = set;
  });
  return *allowed;
}

Result<void, SpawnError> require_nonblank(std::string_view path, std::string_view value) {
  // Trimming serves the test only; the value itself stays as it was, so " main " passes with its
  // spaces kept.
  if (identity::trim_white_space(value).empty())
    return Err(SpawnError{SpawnError::Kind::Malformed, fmt::format("{} must be nonblank", path)});
  return {};
}

// Checks for blanks in the order harness, session_id, cwd, and only then compares the id with the
// harness, so the comparison always has nonblank text to work on.
Result<void, SpawnError> validate_session_ref(std::string_view prefix, const SessionRef& ref) {
  JIV_TRY(require_nonblank(fmt::format("{}.harness", prefix), ref.harness));
  JIV_TRY(require_nonblank(fmt::format("{}.session_id", prefix), ref.session_id));
  JIV_TRY(require_nonblank(fmt::format("{}.cwd", prefix), ref.cwd));
  // Only the three harnesses whose ids have a shape are held against it, by their exact stored name.
  if (ref.harness != "claude" && ref.harness != "codex" && ref.harness != "opencode") return {};
  // Unlike the registry's reading of a bare "ses_", the contract sees no harness in it.
  std::string_view id = identity::trim_white_space(ref.session_id);
  auto shape = id == "ses_" ? std::nullopt : identity::harness_of_session_id(id);
  // An id whose shape names no harness passes; only one that positively names a different harness
  // is a contradiction.
  if (shape && *shape != ref.harness)
    return Err(
        SpawnError{SpawnError::Kind::Contradiction,
                   fmt::format("{}.session_id shape names '{}' but harness says '{}'", prefix, *shape, ref.harness)});
  return {};
}

// Stops at the first broken rule, in a fixed order: origin fields, owner fields, the rule joining
// origin and owner, then how and work. A request with several faults reports only the earliest.
Result<SpawnRequest, SpawnError> validate(const SpawnRequest& request) {
  using K = SpawnError::Kind;
  // Stays null for a session origin, which is how the later rule on owner and cause is skipped for
  // it.
  const NonSessionSource* source = nullptr;
  if (const auto* s = std::get_if<SpawnOrigin::Session>(&request.origin.v)) {
    JIV_TRY(validate_session_ref("origin.session.parent", s->parent));
    if (s->invocation) {
      JIV_TRY(require_nonblank("origin.session.invocation.kind", s->invocation->kind));
      JIV_TRY(require_nonblank("origin.session.invocation.reference", s->invocation->reference));
    }
  } else {
    source = &std::get<SpawnOrigin::NonSession>(request.origin.v).source;
    if (const auto* d = std::get_if<NonSessionSource::Daemon>(&source->v)) {
      JIV_TRY(require_nonblank("daemon.exe", d->exe));
      JIV_TRY(require_nonblank("daemon.arm", d->arm));
      JIV_TRY(require_nonblank("daemon.cause", d->cause));
    } else if (const auto* l = std::get_if<NonSessionSource::LaunchAgent>(&source->v)) {
      JIV_TRY(require_nonblank("launch_agent.label", l->label));
      JIV_TRY(require_nonblank("launch_agent.cause", l->cause));
    } else if (const auto* sh = std::get_if<NonSessionSource::Shell>(&source->v)) {
      JIV_TRY(require_nonblank("shell.exe", sh->exe));
      JIV_TRY(require_nonblank("shell.tty", sh->tty));
      if (sh->pid == 0) return Err(SpawnError{K::Malformed, "shell.pid must be nonzero"});
      // A start token of 0 is what an unreadable start time looks like; it must be left out instead.
      if (sh->start_token && *sh->start_token == 0)
        return Err(SpawnError{K::Malformed, "shell.start_token 0 means unreadable; omit it instead"});
    } else {
      const auto& t = std::get<NonSessionSource::TestScript>(source->v);
      JIV_TRY(require_nonblank("test_script.path", t.path));
      JIV_TRY(require_nonblank("test_script.run_id", t.run_id));
    }
  }

  if (const auto* o = std::get_if<SpawnOwner::Session>(&request.owner.v)) {
    JIV_TRY(validate_session_ref("owner.session", o->ref));
  } else if (const auto* m = std::get_if<SpawnOwner::Mission>(&request.owner.v)) {
    JIV_TRY(require_nonblank("owner.mission.project", m->project));
    JIV_TRY(require_nonblank("owner.mission.mission", m->mission));
  } else if (const auto* t = std::get_if<SpawnOwner::Team>(&request.owner.v)) {
    JIV_TRY(require_nonblank("owner.team.project", t->project));
    JIV_TRY(require_nonblank("owner.team.scope", t->scope));
  } else if (const auto* op = std::get_if<SpawnOwner::Operator>(&request.owner.v)) {
    JIV_TRY(require_nonblank("owner.operator.tty", op->tty));
  } else {
    const auto& tr = std::get<SpawnOwner::TestRun>(request.owner.v);
    JIV_TRY(require_nonblank("owner.test_run.script", tr.script));
    JIV_TRY(require_nonblank("owner.test_run.run_id", tr.run_id));
  }

  if (source) {
    // Only daemons and launch agents have a cause. For shell and test-script sources this stays
    // null, so any owner kind is accepted with them.
    const std::string* cause = nullptr;
    if (const auto* d = std::get_if<NonSessionSource::Daemon>(&source->v)) cause = &d->cause;
    if (const auto* l = std::get_if<NonSessionSource::LaunchAgent>(&source->v)) cause = &l->cause;
    if (cause) {
      // A daemon or launch agent is never the owner itself: someone must answer for the agent.
      bool owned = std::holds_alternative<SpawnOwner::Mission>(request.owner.v) ||
                   std::holds_alternative<SpawnOwner::Team>(request.owner.v);
      // Ownership is judged before the cause: a daemon with an operator owner and an unlisted
      // cause is refused as NoOwner, not as a contradiction.
      if (!owned)
        return Err(SpawnError{K::NoOwner,
                              "daemon/launch-agent origin requires a mission or team owner; the daemon starter is "
                              "never substituted"});
      // The lookup is exact and untrimmed, so a listed code with a space after it passes the blank
      // check above but fails here.
      if (!allowed_causes().contains(*cause))
        return Err(
            SpawnError{K::Contradiction,
                       fmt::format("cause '{}' is not in the naming-codes vocabulary (sob is retired)", *cause)});
    }
  }

  // Only these four texts of how and work are checked; the second text, the list and the optional
  // texts pass through as given.
  JIV_TRY(require_nonblank("how.harness", request.how.harness));
  JIV_TRY(require_nonblank("how.substrate", request.how.substrate));
  JIV_TRY(require_nonblank("work.name", request.work.name));
  JIV_TRY(require_nonblank("work.cwd", request.work.cwd));
  return request;
}

// ---------------------------------------------------------------------------
// Carried provenance

namespace {

// Two ids name one session: "ses_" ids only byte for byte, all others ignoring ASCII case.
bool same_session(std::string_view a, std::string_view b) {
  // One id of the "ses_" kind is enough to demand equal bytes. "ses_Ab" and "ses_ab" are two
  // sessions, while "AB12" and "ab12" are one.
  if (identity::is_ses_id(a) || identity::is_ses_id(b)) return a == b;
  return identity::ascii_iequals(a, b);
}

}  // namespace

Result<CarriedPair, CarrierRefusal> carried_provenance(std::string_view origin_text, std::string_view owner_text,
                                                       const CarrierProof& proof) {
  // The origin is read first, so when both texts are malformed the refusal names JIV_SPAWN_ORIGIN
  // only.
  auto origin = read_origin_text(origin_text);
  if (!origin)
    return Err(CarrierRefusal{
        fmt::format("JIV_SPAWN_ORIGIN is malformed ({}); the producer carrier must speak the door's vocabulary",
                    origin.error().text)});
  auto owner = read_owner_text(owner_text);
  if (!owner)
    return Err(CarrierRefusal{
        fmt::format("JIV_SPAWN_OWNER is malformed ({}); the producer carrier must speak the door's vocabulary",
                    owner.error().text)});
  // The work and how values are nonblank fillers that satisfy their own checks, so a refusal from
  // validate can only concern the carried origin or owner. The probe holds copies; the records
  // read above are used again below.
  SpawnRequest probe{SpawnWork::make("carrier", "", "."), SpawnHow::make("claude", "headless"), *origin, *owner};
  auto checked = validate(probe);
  if (!checked)
    return Err(CarrierRefusal{
        fmt::format("JIV_SPAWN_ORIGIN/JIV_SPAWN_OWNER refused by the door: {}", checked.error().message())});
  // The variables are unauthenticated: anyone can export them. A non-session origin is
  // believed only when the ancestry shows the daemon started this process, and a session
  // origin must name the parent the ancestry proves, when it proves one.
  if (const auto* s = std::get_if<SpawnOrigin::Session>(&origin->v)) {
    // Harness names must match exactly and ids by same_session. The cwd is not compared, so a
    // parent that differs only in its directory still matches.
    if (proof.parent &&
        (s->parent.harness != proof.parent->harness || !same_session(s->parent.session_id, proof.parent->session_id)))
      return Err(CarrierRefusal{fmt::format(
          "JIV_SPAWN_ORIGIN names parent session {} {} but the process ancestry proves {} {}; unset the carrier "
          "variables or run the spawn from the session they name",
          s->parent.harness, s->parent.session_id, proof.parent->harness, proof.parent->session_id)});
  } else if (!proof.daemon_launched) {
    return Err(CarrierRefusal{
        "JIV_SPAWN_ORIGIN names a non-session origin, but the process ancestry does not show the daemon launched "
        "this process; only the daemon's own spawns may carry one"});
  }
  // Writing from the records normalizes the carrier: unknown keys are gone, the array form becomes
  // an object, members take the fixed order, and an absent invocation or start_token appears as
  // null.
  return CarriedPair{to_json(*origin), to_json(*owner)};
}

}  // namespace jiv::spawn_contract
