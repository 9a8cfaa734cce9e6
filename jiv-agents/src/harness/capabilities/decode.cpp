// Strict reading of the contract document. Every record refuses keys outside its
// fields, reports the first missing required key in declaration order, and accepts
// the table, inline-table and positional (array) forms alike.

#include "harness/capabilities/decode.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace jiv::harness_capabilities::detail {
namespace {

using Path = std::vector<std::string>;

// An empty Status means success and a filled one stops the read. The path is a copy taken at the
// failure, because the live path is unwound by the guards while the error travels up to
// decode_contract.
struct DecodeError {
  std::string reason;
  toml::source_position pos{};
  Path path;

  /// "TOML parse error at line L, column C (in a.b): reason".
  std::string message() const;
};
using Status = std::optional<DecodeError>;

// Keeps the shared path in step with the recursion: one step is pushed on entry and popped on
// leaving the scope, early error returns included. The path must outlive the guard, and guards
// must nest, since the destructor drops whatever step is last.
struct PathGuard {
  Path& path;
  PathGuard(Path& p, std::string key) : path(p) { path.push_back(std::move(key)); }
  ~PathGuard() { path.pop_back(); }
};

// Takes the source region apart from any node so that an unknown key can be reported at the key
// itself rather than at its value. The path is copied here, while the caller's guards still hold
// their steps.
Status fail_at(std::string reason, const toml::source_region& where, const Path& path) {
  return DecodeError{std::move(reason), where.begin, path};
}

Status fail(std::string reason, const toml::node& at, const Path& path) {
  return fail_at(std::move(reason), at.source(), path);
}

// Makes a whole number still look like a float in the message: 24.0 may print as "24" and becomes
// "24.0". A text with a point or an exponent stays as it is, and the "n" in the search set keeps
// "nan" and "inf" from gaining ".0".
std::string float_text(double x) {
  std::string s = fmt::format("{}", x);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What a type error says about the value it met.
std::string found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + harness_capabilities::quoted(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    // Dates, times and date-times share this one word, so a message does not tell them apart.
    default:
      return "datetime";
  }
}

// The position is that of the offending value, and `wanted` is put into the text as given, so
// callers pass wording such as "a string" or "struct ThreadArm".
Status type_error(const toml::node& n, std::string_view wanted, const Path& path) {
  return fail(fmt::format("invalid type: {}, expected {}", found(n), wanted), n, path);
}

// A table's entries in document order (the TOML reader keeps them sorted by key),
// so that the first offending key in the text is the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& t) {
  // The pairs point into the table, so the result may be used only while the table lives and is
  // not changed.
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (const auto& [k, v] : t) out.emplace_back(&k, &v);
  // Columns matter for inline tables, whose keys often share a line: in `{ b = 1, a = 2 }` the
  // sorted table gives a first, and the column puts b back in front.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    auto pa = a.first->source().begin;
    auto pb = b.first->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  });
  return out;
}

// The scalar readers accept their exact TOML type and convert nothing, so "true" in quotes is no
// boolean. On a mismatch `out` keeps the value it had.
Status read_string(const toml::node& n, std::string& out, Path& path) {
  if (auto s = n.as_string()) {
    out = s->get();
    return {};
  }
  return type_error(n, "a string", path);
}

Status read_bool(const toml::node& n, bool& out, Path& path) {
  if (auto b = n.as_boolean()) {
    out = b->get();
    return {};
  }
  return type_error(n, "a boolean", path);
}

// An integer node is required, so 800.0 is refused even though it has no fraction. No range test
// is needed, as TOML integers are already held as signed 64-bit values.
Status read_i64(const toml::node& n, int64_t& out, Path& path) {
  if (auto i = n.as_integer()) {
    out = i->get();
    return {};
  }
  return type_error(n, "i64", path);
}

// Serves each unsigned width; `wanted` names the type in both errors. A wrong type gives "invalid
// type", while an integer outside the range of U gives "invalid value".
template <class U>
Status read_unsigned(const toml::node& n, U& out, std::string_view wanted, Path& path) {
  auto i = n.as_integer();
  if (!i) return type_error(n, wanted, path);
  int64_t v = i->get();
  // The sign has to be tested before the cast: -1 as uint64_t is the largest value there is and
  // would pass for a 64-bit U. For a 32-bit U, 4294967295 is the last value taken and 4294967296
  // is refused.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max())
    return fail(fmt::format("invalid value: integer `{}`, expected {}", v, wanted), n, path);
  out = static_cast<U>(v);
  return {};
}

