# Fleet capacity readings the spawn gate takes: the effective live cap, the
# newest machine sample of the agents journal, and the machine runaway brake.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths home/state_layout os/env os/machine os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
