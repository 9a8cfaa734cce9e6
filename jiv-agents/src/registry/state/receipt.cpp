/*
 * Converts a ReapReceipt to and from a JSON file whose name comes from its harness and session id.
 * Reading goes from read_reap_receipt to parse_receipt, where Sax builds a Json tree and notes
 * text offsets through a counter shared with the input iterator; Reader then takes typed fields
 * out of that tree. Writing goes through to_json and an atomic file write. In both directions the
 * last member of IoError is true when the content was at fault and false when file access was. The
 * remaining functions drop a receipt's details, select receipts by session id, condense effects,
 * and tell which surface did a removal and whether it ran unattended.
 */
#include "registry/state/receipt.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/json_text/sax_support.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/row_helpers.h"

namespace jiv::receipt {

namespace fs = std::filesystem;

namespace {

// ---- reading -------------------------------------------------------------
//
// Receipts are read strictly: a listed key may appear once, and errors name the
// line and column where reading stopped. nlohmann's SAX interface has no
// positions, so the input iterator records how far the lexer has read.
using json_text::PosIter;

// Keys that may occur once in the top-level object. These are the names parse_receipt reads, so a
// field added there belongs here too; otherwise a repeat of it would pass and the last value would
// win. Keys outside the list are accepted and ignored.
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
// The same once-only rule for the objects directly inside the top-level "effects" array.
const char* const kEffectKeys[] = {"op", "outcome", "detail", "at"};

template <size_t N>
bool listed(const char* const (&keys)[N], const std::string& k) {
  for (const char* s : keys)
    if (k == s) return true;
  return false;
}

// One container that is still open. Its value is filled in place and handed to the parent frame
// when the container closes.
struct Frame {
  Json value;
  std::string key;  // pending key of an object frame
  // Fixed when the container opens, from its place in the document. Objects nested deeper, such as
  // one inside "identity", stay Other, so their keys are not checked for repeats.
  enum class Role { Other, Receipt, EffectsArray, Effect } role = Role::Other;
  std::vector<std::string> seen;  // listed keys met so far (receipt and effect objects)
};

// Builds the document while checking repeated keys of the receipt and its effects.
class Sax : public nlohmann::json_sax<Json> {
 public:
  // The counter belongs to the caller and moves while the parse runs, so it must outlive this
  // object.
  explicit Sax(const size_t* pos) : pos_(pos) {}
  std::optional<std::string> error;
  size_t error_pos = 0;
  Json root;
  // Offset reached when the top-level object closed; 0 means that no such object was completed.
  size_t receipt_end = 0;
  // Offsets reached as the effect objects closed, in document order, so that an error inside one
  // effect can point at that effect.
  std::vector<size_t> effect_ends;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  // JSON text has no binary values; the override exists because the SAX interface demands it.
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override {
    // The stack size is the number of open containers, so the limit is tested before the push.
    // Returning false makes the parser stop.
    if (stack_.size() >= json_text::kMaxDepth) return fail("recursion limit exceeded");
    Frame f;
    f.value = Json::object();
    if (stack_.empty()) {
      f.role = Frame::Role::Receipt;
    } else if (stack_.back().role == Frame::Role::EffectsArray) {
      f.role = Frame::Role::Effect;
    }
    stack_.push_back(std::move(f));
    return true;
  }
  bool key(string_t& k) override {
    auto& f = stack_.back();
    // For example, two "cwd" keys in the receipt itself fail with "duplicate field `cwd`", while
    // two inside "identity" do not.
    bool check = (f.role == Frame::Role::Receipt && listed(kReceiptKeys, k)) ||
                 (f.role == Frame::Role::Effect && listed(kEffectKeys, k));
    if (check) {
      for (const auto& s : f.seen)
        if (s == k) return fail(fmt::format("duplicate field `{}`", k));
      f.seen.push_back(k);
    }
    // Held until the value arrives, which for a nested container is only when it closes; put then
    // stores under this key.
    f.key = k;
    return true;
  }
  bool end_object() override {
    // The frame has to leave the stack before put runs, since put attaches the value to whatever
    // is on top, which must now be the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.role == Frame::Role::Receipt) receipt_end = *pos_;
    if (f.role == Frame::Role::Effect) effect_ends.push_back(*pos_);
    return put(std::move(f.value));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= json_text::kMaxDepth) return fail("recursion limit exceeded");
    Frame f;
    f.value = Json::array();
    // Only an array that sits directly under the receipt's "effects" key counts; a stack of one
    // frame means that the receipt is the sole open container.
    if (stack_.size() == 1 && stack_.back().role == Frame::Role::Receipt && stack_.back().key == "effects")
      f.role = Frame::Role::EffectsArray;
    stack_.push_back(std::move(f));
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.value));
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // An error that is already recorded is kept, so the first cause is the one reported.
    if (!error) {
      error = json_text::library_error_text(ex.what());
      error_pos = position;
    }
    return false;
  }

 private:
  bool fail(std::string msg) {
    error = std::move(msg);
    error_pos = *pos_;
    return false;
  }
  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. A document that is a bare scalar therefore ends up in root, and parse_receipt rejects it
  // for not being an object.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      // A repeated unlisted key keeps its last value; it is never read anyway.
      top.value[top.key] = std::move(v);
    }
    return true;
  }
  const size_t* pos_;
  std::vector<Frame> stack_;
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

