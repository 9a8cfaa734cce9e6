/*
 * Turns reap receipts into JSON files and back, and derives the small facts written into or shown
 * from them. Reading goes from read_reap_receipt to parse_receipt, where a SAX policy refuses
 * repeated keys and notes end positions, then a Reader takes typed fields from the finished
 * document. Writing goes from write_reap_receipt through to_json to an atomic file write under a
 * name built from harness and session id. The remaining functions work on receipts or effects in
 * memory: expiring details, narrowing candidates, summarizing outcomes, and naming the surface and
 * trigger of a removal.
 */
#include "registry/receipt/receipt.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/json_text/sax_core.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/row_helpers.h"

namespace jiv::receipt {

namespace fs = std::filesystem;

namespace {

// ---- reading -------------------------------------------------------------
//
// Receipts are read strictly: a listed key may appear once in the receipt and
// in each of its effects, and errors name the line and column where reading
// stopped.

const char* const kReceiptKeys[] = {"row_name",
                                    "short_id",
                                    "harness",
                                    "harness_session_id",
                                    "cwd",
                                    "log_path",
                                    "created_at",
                                    "reaped_at",
                                    "resume",
                                    "ledger",
                                    "removed_by",
                                    "removal_trigger",
                                    "schema_version",
                                    "identity",
                                    "native_locator",
                                    "model_provenance",
                                    "resume_argv",
                                    "effects",
                                    "assignment",
                                    "details_expired_at",
                                    "writer_build",
                                    "retirement_contract"};
const char* const kEffectKeys[] = {"op", "outcome", "detail", "at"};

// The array length is deduced, so a key can be added to either list without a count or an end
// marker.
template <size_t N>
bool listed(const char* const (&keys)[N], std::string_view k) {
  for (const char* s : keys)
    if (k == s) return true;
  return false;
}

using json_text::OpenLevel;
using Levels = std::span<const OpenLevel>;

// The receipt is the top object; an effect is an object directly inside the
// array of the receipt's "effects" member.
bool receipt_level(Levels levels) { return levels.size() == 1 && levels[0].object; }
// For {"effects":[{"op":"x"}]} the open levels at "op" are the receipt object, the array and the
// effect object. Deeper objects, such as one inside "ledger", do not match, so their keys may
// repeat.
bool effect_level(Levels levels) {
  return levels.size() == 3 && levels[2].object && !levels[1].object && receipt_level(levels.first(1)) &&
         levels[0].key == "effects";
}

// Refuses a listed key repeated in the receipt or an effect, and notes where
// each of them ends. A repeated unlisted key keeps its last value; it is never read.
class ReceiptPolicy : public json_text::SaxPolicy {
 public:
  std::string repeated;
  size_t receipt_end = 0;
  std::vector<size_t> effect_ends;

  // Returning false stops the read, and parse_receipt then reports "duplicate field". The check
  // depends on the level: a second "op" is refused in an effect but ignored directly in the
  // receipt.
  bool key(Levels levels, std::string_view k, bool again) override {
    if (!again) return true;
    bool check = (receipt_level(levels) && listed(kReceiptKeys, k)) || (effect_level(levels) && listed(kEffectKeys, k));
    if (!check) return true;
    // Kept because the stop carries no key name that parse_receipt uses; it takes the name from
    // here.
    repeated = k;
    return false;
  }
  // Later checks run on the finished document, which has no positions, so the ends are collected
  // here. "effects" itself cannot repeat, so all effect ends come from one array, in document
  // order.
  void close(Levels levels, size_t end) override {
    if (receipt_level(levels)) receipt_end = end;
    if (effect_level(levels)) effect_ends.push_back(end);
  }
};

std::string at_pos(std::string_view text, size_t pos) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

// Names a value for "invalid type" messages: 5 gives integer `5`, and text is shown in its JSON
// form with quotes and escapes. Arrays and objects are named without their content.
std::string type_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

// Takes typed fields from one object and keeps the first type error; later ones are dropped.
// Callers can therefore read every field in a row and check `error` once at the end. It holds a
// reference, so the JSON value must outlive it.
struct Reader {
  const Json& obj;
  std::string where;
  std::optional<std::string> error;

