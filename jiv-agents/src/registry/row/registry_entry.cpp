/*
 * Converts agent registry rows and their nested records between C++ structs and JSON, as trees and
 * as text. Decoding from text first parses it while noting repeated keys by object path, then
 * passes the tree and a Ctx to the record readers, which refuse a repeat of a key they know.
 * Decoding a ready-made tree uses the same readers with an empty Ctx. Rows are driven by one field
 * table that read_field and write_field both interpret; unknown keys travel in `extra` and are
 * written back last. Encoders run templated member writers over a sink. The two backfill methods
 * fold legacy ids into current fields, and decoding does not call them.
 */
#include "registry/row/registry_entry.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"
#include "base/time_text/time_text.h"
#include "registry/identity/spawn_contract.h"
#include "registry/row/internal/registry_entry_codec.h"

namespace jiv::state {

// ---------------------------------------------------------------------------
// JsonBox

JsonBox::JsonBox() : value_(std::make_unique<Json>()) {}
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<Json>(*other.value_)) {}
// The source is left with a null pointer, a state both get() overloads handle. Giving it a fresh
// value instead would allocate, which could throw out of a noexcept function.
JsonBox::JsonBox(JsonBox&& other) noexcept : value_(std::move(other.value_)) {}
JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) value_ = std::make_unique<Json>(*other.value_);
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
  // No self check is needed: unique_ptr releases the source before resetting the target, so a box
  // moved onto itself keeps its value.
  value_ = std::move(other.value_);
  return *this;
}
JsonBox::~JsonBox() = default;

// A moved-from box reads as null rather than crashing its next reader.
Json& JsonBox::get() {
  // Callers may write through the returned reference, so the box needs storage of its own here
  // rather than a shared null.
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}
const Json& JsonBox::get() const {
  // A const reader cannot fill in the missing value, so empty boxes share one static null that
  // nobody can modify through this reference.
  static const Json kNull;
  return value_ ? *value_ : kNull;
}
// Comparing through get() makes a moved-from box equal to a box that holds null.
bool JsonBox::operator==(const JsonBox& other) const { return get() == other.get(); }

// ---------------------------------------------------------------------------
// Text parsing that remembers repeated keys

namespace detail {

namespace {

// Records every repeated key by the path of its object: the key or item index
// each open level sits under in its parent, from the top down.
class DuplicateNoting : public json_text::SaxPolicy {
 public:
  explicit DuplicateNoting(DuplicateKeys& dups) : dups_(dups) {}

  // Called with the stack of open levels, outermost first. For {"a":[{"x":1,"x":2}]} the second x
  // arrives with three levels open: the root object at key a, the array, and the inner object,
  // which gives the path "/a/0" and records x under it.
  bool key(std::span<const json_text::OpenLevel> levels, std::string_view k, bool repeated) override {
    if (!repeated) return true;
    std::string path;
    // Starts at 1 because a level's name comes from its parent and the root has none. Repeats in
    // the top object are therefore filed under the empty path, which is where the text decoders
    // start looking.
    for (size_t i = 1; i < levels.size(); ++i) {
      const auto& parent = levels[i - 1];
      // An array's size already counts the item being read, so the index of that item is one less.
      path = parent.object ? child_path(path, parent.key) : child_path(path, parent.size - 1);
    }
    dups_[path].emplace_back(k);
    return true;
  }

 private:
  DuplicateKeys& dups_;
};

}  // namespace

// `out` is assigned only after a complete parse, so on failure the caller's value is unchanged.
// `dups` may already hold entries by then and should not be used after an error.
Result<void, DecodeError> parse_noting_duplicates(std::string_view text, Json& out, DuplicateKeys& dups) {
  DuplicateNoting policy(dups);
  json_text::SaxRead read;
  try {
    read = json_text::sax_read(text, policy, true);
  } catch (const std::exception& e) {
    // An exception from the parser becomes an ordinary DecodeError, so callers have one failure
    // path to handle.
    return Err(DecodeError{e.what()});
  }
  // Checked ahead of the general case because excessive nesting has its own message, worked out
  // from the text.
  if (read.stop && read.stop->kind == json_text::SaxStop::Kind::too_deep)
    return Err(DecodeError{json_text::too_deep_error(text)});
  // Text that simply ends early may leave no stop reason, only `complete` unset, so both are
  // tested. The parser's own wording is used when it has one, and a fixed message otherwise.
  if (read.stop || !read.complete)
    return Err(DecodeError{!read.stop || read.stop->library_text.empty() ? std::string("invalid JSON text")
                                                                         : read.stop->library_text});
  out = std::move(read.value);
  return {};
}

// Array indices and keys share one form; a key holding "/" or "~" is escaped
// the JSON Pointer way so that two different keys never give the same path.
std::string child_path(const std::string& base, std::string_view key) {
  // Each character is escaped once in a single pass, so the tilde introduced by an escape is not
  // escaped again. Base "/a" with key "x/y~" gives "/a/x~1y~0".
  std::string out = base;
  out += '/';
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Index 3 and a key spelled "3" produce the same segment. They cannot clash, since a parent is
// either an array or an object and never both.
std::string child_path(const std::string& base, size_t index) { return base + "/" + std::to_string(index); }

// Builds the type mismatch message the readers share: the number 5 where text was wanted gives
// "invalid type: integer `5`, expected a string". Arrays and objects are named by kind only, so a
// large value does not end up in the error.
std::string invalid_type(const Json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case Json::value_t::null:
      what = "null";
      break;
    case Json::value_t::boolean:
      what = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      what = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      what = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::string:
      // dump() adds the quotes itself. The replace handler matters because the default one throws
      // on invalid UTF-8, which would turn an error report into an exception.
      what = "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
    case Json::value_t::array:
      what = "sequence";
      break;
    case Json::value_t::object:
      what = "map";
      break;
    default:
      what = "value";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Shared field readers (see registry_codec.h)

namespace codec {

// Returns the keys repeated in the object at this path, or null when there are none or when no
// text was parsed. The pointer refers into the map behind `dups`, so it lasts only as long as that
// map is left alone.
const std::vector<std::string>* Ctx::repeated() const {
  if (!dups || dups->empty()) return nullptr;
  auto it = dups->find(path);
  return it == dups->end() ? nullptr : &it->second;
}

// A linear search is enough, as the list holds just the repeated keys of one object.
bool Ctx::repeats(std::string_view key) const {
  const auto* r = repeated();
  return r && std::find(r->begin(), r->end(), key) != r->end();
}

Ctx Ctx::child(std::string_view key) const {
  // With no repeats recorded, a nested object cannot have any either, so an empty Ctx is returned
  // and no path string is built. The map must be complete before decoding starts for this shortcut
  // to hold.
  if (!dups || dups->empty()) return {};
  // The path must be built by the same child_path that DuplicateNoting uses; a different spelling
  // would make lookups miss and let repeated keys through.
  return Ctx{dups, detail::child_path(path, key)};
}

Ctx Ctx::child(size_t index) const {
  if (!dups || dups->empty()) return {};
  return Ctx{dups, detail::child_path(path, index)};
}

DecodeError duplicate_field(std::string_view key) { return DecodeError{"duplicate field `" + std::string(key) + "`"}; }
DecodeError missing_field(std::string_view key) { return DecodeError{"missing field `" + std::string(key) + "`"}; }

Result<std::string, DecodeError> read_string(const Json& v) {
  if (!v.is_string()) return Err(DecodeError{detail::invalid_type(v, "a string")});
  return v.get_ref<const std::string&>();
}

// Null gives an empty optional. An absent key never gets here, so the caller's member simply keeps
// its default; an empty string stays a present value.
Result<std::optional<std::string>, DecodeError> read_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  JIV_ASSIGN_OR_RETURN(auto s, read_string(v));
  return std::optional<std::string>(std::move(s));
}

// Accepts whole numbers from 0 to `max`, inclusive. With a max of 255, 255 passes and 300 gives
// "invalid value: integer `300`, expected u8". A float is a type error even when it has no
// fraction, as with 1.0.
Result<uint64_t, DecodeError> read_uint(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max)
      return Err(DecodeError{"invalid value: integer `" + v.dump() + "`, expected " + std::string(expected)});
    return n;
  }
  // nlohmann keeps parsed non-negative integers as unsigned, so this branch sees negative numbers
  // and values that C++ code stored from a signed type.
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast, because -1 converted to uint64_t becomes the largest
    // value and would pass when `max` is UINT64_MAX.
    if (n < 0 || static_cast<uint64_t>(n) > max)
      return Err(DecodeError{"invalid value: integer `" + v.dump() + "`, expected " + std::string(expected)});
    return static_cast<uint64_t>(n);
  }
  return Err(DecodeError{detail::invalid_type(v, expected)});
}