// Replaces the old content and stops at the first bad element, so after an error `out` holds just
// the elements before it. An empty array is valid and gives an empty vector.
template <class T, class F>
Status read_list(const toml::node& n, std::vector<T>& out, Path& path, F&& elem) {
  auto a = n.as_array();
  if (!a) return type_error(n, "a sequence", path);
  out.clear();
  for (size_t i = 0; i < a->size(); ++i) {
    PathGuard g(path, fmt::format("[{}]", i));
    // A fresh value for each element keeps optional fields that one element leaves out from
    // showing what the element before it had set.
    T value{};
    if (auto e = elem(*a->get(i), value, path)) return e;
    out.push_back(std::move(value));
  }
  return {};
}

Status read_strings(const toml::node& n, std::vector<std::string>& out, Path& path) {
  return read_list(n, out, path, read_string);
}

// The keys are data here, not field names, so no key is refused at this level; whether a harness
// or feature name is known is left to later checks.
template <class T, class F>
Status read_map(const toml::node& n, std::map<std::string, T>& out, Path& path, F&& elem) {
  auto t = n.as_table();
  if (!t) return type_error(n, "a map", path);
  out.clear();
  // Document order decides which error is met first. It does not survive in the result, because
  // std::map holds its entries sorted by key.
  for (const auto& [k, v] : in_document_order(*t)) {
    std::string key(k->str());
    PathGuard g(path, key);
    T value{};
    if (auto e = elem(*v, value, path)) return e;
    out.emplace(std::move(key), std::move(value));
  }
  return {};
}

Status read_string_map(const toml::node& n, std::map<std::string, std::string>& out, Path& path) {
  return read_map(n, out, path, read_string);
}

// One row of a record's table. The position of a Field in its vector carries meaning three times
// over: it is the index in the array form, the order in which missing keys are reported and the
// order of the names in an "expected" list.
template <class R>
struct Field {
  const char* key;
  bool required;
  std::function<Status(const toml::node&, R&, Path&)> read;
};

// The wording depends on the count: "`forms`" for one field, "`carries` or `passthrough`" for two,
// and "one of" with a comma list from three upwards. Optional keys are listed along with required
// ones.
template <class R>
std::string expected_keys(const std::vector<Field<R>>& fields) {
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].key);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
  std::string s = "one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", fields[i].key);
  }
  return s;
}

// The core that the record readers below share. The fields are written into `out` as they are met,
// so a failed read leaves it partly filled and the caller has to drop it. An optional field that
// is absent keeps the value `out` came in with, which is why callers hand in value-initialised
// records.
template <class R>
Status read_record(const toml::node& n, R& out, std::string_view name, const std::vector<Field<R>>& fields,
                   Path& path) {
  if (auto t = n.as_table()) {
    // One flag per field, by its index in `fields`, filled during the walk and read afterwards to
    // find required keys that never came.
    std::vector<bool> seen(fields.size(), false);
    // Unknown keys and bad values are met in this walk, before the search for missing keys. A row
    // that lacks `resume` and also has `bogus = 1` is therefore reported for `bogus`.
    for (const auto& [k, v] : in_document_order(*t)) {
      std::string key(k->str());
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return key == f.key; });
      // Pushed before the lookup result is tested, so that an unknown key also appears in the
      // reported path.
      PathGuard g(path, key);
      if (it == fields.end())
        return fail_at(fmt::format("unknown field `{}`, expected {}", key, expected_keys(fields)), k->source(), path);
      size_t i = static_cast<size_t>(it - fields.begin());
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", key), n, path);
      seen[i] = true;
      if (auto e = it->read(*v, out, path)) return e;
    }
    // The guards of the walk are gone by now, so a missing key is reported at the start of the
    // enclosing record and with the record's own path, without the missing name in it.
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].key), n, path);
    return {};
  }
  if (auto a = n.as_array()) {
    // `got` is either the index of the first required field the array fails to reach or, for a
    // long array, its full length. The expected number counts optional fields too.
    auto length_error = [&](size_t got) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", got, name, fields.size(),
                              fields.size() == 1 ? "" : "s"),
                  n, path);
    };
    // Array elements fill the fields by position, so an optional field in the middle cannot be
    // skipped, though optional fields at the end can. For a row `[[], true]`, indexes 2 to 6 are
    // optional and pass, index 7 is the required `resume`, and the error says length 7, although
    // the array has 2 elements.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < a->size()) {
        PathGuard g(path, fmt::format("[{}]", i));
        if (auto e = fields[i].read(*a->get(i), out, path)) return e;
      } else if (fields[i].required) {
        return length_error(i);
      }
    }
    // Tested last, so a bad element among the known positions is reported before the surplus.
    if (a->size() > fields.size()) return length_error(a->size());
    return {};
  }
  return type_error(n, fmt::format("struct {}", name), path);
}

