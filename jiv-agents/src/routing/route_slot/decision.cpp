/*
 * Builds the JSON records that report how a slot search ended: a pick, a hold or refusal, and the
 * smaller tier answers. They carry a chain, an array of text lines whose last entry says how the
 * search finished. The refusing builders store the chain first and then derive a readable terminal
 * from its last line, and for capacity refusals that text also draws on the oldest measurement
 * found in earlier lines. The exact wording of chain lines is therefore a contract: changing a
 * prefix changes verdicts and messages here.
 */
#include "routing/route_slot/decision.h"

#include <charconv>
#include <vector>

#include "base/text/text.h"

namespace jiv::route_slot {

namespace {

// Starts with a space because it is appended directly after a full stop.
constexpr std::string_view kRerun = " Run `jiv config accounts usage --refresh` to re-measure.";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The words are views into `t`, so the text must outlive the returned list.
std::vector<std::string_view> words(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < t.size()) {
    while (i < t.size() && blank(t[i])) ++i;
    size_t j = i;
    while (j < t.size() && !blank(t[j])) ++j;
    // Trailing blanks leave j equal to i, and this check keeps an empty word from being added.
    if (j > i) out.push_back(t.substr(i, j - i));
    i = j;
  }
  return out;
}

/// The value of the first word whose part before its first "=" is `key`.
std::optional<std::string_view> word_value(const std::vector<std::string_view>& ws, std::string_view key) {
  for (auto w : ws) {
    const auto eq = w.find('=');
    // Just the first "=" splits the word, so a value may itself contain one; words without "=" are
    // skipped.
    if (eq != std::string_view::npos && w.substr(0, eq) == key) return w.substr(eq + 1);
  }
  return std::nullopt;
}

// Reads one number followed by one unit letter: "90m" gives 90 * 60 = 5400.
std::optional<double> age_seconds(std::string_view v) {
  if (v.size() < 2) return std::nullopt;
  double unit = 0;
  switch (v.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::nullopt;
  }
  const std::string_view num = v.substr(0, v.size() - 1);
  double n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The number must use up all the text before the unit. In "1h30m" parsing stops at the "h", so
  // the age is rejected instead of being read as 1.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return n * unit;
}

// The evidence clause is left out when no chain line has a readable age. With age=2h and
// source=probe the text reads "<head>; oldest evidence 2h old (source=probe)." followed by the
// rerun hint.
std::string capacity_sentence(std::string_view head, const Json& chain) {
  std::string s(head);
  if (auto e = oldest_evidence(chain)) s += "; oldest evidence " + e->age + " old (source=" + e->source + ")";
  s += ".";
  s += kRerun;
  return s;
}

// A missing key, a non-string and a blank string all come back as "", so callers need just one
// emptiness test.
std::string trimmed_field(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// Judges by the last line alone, and more loosely than refusal_terminal: any line starting with
// "slot=exhausted" is capacity-held, while a terminal needs the full "slot=exhausted refuse". A
// record can thus have a held verdict and no terminal.
std::string none_verdict(const Json& chain) {
  if (!chain.is_array() || chain.empty() || !chain.back().is_string()) return "unarmed";
  const auto& last = chain.back().get_ref<const std::string&>();
  // The shortest prefixes tested below are 12 characters long, so a shorter line cannot match.
  if (last.size() < 12) return "unarmed";
  if (starts_with(last, "slot=config ") || starts_with(last, "slot=strict-refusal")) return "policy-held";
  if (starts_with(last, "slot=exhausted") || starts_with(last, "slot=unknown")) return "capacity-held";
  return "unarmed";
}

// The chain must already be stored in the record, which is why callers move it in before calling
// this.
void attach_terminal(Json& record) {
  if (auto t = refusal_terminal(record["chain"])) record["refusal_terminal"] = t->to_json();
}

Json held(const char* verdict) {
  return Json{{"status", "none"}, {"verdict", verdict}, {"candidate", nullptr}};
}

/// The lane's field object without `utc_hours`; the last key takes its place.
Json without_hours(const Json& fields) {
  // Relies on the object keeping its keys in order in an indexable container.
  const auto& m = fields.get_ref<const Json::object_t&>();
  size_t at = m.size();
  for (size_t i = 0; i < m.size(); ++i)
    if ((m.begin() + static_cast<std::ptrdiff_t>(i))->first == "utc_hours") at = i;
  if (at == m.size()) return fields;
  Json out = Json::object();
  // Runs one short of the end, since the last entry either fills the gap or is itself the one
  // dropped. Keys a, utc_hours, b, c come out as a, c, b.
  for (size_t i = 0; i + 1 < m.size(); ++i) {
    const auto& kv = *(m.begin() + static_cast<std::ptrdiff_t>(i == at ? m.size() - 1 : i));
    out[kv.first] = kv.second;
  }
  return out;
}

}  // namespace

Json TerminalRefusal::to_json() const { return Json{{"class", cls}, {"text", text}}; }

// The numbers passed to substr are the lengths of the matched prefixes, so each must change along
// with its literal. The last three forms are compared whole, and extra text after them gives no
// terminal.
std::optional<TerminalRefusal> refusal_terminal(const Json& chain) {
  if (!chain.is_array() || chain.empty() || !chain.back().is_string()) return std::nullopt;
  const std::string_view l = chain.back().get_ref<const std::string&>();
  if (starts_with(l, "slot=config ")) return TerminalRefusal{"config", std::string(l.substr(12))};
  if (starts_with(l, "slot=strict-refusal "))
    return TerminalRefusal{"strict", std::string(l.substr(20)) + " (strict routing: config routing.enforce_inventory)"};
  if (starts_with(l, "slot=provider-count-unavailable ")) {
    const std::string_view rest = l.substr(32);
    // The first word is the config key and the rest is what the count was for: "x y z" becomes
    // "config.x provider count unavailable for y z". Without a space there is no terminal.
    if (const auto sp = rest.find(' '); sp != std::string_view::npos)
      return TerminalRefusal{"provider-count", "config." + std::string(rest.substr(0, sp)) +
                                                   " provider count unavailable for " +
                                                   std::string(rest.substr(sp + 1))};
  }
  if (l == "slot=unknown refuse")
    return TerminalRefusal{
        "unknown-refuse",
        capacity_sentence("every configured lane reads capacity unknown (on_unknown=skip); none is exhausted", chain)};
  if (l == "slot=exhausted refuse")
    return TerminalRefusal{"exhausted-refuse", capacity_sentence("every configured lane is exhausted", chain)};
  if (l == "slot=manual_account_switch_required")
    return TerminalRefusal{"manual-account", "every lane needs a manual canonical account switch"};
  return std::nullopt;
}

std::optional<Evidence> oldest_evidence(const Json& chain) {
  if (!chain.is_array()) return std::nullopt;
  std::optional<Evidence> kept;
  double kept_secs = 0;
  for (const auto& el : chain) {
    if (!el.is_string()) continue;
    const std::string_view s = el.get_ref<const std::string&>();
    constexpr std::string_view kCap = " capacity=";
    const auto at = s.find(kCap);
    if (at == std::string_view::npos) continue;
    // Words are taken only from after the capacity marker, so an "age=" earlier in the line is
    // ignored.
    const auto ws = words(s.substr(at + kCap.size()));
    const auto age = word_value(ws, "age");
    if (!age) continue;
    const auto secs = age_seconds(*age);
    if (!secs) continue;
    // Ages are compared in seconds, so 90m (5400) beats 1h (3600), while the original text is what
    // is kept. The strict comparison leaves the earlier line in place on a tie.
    if (!kept || *secs > kept_secs) {
      kept = Evidence{std::string(*age), std::string(word_value(ws, "source").value_or(""))};
      kept_secs = *secs;
    }
  }
  return kept;
}

std::string lane_label(std::string_view label, std::string_view row_name) {
  if (label == row_name) return std::string(label);
  return std::string(label) + " " + std::string(row_name);
}

std::string evidence_suffix(std::string_view source, std::string_view age) {
  std::string s;
  if (!source.empty()) s += " source=" + std::string(source);
  if (!age.empty()) s += " age=" + std::string(age);
  return s;
}

// Appends the winning lane's own line to the chain, then assembles the candidate. Label "a", row
// "b", capacity "ok" and age "2h" give "slot a b capacity=ok age=2h", a form oldest_evidence can
// read.
Json pick(Json chain, const Json& rows, const Json& lane_fields, const Json& readings, const PickArgs& a) {
  std::string line = "slot " + lane_label(a.label, a.row_name) + " capacity=" + a.capacity;
  if (!a.window.empty()) line += " window=" + a.window;
  if (!a.age.empty()) line += " age=" + a.age;
  if (!a.note.empty()) line += " (" + a.note + ")";
  // A chain that is not an array is replaced, so its former content is dropped.
  if (!chain.is_array()) chain = Json::array();
  chain.push_back(std::move(line));

  // Stands in for a missing or malformed row, so every field below reads as empty instead of
  // failing.
  static const Json kEmpty = Json::object();
  const Json* row = &kEmpty;
  if (rows.is_object())
    if (auto it = rows.find(a.row_name); it != rows.end() && it->is_object()) row = &*it;
  const std::string harness = trimmed_field(*row, "harness"), model = trimmed_field(*row, "model"),
                    effort = trimmed_field(*row, "effort"), route = trimmed_field(*row, "route"),
                    account = trimmed_field(*row, "account");

  Json fields;
  const Json* declared = nullptr;
  if (lane_fields.is_object())
    if (auto it = lane_fields.find(a.label); it != lane_fields.end() && it->is_object()) declared = &*it;
  // Declared lane fields replace the row's values as a whole; the two are not merged. The fallback
  // lists non-empty values only and files the harness under "provider".
  if (declared) {
    fields = without_hours(*declared);
  } else {
    fields = Json::object();
    for (auto [key, value] : {std::pair{"provider", &harness}, {"model", &model}, {"effort", &effort},
                              {"route", &route}, {"account", &account}})
      if (!value->empty()) fields[key] = *value;
  }

  Json cand = Json{{"harness", harness},          {"model", model},           {"lane", a.row_name},
                   {"lane_rung", a.label},         {"lane_index", a.lane_index}, {"lane_fields", std::move(fields)}};
  if (a.strict)
    cand["policy"] = Json{{"source", "config routing.enforce_inventory"},
                          {"work_kind", a.strict->verb},
                          {"operator_access", a.strict->operator_access}};
  if (!effort.empty()) cand["effort"] = effort;
  Json evidence = Json{{"capacity", a.capacity}, {"window", a.window}};
  // Identity is reported only for a lane with an account and no route. It stays "unknown" unless
  // the harness's reading holds a string for that account, and each level is type-checked because
  // readings may have another shape.
  if (route.empty() && !account.empty()) {
    std::string identity = "unknown";
    if (readings.is_object())
      if (auto r = readings.find(harness); r != readings.end() && r->is_object())
        if (auto ev = r->find("evidence"); ev != r->end() && ev->is_object())
          if (auto id = ev->find(account); id != ev->end() && id->is_string()) identity = id->get<std::string>();
    evidence["identity"] = identity;
  }
  cand["evidence"] = std::move(evidence);
  return Json{{"status", "pick"}, {"verdict", "armed"}, {"candidate", std::move(cand)}, {"chain", std::move(chain)}};
}

Json none(Json chain) {
  Json r = held("unarmed");
  // The verdict has to be worked out before the chain is moved into the record on the next line.
  r["verdict"] = none_verdict(chain);
  r["chain"] = std::move(chain);
  attach_terminal(r);
  return r;
}

// The verdict is fixed by the caller's choice of builder, not read from the chain; the chain
// decides only whether a terminal is added.
Json refused_decision(Json chain, std::string_view refusal, std::string_view reason) {
  Json r = held("policy-held");
  r["reason_kind"] = "policy-refusal";
  r["refusal"] = std::string(refusal);
  r["reason"] = std::string(reason);
  r["chain"] = std::move(chain);
  attach_terminal(r);
  return r;
}

Json exhausted_decision(Json chain) {
  Json r = held("capacity-held");
  r["reason_kind"] = "capacity-exhausted";
  r["chain"] = std::move(chain);
  attach_terminal(r);
  return r;
}

// Unlike the exhausted case, a queued decision gets no refusal terminal, whatever its last chain
// line says.
Json queue_decision(Json chain) {
  Json r = held("capacity-held");
  r["reason_kind"] = "capacity-queue";
  r["chain"] = std::move(chain);
  return r;
}

Json tier_pick(std::string_view model, Json chain) {
  return Json{{"status", "pick"}, {"model", std::string(model)}, {"chain", std::move(chain)}};
}

// The model key is kept with a null value, so both tier answers have the same keys.
Json tier_none(Json chain) { return Json{{"status", "none"}, {"model", nullptr}, {"chain", std::move(chain)}}; }

}  // namespace jiv::route_slot