  // nullptr means the key is absent; a key set to null returns a pointer to the null value. The
  // readers below treat the two differently.
  const Json* get(const char* k) const {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &*it;
  }
  void type_error(const Json& v, const char* expected) {
    if (!error) error = fmt::format("invalid type: {}, expected {}{}", type_word(v), expected, where);
  }
  // An absent key is recorded in `missing`, which keeps the first name only, so the order of the
  // calls decides which field is reported. A null value is a type error, not a missing field.
  std::string req_text(const char* k, bool& missing_first, std::optional<std::string>& missing) {
    const Json* v = get(k);
    if (!v) {
      if (!missing) missing = k;
      (void)missing_first;
      return {};
    }
    if (!v->is_string()) {
      type_error(*v, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  // Absent and null both read as unset; other types than a string are errors.
  std::optional<std::string> opt_text(const char* k) {
    const Json* v = get(k);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      type_error(*v, "a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  // An absent key reads as an empty string, but null is a type error here, unlike in opt_text.
  std::string default_text(const char* k) {
    const Json* v = get(k);
    if (!v) return {};
    if (!v->is_string()) {
      type_error(*v, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  // Copies the value with no check of its type, so whatever shape was written passes through
  // unchanged.
  std::optional<Json> opt_any(const char* k) {
    const Json* v = get(k);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }
};

// `where` is the text position of the effect's end and is appended to each message raised here.
Result<EffectRecord, ReceiptError> read_effect(const Json& v, const std::string& where) {
  if (!v.is_object())
    return Err(ReceiptError{fmt::format("invalid type: {}, expected struct EffectRecord{}", type_word(v), where)});
  Reader r{v, where, std::nullopt};
  std::optional<std::string> missing;
  bool dummy = false;
  EffectRecord e;
  e.op = r.req_text("op", dummy, missing);
  e.outcome = r.req_text("outcome", dummy, missing);
  e.detail = r.opt_text("detail");
  e.at = r.req_text("at", dummy, missing);
  // A type error is reported ahead of a missing field, whatever their order: {"op":1} complains
  // about the integer, not about the absent "outcome".
  if (r.error) return Err(ReceiptError{*r.error});
  if (missing) return Err(ReceiptError{fmt::format("missing field `{}`{}", *missing, where)});
  return e;
}

}  // namespace

// Works in two passes. The SAX read settles syntax, depth and repeated keys; the field reads then
// check types and required members on the finished document. Unlisted keys are accepted and
// dropped.
Result<ReapReceipt, ReceiptError> parse_receipt(std::string_view text) {
  ReceiptPolicy policy;
  json_text::SaxRead read;
  try {
    read = json_text::sax_read(text, policy, true);
  } catch (const std::exception& e) {
    return Err(ReceiptError{std::string(e.what())});
  }
  if (read.stop || !read.complete) {
    std::string msg = "malformed receipt";
    size_t error_pos = 0;
    if (read.stop) {
      const auto& stop = *read.stop;
      using Kind = json_text::SaxStop::Kind;
      msg = stop.kind == Kind::syntax     ? json_text::library_error_text(stop.library_text)
            : stop.kind == Kind::too_deep ? std::string("recursion limit exceeded")
                                          : fmt::format("duplicate field `{}`", policy.repeated);
      // A syntax stop uses the offset given by the JSON library; the other kinds use the reader's
      // own.
      error_pos = stop.kind == Kind::syntax ? stop.library_pos : stop.pos;
    }
    // nlohmann's parse errors already carry their position.
    if (msg.find(" at line ") == std::string::npos && msg.find("line ") == std::string::npos)
      msg += at_pos(text, error_pos);
    return Err(ReceiptError{msg});
  }
  const size_t receipt_end = policy.receipt_end;
  const std::vector<size_t>& effect_ends = policy.effect_ends;
  const Json& doc = read.value;
  // receipt_end is still 0 when the top value is not an object, as for [], so the end of the text
  // stands in.
  std::string where = at_pos(text, receipt_end ? receipt_end : text.size());
  if (!doc.is_object())
    return Err(ReceiptError{fmt::format("invalid type: {}, expected struct ReapReceipt{}", type_word(doc), where)});

  Reader r{doc, where, std::nullopt};
  std::optional<std::string> missing;
  bool dummy = false;
  ReapReceipt out;
  out.row_name = r.req_text("row_name", dummy, missing);
  out.short_id = r.req_text("short_id", dummy, missing);
  out.harness = r.req_text("harness", dummy, missing);
  out.harness_session_id = r.req_text("harness_session_id", dummy, missing);
  out.cwd = r.req_text("cwd", dummy, missing);
  out.log_path = r.opt_text("log_path");
  out.created_at = r.req_text("created_at", dummy, missing);
  out.reaped_at = r.req_text("reaped_at", dummy, missing);
  out.resume = r.req_text("resume", dummy, missing);
  out.ledger = r.opt_any("ledger");
  out.removed_by = r.default_text("removed_by");
  out.removal_trigger = r.default_text("removal_trigger");
  if (const Json* v = r.get("schema_version"); v && !v->is_null()) {
    // Accepts 0 to 4294967295. The next integer up, a negative one, or a float such as 2.0 is a
    // type error. The range is checked before the cast, which would otherwise wrap silently.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= 0xFFFFFFFFull) {
      out.schema_version = static_cast<uint32_t>(v->get<uint64_t>());
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= 0xFFFFFFFFll) {
      out.schema_version = static_cast<uint32_t>(v->get<int64_t>());
    } else {
      r.type_error(*v, "u32");
    }
  }
  out.identity = r.opt_any("identity");
  out.native_locator = r.opt_any("native_locator");
  out.model_provenance = r.opt_any("model_provenance");
  // Absent leaves the list empty, but null is refused because it is not an array; "effects" below
  // behaves the same way.
  if (const Json* v = r.get("resume_argv")) {
    if (!v->is_array()) {
      r.type_error(*v, "a sequence");
    } else {
      for (const auto& a : *v) {
        if (!a.is_string()) {
          r.type_error(a, "a string");
          break;
        }
        out.resume_argv.push_back(a.get<std::string>());
      }
    }
  }
  if (const Json* v = r.get("effects")) {
    if (!v->is_array()) {
      r.type_error(*v, "a sequence");
    } else {
      size_t i = 0;
      for (const auto& e : *v) {
        // Ends were noted for objects only, so index i fits as long as the elements before it were
        // objects. The loop keeps to that by stopping at the first bad element.
        std::string ewhere = i < effect_ends.size() ? at_pos(text, effect_ends[i]) : where;
        auto rec = read_effect(e, ewhere);
        if (!rec) {
          // Stored directly instead of through type_error, because the message already ends with
          // the effect's own position. An earlier error in the receipt still wins.
          if (!r.error) r.error = rec.error().message();
          break;
        }
        out.effects.push_back(std::move(*rec));
        ++i;
      }
    }
  }
  out.assignment = r.opt_any("assignment");
  out.details_expired_at = r.opt_text("details_expired_at");
  out.writer_build = r.opt_text("writer_build");
  out.retirement_contract = r.opt_text("retirement_contract");
  // Checked once after all fields are read; no partly filled receipt leaves this function.
  if (r.error) return Err(ReceiptError{*r.error});
  if (missing) return Err(ReceiptError{fmt::format("missing field `{}`{}", *missing, where)});
  return out;
}

// ---- writing -------------------------------------------------------------

Json effect_json(const EffectRecord& e) {
  Json o = Json::object();
  o["op"] = e.op;
  o["outcome"] = e.outcome;
  // Left out when unset, not written as null.
  if (e.detail) o["detail"] = *e.detail;
  o["at"] = e.at;
  return o;
}

// Members are added in a fixed order. Unset optional members are left out, except log_path, which
// is written as null; parse_receipt reads both forms as unset.
Json to_json(const ReapReceipt& r) {
  Json o = Json::object();
  o["row_name"] = r.row_name;
  o["short_id"] = r.short_id;
  o["harness"] = r.harness;
  o["harness_session_id"] = r.harness_session_id;
  o["cwd"] = r.cwd;
  o["log_path"] = r.log_path ? Json(*r.log_path) : Json(nullptr);
  o["created_at"] = r.created_at;
  o["reaped_at"] = r.reaped_at;
  o["resume"] = r.resume;
  if (r.ledger) o["ledger"] = *r.ledger;
  o["removed_by"] = r.removed_by;
  o["removal_trigger"] = r.removal_trigger;
  if (r.schema_version) o["schema_version"] = *r.schema_version;
  if (r.identity) o["identity"] = *r.identity;
  if (r.native_locator) o["native_locator"] = *r.native_locator;
  if (r.model_provenance) o["model_provenance"] = *r.model_provenance;
  // An empty list is omitted, and parse_receipt reads the absent key back as an empty list, so the
  // round trip holds. "effects" is handled the same way.
  if (!r.resume_argv.empty()) o["resume_argv"] = r.resume_argv;
  if (!r.effects.empty()) {
    Json arr = Json::array();
    for (const auto& e : r.effects) arr.push_back(effect_json(e));
    o["effects"] = std::move(arr);
  }
  if (r.assignment) o["assignment"] = *r.assignment;
  if (r.details_expired_at) o["details_expired_at"] = *r.details_expired_at;
  if (r.writer_build) o["writer_build"] = *r.writer_build;
  if (r.retirement_contract) o["retirement_contract"] = *r.retirement_contract;
  return o;
}

// Keeps ASCII letters, digits, "-", "." and "_", and replaces everything else, so no path
// separator survives in a file name. "a/b é" becomes "a_b__": one "_" each for the slash, the
// space and the two-byte é.
std::string receipt_filename_part(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character, whatever its byte length.
    size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out += '_';
    // Limited to the bytes left, so a character cut off at the end of the text does not push the
    // index past it.
    i += std::min(n, text.size() - i);
  }
  return out;
}

// Harness "h" and session "a/b" give "h-a_b.json". Readers and writers must both build the name
// here, or they would miss each other's files.
std::string receipt_file_name(std::string_view harness, std::string_view session_id) {
  return receipt_filename_part(harness) + "-" + receipt_filename_part(session_id) + ".json";
}

fs::path reap_receipt_path_for(const fs::path& dir, std::string_view harness, std::string_view session_id) {
  return dir / "reap-receipts" / receipt_file_name(harness, session_id);
}

// The path comes from the receipt's own harness and session id, so writing the same session again
// replaces its file. In the returned IoError, the last member is true when the content is at fault
// and false when the file operation is.
Result<void, IoError> write_reap_receipt(const fs::path& dir, const ReapReceipt& r) {
  fs::path path = reap_receipt_path_for(dir, r.harness, r.harness_session_id);
  std::string text;
  try {
    text = json_text::indented_dumps(to_json(r), 2, false);
  } catch (const std::exception& e) {
    return Err(IoError{std::make_error_code(std::errc::invalid_argument), e.what(), true});
  }
  // Mode 0600 keeps the receipt, with its paths and resume command, readable by its owner alone.
  auto w = atomic_file::write_file_atomic(path, text, 0600);
  if (!w) return Err(IoError{w.error().code, w.error().message(), false});
  return {};
}

// Reads no more than the cap allows, then parses. As in write_reap_receipt, the error's last
// member separates a receipt that does not parse (true) from a file that could not be read
// (false).
Result<ReapReceipt, IoError> read_reap_receipt(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text)
    return Err(IoError{std::error_code(text.error().err, std::generic_category()), text.error().message(), false});
  auto r = parse_receipt(*text);
  if (!r) return Err(IoError{std::make_error_code(std::errc::invalid_argument), r.error().message(), true});
  return std::move(*r);
}

// Drops the ledger, the effects and the log path, and returns whether anything was dropped. A
// second call finds none of them and returns false, so a caller can skip a needless rewrite.
bool expire_receipt_details(ReapReceipt& r) {
  bool had = r.ledger.has_value() || !r.effects.empty() || r.log_path.has_value();
  if (!had) return false;
  r.ledger.reset();
  r.effects.clear();
  r.log_path.reset();
  // An earlier expiry time is kept even if details were added again since.
  if (!r.details_expired_at) r.details_expired_at = time_text::now_rfc3339_like();
  return true;
}

// Only the candidate's id is folded to lower case, and only in ASCII, so `query` must already be
// lower case: "ab-1" matches "AB-1", while "AB-1" matches nothing. The result points to the
// caller's receipts, which must outlive it.
std::vector<const ReapReceipt*> narrow_exact_session(const std::vector<const ReapReceipt*>& candidates,
                                                     std::string_view query) {
  std::vector<const ReapReceipt*> out;
  for (const auto* c : candidates) {
    std::string id = c->harness_session_id;
    for (auto& ch : id)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (id == query) out.push_back(c);
  }
  return out;
}

// Three outcomes count as settled; anything else is returned, including unknown words and an empty
// string. Order and repeats are kept, and an empty result means nothing is left open.
std::vector<std::string> unconfirmed_outcomes(const std::vector<EffectRecord>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects)
    if (e.outcome != "confirmed-removed" && e.outcome != "confirmed-already-absent" && e.outcome != "not-applicable")
      out.push_back(e.outcome);
  return out;
}

// One "op=outcome" text per effect, in order; detail and time are left out.
std::vector<std::string> effect_summary(const std::vector<EffectRecord>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) out.push_back(e.op + "=" + e.outcome);
  return out;
}

// The three background writers have fixed names. A transaction can be started by different
// commands, so it leaves the switch and takes the verb of the current invocation.
std::string surface(Writer w) {
  switch (w) {
    case Writer::GcSweep:
      return "gc-sweep";
    case Writer::RosterReap:
      return "roster-reap";
    case Writer::MergeReaper:
      return "merge-reaper";
    case Writer::Transaction:
      break;
  }
  return state::invocation_verb();
}

// Writers other than Transaction are unattended by definition. A transaction can run in the daemon
// or in a command, so the name of the running program decides.
std::string trigger(Writer w) {
  if (w != Writer::Transaction) return "unattended";
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  // Falls back to the program name the process was started with. If that is absent or empty too,
  // the removal counts as made in a session.
  if (ec) {
    const auto words = census::own_argv();
    if (words.empty() || words.front().empty()) return "session";
    exe = words.front();
  }
  // Compares the name without directory and last extension, so both a full path and a bare word
  // from the argument list work.
  return exe.stem().string() == "jiv-agents-daemon" ? "unattended" : "session";
}

}  // namespace jiv::receipt
