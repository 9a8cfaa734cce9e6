# The lead evaluation: a lead's transcript folded into windows cut at its
# compaction boundaries and rendered as the fold record; the journals that hold
# lead check-ins, the evaluation directory of a lead session in its project's
# evals tree, and the index a failed fold leaves beside it.
jiv_area(
  DEPS base/json_text base/regex base/result base/text base/time_text evidence/provenance feed/operator_witness home/paths intel/meters lead/hygiene loops/tick_ledger os/atomic_file plans/plans_path registry/state session/compaction session/truth
  LIBS nlohmann_json::nlohmann_json)
