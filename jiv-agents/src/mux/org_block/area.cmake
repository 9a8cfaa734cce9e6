# The sideline org block: the lanes payload of `jiv doctor lanes --json` (lanes,
# per-lane costs, the named arms, the census with its share and heaviest
# processes) read strictly and whole, the census's team line, and the panel
# with its last reading and two short histories, rendered as four summary lines
# or the full panel and painted into the sideline's last rows.
jiv_area(
  DEPS base/json_text base/result base/text claims/store mux/admission mux/wire os/env os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The runner's tests write small stand-ins for the lanes doctor into their tree.
  DEPS base/testkit)
