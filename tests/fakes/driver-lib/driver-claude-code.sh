# A stand-in driver library for the loop walk's tests. The knob file
# "$JIV_CWD/driver-knob" chooses what driver_invoke does: its first line is the
# mode, its second the journal a termination goes to, its third the projects
# directory an open transcript is written under.
driver_default_max() { echo 3; }

driver_invoke() {
  local knob="$JIV_CWD/driver-knob" mode journal projects
  mode=$(sed -n 1p "$knob")
  journal=$(sed -n 2p "$knob")
  projects=$(sed -n 3p "$knob")
  printf 'iter=%s\nresume=%s\n' "$CURRENT_ITER" "${RESUME_CONTEXT-}" >> "$JIV_CWD/driver-dump.txt"
  case "$mode" in
    terminate)
      mkdir -p "$(dirname "$journal")"
      printf '{"ts":"2026-01-01T00:00:00Z","type":"termination","source":"hook","data":{"session_id":"t-1","reason":"DonePRGreen","message":"done"}}\n' >> "$journal"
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
