#!/bin/sh
# Runs every test suite of `make test` in turn, each to its end even when an earlier one failed,
# and closes with one line per suite: its result and how long it took.
# Usage: test-all.sh MAKE SUITE...
set -u

make=$1; shift
summary=""
failed=0
start_all=$(date +%s)
for suite in "$@"; do
  start=$(date +%s)
  if $make --no-print-directory "$suite"; then result=passed; else result=FAILED; failed=1; fi
  secs=$(( $(date +%s) - start ))
  summary="$summary$(printf '  %-15s %-7s %4d:%02d' "$suite" "$result" $((secs / 60)) $((secs % 60)))
"
done
secs=$(( $(date +%s) - start_all ))
echo
echo "make test: summary"
printf '%s' "$summary"
printf '  %-15s %-7s %4d:%02d\n' "all" "$([ $failed -eq 0 ] && echo passed || echo FAILED)" \
  $((secs / 60)) $((secs % 60))
exit $failed
