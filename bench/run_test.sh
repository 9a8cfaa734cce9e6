#!/usr/bin/env bash
# bench/run against a build of three stand-in benchmarks, the second of which
# fails: it is named, the third still runs, and the run exits non-zero; in the
# short form every program sees JIV_BENCH_SHORT, and one that hangs is ended and
# named as failed.
set -uo pipefail
run=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/jiv-bench-run-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
mkdir -p "$tmp/build/bench" "$tmp/build/bin" "$tmp/ran"
fail() {
  echo "FAIL: $*"
  exit 1
}
stand_in() {  # NAME BODY
  printf '#!/bin/sh\necho "${JIV_BENCH_SHORT:-full}" > "%s/ran/%s"\n%s\n' "$tmp" "$1" "$2" > "$tmp/build/bench/bench_$1"
  chmod +x "$tmp/build/bench/bench_$1"
}
stand_in a 'exit 0'
stand_in b 'exit 3'
stand_in c 'exit 0'

bash "$run" "$tmp/build" > "$tmp/out" 2> "$tmp/err"
status=$?
[ "$status" -ne 0 ] || fail "a failing benchmark left the run's exit 0"
grep -qx 'BENCH FAILED: b exit 3' "$tmp/err" || fail "the failure is not named: $(cat "$tmp/err")"
for n in a b c; do
  [ "$(cat "$tmp/ran/$n" 2>/dev/null)" = full ] || fail "benchmark $n did not run in the full form"
done
grep -q 'BENCH FAILED: a\|BENCH FAILED: c' "$tmp/err" && fail "a benchmark that passed is named as failed"

rm -f "$tmp/ran/"*
stand_in b 'sleep 30'
JIV_BENCH_LIMIT_SECS=1 bash "$run" --short "$tmp/build" > "$tmp/out" 2> "$tmp/err"
status=$?
[ "$status" -ne 0 ] || fail "a hanging benchmark left the short run's exit 0"
grep -q '^BENCH FAILED: b ' "$tmp/err" || fail "the hang is not named: $(cat "$tmp/err")"
for n in a b c; do
  [ "$(cat "$tmp/ran/$n" 2>/dev/null)" = 1 ] || fail "benchmark $n did not run in the short form"
done

# One that fails side by side but passes alone does not fail the short pass; its
# first failure is still named.
rm -f "$tmp/ran/"*
stand_in b "[ -e '$tmp/once' ] && exit 0; touch '$tmp/once'; exit 4"
bash "$run" --short "$tmp/build" > "$tmp/out" 2> "$tmp/err" || fail "a benchmark that passed alone failed the pass: $(cat "$tmp/err")"
grep -qx 'BENCH FAILED: b exit 4' "$tmp/err" || fail "the first failure is not named: $(cat "$tmp/err")"
grep -q '^== b (again, alone)' "$tmp/out" || fail "the failed benchmark was not run again alone: $(cat "$tmp/out")"

# A benchmark that leaves a process writing into its tree (a daemon its server
# started) neither fails the run nor keeps its tree: the process is ended first.
for form in "" --short; do
  rm -f "$tmp/ran/"*
  stand_in b '(while :; do mkdir -p "$JIV_BENCH_SCRATCH/busy/$$"; echo > "$JIV_BENCH_SCRATCH/busy/f$RANDOM"; sleep 0.01; done) </dev/null >/dev/null 2>&1 &'
  bash "$run" $form "$tmp/build" > "$tmp/out" 2> "$tmp/err" || fail "a leftover writer failed the run ($form): $(cat "$tmp/err")"
  ls -d "$tmp"/jiv-bench-* > /dev/null 2>&1 && fail "the scratch tree outlived the run ($form)"
  pgrep -f "$tmp/build/bench/bench_b" > /dev/null && fail "the leftover writer outlived the run ($form)"
done

rm -f "$tmp/ran/"*
stand_in b 'exit 0'
bash "$run" --short "$tmp/build" > "$tmp/out" 2> "$tmp/err" || fail "a run of passing benchmarks failed: $(cat "$tmp/err")"
echo "bench/run: failures named, the rest run, the exit says so"
