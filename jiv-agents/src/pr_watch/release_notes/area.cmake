# The release notes of a source checkout since an installed revision: its
# first-parent pull-request merges read as conventional-commit titles, two
# highlights, one group per product area and what was left out.
jiv_area(
  DEPS base/json_text base/text os/bounded_cmd os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