// The first item that is not a string fails the whole list. Null is refused too, so a list field
// must be left out rather than set to null.
Result<std::vector<std::string>, DecodeError> read_string_list(const Json& v) {
  if (!v.is_array()) return Err(DecodeError{detail::invalid_type(v, "a sequence")});
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    JIV_ASSIGN_OR_RETURN(auto s, read_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

void put(Json& obj, std::string_view key, Json&& value) {
  // Appends without looking for an existing key, so the caller must make sure the key is new.
  // `obj` must already be an object, since get_ref throws for another type.
  obj.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

}  // namespace codec

using codec::Ctx;

// ---------------------------------------------------------------------------
// AgentStatus

namespace {

// Indexed by the numeric value of AgentStatus, as is kStatusNames below, so both tables must
// follow the enum's order and grow with it. These are the words stored in JSON.
constexpr std::array<std::string_view, 10> kStatusWords = {
    "spawning", "ready", "idle", "busy", "live", "restarting", "orphaned", "failed", "exited", "permanent_dead"};
constexpr std::array<std::string_view, 10> kStatusNames = {
    "Spawning", "Ready", "Idle", "Busy", "Live", "Restarting", "Orphaned", "Failed", "Exited", "PermanentDead"};

}  // namespace

std::string_view status_word(AgentStatus s) { return kStatusWords[static_cast<size_t>(s)]; }
std::string_view status_name(AgentStatus s) { return kStatusNames[static_cast<size_t>(s)]; }

// The inverse of status_word: the position found is cast back to the enum. Matching is exact and
// case-sensitive, so "Ready" is not found.
std::optional<AgentStatus> status_from_word(std::string_view word) {
  for (size_t i = 0; i < kStatusWords.size(); ++i)
    if (kStatusWords[i] == word) return static_cast<AgentStatus>(i);
  return std::nullopt;
}

// Relies on the enum's order: the six states from Spawning to Restarting come before Orphaned and
// count as live. A new state's position therefore decides its liveness. Orphaned and Failed are
// neither live nor terminal.
bool is_live(AgentStatus s) { return s < AgentStatus::Orphaned; }
bool is_terminal(AgentStatus s) { return s == AgentStatus::Exited || s == AgentStatus::PermanentDead; }

Result<AgentStatus, DecodeError> decode_status(const Json& value) {
  if (!value.is_string()) return Err(DecodeError{detail::invalid_type(value, "enum AgentStatus")});
  const auto& word = value.get_ref<const std::string&>();
  if (auto s = status_from_word(word)) return *s;
  // The word list is spelled out by hand here and has to be kept in step with kStatusWords.
  return Err(DecodeError{"unknown variant `" + word +
                         "`, expected one of `spawning`, `ready`, `idle`, `busy`, `live`, `restarting`, "
                         "`orphaned`, `failed`, `exited`, `permanent_dead`"});
}

Json encode_status(AgentStatus s) { return Json(std::string(status_word(s))); }

// ---------------------------------------------------------------------------
// Sub-records

namespace {

bool live_at(const std::optional<uint64_t>& ttl_ms, const std::string& stamp, uint64_t now_secs) {
  // Without a time limit a report does not expire, and its stamp is not even parsed.
  if (!ttl_ms) return true;
  auto at = time_text::rfc3339_like_to_secs(stamp);
  // With a limit set, a stamp that cannot be parsed gives no age to compare, so the report counts
  // as expired.
  if (!at) return false;
  // A stamp later than `now_secs` gives an age of 0 instead of wrapping round to a huge unsigned
  // number, so clock skew between writer and reader does not expire a report.
  uint64_t elapsed = now_secs > *at ? now_secs - *at : 0;
  // Clamps to the maximum where multiplying by 1000 would overflow; a wrapped product could make a
  // very old report look new.
  uint64_t elapsed_ms =
      elapsed > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : elapsed * 1000;
  // The limit itself is still live. With a stamp at second 100 and a limit of 5000 ms, second 105
  // gives 5000 and is live, while second 106 gives 6000 and is not.
  return elapsed_ms <= *ttl_ms;
}

// Walks an object's members for a record reader: `on_key` returns false for a
// key the record does not know (skipped); a known key repeated in text fails.
template <class OnKey>
Result<void, DecodeError> walk_record(const Json& v, const Ctx& ctx, std::string_view what, OnKey&& on_key) {
  if (!v.is_object()) return Err(DecodeError{detail::invalid_type(v, what)});
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The callback reads the value before the repeat check, since only its answer tells whether
    // the key is known. A known key that is both repeated and of the wrong type therefore reports
    // the type error.
    JIV_ASSIGN_OR_RETURN(auto known, on_key(it.key(), it.value()));
    if (known && ctx.repeats(it.key())) return Err(codec::duplicate_field(it.key()));
  }
  return {};
}

Result<uint64_t, DecodeError> read_u64(const Json& v) { return codec::read_uint(v, UINT64_MAX, "u64"); }

Result<std::optional<uint64_t>, DecodeError> read_opt_u64(const Json& v) {
  if (v.is_null()) return std::optional<uint64_t>();
  JIV_ASSIGN_OR_RETURN(auto n, read_u64(v));
  return std::optional<uint64_t>(n);
}

// Assigns the result of a reader to `out`, or passes its error on.
template <class T, class R>
Result<bool, DecodeError> assign(T& out, R&& r) {
  // The `true` that follows a successful read is the "known key" answer walk_record expects, which
  // lets a callback return assign(...) directly.
  JIV_ASSIGN_OR_RETURN(out, std::forward<R>(r));
  return true;
}

Result<ObservedPosture, DecodeError> read_posture(const Json& v, const Ctx& ctx) {
  ObservedPosture r;
  // These flags record which required keys were present, because a default member value cannot be
  // told from one that was read. The checks after the walk report the first missing key in a fixed
  // order, whatever the order in the input.
  bool k = false, s = false, a = false;
  JIV_TRY(walk_record(v, ctx, "struct ObservedPosture",
                      [&](const std::string& key, const Json& val) -> Result<bool, DecodeError> {
                        if (key == "kind") {
                          k = true;
                          return assign(r.kind, codec::read_string(val));
                        }
                        if (key == "sandbox") {
                          s = true;
                          return assign(r.sandbox, codec::read_string(val));
                        }
                        if (key == "approval") {
                          a = true;
                          return assign(r.approval, codec::read_string(val));
                        }
                        return false;
                      }));
  if (!k) return Err(codec::missing_field("kind"));
  if (!s) return Err(codec::missing_field("sandbox"));
  if (!a) return Err(codec::missing_field("approval"));
  return r;
}

// Needs state, seq and received_at; reason, ttl_ms and posture may be absent or null, and both
// read as unset.
Result<InsideLegReport, DecodeError> read_inside_leg(const Json& v, const Ctx& ctx) {
  InsideLegReport r;
  bool st = false, sq = false, ra = false;
  JIV_TRY(walk_record(v, ctx, "struct InsideLegReport",
                      [&](const std::string& key, const Json& val) -> Result<bool, DecodeError> {
                        if (key == "state") {
                          st = true;
                          return assign(r.state, decode_inside_leg_state(val));
                        }
                        if (key == "seq") {
                          sq = true;
                          return assign(r.seq, read_u64(val));
                        }
                        if (key == "reason") return assign(r.reason, codec::read_opt_string(val));
                        if (key == "received_at") {
                          ra = true;
                          return assign(r.received_at, codec::read_string(val));
                        }
                        if (key == "ttl_ms") return assign(r.ttl_ms, read_opt_u64(val));
                        if (key == "posture") {
                          if (val.is_null()) {
                            r.posture.reset();
                            return true;
                          }
                          // The child context moves the duplicate lookup to the nested object. For
                          // a row decoded from text that path is "/inside_leg/posture", so a
                          // repeated "kind" inside the posture is refused there.
                          JIV_ASSIGN_OR_RETURN(auto p, read_posture(val, ctx.child(key)));
                          r.posture = std::move(p);
                          return true;
                        }
                        return false;
                      }));
  if (!st) return Err(codec::missing_field("state"));
  if (!sq) return Err(codec::missing_field("seq"));
  if (!ra) return Err(codec::missing_field("received_at"));
  return r;
}

// Needs state, rule, seq and at. Here `state` is kept as free text, unlike the inside-leg report,
// whose state must be one of three words.
Result<ScreenStateReport, DecodeError> read_screen_state(const Json& v, const Ctx& ctx) {
  ScreenStateReport r;
  bool st = false, ru = false, sq = false, at = false;
  JIV_TRY(walk_record(v, ctx, "struct ScreenStateReport",
                      [&](const std::string& key, const Json& val) -> Result<bool, DecodeError> {
                        if (key == "state") {
                          st = true;
                          return assign(r.state, codec::read_string(val));
                        }
                        if (key == "rule") {
                          ru = true;
                          return assign(r.rule, codec::read_string(val));
                        }
                        if (key == "seq") {
                          sq = true;
                          return assign(r.seq, read_u64(val));
                        }
                        if (key == "at") {
                          at = true;
                          return assign(r.at, codec::read_string(val));
                        }
                        if (key == "ttl_ms") return assign(r.ttl_ms, read_opt_u64(val));
                        if (key == "answerable") {
                          if (val.is_null()) {
                            r.answerable.reset();
                            return true;
                          }
                          if (!val.is_object())
                            return Err(DecodeError{detail::invalid_type(val, "struct AnswerablePrompt")});
                          // Kept as raw JSON: only its being an object is checked, and
                          // screen_state_members writes it back as it was read.
                          r.answerable = JsonBox(val);
                          return true;
                        }
                        return false;
                      }));
  if (!st) return Err(codec::missing_field("state"));
  if (!ru) return Err(codec::missing_field("rule"));
  if (!sq) return Err(codec::missing_field("seq"));
  if (!at) return Err(codec::missing_field("at"));
  return r;
}

Result<StopRecord, DecodeError> read_stop(const Json& v, const Ctx& ctx) {
  StopRecord r;
  // Older writers stored the record by position: (by, at) or (by, at, reason).
  if (v.is_array()) {
    // Two and three elements are the accepted lengths. The messages differ on purpose of length:
    // too short names the full record, too long asks for fewer elements.
    if (v.size() < 2)
      return Err(
          DecodeError{"invalid length " + std::to_string(v.size()) + ", expected struct StopRecord with 3 elements"});
    if (v.size() > 3)
      return Err(DecodeError{"invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"});
    JIV_TRY(assign(r.by, codec::read_string(v[0])));
    JIV_TRY(assign(r.at, codec::read_string(v[1])));
    // A third element of null is accepted and means no reason, the same as leaving it out.
    // stop_members writes the object form, so a positional record changes shape once it is encoded
    // again.
    if (v.size() == 3) JIV_TRY(assign(r.reason, codec::read_opt_string(v[2])));
    return r;
  }
  bool by = false, at = false;
  JIV_TRY(walk_record(v, ctx, "struct StopRecord",
                      [&](const std::string& key, const Json& val) -> Result<bool, DecodeError> {
                        if (key == "by") {
                          by = true;
                          return assign(r.by, codec::read_string(val));
                        }
                        if (key == "at") {
                          at = true;
                          return assign(r.at, codec::read_string(val));
                        }
                        if (key == "reason") return assign(r.reason, codec::read_opt_string(val));
                        return false;
                      }));
  if (!by) return Err(codec::missing_field("by"));
  if (!at) return Err(codec::missing_field("at"));
  return r;
}

// Neither key is required, so an empty object decodes to MuxRef's defaults. Null is still refused
// for both, because the readers used are not the optional ones.
Result<MuxRef, DecodeError> read_mux(const Json& v, const Ctx& ctx) {
  MuxRef r;
  JIV_TRY(
      walk_record(v, ctx, "struct MuxRef", [&](const std::string& key, const Json& val) -> Result<bool, DecodeError> {
        if (key == "session") return assign(r.session, codec::read_string(val));
        if (key == "pane_id") return assign(r.pane_id, read_u64(val));
        return false;
      }));
  return r;
}

// Reads text with the record reader `read`, refusing known keys the text repeats.
template <class T, class Reader>
Result<T, DecodeError> from_text(std::string_view text, Reader&& read) {
  // The tree and the duplicate map are locals that the reader sees only during the call, so a
  // reader must return a record that owns its data. The empty path in the Ctx stands for the top
  // object.
  Json v;
  detail::DuplicateKeys dups;
  JIV_TRY(detail::parse_noting_duplicates(text, v, dups));
  return read(v, Ctx{&dups, ""});
}

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

}  // namespace

// The age is counted from received_at here and from `at` for a screen report; both take the
// current time in whole seconds.
bool InsideLegReport::is_live_at(uint64_t now_secs) const { return live_at(ttl_ms, received_at, now_secs); }
bool ScreenStateReport::is_live_at(uint64_t now_secs) const { return live_at(ttl_ms, at, now_secs); }

std::string_view inside_leg_word(InsideLegState s) {
  switch (s) {
    case InsideLegState::Working:
      return "working";
    case InsideLegState::Blocked:
      return "blocked";
    case InsideLegState::Done:
      return "done";
  }
  // Reached only by a number outside the three enumerators, cast in from elsewhere; it still needs
  // some valid word.
  return "working";
}

Result<InsideLegState, DecodeError> decode_inside_leg_state(const Json& value) {
  if (!value.is_string()) return Err(DecodeError{detail::invalid_type(value, "enum InsideLegState")});
  const auto& w = value.get_ref<const std::string&>();
  if (w == "working") return InsideLegState::Working;
  if (w == "blocked") return InsideLegState::Blocked;
  if (w == "done") return InsideLegState::Done;
  return Err(DecodeError{"unknown variant `" + w + "`, expected one of `working`, `blocked`, `done`"});
}

// A ready-made tree carries no record of repeated keys, so these wrappers pass an empty Ctx and
// repeats() answers false throughout. Use the text versions below when a repeated key has to be
// refused.
Result<ObservedPosture, DecodeError> decode_observed_posture(const Json& v) { return read_posture(v, Ctx{}); }
Result<InsideLegReport, DecodeError> decode_inside_leg(const Json& v) { return read_inside_leg(v, Ctx{}); }
Result<ScreenStateReport, DecodeError> decode_screen_state(const Json& v) { return read_screen_state(v, Ctx{}); }
Result<StopRecord, DecodeError> decode_stop(const Json& v) { return read_stop(v, Ctx{}); }
Result<MuxRef, DecodeError> decode_mux(const Json& v) { return read_mux(v, Ctx{}); }

Result<ObservedPosture, DecodeError> decode_observed_posture_text(std::string_view t) {
  return from_text<ObservedPosture>(t, read_posture);
}
Result<InsideLegReport, DecodeError> decode_inside_leg_text(std::string_view t) {
  return from_text<InsideLegReport>(t, read_inside_leg);
}
Result<ScreenStateReport, DecodeError> decode_screen_state_text(std::string_view t) {
  return from_text<ScreenStateReport>(t, read_screen_state);
}
Result<StopRecord, DecodeError> decode_stop_text(std::string_view t) { return from_text<StopRecord>(t, read_stop); }
Result<MuxRef, DecodeError> decode_mux_text(std::string_view t) { return from_text<MuxRef>(t, read_mux); }

Json encode_inside_leg_state(InsideLegState s) { return Json(std::string(inside_leg_word(s))); }

namespace {

// S is a sink, either one that fills a JSON tree or one that writes text. Sharing one member list
// keeps the two outputs alike, and the order of the calls is the order of the members in the
// output.
template <class S>
void observed_posture_members(S& s, const ObservedPosture& r) {
  s.string("kind", r.kind);
  s.string("sandbox", r.sandbox);
  s.string("approval", r.approval);
}

// Unset optional members are left out instead of being written as null. The reader accepts either,
// so a report survives encoding and decoding unchanged.
template <class S>
void inside_leg_members(S& s, const InsideLegReport& r) {
  s.string("state", std::string(inside_leg_word(r.state)));
  s.number("seq", r.seq);
  if (r.reason) s.string("reason", *r.reason);
  s.string("received_at", r.received_at);
  if (r.ttl_ms) s.number("ttl_ms", *r.ttl_ms);
  if (r.posture) s.object("posture", [&](auto& sub) { observed_posture_members(sub, *r.posture); });
}

template <class S>
void screen_state_members(S& s, const ScreenStateReport& r) {
  s.string("state", r.state);
  s.string("rule", r.rule);
  s.number("seq", r.seq);
  s.string("at", r.at);
  if (r.ttl_ms) s.number("ttl_ms", *r.ttl_ms);
  // The box is written through get(), so a present but moved-from box goes out as null.
  if (r.answerable) s.value("answerable", r.answerable->get());
}

// Writes the object form only, whichever form the record was read from.
template <class S>
void stop_members(S& s, const StopRecord& r) {
  s.string("by", r.by);
  s.string("at", r.at);
  if (r.reason) s.string("reason", *r.reason);
}

template <class S>
void mux_members(S& s, const MuxRef& r) {
  s.string("session", r.session);
  s.number("pane_id", r.pane_id);
}

// The record as a JSON object, from its members' encoder.
template <class R, class Members>
Json record_value(const R& r, Members&& members) {
  // The sink writes into `o` by reference, so `o` must be an object before any member is added and
  // must outlive the sink.
  Json o = Json::object();
  codec::TreeSink s(o);
  members(s, r);
  return o;
}

}  // namespace

Json encode_observed_posture(const ObservedPosture& r) {
  // A generic lambda is used because a function template cannot be passed as an argument until its
  // sink type is fixed; the call inside record_value fixes it.
  return record_value(r, [](auto& s, const auto& x) { observed_posture_members(s, x); });
}
Json encode_inside_leg(const InsideLegReport& r) {
  return record_value(r, [](auto& s, const auto& x) { inside_leg_members(s, x); });
}
Json encode_screen_state(const ScreenStateReport& r) {
  return record_value(r, [](auto& s, const auto& x) { screen_state_members(s, x); });
}
Json encode_stop(const StopRecord& r) {
  return record_value(r, [](auto& s, const auto& x) { stop_members(s, x); });
}
Json encode_mux(const MuxRef& r) {
  return record_value(r, [](auto& s, const auto& x) { mux_members(s, x); });
}

// Each of these builds the tree first and then prints it, whereas encode_entry_text writes a row
// through the sink that object_text supplies.
std::string encode_observed_posture_text(const ObservedPosture& r) { return compact(encode_observed_posture(r)); }
std::string encode_inside_leg_text(const InsideLegReport& r) { return compact(encode_inside_leg(r)); }
std::string encode_screen_state_text(const ScreenStateReport& r) { return compact(encode_screen_state(r)); }
std::string encode_stop_text(const StopRecord& r) { return compact(encode_stop(r)); }
std::string encode_mux_text(const MuxRef& r) { return compact(encode_mux(r)); }
std::string encode_mux_indented(const MuxRef& r) { return json_text::indented_dumps(encode_mux(r), 2, false); }

// ---------------------------------------------------------------------------
// RegistryEntry

Lineage Lineage::unproven(std::string reason) {
  // Sets the reason alone, so the spawner's session, harness and cwd keep their defaults and the
  // row can say why they are missing.
  Lineage l;
  l.lineage_reason = std::move(reason);
  return l;
}

// Fills in the session id and the four lineage fields; everything else, including name, cwd and
// status, keeps its default for the caller to set.
RegistryEntry RegistryEntry::make(std::optional<std::string> harness_session_id, const Lineage& lineage) {
  RegistryEntry row;
  row.harness_session_id = std::move(harness_session_id);
  row.spawned_by_session = lineage.spawned_by_session;
  row.spawned_by_harness = lineage.spawned_by_harness;
  row.spawned_by_cwd = lineage.spawned_by_cwd;
  row.lineage_reason = lineage.lineage_reason;
  return row;
}

void RegistryEntry::backfill_harness_aliases() {
  // Only a missing harness is filled in. legacy_provider is read but not written, so without this
  // step its value would be lost at the next write.
  if (!harness && !legacy_provider.empty()) harness = legacy_provider;
  // A non-empty harness_session_id wins: it overwrites the alias belonging to its harness, and the
  // other aliases are left alone. With any other harness no alias changes.
  if (harness_session_id && !harness_session_id->empty()) {
    if (harness == "codex")
      codex_session_id = harness_session_id;
    else if (harness == "claude")
      claude_session_uuid = harness_session_id;
    else if (harness == "gemini")
      gemini_session_id = harness_session_id;
    return;
  }
  // From here the id flows the other way, from an alias into harness_session_id. The aliases have
  // write mode Never, so an id found only in one of them would not survive encoding unless it is
  // copied.
  const std::optional<std::string>* candidate = nullptr;
  if (harness == "codex")
    candidate = &codex_session_id;
  else if (harness == "claude")
    candidate = &claude_session_uuid;
  else if (harness == "gemini")
    candidate = &gemini_session_id;
  else
    for (const auto* c : {&claude_session_uuid, &codex_session_id, &gemini_session_id})
      if (*c) {
        candidate = c;
        break;
      }
  if (!candidate || !*candidate) return;
  // An empty id or the literal text "null" is not a usable id and is not copied.
  if ((*candidate)->empty() || **candidate == "null") return;
  // For harness "codex" with codex_session_id "abc" and no harness_session_id, this sets
  // harness_session_id to "abc".
  harness_session_id = **candidate;
}

// Merges claude_short_id into short_id and returns the legacy value only when the two disagree. An
// empty short_id with legacy "a1" becomes "a1" and returns nothing; "b2" with "a1" stays "b2" and
// returns "a1" for the caller to deal with.
std::optional<std::string> RegistryEntry::backfill_short_id() {
  std::optional<std::string> legacy = std::move(claude_short_id);
  // Moving out of an optional leaves it engaged with a moved-from string, so it has to be reset
  // explicitly to read as absent.
  claude_short_id.reset();
  if (!legacy || legacy->empty()) return std::nullopt;
  if (short_id.empty()) {
    short_id = std::move(*legacy);
    return std::nullopt;
  }
  if (short_id == *legacy) return std::nullopt;
  return legacy;
}

namespace {

using E = RegistryEntry;

// How a named field is written.
enum class Write : uint8_t { Always, WhenNotEmpty, WhenPresent, Never, NullWhenAbsent };

using Member =
    std::variant<std::string E::*, std::optional<std::string> E::*, std::vector<std::string> E::*,
                 std::optional<uint8_t> E::*, std::optional<uint32_t> E::*, std::optional<uint64_t> E::*,
                 AgentStatus E::*, std::optional<InsideLegReport> E::*, std::optional<StopRecord> E::*,
                 std::optional<MuxRef> E::*, std::optional<ScreenStateReport> E::*, std::optional<JsonBox> E::*>;

// One row of the field table: the JSON key, a pointer to the member that holds it, and when to
// write it. The member's type selects the reader and writer, so a field of an already supported
// type needs no new code. `key` is a view and must refer to text that lives as long as the
// program.
struct Field {
  std::string_view key;
  Member member;
  Write write;
  bool object_only = false;  // for carried JSON: only an object (or null) is accepted
};

// The row's named fields in declaration order, which is also write order.
const std::vector<Field>& fields() {
  using W = Write;
  // Built once, on first use. Keys must be unique, since field_index keeps the first of two equal
  // ones. Fields marked Never are still read, which is how legacy values reach the backfill
  // methods. Moving an entry changes the order of members in the output.
  static const std::vector<Field> kFields = {
      {"name", &E::name, W::Always},
      {"aliases", &E::aliases, W::WhenNotEmpty},
      {"short_id", &E::short_id, W::WhenNotEmpty},
      {"legacy_provider", &E::legacy_provider, W::Never},
      {"provider", &E::provider, W::WhenPresent},
      {"model", &E::model, W::WhenPresent},
      {"model_basis", &E::model_basis, W::WhenPresent},
      {"effort", &E::effort, W::WhenPresent},
      {"liveness", &E::liveness, W::WhenPresent},
      {"liveness_measured_at", &E::liveness_measured_at, W::WhenPresent},
      {"context_used_pct", &E::context_used_pct, W::WhenPresent},
      {"context_used_tokens", &E::context_used_tokens, W::WhenPresent},
      {"context_window_tokens", &E::context_window_tokens, W::WhenPresent},
      {"tool_calls", &E::tool_calls, W::WhenPresent},
      {"tool_errors", &E::tool_errors, W::WhenPresent},
      {"context_measured_at", &E::context_measured_at, W::WhenPresent},
      {"mail_unread", &E::mail_unread, W::WhenPresent},
      {"harness_title", &E::harness_title, W::WhenPresent},
      {"cwd", &E::cwd, W::Always},
      {"project_root", &E::project_root, W::WhenNotEmpty},
      {"session_id", &E::session_id, W::WhenPresent},
      {"claude_session_uuid", &E::claude_session_uuid, W::Never},
      {"harness", &E::harness, W::WhenPresent},
      {"harness_session_id", &E::harness_session_id, W::WhenPresent},
      {"predecessor_session_ids", &E::predecessor_session_ids, W::WhenNotEmpty},
      {"forked_from_session_id", &E::forked_from_session_id, W::WhenPresent},
      {"launch_account", &E::launch_account, W::WhenPresent},
      {"launch_account_source", &E::launch_account_source, W::WhenPresent},
      {"related_session_id", &E::related_session_id, W::WhenPresent},
      {"transcript_path", &E::transcript_path, W::WhenPresent},
      {"start_source", &E::start_source, W::WhenPresent},
      {"node", &E::node, W::WhenPresent},
      {"node_reason", &E::node_reason, W::WhenPresent},
      {"pending_session_row", &E::pending_session_row, W::WhenPresent},
      {"requested_model", &E::requested_model, W::WhenPresent},
      {"requested_provider", &E::requested_provider, W::WhenPresent},
      {"requested_effort", &E::requested_effort, W::WhenPresent},
      {"harness_args", &E::harness_args, W::WhenNotEmpty},
      {"route_provider_id", &E::route_provider_id, W::WhenPresent},
      {"model_name", &E::model_name, W::WhenPresent},
      {"account_record_id", &E::account_record_id, W::WhenPresent},
      {"messaging_socket_path", &E::messaging_socket_path, W::WhenPresent},
      {"codex_session_id", &E::codex_session_id, W::Never},
      {"gemini_session_id", &E::gemini_session_id, W::Never},
      {"mcp_channel_id", &E::mcp_channel_id, W::NullWhenAbsent},
      {"host_mode", &E::host_mode, W::WhenPresent},
      {"cc_session_id", &E::cc_session_id, W::WhenPresent},
      {"status", &E::status, W::Always},
      {"last_message_at", &E::last_message_at, W::NullWhenAbsent},
      {"created_at", &E::created_at, W::Always},
      {"pid", &E::pid, W::WhenPresent},
      {"pid_start_time", &E::pid_start_time, W::WhenPresent},
      {"keeper_child_pid", &E::keeper_child_pid, W::WhenPresent},
      {"substrate", &E::substrate, W::WhenPresent},
      {"log_path", &E::log_path, W::NullWhenAbsent},
      {"last_reconciled_at", &E::last_reconciled_at, W::WhenPresent},
      {"inside_leg", &E::inside_leg, W::WhenPresent},
      {"exited_at", &E::exited_at, W::WhenPresent},
      {"stop", &E::stop, W::WhenPresent},
      {"mux", &E::mux, W::WhenPresent},
      {"screen_state", &E::screen_state, W::WhenPresent},
      {"role_level", &E::role_level, W::WhenPresent},
      {"role_scope", &E::role_scope, W::WhenPresent},
      {"role_grantor", &E::role_grantor, W::WhenPresent},
      {"route_settings_path", &E::route_settings_path, W::WhenPresent},
      {"jiv_id", &E::jiv_id, W::WhenPresent},
      {"delivery_policy", &E::delivery_policy, W::WhenPresent},
      {"sandbox_posture", &E::sandbox_posture, W::WhenPresent},
      {"git_grant", &E::git_grant, W::WhenPresent},
      {"origin", &E::origin, W::WhenPresent},
      {"spawn_trigger", &E::spawn_trigger, W::WhenPresent},
      {"spawned_by_session", &E::spawned_by_session, W::WhenPresent},
      {"spawned_by_harness", &E::spawned_by_harness, W::WhenPresent},
      {"spawned_by_cwd", &E::spawned_by_cwd, W::WhenPresent},
      {"lineage_kind", &E::lineage_kind, W::WhenPresent},
      {"lineage_reason", &E::lineage_reason, W::WhenPresent},
      {"adopted_by_session", &E::adopted_by_session, W::WhenPresent},
      {"resolved_sandbox", &E::resolved_sandbox, W::WhenPresent},
      {"granted_writable_roots", &E::granted_writable_roots, W::WhenNotEmpty},
      {"requested_permission_mode", &E::requested_permission_mode, W::WhenPresent},
      {"turn_policy_source", &E::turn_policy_source, W::WhenPresent},
      {"claude_short_id", &E::claude_short_id, W::Never},
      {"spawn_id", &E::spawn_id, W::WhenPresent},
      {"spawn_provenance", &E::spawn_provenance, W::WhenPresent, true},
  };
  return kFields;
}

// Sizes the `seen` bitset in decode_entry_at and must equal the number of table entries. Bitset
// indexing is unchecked, so adding a field means raising this too.
constexpr size_t kFieldCount = 84;

// Maps a key to its position in fields(); decode_entry_at uses the same position for its `seen`
// bit. The views point at the table's string literals, so they stay valid.
const std::unordered_map<std::string_view, size_t>& field_index() {
  static const auto kIndex = [] {
    std::unordered_map<std::string_view, size_t> m;
    const auto& f = fields();
    for (size_t i = 0; i < f.size(); ++i) m.emplace(f[i].key, i);
    return m;
  }();
  return kIndex;
}

// Merges several lambdas into one callable, so that std::visit picks the lambda whose parameter
// matches the member pointer's type.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Lets Overload{...} deduce its base types from the lambdas in the braces, whose types cannot be
// spelled out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

template <class T, class Reader>
Result<void, DecodeError> read_opt_record(std::optional<T>& out, const Json& v, const Ctx& ctx, Reader&& read) {
  // Null clears the member, the same result as leaving the key out. If the reader fails, `out` is
  // not touched.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  JIV_ASSIGN_OR_RETURN(auto r, read(v, ctx));
  out = std::move(r);
  return {};
}

template <class T>
Result<void, DecodeError> read_opt_uint(std::optional<T>& out, const Json& v, std::string_view expected) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The limit comes from T itself, so the narrowing cast below loses nothing: for uint8_t, 255 is
  // stored and 256 is refused.
  JIV_ASSIGN_OR_RETURN(auto n, codec::read_uint(v, std::numeric_limits<T>::max(), expected));
  out = static_cast<T>(n);
  return {};
}

// Dispatches on the member pointer's type. std::visit needs an arm for each type in Member, all
// with the same result type, so a new kind of field does not compile until it has an arm here and
// in write_field. Plain strings and lists refuse null, while the optional kinds treat it as
// absent.
Result<void, DecodeError> read_field(E& row, const Field& f, const Json& v, const Ctx& ctx) {
  return std::visit(
      Overload{
          [&](std::string E::*m) -> Result<void, DecodeError> {
            JIV_ASSIGN_OR_RETURN(auto s, codec::read_string(v));
            row.*m = std::move(s);
            return {};
          },
          [&](std::optional<std::string> E::*m) -> Result<void, DecodeError> {
            JIV_ASSIGN_OR_RETURN(auto s, codec::read_opt_string(v));
            row.*m = std::move(s);
            return {};
          },
          [&](std::vector<std::string> E::*m) -> Result<void, DecodeError> {
            JIV_ASSIGN_OR_RETURN(auto l, codec::read_string_list(v));
            row.*m = std::move(l);
            return {};
          },
          [&](std::optional<uint8_t> E::*m) { return read_opt_uint(row.*m, v, "u8"); },
          [&](std::optional<uint32_t> E::*m) { return read_opt_uint(row.*m, v, "u32"); },
          [&](std::optional<uint64_t> E::*m) { return read_opt_uint(row.*m, v, "u64"); },
          [&](AgentStatus E::*m) -> Result<void, DecodeError> {
            JIV_ASSIGN_OR_RETURN(auto s, decode_status(v));
            row.*m = s;
            return {};
          },
          [&](std::optional<InsideLegReport> E::*m) { return read_opt_record(row.*m, v, ctx, read_inside_leg); },
          [&](std::optional<StopRecord> E::*m) { return read_opt_record(row.*m, v, ctx, read_stop); },
          [&](std::optional<MuxRef> E::*m) { return read_opt_record(row.*m, v, ctx, read_mux); },
          [&](std::optional<ScreenStateReport> E::*m) { return read_opt_record(row.*m, v, ctx, read_screen_state); },
          [&](std::optional<JsonBox> E::*m) -> Result<void, DecodeError> {
            if (v.is_null()) {
              (row.*m).reset();
              return {};
            }
            if (f.object_only) {
              // The provenance is read as the record it is, so an unreadable one fails the
              // row (the registry decoder then keeps the row without it) and what is kept
              // is the record as this build writes it.
              auto prov = spawn_contract::read_provenance(v);
              if (!prov) return Err(DecodeError{prov.error().message()});
              row.*m = JsonBox(spawn_contract::to_json(*prov));
              return {};
            }
            // Other carried JSON is stored as it stands, whatever its type.
            row.*m = JsonBox(v);
            return {};
          },
      },
      f.member);
}

template <class S>
void write_field(S& out, const E& row, const Field& f) {
  // Fields marked Never leave here before any type is looked at, so a value read from an old row
  // does not go back out.
  if (f.write == Write::Never) return;
  std::visit(Overload{
                 [&](std::string E::*m) {
                   // Of the two modes a plain string uses, Always writes even an empty string, as
                   // for `cwd`, and WhenNotEmpty drops it.
                   if (f.write == Write::WhenNotEmpty && (row.*m).empty()) return;
                   out.string(f.key, row.*m);
                 },
                 [&](std::optional<std::string> E::*m) {
                   // NullWhenAbsent differs from WhenPresent here alone: the key stays in the
                   // output with a null value, as for `log_path`. The other optional kinds are
                   // left out when unset, whatever their mode.
                   if (row.*m)
                     out.string(f.key, *(row.*m));
                   else if (f.write == Write::NullWhenAbsent)
                     out.null(f.key);
                 },
                 [&](std::vector<std::string> E::*m) {
                   // An empty list is left out, and decoding then yields an empty list again.
                   if ((row.*m).empty()) return;
                   out.strings(f.key, row.*m);
                 },
                 [&](std::optional<uint8_t> E::*m) {
                   if (row.*m) out.number(f.key, *(row.*m));
                 },
                 [&](std::optional<uint32_t> E::*m) {
                   if (row.*m) out.number(f.key, *(row.*m));
                 },
                 [&](std::optional<uint64_t> E::*m) {
                   if (row.*m) out.number(f.key, *(row.*m));
                 },
                 [&](AgentStatus E::*m) { out.string(f.key, std::string(status_word(row.*m))); },
                 [&](std::optional<InsideLegReport> E::*m) {
                   if (row.*m) out.object(f.key, [&](auto& sub) { inside_leg_members(sub, *(row.*m)); });
                 },
                 [&](std::optional<StopRecord> E::*m) {
                   if (row.*m) out.object(f.key, [&](auto& sub) { stop_members(sub, *(row.*m)); });
                 },
                 [&](std::optional<MuxRef> E::*m) {
                   if (row.*m) out.object(f.key, [&](auto& sub) { mux_members(sub, *(row.*m)); });
                 },
                 [&](std::optional<ScreenStateReport> E::*m) {
                   if (row.*m) out.object(f.key, [&](auto& sub) { screen_state_members(sub, *(row.*m)); });
                 },
                 [&](std::optional<JsonBox> E::*m) {
                   if (row.*m) out.value(f.key, (row.*m)->get());
                 },
             },
             f.member);
}

template <class S>
void write_entry(S& out, const E& row) {
  // Named fields come first in table order, followed by the unknown keys in the order `extra`
  // holds them.
  for (const auto& f : fields()) write_field(out, row, f);
  const Json& extra = row.extra.get();
  // A row without unknown keys holds a null here, so there is nothing more to write.
  if (!extra.is_object()) return;
  // A named key never goes out twice: a second copy would make the row unreadable.
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!is_entry_key(it.key())) out.value(it.key(), it.value());
}

}  // namespace