// Field makers: each binds a key to a member and the member's reader.
template <class R>
Field<R> f_string(const char* key, bool required, std::string R::*m) {
  // The member pointer is captured by value because the Field lives on in a static table long
  // after this call has returned.
  return {key, required, [m](const toml::node& n, R& r, Path& p) { return read_string(n, r.*m, p); }};
}
template <class R>
Field<R> f_bool(const char* key, bool required, bool R::*m) {
  return {key, required, [m](const toml::node& n, R& r, Path& p) { return read_bool(n, r.*m, p); }};
}
template <class R>
Field<R> f_strings(const char* key, bool required, std::vector<std::string> R::*m) {
  return {key, required, [m](const toml::node& n, R& r, Path& p) { return read_strings(n, r.*m, p); }};
}
// Keeps "absent" apart from "empty": without the key the member stays unset, while `efforts = []`
// sets it to an empty list. The local vector means that the member is set only after the whole
// list has been read.
template <class R>
Field<R> f_opt_strings(const char* key, std::optional<std::vector<std::string>> R::*m) {
  return {key, false, [m](const toml::node& n, R& r, Path& p) {
            std::vector<std::string> v;
            if (auto e = read_strings(n, v, p)) return e;
            r.*m = std::move(v);
            return Status{};
          }};
}
template <class R>
Field<R> f_string_map(const char* key, bool required, std::map<std::string, std::string> R::*m) {
  return {key, required, [m](const toml::node& n, R& r, Path& p) { return read_string_map(n, r.*m, p); }};
}
// The nested record is read in place, straight into the member. The reader is a plain function
// pointer, so storing it in a static table ties it to no object.
template <class R, class T>
Field<R> f_record(const char* key, bool required, T R::*m, Status (*reader)(const toml::node&, T&, Path&)) {
  return {key, required, [m, reader](const toml::node& n, R& r, Path& p) { return reader(n, r.*m, p); }};
}
// There is no `required` argument, as an optional member already has a way to say that the key was
// absent. Once the key is present, the record's own required keys apply in full: `thread = []` is
// an error, not an unset member.
template <class R, class T>
Field<R> f_opt_record(const char* key, std::optional<T> R::*m, Status (*reader)(const toml::node&, T&, Path&)) {
  return {key, false, [m, reader](const toml::node& n, R& r, Path& p) {
            T v{};
            if (auto e = reader(n, v, p)) return e;
            r.*m = std::move(v);
            return Status{};
          }};
}
// `required` concerns the key alone; an empty table satisfies it and gives an empty map.
template <class R, class T>
Field<R> f_record_map(const char* key, bool required, std::map<std::string, T> R::*m,
                      Status (*reader)(const toml::node&, T&, Path&)) {
  return {key, required, [m, reader](const toml::node& n, R& r, Path& p) { return read_map(n, r.*m, p, reader); }};
}
template <class R, class T>
Field<R> f_record_list(const char* key, bool required, std::vector<T> R::*m,
                       Status (*reader)(const toml::node&, T&, Path&)) {
  return {key, required, [m, reader](const toml::node& n, R& r, Path& p) { return read_list(n, r.*m, p, reader); }};
}

