#include "mail/inject/hold_clock.h"

#include "base/json_text/json_text.h"
#include "mail/inject/hold_store.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_hold {

namespace {

using Json = json_text::Json;

// A clock file is one short line; anything larger is not one.
constexpr std::size_t kClockCap = 64 * 1024;
// Instants a clock may name: the years 1 to 9999.
constexpr int64_t kMinSecs = -62135596800;
constexpr int64_t kMaxSecs = 253402300799;

std::optional<Instant> instant_field(const Json& doc, const char* key, bool& malformed) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(it->get<std::string>());
  if (!t) malformed = true;
  return t;
}

Json instant_json(std::optional<Instant> t) { return t ? Json(clock_instant(*t)) : Json(nullptr); }

}  // namespace

std::string clock_instant(Instant t) { return time_text::rfc3339_seconds(t); }

std::optional<Instant> add_seconds(Instant t, int64_t secs) {
  const int64_t base = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t sum = 0;
  if (__builtin_add_overflow(base, secs, &sum) || sum < kMinSecs || sum > kMaxSecs) return std::nullopt;
  return t + std::chrono::seconds(secs);
}

std::optional<Clock> read_clock(std::string_view key) {
  auto path = hold_sidecar_path(key);
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, kClockCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Clock c;
  bool malformed = false;
  c.until = instant_field(*doc, "until", malformed);
  c.ceiling = instant_field(*doc, "ceiling", malformed);
  if (malformed) return std::nullopt;
  if (auto k = doc->find("clock_kind"); k != doc->end() && k->is_string()) {
    c.clock_kind = k->get<std::string>();
    if (c.clock_kind != "idle" && c.clock_kind != "wall") return std::nullopt;
  }
  if (auto w = doc->find("window_s"); w != doc->end()) {
    if (w->is_number_integer())
      c.window_s = w->get<int64_t>();
    else if (w->is_number_unsigned() && w->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      c.window_s = static_cast<int64_t>(w->get<uint64_t>());
  }
  if (auto s = doc->find("source"); s != doc->end() && s->is_string()) c.source = s->get<std::string>();
  return c;
}

std::string clock_line(Instant until, int64_t window_s, std::string_view clock_kind, std::optional<Instant> ceiling,
                       std::optional<std::string_view> source) {
  Json doc = Json::object();
  doc["until"] = clock_instant(until);
  doc["window_s"] = window_s;
  doc["clock_kind"] = std::string(clock_kind);
  doc["ceiling"] = instant_json(ceiling);
  if (source) doc["source"] = std::string(*source);
  return json_text::python_dumps(doc) + "\n";
}

Result<void, std::string> write_clock(std::string_view key, Instant until, int64_t window_s,
                                      std::string_view clock_kind, std::optional<Instant> ceiling,
                                      std::optional<std::string_view> source) {
  if (clock_kind != "idle" && clock_kind != "wall")
    return Err("clock kind " + json_text::quote(clock_kind) + " is neither idle nor wall");
  auto path = hold_sidecar_path(key);
  if (!path) return Err("session key " + json_text::quote(key) + " cannot name a hold file");
  auto written = atomic_file::write_file_atomic(*path, clock_line(until, window_s, clock_kind, ceiling, source), 0666);
  if (!written) return Err(written.error().message());
  return {};
}

Result<std::optional<std::string>, std::string> extend_clock(std::string_view key) {
  const Instant now = time_text::now();
  auto c = read_clock(key);
  if (!c || !c->live_at(now)) return std::optional<std::string>();
  Json out = Json::object();
  if (c->clock_kind == "wall") {
    out["until"] = clock_instant(*c->until);
    out["window_s"] = c->window_s;
    out["clock_kind"] = c->clock_kind;
    return std::optional<std::string>(json_text::compact_dumps(out));
  }
  std::optional<Instant> ceiling = c->ceiling ? c->ceiling : add_seconds(*c->until, c->window_s);
  if (!ceiling || now >= *ceiling) return std::optional<std::string>();
  auto stretched = add_seconds(now, c->window_s);
  if (!stretched) return std::optional<std::string>();
  const Instant until = std::min(*stretched, *ceiling);
  auto w = write_clock(key, until, c->window_s, "idle", ceiling, c->source);
  if (!w) return Err(w.error());
  out["until"] = clock_instant(until);
  out["window_s"] = c->window_s;
  out["clock_kind"] = "idle";
  out["ceiling"] = clock_instant(*ceiling);
  return std::optional<std::string>(json_text::compact_dumps(out));
}

std::string clock_json(const Clock& clock) {
  Json out = Json::object();
  out["window_s"] = clock.window_s;
  out["clock_kind"] = clock.clock_kind;
  if (clock.until) out["until"] = clock_instant(*clock.until);
  if (clock.ceiling) out["ceiling"] = clock_instant(*clock.ceiling);
  if (clock.source) out["source"] = *clock.source;
  return json_text::compact_dumps(out);
}

}  // namespace jiv::mail_hold
