# The per-session intel fold: one transcript of one harness session read in
# full into its session row, with its turns' provenance bound to the operator's
# recorded submits, the mail addressed to it, its ledger binding and the
# commits its loop checks saw; the fold context; and the driver that folds every
# transcript of a run into the report, with the report's text form.
jiv_area(
  DEPS base/json_text base/text base/time_text evidence/provenance evidence/sources feed/operator_witness
       intel/insights intel/records session/truth
  LIBS nlohmann_json::nlohmann_json
  # The driver: the sources, the journals, the caller's identity and the state files.
  DEPS base/std_streams claims/store drivers/claude drivers/jivane drivers/opencode journal/event_store os/safe_read)