// The field table is built on the first call and shared by later ones, as in the other record
// readers. With this order, `["flag", ["claude"]]` gives kind and tokens and leaves pre_exec
// empty.
Status read_resume_form(const toml::node& n, ResumeForm& out, Path& p) {
  static const std::vector<Field<ResumeForm>> fields = {
      f_string("kind", true, &ResumeForm::kind),
      f_strings("tokens", true, &ResumeForm::tokens),
      f_strings("pre_exec", false, &ResumeForm::pre_exec),
  };
  return read_record(n, out, "ResumeForm", fields, p);
}

// A record with a single field, so its errors use the singular: "expected `forms`" and "with 1
// element". In the array form the map is the one element, as in `[{}]`.
Status read_resume_strategy(const toml::node& n, ResumeStrategy& out, Path& p) {
  static const std::vector<Field<ResumeStrategy>> fields = {
      f_record_map("forms", true, &ResumeStrategy::forms, read_resume_form),
  };
  return read_record(n, out, "ResumeStrategy", fields, p);
}

// timeout_ms has a reader written in place because no maker covers unsigned members. Zero is
// accepted, a negative number is refused.
Status read_session_binding(const toml::node& n, SessionBinding& out, Path& p) {
  static const std::vector<Field<SessionBinding>> fields = {
      f_string("strategy", true, &SessionBinding::strategy),
      f_bool("required", true, &SessionBinding::required),
      {"timeout_ms", true,
       [](const toml::node& v, SessionBinding& r, Path& path) { return read_unsigned(v, r.timeout_ms, "u64", path); }},
  };
  return read_record(n, out, "SessionBinding", fields, p);
}

Status read_thread_arm(const toml::node& n, ThreadArm& out, Path& p) {
  static const std::vector<Field<ThreadArm>> fields = {
      f_strings("carries", true, &ThreadArm::carries),
      f_strings("passthrough", false, &ThreadArm::passthrough),
  };
  return read_record(n, out, "ThreadArm", fields, p);
}

// The two required fields stand first, so the array form can be as short as `["r", ["model"]]`.
// Moving an optional field between them would make that spelling fail.
Status read_keeper_arm(const toml::node& n, KeeperArm& out, Path& p) {
  static const std::vector<Field<KeeperArm>> fields = {
      f_string("once_refusal", true, &KeeperArm::once_refusal),
      f_strings("carries", true, &KeeperArm::carries),
      f_string("ready_marker", false, &KeeperArm::ready_marker),
      f_string("resume_refusal", false, &KeeperArm::resume_refusal),
      f_string("headless_refusal", false, &KeeperArm::headless_refusal),
      f_bool("once_and_headless_together", false, &KeeperArm::once_and_headless_together),
      f_string("bypass_flag", false, &KeeperArm::bypass_flag),
      f_bool("bypass_always", false, &KeeperArm::bypass_always),
      f_bool("takes_model", false, &KeeperArm::takes_model),
      f_bool("takes_effort", false, &KeeperArm::takes_effort),
      f_bool("takes_add_dir", false, &KeeperArm::takes_add_dir),
      f_strings("clear_modal", false, &KeeperArm::clear_modal),
      f_strings("passthrough", false, &KeeperArm::passthrough),
  };
  return read_record(n, out, "KeeperArm", fields, p);
}

// All five keys are required whatever `kind` says, so a row of kind "unsupported" still has to
// spell out its empty tokens, labels and strings.
Status read_model_switch(const toml::node& n, ModelSwitchStrategy& out, Path& p) {
  static const std::vector<Field<ModelSwitchStrategy>> fields = {
      f_string("kind", true, &ModelSwitchStrategy::kind),
      f_strings("tokens", true, &ModelSwitchStrategy::tokens),
      f_string_map("effort_labels", true, &ModelSwitchStrategy::effort_labels),
      f_string("status_command", true, &ModelSwitchStrategy::status_command),
      f_string("status_pattern", true, &ModelSwitchStrategy::status_pattern),
  };
  return read_record(n, out, "ModelSwitchStrategy", fields, p);
}

Status read_hook_wiring(const toml::node& n, HookWiring& out, Path& p) {
  static const std::vector<Field<HookWiring>> fields = {
      f_string_map("events", true, &HookWiring::events),
      f_string("blocked", true, &HookWiring::blocked),
  };
  return read_record(n, out, "HookWiring", fields, p);
}

