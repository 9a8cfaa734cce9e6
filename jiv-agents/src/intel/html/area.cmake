# The intel report page of `intel --render`: a Markdown report and its saved
# fold turned into one standalone, scrubbed HTML page: the usage figures drawn
# as inline SVG, the Markdown subset the reports use, the page template, the
# dated and latest writes and the pruning of old dated pages.
jiv_area(
  DEPS base/json_text base/regex base/result base/text base/time_text drivers/claude rundown/page
  LIBS nlohmann_json::nlohmann_json
  # The page tests run a real headless Chromium through the page tests' helper.
  DEPS base/testkit web/backlog)
