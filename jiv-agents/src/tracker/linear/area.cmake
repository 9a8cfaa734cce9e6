# The issues of one Linear team as a work tracker, spoken to through Linear's
# GraphQL API by one bounded `curl` POST per request; the API key reaches curl
# through an owner-only header file, never its command line.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text os/env tracker/core
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
# The GraphQL address is fixed when the program is built; nothing at run time changes it.
set(JIV_LINEAR_ENDPOINT "https://api.linear.app/graphql" CACHE STRING "the Linear GraphQL endpoint the linear tracker posts to")
target_compile_definitions(jiv_tracker_linear PRIVATE JIV_LINEAR_ENDPOINT="${JIV_LINEAR_ENDPOINT}")
