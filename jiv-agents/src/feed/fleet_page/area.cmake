# The fleet load page: the fleet report embedded as JSON in a self-contained
# page whose script draws the charts and tables and reloads it.
jiv_area(
  DEPS board/rundown drivers/claude fleet/report
  EMBED fleet_page_html=data/fleet_page.html
  # The page tests drive a real headless browser through the web board's helper.
  DEPS base/testkit web/backlog)
jiv_runs_programs(test_feed_fleet_page)
