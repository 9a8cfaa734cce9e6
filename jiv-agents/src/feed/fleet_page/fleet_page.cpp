/*
 * Builds the page by filling two placeholders in an embedded HTML template, the stamp first and
 * the report's JSON second, then appending the reload script and the closing body and html tags.
 * `render` serialises the report and hands the text on, so all page building sits in
 * `render_json`.
 */
#include "feed/fleet_page/fleet_page.h"

#include "board/rundown/page_assets.h"
#include "drivers/claude/messaging.h"

namespace jiv::embedded {
extern const std::string_view fleet_page_html;
}

namespace jiv::fleet_page {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so a replacement containing `from` is not expanded
  // again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string escape_lt(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    // In JSON a "<" can stand only inside a string, where the escape parses back to the same
    // character.
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string render_json(std::string_view report_json, std::string_view generated, std::int64_t reload_s) {
  std::string page(embedded::fleet_page_html);
  // The stamp goes in before the data, so only the template's own placeholders
  // change: a report text that reads "__GENERATED__" is left as it is.
  replace_all(page, "__GENERATED__", claude_ask::html_escape_quote(generated));
  constexpr std::string_view kData = "/*DATA*/null";
  if (const auto at = page.find(kData); at != std::string::npos) page.replace(at, kData.size(), escape_lt(report_json));
  page += "<script data-jiv-reload=\"" + std::to_string(reload_s) + "\">";
  page += rundown::kPageReloadScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

std::string render(const fleet_load::FleetReport& report, std::string_view generated, std::int64_t reload_s) {
  return render_json(report.to_json(), generated, reload_s);
}

}  // namespace jiv::fleet_page
