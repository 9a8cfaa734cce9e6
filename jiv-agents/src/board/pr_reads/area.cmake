# The board's reading of the repository's open pull requests: the gh listing
# with its mergeable rows and bound nodes, each mergeable PR's merge gate read
# four at a time through the PR status door, and the PR holding a merge slot.
# The door itself sits above the board (merge authority reads the board), so
# the program installs it; it classifies checks and binds PRs through board/prs.
jiv_area(
  DEPS base/json_text base/result base/text board/budget board/prs claims/store pr/check_supersession
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
