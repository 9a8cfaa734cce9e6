# The foundations of the update of `jiv doctor update`: bounded child runs with
# their output through private capture files, the install directory and its
# markers, the read-only probes and the cargo home, the machine-wide update claim
# and its join, the update journal, the source pin and the fast-forward of the
# checkout, the front-end package reinstall (uv or pip), the post-install steps,
# and the verdicts of which native builds and daemon really run.
jiv_area(
  DEPS base/json_text base/result base/text base/version history/model_catalog install/bootstrap journal/event_store mux/admission mux/settings os/census os/env os/process_proof os/safe_read
  # The tests run the built jiv-agents and the stand-ins.
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
jiv_runs_programs(test_install_doctor_update)
