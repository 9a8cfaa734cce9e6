/*
 * Runs the program's own update check as a child process with a time limit and turns its JSON
 * report into records, while a release check runs beside it on another thread. Reading has two
 * stages: the text is parsed into a JSON document, then small reader functions each wrap one
 * object in an Obj and take its fields by key. A refusal in the second stage is thrown as Bad and
 * caught in read_readiness, whose callers get a Result. Command failures and reading failures both
 * end as UpdateFailed texts with a shared prefix.
 */
#include "mux/client/update_probe.h"

#include <future>
#include <nlohmann/json.hpp>

#include "mux/session/session.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::client::update_menu {
namespace {

using json = nlohmann::json;

/// Bytes of the report kept: far more than a real one holds.
constexpr size_t kReportCap = 8u << 20;
constexpr uint64_t kCheckTimeoutSecs = 30;

/// A read failure, its text already whole.
struct Bad {
  std::string text;
};

/// One JSON object being read as a record: its name and where it sits.
class Obj {
 public:
  Obj(const json& j, std::string record, std::string at) : j_(j), record_(std::move(record)), at_(std::move(at)) {
    if (!j_.is_object()) throw Bad{"invalid type: " + kind(j_) + ", expected " + record_ + " at " + at_};
  }

  // A null value normally reads like an absent key. With null_is_none false it is handed back
  // instead, so the caller's type check refuses it.
  const json* find(const char* key, bool null_is_none = true) const {
    auto it = j_.find(key);
    if (it == j_.end() || (null_is_none && it->is_null())) return nullptr;
    return &*it;
  }
  // A key present with null passes here; the type check that follows reports it as a wrong type,
  // not as missing.
  const json& need(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end()) throw Bad{"missing field `" + std::string(key) + "` in " + record_ + " at " + at_};
    return *it;
  }
  [[noreturn]] void wrong(const char* key, const json& v, const char* want) const {
    throw Bad{"invalid type: " + kind(v) + ", expected " + want + " for `" + key + "` in " + record_ + " at " +
              at_};
  }
  // Nested keys build a dotted path: `groups` looked up inside `release_notes` gives
  // "release_notes.groups".
  std::string at(const char* key) const { return at_ == "the top level" ? std::string(key) : at_ + "." + key; }

  std::string str(const char* key, const json& v) const {
    if (!v.is_string()) wrong(key, v, "a string");
    return v.get<std::string>();
  }
  uint64_t u64(const char* key, const json& v) const {
    // The parser stores a non-negative integer as unsigned, so 3 passes while -1 and 3.0 are
    // refused.
    if (!v.is_number_unsigned()) wrong(key, v, "an unsigned integer");
    return v.get<uint64_t>();
  }
  std::string req_str(const char* key) const { return str(key, need(key)); }
  std::optional<std::string> opt_str(const char* key) const {
    const json* v = find(key);
    return v ? std::optional(str(key, *v)) : std::nullopt;
  }
  std::optional<uint64_t> opt_u64(const char* key) const {
    const json* v = find(key);
    return v ? std::optional(u64(key, *v)) : std::nullopt;
  }
  /// A list key: absent is empty, null is refused.
  template <class F>
  auto list(const char* key, F&& each) const {
    // The element type is whatever `each` returns; the call inside decltype is never run.
    std::vector<decltype(each(std::declval<const json&>(), std::string()))> out;
    const json* v = find(key, false);
    if (!v) return out;
    if (!v->is_array()) wrong(key, *v, "a list");
    // Each element gets its own path, such as "running[0]", for the errors raised inside it.
    for (size_t i = 0; i < v->size(); ++i) out.push_back(each((*v)[i], at(key) + "[" + std::to_string(i) + "]"));
    return out;
  }

 private:
  static std::string kind(const json& v) { return std::string(v.type_name()); }
  // A reference, not a copy: the parsed document must outlive the Obj.
  const json& j_;
  std::string record_;
  std::string at_;
};

