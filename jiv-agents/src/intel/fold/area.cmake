# The per-session intel fold: one transcript of one harness session read in
# full into its session row, with its turns' provenance bound to the operator's
# recorded submits, the mail addressed to it, its ledger binding and the
# commits its loop checks saw; and the fold context the driver fills.
jiv_area(
  DEPS base/json_text base/text base/time_text evidence/provenance evidence/sources feed/operator_witness
       intel/insights intel/records session/truth
  LIBS nlohmann_json::nlohmann_json)
