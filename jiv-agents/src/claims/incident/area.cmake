# Fleet-incident claims: one owner per incident, named with the pull request that
# carries the fix, kept as a file in fleet-claims.d and announced to every session.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths mail/announce mail/control_drain os/atomic_file os/env os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json)
