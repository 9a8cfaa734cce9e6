# How the reap and the sweep write a length of time for a reader, and the
# retired sessions the `list` verb shows from reap receipts.
jiv_area(
  DEPS base/json_text base/text
  LIBS fmt::fmt)