// Whether the optional keys suit the given `state` is not looked at here; each is just read if it
// is there.
Status read_hook_job(const toml::node& n, HookJob& out, Path& p) {
  static const std::vector<Field<HookJob>> fields = {
      f_string("state", true, &HookJob::state),
      f_strings("via", false, &HookJob::via),
      f_string("reason", false, &HookJob::reason),
      f_opt_record("wiring", &HookJob::wiring, read_hook_wiring),
  };
  return read_record(n, out, "HookJob", fields, p);
}

// The match is exact and case matters: "Safe" gives no value, which read_verb_risk turns into an
// "unknown variant" error.
std::optional<VerbRisk> risk_from_word(std::string_view w) {
  if (w == "safe") return VerbRisk::Safe;
  if (w == "context-destroying") return VerbRisk::ContextDestroying;
  if (w == "session-ending") return VerbRisk::SessionEnding;
  return std::nullopt;
}

// Accepts a risk in two spellings, the bare word `"safe"` and a table with that word as its single
// key and an empty value, `{ safe = {} }` or `{ safe = [] }`. Both end in the same enum value.
Status read_verb_risk(const toml::node& n, VerbRisk& out, Path& p) {
  auto variant = [&](std::string_view w, const toml::node& at) -> Status {
    if (auto r = risk_from_word(w)) {
      out = *r;
      return {};
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `safe`, `context-destroying`, "
                            "`session-ending`",
                            w),
                at, p);
  };
  if (auto s = n.as_string()) return variant(s->get(), n);
  if (auto t = n.as_table()) {
    if (t->empty()) return fail("wanted exactly 1 element, found 0 elements", n, p);
    if (t->size() > 1) return fail("wanted exactly 1 element, more than 1 element", n, p);
    // Exactly one entry is left at this point, so the loop is just a way to reach it. The word is
    // checked before its value, so an unknown word is reported even if its value is wrong too.
    for (const auto& [k, v] : *t) {
      if (auto e = variant(k.str(), n)) return e;
      // The variants carry no data, so the value has to be an empty table or array. `{ safe = 1 }`
      // fails with "invalid type: integer `1`, expected unit variant".
      bool empty_unit = (v.is_table() && v.as_table()->empty()) || (v.is_array() && v.as_array()->empty());
      if (!empty_unit) return type_error(v, "unit variant", p);
    }
    return {};
  }
  return fail("wanted string or table", n, p);
}

Status read_verb_meta(const toml::node& n, VerbMeta& out, Path& p) {
  static const std::vector<Field<VerbMeta>> fields = {
      f_string("use_when", true, &VerbMeta::use_when),
      f_record("risk", true, &VerbMeta::risk, read_verb_risk),
      {"built_in", false,
       [](const toml::node& v, VerbMeta& r, Path& path) {
         // read_bool needs a plain bool to write to, while the member is an optional one. Going
         // through a local keeps `built_in = false` distinct from a key that was not written.
         bool b = false;
         if (auto e = read_bool(v, b, path)) return e;
         r.built_in = b;
         return Status{};
       }},
  };
  return read_record(n, out, "VerbMeta", fields, p);
}

Status read_provider_action(const toml::node& n, ProviderAction& out, Path& p) {
  static const std::vector<Field<ProviderAction>> fields = {
      f_string("transport", true, &ProviderAction::transport),
      f_string("method", true, &ProviderAction::method),
      f_string("proof", true, &ProviderAction::proof),
  };
  return read_record(n, out, "ProviderAction", fields, p);
}

// The date is read as a string, so it needs quotes in the document; a bare TOML date fails as
// "invalid type: datetime, expected a string".
Status read_measured_by(const toml::node& n, MeasuredBy& out, Path& p) {
  static const std::vector<Field<MeasuredBy>> fields = {
      f_string("reader", true, &MeasuredBy::reader),
      f_string("date", true, &MeasuredBy::date),
      f_string("version", false, &MeasuredBy::version),
  };
  return read_record(n, out, "MeasuredBy", fields, p);
}

