#!/usr/bin/env bash
# Lints the manual pages with mandoc (warnings and worse fail) and with
# man-db's groff run with every troff warning on (any warning fails).
# Usage: check-man.sh PAGE...
set -euo pipefail
if ! command -v mandoc > /dev/null && ! command -v man > /dev/null; then
  echo "SKIP: neither mandoc (Debian package mandoc) nor man (man-db) found"
  exit 77
fi
status=0
for page in "$@"; do
  if command -v mandoc > /dev/null; then
    mandoc -T lint -W warning "$page" || status=1
  fi
  if command -v man > /dev/null; then
    warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 > /dev/null) || status=1
    if [ -n "$warnings" ]; then echo "$page: $warnings"; status=1; fi
  fi
done
[ $status -eq 0 ] && echo "manual pages clean: $*"
exit $status
