# The reader-cost sampler of `intel --readers`: the CPU cost of reader
# processes over a window. Only its refusal is built.
jiv_area(
  DEPS cli/pending)
