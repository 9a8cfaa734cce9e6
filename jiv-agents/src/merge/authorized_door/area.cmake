# The `authorized-merge` verb: its payload read from the first argument, a file
# or standard input; the PR head, PR status, merge hold, freeze, grant and
# effect gate operations routed to their doors; and every other payload read as
# a merge request: refused while a fleet incident holds merges or a freeze stops
# them, else answered with the authorized merge's outcome or its preview
# receipt. Above the PR status door: the production probes a decision is given
# read a PR's checks through its "status-read".
jiv_area(
  DEPS base/json_text base/result base/text fleet/incident gates/effect github/facts home/paths merge/grants
  DEPS merge/authorized_merge merge/freeze merge/holds merge/probe_set
  DEPS pr_status/door
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
