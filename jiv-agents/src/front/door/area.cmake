# The jiv program's front door: its version, the hand-over of agent verbs from
# jiv-agents to the Python front end, and the spawn seam served in process when no
# front end is installed (the composition, then the native spawn entry).
jiv_area(
  DEPS base/json_text base/result base/text base/version cli/entry client/rpc evidence/scrape os/bounded_cmd os/env os/file_id spawn/compose spawn/dispatch)
