# Boot revival: Claude rows whose background jobs a machine restart ended are
# respawned once per boot, behind the spawn gate, with a receipt of what was done.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text drivers/claude graph/store graph/api home/paths os/atomic_file os/census os/safe_read registry/state spawn/gate
  LIBS nlohmann_json::nlohmann_json Threads::Threads
  DEPS registry/row
  # A revival respawns through the re-entry plan and the resume respawn.
  DEPS loops/reentry resume/routes)
