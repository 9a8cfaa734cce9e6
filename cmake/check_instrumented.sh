#!/bin/sh
# check_instrumented.sh LIBRARY TESTCODE...: the sanitizer build instruments the code
# under test (LIBRARY calls AddressSanitizer's checks) and leaves the test code plain
# (no TESTCODE object or archive does), which is what lets the two trees share their
# test objects.
lib=$1
shift
if ! nm -u "$lib" | grep -q '__asan_report'; then
  echo "$lib: the code under test carries no AddressSanitizer checks"
  exit 1
fi
for o in "$@"; do
  if nm -u "$o" | grep -q '__asan_\|__ubsan_'; then
    echo "$o: test code is instrumented, so it no longer compiles as in the plain tree"
    exit 1
  fi
done
echo "instrumented: $lib; plain: $#"
