#!/bin/sh
# Runs a compile through ccache. A precompiled header is compiled with -include of
# its own header, so g++ would read the .gch an earlier build left beside it, and
# ccache would hash that stale file into the key: a rebuild here and a fresh build
# of the same sources elsewhere would then never share an entry. The earlier
# output is removed first, so both compile from the header alone.
#
# Every unit that takes the header would also have ccache read and hash the whole
# .gch (over a hundred megabytes) again, on a hit too, where that is most of the
# hit's time. So a checksum of the new .gch is written beside it (<name>.gch.sum),
# and ccache hashes that instead (pch_external_checksum). The two are written only
# here, together, so the checksum always describes the header beside it.
gch=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in *.gch) gch=$arg; rm -f "$arg" "$arg.sum" ;; esac
  fi
  prev=$arg
done
[ -n "$gch" ] || exec "$@"
"$@" || exit $?
sum=$(sha256sum < "$gch") || exit $?
printf '%s\n' "${sum%% *}" > "$gch.sum.tmp" && mv -f "$gch.sum.tmp" "$gch.sum"
