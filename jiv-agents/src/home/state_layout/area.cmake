# The embedded state layout table.
jiv_area(
  DEPS base/result base/text
  EMBED state_layout_tsv=data/state_layout.tsv)