Status read_feature_claim(const toml::node& n, FeatureClaim& out, Path& p) {
  static const std::vector<Field<FeatureClaim>> fields = {
      f_string("state", true, &FeatureClaim::state),
      f_strings("verbs", false, &FeatureClaim::verbs),
      f_opt_record("measured_by", &FeatureClaim::measured_by, read_measured_by),
  };
  return read_record(n, out, "FeatureClaim", fields, p);
}

// Only `kind` is required while reading. Which other keys a given kind calls for is settled by the
// checks after decoding, so `kind = "declared"` without an authority gets through here.
Status read_probe(const toml::node& n, ProbeDecl& out, Path& p) {
  static const std::vector<Field<ProbeDecl>> fields = {
      f_string("kind", true, &ProbeDecl::kind),        f_string("authority", false, &ProbeDecl::authority),
      f_string("pattern", false, &ProbeDecl::pattern), f_string("control", false, &ProbeDecl::control),
      f_string("marker", false, &ProbeDecl::marker),   f_string("reason", false, &ProbeDecl::reason),
  };
  return read_record(n, out, "ProbeDecl", fields, p);
}

// Has the same keys as a probe in the same order, with `reader` added at the end. A probe that
// names a reader is refused.
Status read_journey(const toml::node& n, JourneyDecl& out, Path& p) {
  static const std::vector<Field<JourneyDecl>> fields = {
      f_string("kind", true, &JourneyDecl::kind),        f_string("authority", false, &JourneyDecl::authority),
      f_string("pattern", false, &JourneyDecl::pattern), f_string("control", false, &JourneyDecl::control),
      f_string("marker", false, &JourneyDecl::marker),   f_string("reason", false, &JourneyDecl::reason),
      f_string("reader", false, &JourneyDecl::reader),
  };
  return read_record(n, out, "JourneyDecl", fields, p);
}

Status read_permission_response(const toml::node& n, PermissionResponse& out, Path& p) {
  static const std::vector<Field<PermissionResponse>> fields = {
      f_bool("supported", true, &PermissionResponse::supported),
      f_strings("rule_ids", true, &PermissionResponse::rule_ids),
      f_strings("keys", true, &PermissionResponse::keys),
  };
  return read_record(n, out, "PermissionResponse", fields, p);
}

Status read_manifest_rule_ref(const toml::node& n, ManifestRuleRef& out, Path& p) {
  static const std::vector<Field<ManifestRuleRef>> fields = {
      f_string("id", true, &ManifestRuleRef::id),
      f_string("state", true, &ManifestRuleRef::state),
  };
  return read_record(n, out, "ManifestRuleRef", fields, p);
}

Status read_conversion(const toml::node& n, ConversionRow& out, Path& p) {
  static const std::vector<Field<ConversionRow>> fields = {
      f_string("strategy", true, &ConversionRow::strategy),
      f_bool("preserves_id", true, &ConversionRow::preserves_id),
      f_string("refusal", false, &ConversionRow::refusal),
  };
  return read_record(n, out, "ConversionRow", fields, p);
}

