# The reap report's pieces the layers below it print too: how the reap, the
# release and the sweep write a length of time, the mux tab sweep's outcome read
# from the prune receipt, and the retired sessions the `list` verb shows from
# reap receipts. Namespace `reap_render`, with the report itself one area up.
jiv_area(
  DEPS base/json_text base/text
  LIBS fmt::fmt)
