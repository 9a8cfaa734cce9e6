# The embedded state layout table and the layout migration fence.
jiv_area(
  DEPS base/result base/text os/safe_read
  LIBS fmt::fmt
  EMBED state_layout_tsv=data/state_layout.tsv)
