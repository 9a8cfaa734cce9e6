/*
 * Reads, checks, stamps and writes the record that ties a task attempt to its session, plan and
 * sources. JSON goes through the Fields reader into a TaskContextBinding, and a bound record is
 * then hashed again and compared with its stored stamp before its contents are validated. The
 * digest is taken over a hand-written canonical text, so the key order and escapes in canonical()
 * are part of the stored format. Reading alone checks kinds and ranges; the rules between fields
 * live in validate(), which load() and advance_stage() call and read_binding() does not.
 */
#include "session/task_context/binding.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"

namespace jiv::task_context {

namespace {

// Indexed by the numeric value of Stage, in both directions, so the order here must match the
// enumerators. The names also enter the canonical text: changing one changes the digest of records
// in that stage.
constexpr std::array<std::string_view, 4> kStageNames = {"prepared", "submitted", "observed", "unavailable"};

BindingError malformed(std::string_view what) { return BindingError{"malformed_binding: " + std::string(what)}; }

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Accepts either letter case, unlike the stamp comparison in load(), which is exact.
bool sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A source path is worktree-relative when it does not start at the root and no
// "/"-separated segment climbs out; "..a", "./a" and "a//b" stay inside.
bool worktree_relative(std::string_view path) {
  // An empty path would pass this function; validate() has already refused blank paths before it
  // asks.
  if (!path.empty() && path.front() == '/') return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = path.find('/', from);
    // Segments are compared whole. "a/../b" splits into "a", ".." and "b" and is refused at the
    // second, while "..a" is one segment and passes. The last segment has no slash after it and is
    // still checked before the loop returns.
    const std::string_view segment = path.substr(from, slash == std::string_view::npos ? path.npos : slash - from);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// ---- reading ----

// The reader's words for a value of the wrong kind, as the other record readers say them.
std::string invalid_type(const std::string& at, const Json& v, std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {}", at, json_text::found_word(v), expected);
}

// At the top level the prefix is empty and the message is just the missing field; inside a source
// it starts with a place such as required_sources[0].
std::string missing(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? fmt::format("missing field `{}`", key) : fmt::format("{}: missing field `{}`", prefix, key);
}

// Builds the dotted place used in messages, such as required_sources[0].path.
std::string at_key(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// The members of one object read in the record's order; the first fault wins.
class Fields {
 public:
  // Keeps a reference to the object, so the JSON value must outlive the reader.
  Fields(const Json& object, std::string prefix) : obj_(object), prefix_(std::move(prefix)) {}

  const std::optional<std::string>& fault() const { return fault_; }

  // Looks a key up without regard to an earlier fault, so a caller that uses it directly checks
  // fault() itself.
  const Json* find(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  std::string text(std::string_view key) {
    // After a fault the readers return empty values without looking further. Callers can therefore
    // read a run of fields and ask for fault() once at the end.
    if (fault_) return {};
    const Json* v = find(key);
    if (!v) return fail(missing(prefix_, key)), std::string();
    if (!v->is_string()) return fail(invalid_type(at_key(prefix_, key), *v, "a string")), std::string();
    return v->get<std::string>();
  }

  // Absent and null both read as no value.
  std::optional<std::string> optional_text(std::string_view key) {
    if (fault_) return std::nullopt;
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(invalid_type(at_key(prefix_, key), *v, "a string")), std::nullopt;
    return v->get<std::string>();
  }

  // Reads an integer that must fit Int. `absent` is the value for a missing key; without it a
  // missing key is a fault. `type` only names the expected type in messages.
  template <class Int>
  Int number(std::string_view key, std::optional<Int> absent, std::string_view type) {
    if (fault_) return 0;
    const Json* v = find(key);
    if (!v) {
      if (absent) return *absent;
      return fail(missing(prefix_, key)), Int{0};
    }
    // A figure with a fraction part is refused here even when it is whole, since 1.0 is held as a
    // floating-point number.
    if (!v->is_number_integer()) return fail(invalid_type(at_key(prefix_, key), *v, type)), Int{0};
    // A value built in code may hold a non-negative figure as a signed one.
    if (v->is_number_unsigned() || v->get<std::int64_t>() >= 0) {
      const auto u = v->get<std::uint64_t>();
      // The range is checked before the cast. For a 32-bit field 4294967296 is one too many and
      // falls through to the fault below, as a negative figure does, instead of being cut to 0.
      if (u <= std::numeric_limits<Int>::max()) return static_cast<Int>(u);
    }
    return fail(fmt::format("{}: invalid value: {}, expected {}", at_key(prefix_, key), json_text::found_word(*v),
                            type)),
           Int{0};
  }

  // An absent list reads as empty; null is a value of the wrong kind.
  const Json* list(std::string_view key) {
    if (fault_) return nullptr;
    const Json* v = find(key);
    if (!v) return nullptr;
    if (!v->is_array()) return fail(invalid_type(at_key(prefix_, key), *v, "a sequence")), nullptr;
    return v;
  }

  void fail(std::string why) {
    // Later faults are dropped, so the message names the first problem met in reading order.
    if (!fault_) fault_ = std::move(why);
  }

 private:
  const Json& obj_;
  std::string prefix_;
  std::optional<std::string> fault_;
};

// On a fault `out` may be partly filled, and the caller must discard it.
std::optional<std::string> read_source(const Json& v, const std::string& at, SourceRef& out) {
  if (!v.is_object()) return invalid_type(at, v, "struct SourceRef");
  Fields f(v, at);
  out.path = f.text("path");
  out.content_revision = f.text("content_revision");
  out.content_digest = f.text("content_digest");
  out.byte_size = f.number<std::uint64_t>("byte_size", std::nullopt, "u64");
  return f.fault();
}

// The fifteen keys of `v` in their order; `binding_digest` is no business of this reader.
std::optional<std::string> read_fields(Fields& f, TaskContextBinding& b) {
  // The order of these reads decides which fault is reported when a record has several.
  b.version = f.number<std::uint32_t>("version", std::nullopt, "u32");
  b.node = f.text("node");
  b.attempt = f.text("attempt");
  b.harness = f.text("harness");
  b.session = f.text("session");
  b.worktree = f.text("worktree");
  b.plan_path = f.text("plan_path");
  b.plan_digest = f.text("plan_digest");
  b.bundle_reference = f.optional_text("bundle_reference");
  b.bundle_digest = f.optional_text("bundle_digest");
  // A null pointer means either an absent list or a fault. Both skip the loop, and the fault is
  // still returned at the end.
  if (const Json* list = f.list("required_constraints")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      if (!item.is_string()) {
        f.fail(invalid_type(fmt::format("required_constraints[{}]", i), item, "a string"));
        break;
      }
      b.required_constraints.push_back(item.get<std::string>());
    }
  }
  if (const Json* list = f.list("required_sources")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      SourceRef s;
      // Each source gets its own reader with its own fault, which has to be handed to the outer
      // one or the record would pass as well read.
      if (auto why = read_source((*list)[i], fmt::format("required_sources[{}]", i), s)) {
        f.fail(std::move(*why));
        break;
      }
      b.required_sources.push_back(std::move(s));
    }
  }
  // Both byte counts may be absent and then read as 0. For source_bytes this passes validate()
  // only when the sources add up to 0.
  b.source_bytes = f.number<std::uint64_t>("source_bytes", std::uint64_t{0}, "u64");
  b.payload_bytes = f.number<std::uint64_t>("payload_bytes", std::uint64_t{0}, "u64");
  // The stage is read through find(), which does not stop on an earlier fault, hence the check
  // here.
  if (!f.fault()) {
    if (const Json* v = f.find("stage"); !v) {
      f.fail(missing("", "stage"));
    } else if (!v->is_string()) {
      // The stage has no default: absent, null and unknown names are all faults.
      f.fail(invalid_type("stage", *v, "a stage name"));
    } else if (auto s = stage_from_name(v->get_ref<const std::string&>())) {
      b.stage = *s;
    } else {
      f.fail(fmt::format("stage: unknown variant `{}`, expected one of `prepared`, `submitted`, `observed`, "
                         "`unavailable`",
                         v->get_ref<const std::string&>()));
    }
  }
  return f.fault();
}

// ---- the canonical form ----

// This format's own string escapes, fixed for good: every stored digest was
// computed over them, so they must not follow any library's choice. The quote
// and the backslash escaped, the five short control escapes, other controls as
// \u00xx in lower case, everything else ("/", DEL, non-ASCII) as its raw bytes.
void append_canonical_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Plain char may be signed. Without the cast a byte from 0x80 up could be negative, pass the
    // test for control characters and be escaped instead of copied.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string_view stage_name(Stage s) { return kStageNames[static_cast<std::size_t>(s)]; }

// The match is exact, letter case included.
std::optional<Stage> stage_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStageNames.size(); ++i)
    if (kStageNames[i] == name) return static_cast<Stage>(i);
  return std::nullopt;
}

// Checks run in a fixed order and the first failure is returned. The stage, the payload size and
// the text of the constraints are not checked here.
Result<void, BindingError> TaskContextBinding::validate() const {
  if (version != 1) return Err(BindingError{fmt::format("unsupported_version:{} != {}", version, 1)});
  // Each value is paired with its key so that the message can name the empty field. Blank text
  // counts as empty.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"node", &node},         {"attempt", &attempt},   {"harness", &harness},
      {"session", &session},   {"worktree", &worktree}, {"plan_path", &plan_path},
  };
  for (const auto& [key, value] : required)
    if (blank(*value)) return Err(malformed(fmt::format("empty {}", key)));
  if (!sha256_hex(plan_digest)) return Err(malformed("plan_digest is not sha256 hex"));
  if (bundle_digest && !sha256_hex(*bundle_digest)) return Err(malformed("bundle_digest is not sha256 hex"));
  // A reference without a digest could not be checked against its content, and a digest without a
  // reference would point at nothing.
  if (bundle_reference.has_value() != bundle_digest.has_value())
    return Err(malformed("bundle_reference and bundle_digest must be set together"));
  std::uint64_t total = 0;
  for (const auto& s : required_sources) {
    if (blank(s.path) || blank(s.content_revision))
      return Err(malformed(fmt::format("required source needs path and revision ({})", s.path)));
    if (!sha256_hex(s.content_digest)) return Err(malformed(fmt::format("source {} digest is not sha256 hex", s.path)));
    if (!worktree_relative(s.path))
      return Err(malformed(fmt::format("source path must be worktree-relative ({})", s.path)));
    // Saturates rather than wraps: a wrapped total could match a small declared figure.
    total = s.byte_size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + s.byte_size;
  }
  // The declared figure must equal the sum exactly: sources of 100 and 50 bytes need 150, and an
  // empty list needs 0.
  if (total != source_bytes)
    return Err(BindingError{fmt::format("source_bytes_mismatch: {} != declared {}", total, source_bytes)});
  return {};
}