ReleaseNoteLine note_line(const json& j, const std::string& at) {
  Obj o(j, "struct ReleaseNoteLine", at);
  // Values go in by position, so their order must follow the record's members. Braces evaluate
  // left to right, so the first bad field in this order is the one reported.
  return {o.opt_u64("pr"), o.opt_str("url"), o.req_str("text")};
}

ReleaseNotesGroup notes_group(const json& j, const std::string& at) {
  Obj o(j, "struct ReleaseNotesGroup", at);
  return {o.req_str("area"), o.list("lines", note_line)};
}

ReleaseNotes notes(const json& j, const std::string& at) {
  Obj o(j, "struct ReleaseNotes", at);
  return {o.list("highlights", note_line), o.list("groups", notes_group), o.opt_str("hidden_line")};
}

RunningRow running_row(const json& j, const std::string& at) {
  Obj o(j, "struct RunningRow", at);
  // Several of these are plain strings, so swapping two of them would still compile.
  return {o.req_str("component"), o.opt_str("name"), o.req_str("verdict"), o.req_str("on_restart"),
          o.req_str("survives")};
}

UpdateReadiness readiness(const json& j) {
  Obj o(j, "struct UpdateReadiness", "the top level");
  UpdateReadiness r;
  const json& ready = o.need("update_ready");
  if (!ready.is_boolean()) o.wrong("update_ready", ready, "a boolean");
  r.update_ready = ready.get<bool>();
  r.installed_rev = o.opt_str("installed_rev");
  r.source_rev = o.opt_str("source_rev");
  r.installed_version = o.opt_str("installed_version");
  r.source_prs_ahead = o.opt_u64("source_prs_ahead");
  // The element's path is dropped: a non-string entry is reported under `changelog` without its
  // index.
  r.changelog = o.list("changelog", [&](const json& v, const std::string&) { return o.str("changelog", v); });
  if (const json* n = o.find("release_notes")) r.release_notes = notes(*n, o.at("release_notes"));
  r.guidance = o.req_str("guidance");
  r.degraded = o.opt_str("degraded");
  r.running = o.list("running", running_row);
  // Unlike the other optional numbers, a null here is refused; only an absent key means none.
  if (const json* s = o.find("running_stale", false)) r.running_stale = o.u64("running_stale", *s);
  if (const json* p = o.find("source_pin")) {
    Obj pin(*p, "struct SourcePinView", o.at("source_pin"));
    // A pin without `behind` still yields a SourcePinView, distinct from having no pin.
    r.source_pin = SourcePinView{pin.opt_u64("behind")};
  }
  return r;
}

}  // namespace

Result<UpdateReadiness, std::string> read_readiness(std::string_view text) {
  json doc;
  try {
    // The whole text must be one JSON value; empty text or a second value after the first throws.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Err(std::string(e.what()));
  }
  try {
    return readiness(doc);
  } catch (const Bad& b) {
    return Err(b.text);
  }
}

UpdateOutcome probe_update_readiness() {
  bounded_cmd::Command cmd(mux_session::jiv_bin(), {"doctor", "update", "--check"});
  cmd.keep_cap = kReportCap;
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), kCheckTimeoutSecs);
  if (!r) return UpdateFailed{"update --check: " + r.error().message()};
  if (r->timed_out) return UpdateFailed{"update --check: timed out"};
  // A child ended by a signal has no exit code and is reported as -1.
  if (!r->success()) return UpdateFailed{"update --check: exit " + std::to_string(r->exit_code().value_or(-1))};
  auto read = read_readiness(r->out);
  if (!read) return UpdateFailed{"update --check: unparseable output (" + read.error() + ")"};
  return std::move(*read);
}

UpdateProbe probe_update() { return probe_update_with(release_check::probe_release); }

UpdateProbe probe_update_with(const std::function<release_check::ReleaseOutcome()>& half) {
  // The async policy forces a separate thread; the default could defer the work until get() and
  // run the halves one after the other.
  auto release = std::async(std::launch::async, half);
  UpdateOutcome update = probe_update_readiness();
  // get() waits for the release half and rethrows anything it threw.
  return UpdateProbe{std::move(update), release.get()};
}

}  // namespace jiv::client::update_menu
