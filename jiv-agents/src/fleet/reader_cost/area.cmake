# The reader-cost sampler of `intel --readers`: every process of the machine
# sampled over a window, its CPU time folded per class of process (the system's
# own programs above all) against the machine's cores and load.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text os/census os/machine
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
