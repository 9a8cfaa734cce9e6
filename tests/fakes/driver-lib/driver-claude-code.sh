# A stand-in driver library for the loop walk's tests. The knob file
# "$JIV_CWD/driver-knob" chooses what driver_invoke does: its first line is the
# mode, its second the journal a termination goes to, its third the projects
# directory an open transcript is written under. Each call also appends what the
# walk handed it (library, account, walk key) to "$JIV_CWD/driver-env.txt", and a
# termination names the lead walk's session when there is one.
driver_default_max() { echo 3; }

driver_invoke() {
  local knob="$JIV_CWD/driver-knob" mode journal projects
  mode=$(sed -n 1p "$knob")
  journal=$(sed -n 2p "$knob")
  projects=$(sed -n 3p "$knob")
  printf 'iter=%s\nresume=%s\n' "$CURRENT_ITER" "${RESUME_CONTEXT-}" >> "$JIV_CWD/driver-dump.txt"
  printf 'JIV_DRIVER_LIB=%s\nCLAUDE_CONFIG_DIR=%s\nJIV_LEAD_WALK_SESSION_KEY=%s\n' "$JIV_DRIVER_LIB" \
    "${CLAUDE_CONFIG_DIR-}" "${JIV_LEAD_WALK_SESSION_KEY-}" >> "$JIV_CWD/driver-env.txt"
  case "$mode" in
    terminate)
      mkdir -p "$(dirname "$journal")"
      printf '{"ts":"2026-01-01T00:00:00Z","type":"termination","source":"hook","data":{"session_id":"%s","reason":"DonePRGreen","message":"done"}}\n' "${JIV_LEAD_WALK_SESSION_KEY:-t-1}" >> "$journal"
      ;;
    fail) exit 1 ;;
    sleep) sleep 2; exit 1 ;;
    background) echo "running as a background agent" > "$OUTPUT_FILE"; exit 1 ;;
    open-bash)
      local dir="$projects/$(printf '%s' "$JIV_CWD" | tr '/.' '--')"
      mkdir -p "$dir"
      printf '{"timestamp":"t","message":{"content":[{"type":"tool_use","id":"a","name":"Bash"}]}}\n' > "$dir/s.jsonl"
      exit 1
      ;;
  esac
}
