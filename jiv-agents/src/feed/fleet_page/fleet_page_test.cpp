/*
 * Checks the page as a string, without a browser: which placeholders are filled, how often, and
 * that report text stays inside the data script.
 */
#include "feed/fleet_page/fleet_page.h"

#include <gtest/gtest.h>

#include "feed/fleet_page/testing/reports.h"

namespace jiv::fleet_page {
namespace {

std::size_t occurrences(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  // Advancing by one character counts overlapping matches too.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Every placeholder is filled: the data once, the stamp (escaped) three times,
// and only the template's own, not a report text that reads the same.
TEST(FleetPage, ThePlaceholdersAreFilledAndTheDataCannotCloseItsScript) {
  auto report = testing::seeded_report();
  // The floor text carries both hazards at once, a closing tag and a placeholder. Written raw, the
  // tag would raise the count of script ends below from 2 to 3.
  report.floor = "</script><b>__GENERATED__";
  const std::string page = render(report, "2026-12-31T10:00:00Z<x>\"'", 60);
  EXPECT_EQ(page.find("/*DATA*/"), std::string::npos);
  EXPECT_EQ(occurrences(page, "2026-12-31T10:00:00Z&lt;x&gt;&quot;&#x27;"), 3u);
  EXPECT_NE(page.find(R"("floor":"\u003c/script>\u003cb>__GENERATED__")"), std::string::npos)
      << "the report's own text is kept as it is";
  EXPECT_EQ(occurrences(page, "</script>"), 2u) << "the drawing script's and the reload script's ends only";
  EXPECT_NE(page.find("const DATA = {\"window_days\":30,"), std::string::npos);
  EXPECT_NE(page.find("<script data-jiv-reload=\"60\">"), std::string::npos);
  // The expected ending is 16 characters long: two tags of 7 and two newlines.
  EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
  // A negative interval takes the same path through both entry points.
  EXPECT_EQ(render(report, "t", -5), render_json(report.to_json(), "t", -5));
  EXPECT_NE(render_json("{}", "t", 0).find("const DATA = {};"), std::string::npos);
  EXPECT_NE(render_json("{}", "t", 0).find("<script data-jiv-reload=\"0\">"), std::string::npos);
}

}  // namespace
}  // namespace jiv::fleet_page
