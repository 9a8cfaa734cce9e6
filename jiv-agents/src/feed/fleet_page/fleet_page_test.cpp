#include "feed/fleet_page/fleet_page.h"

#include <gtest/gtest.h>

namespace jiv::fleet_page {
namespace {

TEST(FleetPage, ThePageHoldsTheReportAndItsReloadAndSaysItIsNotBuilt) {
  fleet_load::FleetReport report;
  report.window_days = 7;
  report.floor = "</script><b>";
  const std::string page = render(report, "2026-12-31T10:00:00Z<x>", 60);
  EXPECT_NE(page.find("not built yet"), std::string::npos);
  EXPECT_NE(page.find(R"(data-reload-s="60">{"window_days":7,"floor":"\u003c/script>\u003cb>",)"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("</script><b>"), std::string::npos) << "no report text closes the script";
  EXPECT_NE(page.find("content=\"60\""), std::string::npos);
  EXPECT_NE(page.find("Generated 2026-12-31T10:00:00Z&lt;x&gt;"), std::string::npos) << "the stamp is escaped";
  const std::string still = render(fleet_load::FleetReport{}, "t", 0);
  EXPECT_EQ(still.find("http-equiv"), std::string::npos) << "a reload of 0 does not reload";
}

}  // namespace
}  // namespace jiv::fleet_page
