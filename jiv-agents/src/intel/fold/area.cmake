# The per-session intel fold: one transcript of one harness session read in
# full into its session row, or through the rollup cache from the bytes
# appended since the last run, with its turns' provenance bound to the
# operator's recorded submits, the mail addressed to it, its ledger binding and
# the commits its loop checks saw; the fold context; and the driver that folds
# every transcript of a run into the report under the cache's lock, with the
# report's text form.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text evidence/provenance evidence/sources feed/operator_witness
       intel/insights intel/records session/truth
  LIBS nlohmann_json::nlohmann_json
  # The rollup cache: head digests, its file and the tail reads.
  DEPS os/atomic_file os/safe_read session/activity_fold
  # The driver: the sources, the journals, the caller's identity, the state files and the cache's lock.
  DEPS base/std_streams claims/store drivers/claude drivers/jivane drivers/opencode home/paths journal/event_store
       os/file_lock)
