# The review summary verb: the reviewed-at display line, the declared round of a
# fix-verification and the review evidence of observer items, all read from the
# local review attestations of the events journal.
jiv_area(
  DEPS base/std_streams client/rpc graph/nodes loopcheck/coverage loopcheck/engine os/safe_read plans/scratch
  LIBS nlohmann_json::nlohmann_json)
