#include "feed/fleet_page/fleet_page.h"

namespace jiv::fleet_page {

namespace {

std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_lt(std::string_view json) {
  std::string out;
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string render(const fleet_load::FleetReport& report, std::string_view generated, std::int64_t reload_s) {
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>fleet</title>";
  if (reload_s > 0) page += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(reload_s) + "\">";
  page += "</head><body>\n<p>The fleet page is not built yet.</p>\n<p>Generated " + escape_html(generated) +
          "; reloads every " + std::to_string(reload_s) + " s.</p>\n";
  page += "<script type=\"application/json\" id=\"fleet-report\" data-reload-s=\"" + std::to_string(reload_s) + "\">" +
          escape_lt(report.to_json()) + "</script>\n</body></html>\n";
  return page;
}

}  // namespace jiv::fleet_page
