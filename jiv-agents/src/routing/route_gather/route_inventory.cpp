/*
 * Turns a payload's inventory rows into a report: each row trimmed and given a verdict, a refusal
 * line for each harness that is not known, and lines on models that lag behind their family.
 * inventory_leg only fetches the configured model rows and hands over to inventory_leg_with, which
 * does all the work on its arguments. Input of the wrong type is read as empty instead of raising
 * an error.
 */
#include "routing/route_gather/route_inventory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "routing/route_gather/model_family.h"
#include "session/context_window/context_window.h"

namespace jiv::route_inventory {

namespace {

// Gives an empty string for a row that is no object, a missing key or a value of another type, so
// callers need no checks of their own.
std::string raw_str(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(const Json& row, const char* key) {
  return std::string(text::trim(raw_str(row, key), text::Blanks::Unicode));
}

// Plain decimal, shortest form, no exponent: 90 for 90.0, 87.5 for 87.5.
std::string decimal_text(double d) {
  // Infinity and NaN become empty text, as if there were no percentile.
  if (!std::isfinite(d)) return {};
  // Fixed notation of the greatest double takes 309 digits, so the buffer is far larger than a
  // percentile needs.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

}  // namespace

Json inventory_leg(const Json& payload) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the lookup still runs, from the relative path.
  if (ec) cwd = ".";
  agents_config::ConfigArray rows;
  if (auto v = agents_config::config_lookup(cwd, {"routing", "models"}))
    if (const auto* a = v->as_array()) rows = *a;
  return inventory_leg_with(payload, rows);
}

Json inventory_leg_with(const Json& payload, const agents_config::ConfigArray& model_rows) {
  Json input = Json::array();
  if (payload.is_object())
    if (auto inv = payload.find("inventory"); inv != payload.end() && inv->is_object())
      if (auto r = inv->find("rows"); r != inv->end() && r->is_array()) input = *r;
  std::vector<std::string> known;
  if (payload.is_object())
    if (auto k = payload.find("known_harnesses"); k != payload.end() && k->is_array())
      for (const auto& h : *k)
        if (h.is_string()) known.push_back(h.get<std::string>());

  std::vector<const Json*> order;
  // These pointers refer into input, which must not change while order is in use.
  for (const auto& row : input) order.push_back(&row);
  // Sorts by the untrimmed name; rows with equal names keep their given order.
  std::stable_sort(order.begin(), order.end(),
                   [](const Json* a, const Json* b) { return raw_str(*a, "name") < raw_str(*b, "name"); });

  Json rows = Json::array(), refusals = Json::array();
  for (const Json* row : order) {
    const std::string name = trimmed(*row, "name"), harness = trimmed(*row, "harness");
    const std::string model = trimmed(*row, "model"), band = trimmed(*row, "band");
    std::string percentile;
    if (row->is_object())
      if (auto p = row->find("percentile"); p != row->end() && p->is_number())
        percentile = decimal_text(p->get<double>());
    std::string verdict;
    // Tested first, so a row lacking harness or model is "incomplete" and gets no refusal line,
    // even if its harness is unknown.
    if (harness.empty() || model.empty()) {
      verdict = "incomplete";
    } else if (std::find(known.begin(), known.end(), harness) != known.end()) {
      verdict = band.empty() ? "unbanded" : "ok";
    } else {
      verdict = "not-installed";
      refusals.push_back(name + ": harness '" + harness + "' is not installed (known: " + text::join(known, ", ") +
                         ")");
    }
    // A measurement without a named source is named by the day it was taken.
    const auto w = context_window::window_from_rows(model, model_rows);
    const std::string window = w.measured_at
                                   ? std::to_string(w.window) + " (measured " + w.source.value_or(*w.measured_at) + ")"
                                   : "unmeasured, default " + std::to_string(w.window);
    // With a family the shown model reads "family -> model"; model_id keeps the bare model.
    const std::string family = raw_str(*row, "family");
    rows.push_back(Json{{"name", name},
                        {"harness", harness},
                        {"model", family.empty() ? model : family + " -> " + model},
                        {"model_id", model},
                        {"route", trimmed(*row, "route")},
                        {"band", band.empty() ? std::string("unbanded") : band},
                        {"percentile", percentile},
                        {"effort", trimmed(*row, "effort")},
                        {"window", window},
                        {"verdict", verdict}});
  }
  Json drift = Json::array();
  // Without a catalog the drift list stays empty.
  if (auto catalog = model_family::load_catalog(payload))
    for (auto& line : model_family::drift_lines(input, *catalog)) drift.push_back(std::move(line));
  return Json{{"rows", std::move(rows)}, {"refusals", std::move(refusals)}, {"drift", std::move(drift)}};
}

}  // namespace jiv::route_inventory
