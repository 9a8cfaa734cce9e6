# The lead evaluation's path rules and its one small file: the journals that
# hold lead check-ins, the evaluation directory of a lead session in its
# project's evals tree, and the index a failed fold leaves beside it.
jiv_area(
  DEPS base/result base/text home/paths loops/tick_ledger os/atomic_file plans/plans_path registry/state
  LIBS nlohmann_json::nlohmann_json)
