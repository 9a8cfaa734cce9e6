#!/bin/sh
# Runs a compile through ccache. A precompiled header is compiled with -include of
# its own header, so g++ would read the .gch an earlier build left beside it, and
# ccache would hash that stale file into the key: a rebuild here and a fresh build
# of the same sources elsewhere would then never share an entry. The earlier
# output is removed first, so both compile from the header alone.
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in *.gch) rm -f "$arg" ;; esac
  fi
  prev=$arg
done
exec "$@"