const std::vector<std::string_view>& entry_keys() {
  static const auto kKeys = [] {
    std::vector<std::string_view> keys;
    // The names come out in table order, legacy ones that are read but not written included.
    for (const auto& f : fields()) keys.push_back(f.key);
    return keys;
  }();
  return kKeys;
}

bool is_entry_key(std::string_view key) { return field_index().count(key) > 0; }

namespace detail {

// Decodes a row that may sit inside a larger document. `path` must be the row's own path in the
// text `dups` was built from, such as "/rows/0" for the first item of a list under "rows"; with
// another path its repeated keys would not be found. A null `dups` turns that lookup off.
Result<RegistryEntry, DecodeError> decode_entry_at(const Json& value, const DuplicateKeys* dups,
                                                   const std::string& path) {
  if (!value.is_object()) return Err(DecodeError{invalid_type(value, "struct RegistryEntry")});
  const Ctx ctx{dups, path};
  const auto& index = field_index();
  const auto& fs = fields();
  E row;
  std::bitset<kFieldCount> seen;
  Json extra;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    auto found = index.find(key);
    if (found == index.end()) {
      if (extra.is_null()) extra = Json::object();
      // Unknown keys are kept with their values and go back out through write_entry, so decoding
      // and re-encoding a row does not drop them.
      extra[key] = it.value();
      continue;
    }
    size_t i = found->second;
    // `seen` catches a key that occurs twice in the tree itself, which put() can produce because
    // it appends without looking. ctx catches a key repeated in the source text. Either way the
    // row fails before the value is read.
    if (seen[i] || ctx.repeats(key)) return Err(codec::duplicate_field(key));
    seen[i] = true;
    JIV_TRY(read_field(row, fs[i], it.value(), ctx.child(key)));
  }
  // Only presence counts: an empty name is accepted. The `at` lookup throws if the key is ever
  // taken out of the table, so the two must change together.
  if (!seen[field_index().at("name")]) return Err(codec::missing_field("name"));
  if (!seen[field_index().at("cwd")]) return Err(codec::missing_field("cwd"));
  // A row without a status is taken as Live, whatever default the struct declares. An explicit
  // null does not get this treatment, as decode_status refuses it.
  if (!seen[field_index().at("status")]) row.status = AgentStatus::Live;
  // With no unknown keys, `extra` keeps its default value instead of becoming an empty object.
  if (!extra.is_null()) row.extra = JsonBox(std::move(extra));
  return row;
}

}  // namespace detail

