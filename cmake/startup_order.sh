#!/usr/bin/env bash
# Writes the start-up layout list (cmake/startup_order.txt) from the built programs:
# every function and data object a program touches from its first instruction to
# its exit on its cheapest runs (the fast verb, the scriptable mux verbs, the
# version words, a hook), in the order first touched. The link places them side
# by side (lld's symbol ordering), so a start maps a few pages of a
# twenty-megabyte text instead of one in every place the loader, the static
# set-up, the verb and the exit handlers happen to sit.
#
# Run it by hand after a change that moves the start-up path (a new static
# initialiser, a fast verb reworked, a library upgrade), from a plain build:
#   cmake/startup_order.sh [build]
# It needs valgrind (its lackey tool records each memory access), nm and perl. A name
# the programs no longer have costs nothing: the link skips it quietly.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
out="$src/cmake/startup_order.txt"
command -v valgrind >/dev/null || { echo "startup_order: valgrind is needed" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/jiv-startup-order-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The runs see a scratch home, as the benchmarks do.
export HOME="$scratch/home" JIV_STATE_DIR="$scratch/home/.jiv" JIV_AGENTS_HOME="$scratch/home/.jiv/agents"
export JIV_SPACES_DIR="$scratch/home/.jiv/spaces" JIV_CLAIMS_ROOT="$scratch/home/.jiv/claims"
# The mux server the listing asks lives there too, and starts no agents daemon.
export JIV_MUX_DIR="$scratch/home/.jiv/mux" JIV_AGENTS_DAEMON_BIN=/bin/false SHELL=/bin/sh
mkdir -p "$HOME"

# A hook's payload on standard input, as a harness hands it over.
printf '{"tool_name":"Bash","session_id":"S1","cwd":"%s","tool_input":{"command":"make"},"tool_response":{"exit_code":0}}' \
  "$scratch" > "$scratch/posted.json"
: > "$scratch/empty.json"
input="$scratch/empty.json"

# One run: the symbols of `program` it touched, in first-touch order; standard
# input from $input.
trace() {
  local program=$1
  shift
  # A symbol without a size (the C runtime's frame_dummy, beside which the
  # static set-up starts) is placed by its first byte.
  nm -S --defined-only "$program" | awk 'NF == 4 { print } NF == 3 && $2 ~ /^[tT]$/ { print $1, "1", $2, $3 }' |
    sort > "$scratch/syms"
  valgrind --tool=lackey --trace-mem=yes --log-file="$scratch/mem" "$program" "$@" < "$input" >/dev/null 2>&1 || true
  # Accesses are "I|L|S|M addr,size"; a symbol is named once, at its first touch.
  perl -e '
    open(my $s, "<", $ARGV[0]) or die;
    my (@start, @size, @name);
    while (<$s>) { my @f = split; push @start, hex $f[0]; push @size, hex($f[1]) || 1; push @name, $f[3] }
    open(my $m, "<", $ARGV[1]) or die;
    my %seen;
    while (<$m>) {
      next unless /^\s*[ILSM]\s+([0-9a-f]+),/;
      my $addr = hex $1;
      next if $addr < $start[0];
      my ($lo, $hi) = (0, $#start);
      while ($lo < $hi) { my $mid = int(($lo + $hi + 1) / 2); if ($start[$mid] <= $addr) { $lo = $mid } else { $hi = $mid - 1 } }
      # An access just past a symbol, before the next one, is to an object the
      # compiler left unnamed (a local constant, the tail of a table): it sits in
      # the section of the symbol before it, which places it.
      next if $addr >= $start[$lo] + $size[$lo] + 4096 || $seen{$lo}++;
      print "$name[$lo]\n";
    }' "$scratch/syms" "$scratch/mem"
}

{
  # The traces run in the pipeline's own shell: the mux server they ask is ended
  # with it, however it ends.
  server=
  trap '[ -n "$server" ] && kill "$server" 2>/dev/null' EXIT
  # The fast verb first, as the benchmarks run it (the state folder named), so
  # what it touches sits together; then as a harness asks for it: from a
  # checkout, with no state folder named, so the probe walks the configuration
  # and the project root first.
  trace "$build/bin/jiv-agents" state-root
  (cd "$src" && unset JIV_STATE_DIR && trace "$build/bin/jiv-agents" state-root)
  # The scriptable mux verbs, each a whole start of jiv: with no server to ask,
  # then against a live one (its answers decoded), and the session listing.
  trace "$build/bin/jiv" mux pane ls --json --server nosuch
  "$build/bin/jiv" mux server --server main >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -S "$JIV_MUX_DIR/main.sock" ] && break; sleep 0.05; done
  trace "$build/bin/jiv" mux pane ls --json
  trace "$build/bin/jiv" mux pane ls
  trace "$build/bin/jiv" mux ls
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  trace "$build/bin/jiv" version
  trace "$build/bin/jiv-agents" --version
  # The hook verbs every harness turn runs: the dispatcher's entry, and a tool hook with its payload.
  trace "$build/bin/jiv-agents" hook Stop
  input="$scratch/posted.json" trace "$build/bin/jiv-agents" hook posttooluse-bash
  trace "$build/bin/jiv-agents-daemon" --version
  trace "$build/bin/jiv-agents-worker" --version
} | awk '!seen[$0]++' > "$scratch/order"
mv "$scratch/order" "$out"
echo "startup_order: $(wc -l < "$out") names written to $out"
