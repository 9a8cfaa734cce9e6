# How a branch changes its tests: test declarations added and removed by
# language against a base, the net held under a cap, and the owner test files of
# the production files a diff touches; the `test-delta` verb.
jiv_area(
  DEPS base/result base/std_streams base/text config/agents_config home/paths loopcheck/reads)
