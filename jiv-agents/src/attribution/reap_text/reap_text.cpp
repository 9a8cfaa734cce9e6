/*
 * Turns the outcome of a reap into the pieces its reports print, as text or as JSON, and reads the
 * mux's prune output back into a typed outcome. parse_prune_receipt builds the ran form alone, so
 * an unread or skipped MuxSweep has to be made by the caller before the two mux_sweep writers see
 * it. No state is kept between calls.
 */
#include "attribution/reap_text/reap_text.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/text/visible.h"

namespace jiv::reap_render {

using json_text::Json;

std::string human_duration(std::int64_t secs) {
  if (secs < 0) secs = 0;
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  // The remainder is taken before the division, and leftover seconds are cut, not rounded: 3725
  // gives 1 hour, 125 left, 125 / 60 = 2, so "1h02m". Hours never roll over into days.
  return fmt::format("{}h{:02}m", secs / 3600, secs % 3600 / 60);
}

void attach_retired(Json& listing, const Json& retired) {
  // Only an object takes keys; a null listing (or any other value) starts as one.
  if (!listing.is_object()) listing = Json::object();
  Json rows = retired.is_array() ? retired : Json::array();
  // Counted before the rows are moved into the listing, since a moved-from value no longer tells
  // its size.
  const std::size_t count = rows.size();
  // operator[] on an ordered object assigns in place when the key is there and
  // appends it otherwise, which is the key order the listing keeps.
  listing["retired_sessions"] = std::move(rows);
  listing["retired_count"] = count;
}

std::string retired_section(const Json& retired) {
  if (!retired.is_array() || retired.empty()) return "";
  // The cells come from receipts on disk: their controls are shown, never sent
  // to the terminal.
  auto cell = [](const Json& row, const char* key) -> std::string {
    if (!row.is_object()) return "-";
    auto it = row.find(key);
    // A missing or non-string value becomes a dash, but an empty string passes and leaves the cell
    // blank.
    if (it == row.end() || !it->is_string()) return "-";
    return text::visible_controls(it->get_ref<const std::string&>());
  };
  std::string out = "\nREAPED / RETIRED (from reap receipts; --all)\n";
  for (const auto& r : retired) {
    out += fmt::format("- {}  reaped {}  cause {}  basis {}  node {}\n  resume: {}\n", cell(r, "name"),
                       cell(r, "reaped_at"), cell(r, "cause"), cell(r, "basis"), cell(r, "node"), cell(r, "resume"));
  }
  return out;
}

std::optional<MuxSweep> parse_prune_receipt(std::string_view text) {
  std::string_view line;
  bool found = false;
  while (!text.empty() && !found) {
    const auto lf = text.find('\n');
    std::string_view l = text.substr(0, lf);
    // Without a line feed the whole rest was the line, so the text is emptied and the loop ends
    // after it.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Blanks after the brace are the JSON text's own; only the start matters.
    const std::string_view t = text::trim(l, text::Blanks::Unicode);
    if (t.empty() || t.front() != '{') continue;
    line = t;
    found = true;
  }
  if (!found) return std::nullopt;
  // The receipt stands on one line; one spread over several reads as none.
  auto doc = json_text::parse(line);
  // The first brace line decides alone: when it fails to parse, a valid receipt further down is
  // not tried.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
    // The integer test holds for unsigned numbers too. They are read here first because one above
    // the signed maximum would turn negative in the signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  };
  // A missing key or a non-array refuses the receipt, while an element that is not a string is
  // just dropped: ["a", 7, "b"] gives a and b.
  auto strings = [&](const char* key) -> std::optional<std::vector<std::string>> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  auto closed = count("tabs_closed");
  auto would = count("tabs_would_close");
  auto named = strings("tabs_close_named");
  auto unreachable = strings("sessions_unreachable");
  // This tests presence, not value, so a count of 0 or an empty list passes. It must come before
  // the dereferences below.
  if (!closed || !would || !named || !unreachable) return std::nullopt;
  MuxSweepRan ran{*closed, *would, std::move(*named), std::move(*unreachable), std::nullopt};
  // The notice is optional: one of another type is ignored and does not refuse the receipt.
  if (auto it = doc->find("notice"); it != doc->end() && it->is_string()) ran.notice = it->get<std::string>();
  return MuxSweep{std::move(ran)};
}

Json mux_sweep_json(const MuxSweep& sweep) {
  if (const auto* ran = std::get_if<MuxSweepRan>(&sweep)) {
    Json j = Json::object();
    j["state"] = "ran";
    j["closed"] = ran->closed;
    j["would_close"] = ran->would_close;
    j["tabs_close_named"] = ran->tabs_close_named;
    j["sessions_unreachable"] = ran->sessions_unreachable;
    // An absent notice is written as null, so the ran object has the same keys every time.
    j["notice"] = ran->notice ? Json(*ran->notice) : Json(nullptr);
    return j;
  }
  if (const auto* unread = std::get_if<MuxSweepUnread>(&sweep)) {
    Json j = Json::object();
    j["state"] = "unread";
    j["exit_code"] = unread->exit_code ? Json(*unread->exit_code) : Json(nullptr);
    j["stderr_first"] = unread->stderr_first;
    return j;
  }
  // The inner pair starts with a string, which makes the JSON library build an object and not an
  // array.
  return Json{{"state", "skipped"}};
}

std::string mux_sweep_text_line(const MuxSweep& sweep, bool dry_run) {
  if (const auto* ran = std::get_if<MuxSweepRan>(&sweep)) {
    // The dry run picks which of the two counts is shown; the tab names and the notice follow
    // either way. Unreachable sessions are left to the JSON form.
    std::string out = dry_run ? fmt::format("mux sweep (ran): would close {} tab(s)", ran->would_close)
                              : fmt::format("mux sweep (ran): closed {} tab(s)", ran->closed);
    for (const auto& name : ran->tabs_close_named) out += "; " + name;
    if (ran->notice) out += fmt::format(" (notice: {})", *ran->notice);
    return out + "\n";
  }
  if (const auto* unread = std::get_if<MuxSweepUnread>(&sweep)) {
    if (unread->exit_code) return fmt::format("mux sweep (unread): exit {}: {}\n", *unread->exit_code, unread->stderr_first);
    return fmt::format("mux sweep (unread): {}\n", unread->stderr_first);
  }
  // Reached by whatever is neither ran nor unread, so a new alternative in MuxSweep would print as
  // skipped until it gets its own branch.
  return "mux sweep (skipped by --no-mux)\n";
}

}  // namespace jiv::reap_render
