# The lead evaluation: a lead's transcript folded into windows cut at its
# compaction boundaries and rendered as the fold record; the journals that hold
# lead check-ins, the evaluation directory of a lead session in its project's
# evals tree, and the index a failed fold leaves beside it.
jiv_area(
  DEPS base/json_text base/regex base/result base/text base/time_text evidence/provenance feed/operator_witness home/paths intel/meters lead/hygiene loops/tick_ledger os/atomic_file plans/plans_path registry/state session/compaction session/truth
  # The windows mode of the intel verb: the pages a grader reads, the run over
  # one session or a team's, the mail bus, the transcript finder and the ceiling.
  DEPS base/std_streams lead/termination lead/verdict mail/control_drain
  LIBS nlohmann_json::nlohmann_json)
