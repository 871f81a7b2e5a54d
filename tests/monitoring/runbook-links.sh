#!/usr/bin/env bash
# Every runbook_url of the rules file names a section of docs/operations.md: each link's anchor must be
# the anchor of one of its headings (lower case, spaces as hyphens, other punctuation dropped).
set -euo pipefail
rules="$1"
doc="$2"
anchors="$(grep -E '^#+ ' "$doc" | sed -E 's/^#+ +//' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g')"
links="$(grep -oE 'runbook_url: *[^ ]+' "$rules" | sed -E 's/runbook_url: *//')"
alerts="$(grep -cE '^ *- alert:' "$rules")"
count=0
status=0
for link in $links; do
  count=$((count + 1))
  case "$link" in
    docs/operations.md#*) ;;
    *) echo "runbook_url $link does not point into docs/operations.md" >&2; status=1; continue ;;
  esac
  if ! grep -qxF "${link#*#}" <<<"$anchors"; then
    echo "runbook_url $link: no such section in $doc" >&2
    status=1
  fi
done
if [ "$count" -ne "$alerts" ]; then
  echo "$alerts alerts but $count runbook links" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "runbook links: $count, all found"
exit "$status"