Result<RegistryEntry, DecodeError> decode_entry(const Json& value) {
  // No duplicate map is available for a tree, so only a key that occurs twice in the tree itself
  // is refused.
  return detail::decode_entry_at(value, nullptr, std::string());
}

Result<RegistryEntry, DecodeError> decode_entry_text(std::string_view text) {
  Json v;
  detail::DuplicateKeys dups;
  JIV_TRY(detail::parse_noting_duplicates(text, v, dups));
  // Covers repeats inside nested records as well, because read_field receives a context extended
  // by the field's key.
  return detail::decode_entry_at(v, &dups, std::string());
}

namespace codec {
// write_entry is a template private to this source file, so these two plain overloads make it
// usable from other sources, one for each sink type.
void entry_members(TreeSink& sink, const RegistryEntry& row) { write_entry(sink, row); }
void entry_members(TextSink& sink, const RegistryEntry& row) { write_entry(sink, row); }
}  // namespace codec

Json encode_entry(const RegistryEntry& row) {
  Json out = Json::object();
  // A capacity hint that saves some regrowth while members are appended; a row with more members
  // than this still works.
  out.get_ref<Json::object_t&>().reserve(24);
  codec::TreeSink sink(out);
  write_entry(sink, row);
  return out;
}

std::string encode_entry_text(const RegistryEntry& row) {
  // The sink comes from object_text and the members from the same write_entry that encode_entry
  // uses, so text and tree carry the same fields in the same order.
  return codec::object_text([&](auto& sink) { write_entry(sink, row); });
}

}  // namespace jiv::state
