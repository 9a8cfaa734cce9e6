#include "harness/reader/client.h"

#include <iostream>
#include <string_view>

#include "base/json_text/json_text.h"
#include "harness/beat/harness_beat.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/matrix/harness_matrix.h"
#include "harness/reader/field_probe.h"
#include "harness/reader/rubric_report.h"

namespace jiv::harness_reader {

namespace {

bool is_flag(std::string_view w) { return w == "--json" || w == "-J" || w == "--live" || w == "--write"; }

std::string text_or(const Json& obj, const char* key, std::string_view fallback) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  if (obj.is_object() && it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

std::string padded(std::string s, size_t width) {
  // Python's str.ljust counts characters.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++chars;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

bool any_equal(const Json& report, const char* list, const char* key, std::string_view word) {
  if (!report.is_object()) return false;
  auto it = report.find(list);
  if (it == report.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_object() && text_or(e, key, "\x01") == word) return true;
  return false;
}

void print_rubric(const Json& report, const std::string& harness, std::ostream& out, std::ostream& err) {
  if (auto r = report.find("refused"); r != report.end() && r->is_string()) {
    err << "jiv doctor harness " << harness << ": refused: " << r->get<std::string>() << "\n";
    return;
  }
  auto live_it = report.find("live");
  const bool live = live_it != report.end() && live_it->is_boolean() && live_it->get<bool>();
  out << "jiv doctor harness " << harness << " (" << (live ? "live" : "dry run") << ")\n";
  if (auto lines = report.find("lines"); lines != report.end() && lines->is_array())
    for (const auto& l : *lines)
      out << padded(upper(text_or(l, "status", "?")), 4) << " " << text_or(l, "line", "?")
          << ": marker=" << text_or(l, "marker", "") << " (" << text_or(l, "detail", "") << ")\n";
  if (!live) {
    std::string argv;
    bool any = false;
    if (auto a = report.find("argv"); a != report.end() && a->is_array())
      for (const auto& w : *a)
        if (w.is_string()) {
          argv += (any ? " " : "") + w.get<std::string>();
          any = true;
        }
    std::string detail = text_or(report, "argv_detail", "");
    out << "argv would run: " << (any ? argv : "unavailable") << (detail.empty() ? "" : " (" + detail + ")") << "\n";
  }
}

void print_fields(const Json& report, const std::string& harness, std::ostream& out, std::ostream& err) {
  if (auto e = report.find("error"); e != report.end() && e->is_string()) {
    err << "probe refused: " << e->get<std::string>() << "\n";
    return;
  }
  uint64_t map_version = 0;
  if (auto m = report.find("map_version"); m != report.end() && m->is_number_unsigned()) map_version = m->get<uint64_t>();
  out << "probe " << harness << " (map_version " << map_version << ")\n";
  if (auto fields = report.find("fields"); fields != report.end() && fields->is_array())
    for (const auto& f : *fields)
      out << padded(text_or(f, "verdict", "?"), 11) << " " << text_or(f, "field", "?") << ": "
          << text_or(f, "detail", "") << "\n";
  if (auto s = report.find("stanza"); s != report.end() && s->is_string()) out << "\n" << s->get<std::string>() << "\n";
}

}  // namespace

int run_client(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "harness-probe: expected `fields` or `rubric` as the first argument\n";
    return 2;
  }
  const std::string& mode = args[0];
  bool json = false, live = false, write = false;
  for (const auto& w : args) {
    if (w == "--json" || w == "-J") json = true;
    if (w == "--live") live = true;
    if (w == "--write") write = true;
  }
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i)
    if (!is_flag(args[i])) positional.push_back(args[i]);
  if (positional.size() != 1) {
    err << "harness-probe " << mode << ": exactly one harness argument is required\n";
    return 2;
  }
  const std::string& harness = positional[0];
  const bool fields = mode == "fields";
  if (!fields && mode != "rubric") {
    err << "harness-probe: unknown mode " << harness_capabilities::quoted(mode) << " (expected `fields` or `rubric`)\n";
    return 2;
  }
  return print_report(fields ? probe_fields(harness, live, write) : rubric_report(harness, live), fields, harness, json,
                      out, err);
}

int print_report(const Json& report, bool fields, const std::string& harness, bool json, std::ostream& out,
                 std::ostream& err) {
  if (json)
    out << json_text::indented_dumps(report, 2, false) << "\n";
  else if (fields)
    print_fields(report, harness, out, err);
  else
    print_rubric(report, harness, out, err);
  // Compared as stored, not as printed: "FAIL" is not a failed line.
  const bool failed =
      fields ? any_equal(report, "fields", "verdict", "DISAGREES") : any_equal(report, "lines", "status", "fail");
  return failed ? 1 : 0;
}

int run_client(const std::vector<std::string>& args) { return run_client(args, std::cout, std::cerr); }

int transport_doors(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "harness-matrix") return harness_matrix::run_client(rest);
  if (args[0] == "harness-probe") return run_client(rest);
  if (args[0] == "harness-beat") return harness_beat::run(rest);
  return 2;
}

}  // namespace jiv::harness_reader