std::string type_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  // nlohmann counts unsigned numbers as integers as well, so this covers both forms.
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

// Typed access to one parsed object. It holds a reference, so the Json must outlive it. Failed
// reads return an empty value and let the caller go on; the caller has to look at error before
// using what it collected.
struct Reader {
  const Json& obj;
  std::string where;
  std::optional<std::string> error;

  const Json* get(const char* k) const {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &*it;
  }
  void type_error(const Json& v, const char* expected) {
    // Only the first type error is kept, because reading continues after a failure.
    if (!error) error = fmt::format("invalid type: {}, expected {}{}", type_word(v), expected, where);
  }
  // An absent key is noted in missing, first one only, while a present value of the wrong type,
  // null included, becomes a type error. The two are kept apart so the caller can rank them.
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
  // Absent and null both mean unset.
  std::optional<std::string> opt_text(const char* k) {
    const Json* v = get(k);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      type_error(*v, "a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  // Unlike opt_text, only an absent key gives the empty default; an explicit null is a type error.
  std::string default_text(const char* k) {
    const Json* v = get(k);
    if (!v) return {};
    if (!v->is_string()) {
      type_error(*v, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  // Copies a value of whatever type without checking its shape. Null counts as unset, so to_json
  // later leaves the key out.
  std::optional<Json> opt_any(const char* k) {
    const Json* v = get(k);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }
};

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
  // A wrong type is reported ahead of a missing field, the same order that parse_receipt uses.
  if (r.error) return Err(ReceiptError{*r.error});
  if (missing) return Err(ReceiptError{fmt::format("missing field `{}`{}", *missing, where)});
  return e;
}

}  // namespace

Result<ReapReceipt, ReceiptError> parse_receipt(std::string_view text) {
  size_t pos = 0;
  Sax sax(&pos);
  PosIter first{text.data(), text.data(), &pos};
  PosIter last{text.data() + text.size(), text.data(), &pos};
  bool ok = false;
  try {
    // The final argument asks for strict parsing, so anything but whitespace after the document is
    // an error.
    ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Err(ReceiptError{std::string(e.what())});
  }
  if (!ok || sax.error) {
    std::string msg = sax.error.value_or("malformed receipt");
    // nlohmann's parse errors already carry their position.
    if (msg.find(" at line ") == std::string::npos && msg.find("line ") == std::string::npos)
      msg += at_pos(text, sax.error_pos);
    return Err(ReceiptError{msg});
  }
  const Json& doc = sax.root;
  // A top-level value that is not an object leaves receipt_end at 0, and the error then points to
  // the end of the text.
  std::string where = at_pos(text, sax.receipt_end ? sax.receipt_end : text.size());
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
    // nlohmann stores non-negative integer literals as unsigned and negative ones as signed. So 40
    // is taken here, while -1, 4294967296 and 2.0 all reach the type error below. Null leaves the
    // version unset.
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
  // Absence leaves the list empty, but null is refused because it is not an array.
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
        // Index i lines up with effect_ends because the loop stops at the first element that
        // fails, so the elements before this one were all objects.
        std::string ewhere = i < sax.effect_ends.size() ? at_pos(text, sax.effect_ends[i]) : where;
        auto rec = read_effect(e, ewhere);
        if (!rec) {
          // The message already carries the effect's own position. Storing it as r.error also
          // places a field missing from an effect ahead of one missing from the receipt.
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
  // Type errors outrank missing fields whatever their order in the text: a receipt without "cwd"
  // whose "resume" is a number reports the number.
  if (r.error) return Err(ReceiptError{*r.error});
  if (missing) return Err(ReceiptError{fmt::format("missing field `{}`{}", *missing, where)});
  return out;
}

// ---- writing -------------------------------------------------------------

Json effect_json(const EffectRecord& e) {
  Json o = Json::object();
  o["op"] = e.op;
  o["outcome"] = e.outcome;
  if (e.detail) o["detail"] = *e.detail;
  o["at"] = e.at;
  return o;
}

// Inverse of parse_receipt. Unset optionals and empty lists are left out, and parsing turns their
// absence back into unset or empty.
Json to_json(const ReapReceipt& r) {
  Json o = Json::object();
  o["row_name"] = r.row_name;
  o["short_id"] = r.short_id;
  o["harness"] = r.harness;
  o["harness_session_id"] = r.harness_session_id;
  o["cwd"] = r.cwd;
  // The one optional that is written as null rather than omitted; opt_text reads both forms as
  // unset.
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

// Keeps ASCII letters, digits, "-", "." and "_", and replaces the rest, path separators included,
// with "_". For example "a/b c" becomes "a_b_c".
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
    // The lead byte alone decides the length, so the step is cut to what remains: a lone 0xE2 at
    // the end asks for 3 bytes but advances by 1, and i never passes the end.
    i += std::min(n, text.size() - i);
  }
  return out;
}

// For example "codex" and "s1" give "codex-s1.json".
std::string receipt_file_name(std::string_view harness, std::string_view session_id) {
  return receipt_filename_part(harness) + "-" + receipt_filename_part(session_id) + ".json";
}

fs::path reap_receipt_path_for(const fs::path& dir, std::string_view harness, std::string_view session_id) {
  return dir / "reap-receipts" / receipt_file_name(harness, session_id);
}

Result<void, IoError> write_reap_receipt(const fs::path& dir, const ReapReceipt& r) {
  fs::path path = reap_receipt_path_for(dir, r.harness, r.harness_session_id);
  std::string text;
  // Only the building of the text is covered. A failure here is a content fault, and it returns
  // before the file is touched.
  try {
    text = json_text::indented_dumps(to_json(r), 2, false);
  } catch (const std::exception& e) {
    return Err(IoError{std::make_error_code(std::errc::invalid_argument), e.what(), true});
  }
  auto w = atomic_file::write_file_atomic(path, text, 0600);
  if (!w) return Err(IoError{w.error().code, w.error().message(), false});
  return {};
}

Result<ReapReceipt, IoError> read_reap_receipt(const fs::path& path) {
  // The read is bounded by kStateDocCap, and its errno value is carried into the IoError so
  // callers can tell causes apart.
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text)
    return Err(IoError{std::error_code(text.error().err, std::generic_category()), text.error().message(), false});
  auto r = parse_receipt(*text);
  if (!r) return Err(IoError{std::make_error_code(std::errc::invalid_argument), r.error().message(), true});
  return std::move(*r);
}

// Drops the ledger, the effects and the log path, and returns whether there was anything to drop.
// A second call returns false and changes nothing.
bool expire_receipt_details(ReapReceipt& r) {
  bool had = r.ledger.has_value() || !r.effects.empty() || r.log_path.has_value();
  if (!had) return false;
  r.ledger.reset();
  r.effects.clear();
  r.log_path.reset();
  // An earlier stamp is kept, so the field holds the time of the first expiry.
  if (!r.details_expired_at) r.details_expired_at = time_text::now_rfc3339_like();
  return true;
}

// Only the stored id is lowered, and only for ASCII letters, so the query must already be in lower
// case: id "AbC" matches "abc" but not "AbC". The result holds the callers' own pointers, which
// must be non-null and stay valid while it is used.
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

// Returns each outcome outside the three settled words, in order and with repeats kept. An unknown
// word counts as unconfirmed; an empty result also arises when there are no effects.
std::vector<std::string> unconfirmed_outcomes(const std::vector<EffectRecord>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects)
    if (e.outcome != "confirmed-removed" && e.outcome != "confirmed-already-absent" && e.outcome != "not-applicable")
      out.push_back(e.outcome);
  return out;
}

std::vector<std::string> effect_summary(const std::vector<EffectRecord>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) out.push_back(e.op + "=" + e.outcome);
  return out;
}

// The three unattended writers have fixed names; Transaction leaves the switch and takes the verb
// this process was invoked with.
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

// Writers other than Transaction are unattended by definition. For a Transaction the running
// executable decides, since both the daemon and a session can perform one.
std::string trigger(Writer w) {
  if (w != Writer::Transaction) return "unattended";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // Without a readable link the program name comes from the command line, whose arguments are
    // separated by NUL bytes, so the first piece is argv[0]. If that is empty too, the answer is
    // "session".
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(f, first, '\0');
    if (first.empty()) return "session";
    exe = first;
  }
  // stem drops the directory and the last extension, so "/opt/bin/jiv-agents-daemon" compares
  // equal. The match is exact, and other names count as a session.
  return exe.stem().string() == "jiv-agents-daemon" ? "unattended" : "session";
}

}  // namespace jiv::receipt