// Produces the exact bytes that are hashed: compact JSON with the keys in a fixed order. Moving,
// renaming or adding a key changes the digest of records already stored. It does not call
// validate(), so a binding that breaks the other rules still has a canonical form.
Result<std::string, BindingError> TaskContextBinding::canonical() const {
  // JSON text is UTF-8; a binding built in code with other bytes has no canonical form.
  auto texts_ok = [&] {
    for (const std::string* t : {&node, &attempt, &harness, &session, &worktree, &plan_path, &plan_digest})
      if (!text::valid_utf8(*t)) return false;
    // The optional texts are checked only when set; an unset one is written as null.
    for (const auto* o : {&bundle_reference, &bundle_digest})
      if (*o && !text::valid_utf8(**o)) return false;
    for (const auto& c : required_constraints)
      if (!text::valid_utf8(c)) return false;
    for (const auto& s : required_sources)
      if (!text::valid_utf8(s.path) || !text::valid_utf8(s.content_revision) || !text::valid_utf8(s.content_digest))
        return false;
    return true;
  };
  if (!texts_ok()) return Err(BindingError{"serialize_failed: a text is not valid UTF-8"});
  std::string out;
  auto key = [&](std::string_view k) {
    // At the first key the text holds just the opening brace, so its size is 1 and no comma is
    // written. The brace must therefore be added before any key.
    if (out.size() > 1) out += ',';
    append_canonical_string(out, k);
    out += ':';
  };
  // An unset value is written as null, so the key stays in the text. Setting it to an empty string
  // gives different bytes and a different digest.
  auto optional = [&](const std::optional<std::string>& v) {
    if (v)
      append_canonical_string(out, *v);
    else
      out += "null";
  };
  out += '{';
  key("version");
  out += std::to_string(version);
  key("node");
  append_canonical_string(out, node);
  key("attempt");
  append_canonical_string(out, attempt);
  key("harness");
  append_canonical_string(out, harness);
  key("session");
  append_canonical_string(out, session);
  key("worktree");
  append_canonical_string(out, worktree);
  key("plan_path");
  append_canonical_string(out, plan_path);
  key("plan_digest");
  append_canonical_string(out, plan_digest);
  key("bundle_reference");
  optional(bundle_reference);
  key("bundle_digest");
  optional(bundle_digest);
  key("required_constraints");
  out += '[';
  for (std::size_t i = 0; i < required_constraints.size(); ++i) {
    if (i > 0) out += ',';
    append_canonical_string(out, required_constraints[i]);
  }
  out += ']';
  key("required_sources");
  out += '[';
  for (std::size_t i = 0; i < required_sources.size(); ++i) {
    // The inner keys are fixed text, and their order is as binding as that of the outer ones.
    const SourceRef& s = required_sources[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    append_canonical_string(out, s.path);
    out += ",\"content_revision\":";
    append_canonical_string(out, s.content_revision);
    out += ",\"content_digest\":";
    append_canonical_string(out, s.content_digest);
    out += ",\"byte_size\":";
    out += std::to_string(s.byte_size);
    out += '}';
  }
  out += ']';
  key("source_bytes");
  out += std::to_string(source_bytes);
  key("payload_bytes");
  out += std::to_string(payload_bytes);
  key("stage");
  append_canonical_string(out, stage_name(stage));
  out += '}';
  return out;
}

// Lower-case hex over the canonical bytes. The stage is among them, so a binding that has advanced
// needs a new stamp.
Result<std::string, BindingError> TaskContextBinding::digest() const {
  JIV_ASSIGN_OR_RETURN(std::string bytes, canonical());
  return digest::hex(digest::sha256(bytes));
}

// Returns a changed copy and leaves this binding as it was. The normal path is prepared,
// submitted, observed; unavailable can be reached from the first two. Observed and unavailable are
// final, and a step to the current stage is refused too.
Result<TaskContextBinding, BindingError> TaskContextBinding::advance_stage(Stage to) const {
  // An invalid binding reports its own fault before the step is judged.
  JIV_TRY(validate());
  auto allowed = [&] {
    switch (stage) {
      case Stage::prepared: return to == Stage::submitted || to == Stage::unavailable;
      case Stage::submitted: return to == Stage::observed || to == Stage::unavailable;
      case Stage::observed:
      case Stage::unavailable: return false;
    }
    return false;
  };
  if (!allowed())
    return Err(BindingError{fmt::format("stage_transition_invalid: {} -> {}", stage_name(stage), stage_name(to))});
  TaskContextBinding next = *this;
  next.stage = to;
  // The one field a stage step may touch is the stage; anything else moving is a fault of the step itself.
  TaskContextBinding core = next;
  // Putting the old stage back must give a value equal to the original in all that the comparison
  // covers.
  core.stage = stage;
  if (!(core == *this)) return Err(malformed("stage advance changed binding core"));
  return next;
}

// Checks the shape only; a caller that needs the rules between fields must call validate(). Keys
// it does not know, binding_digest among them, are ignored.
Result<TaskContextBinding, BindingError> read_binding(const Json& value) {
  if (!value.is_object())
    return Err(malformed(fmt::format("invalid type: {}, expected struct TaskContextBinding", json_text::found_word(value))));
  TaskContextBinding b;
  Fields f(value, "");
  if (auto why = read_fields(f, b)) return Err(malformed(*why));
  return b;
}

// The order of the steps sets the error: a missing stamp, then a malformed field, then a digest
// mismatch, then a broken rule.
Result<BoundBinding, BindingError> BoundBinding::load(const Json& value) {
  if (!value.is_object())
    return Err(malformed(fmt::format("invalid type: {}, expected struct BoundBinding", json_text::found_word(value))));
  BoundBinding bound;
  Fields f(value, "");
  // The stamp is looked at first: a value without one is no bound binding at all.
  bound.binding_digest = f.text("binding_digest");
  if (f.fault()) return Err(malformed(*f.fault()));
  if (auto why = read_fields(f, bound.binding)) return Err(malformed(*why));
  // The digest is computed from the fields as read, not from the incoming text. Key order, spacing
  // and unknown keys do not affect it, and an absent byte count hashes the same as a written 0.
  JIV_ASSIGN_OR_RETURN(std::string computed, bound.binding.digest());
  // Exact bytes: the stamp is written in lower case, so an upper-case one never matches.
  if (computed != bound.binding_digest) return Err(BindingError{"binding_digest_mismatch"});
  // A matching stamp only shows that the fields agree with it, so a record stamped with bad values
  // is still refused here.
  JIV_TRY(bound.binding.validate());
  return bound;
}

// Writes the form that read_binding() takes back. Unset optionals become null, which the reader
// treats as no value.
Json binding_json(const TaskContextBinding& b) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // Starting from an array makes an empty list come out as [], since the reader refuses null for a
  // list.
  Json sources = Json::array();
  for (const auto& s : b.required_sources)
    sources.push_back(Json{{"path", s.path},
                           {"content_revision", s.content_revision},
                           {"content_digest", s.content_digest},
                           {"byte_size", s.byte_size}});
  Json constraints = Json::array();
  for (const auto& c : b.required_constraints) constraints.push_back(c);
  return Json{{"version", b.version},
              {"node", b.node},
              {"attempt", b.attempt},
              {"harness", b.harness},
              {"session", b.session},
              {"worktree", b.worktree},
              {"plan_path", b.plan_path},
              {"plan_digest", b.plan_digest},
              {"bundle_reference", optional(b.bundle_reference)},
              {"bundle_digest", optional(b.bundle_digest)},
              {"required_constraints", std::move(constraints)},
              {"required_sources", std::move(sources)},
              {"source_bytes", b.source_bytes},
              {"payload_bytes", b.payload_bytes},
              {"stage", std::string(stage_name(b.stage))}};
}

// Stores the digest as given without computing it. For load() to accept the result it must be what
// b.digest() returns for this same binding, stage included.
Json bound_json(const TaskContextBinding& b, const std::string& digest) {
  Json j = binding_json(b);
  j["binding_digest"] = digest;
  return j;
}

}  // namespace jiv::task_context