// The order of this table is part of the accepted format, since it fixes the positions in the
// array form. The optional keys are mixed in among the eighteen required ones, so an array row has
// to give beat up to launch_flags before it can reach resume. A new field placed in the middle
// would shift all later positions.
Status read_row(const toml::node& n, HarnessCapabilities& out, Path& p) {
  using H = HarnessCapabilities;
  static const std::vector<Field<H>> fields = {
      f_strings("permission_bypass", true, &H::permission_bypass),
      f_bool("mail_header_at", true, &H::mail_header_at),
      f_string("beat", false, &H::beat),
      f_opt_strings("efforts", &H::efforts),
      f_opt_strings("permission_modes", &H::permission_modes),
      f_opt_strings("models", &H::models),
      f_opt_strings("launch_flags", &H::launch_flags),
      f_string("resume", true, &H::resume),
      f_bool("autonomous_pane", true, &H::autonomous_pane),
      f_bool("route_on_pane", true, &H::route_on_pane),
      f_string("loop_participation", true, &H::loop_participation),
      f_string("loop_extension", false, &H::loop_extension),
      f_string("command_surface", true, &H::command_surface),
      f_string("slash_prefix", false, &H::slash_prefix),
      f_strings("native_verbs", false, &H::native_verbs),
      f_record_map("native_verb_meta", false, &H::native_verb_meta, read_verb_meta),
      f_strings("review_verbs", false, &H::review_verbs),
      f_string("ready_marker", true, &H::ready_marker),
      f_strings("ready_rule_ids", true, &H::ready_rule_ids),
      f_record_list("manifest_rules", true, &H::manifest_rules, read_manifest_rule_ref),
      {"send_keys_enter_delay_ms", true,
       [](const toml::node& v, H& r, Path& path) { return read_i64(v, r.send_keys_enter_delay_ms, path); }},
      f_strings("submit_keys", true, &H::submit_keys),
      f_string("stop_strategy", true, &H::stop_strategy),
      f_string("remove_strategy", true, &H::remove_strategy),
      f_record("session_binding", true, &H::session_binding, read_session_binding),
      f_string_map("state_root_grant", false, &H::state_root_grant),
      f_record_map("permission_response", true, &H::permission_response, read_permission_response),
      f_record("resume_strategy", true, &H::resume_strategy, read_resume_strategy),
      f_record("model_switch_strategy", true, &H::model_switch_strategy, read_model_switch),
      f_opt_record("keeper", &H::keeper, read_keeper_arm),
      f_opt_record("thread", &H::thread, read_thread_arm),
      f_record_map("features", false, &H::features, read_feature_claim),
      f_record_map("provider_actions", false, &H::provider_actions, read_provider_action),
      f_record_map("hooks", false, &H::hooks, read_hook_job),
      f_opt_record("conversion", &H::conversion, read_conversion),
  };
  return read_record(n, out, "HarnessCapabilities", fields, p);
}

// With map_version declared first, an empty document is reported for that key and not for
// `harness`. The harness table must be present but may be empty as far as reading goes.
Status read_document(const toml::node& n, HarnessContract& out, Path& p) {
  static const std::vector<Field<HarnessContract>> fields = {
      {"map_version", true,
       [](const toml::node& v, HarnessContract& r, Path& path) {
         return read_unsigned(v, r.map_version, "u32", path);
       }},
      f_record_map("harness", true, &HarnessContract::harness, read_row),
      f_record_map("probe", false, &HarnessContract::probe, read_probe),
      f_record_map("journeys", false, &HarnessContract::journeys, read_journey),
  };
  return read_record(n, out, "HarnessContract", fields, p);
}

// True for a key that TOML lets stand without quotes: ASCII letters, digits, underscore and
// hyphen. The empty key is not one of them and is shown quoted.
bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Joins keys with dots, quotes those that are not bare and attaches list indexes without a dot.
// The steps harness, claude, manifest_rules and [0] become `harness.claude.manifest_rules[0]`, and
// a key /x becomes `."/x"`.
std::string path_text(const Path& path) {
  std::string s;
  for (const auto& k : path) {
    if (!k.empty() && k.front() == '[') {
      s += k;
      continue;
    }
    if (!s.empty()) s += '.';
    s += bare_key(k) ? k : harness_capabilities::quoted(k);
  }
  return s;
}

std::string DecodeError::message() const {
  std::string where = "TOML parse error";
  if (pos) where += fmt::format(" at line {}, column {}", pos.line, pos.column);
  if (!path.empty()) where += fmt::format(" (in {})", path_text(path));
  return where + ": " + reason;
}

}  // namespace

Result<HarnessContract, ContractError> decode_contract(std::string_view text) {
  toml::table doc;
  // parse_error is itself a std::exception, so its handler has to come first; otherwise the line
  // and column would be lost. No exception from the parser gets past this function as one of these
  // types: both become an Err.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Err(
        ContractError{fmt::format("TOML parse error at line {}, column {}: {}", b.line, b.column, e.description())});
  } catch (const std::exception& e) {
    return Err(ContractError{fmt::format("TOML parse error: {}", e.what())});
  }
  HarnessContract contract;
  // Starts empty for the root table and is shared by reference through the whole descent. An error
  // at the root thus carries no "(in ...)" part.
  Path path;
  // On failure the half-filled contract is dropped and only the message is passed on. On success
  // the records own copies of their strings, so `doc` may go.
  if (auto e = read_document(doc, contract, path)) return Err(ContractError{e->message()});
  return contract;
}

}  // namespace jiv::harness_capabilities::detail
