#!/bin/sh
# Fails when a name in the panel's link order is no longer in the program
# (a function renamed or its signature changed since bench/link_order.py
# wrote the order), printing those names.
# Usage: tests/link_order_current.sh PROGRAM ORDER_FILE
set -e
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
nm "$1" | awk '{ print $NF }' | sort -u >"$symbols"
missing=$(sort -u "$2" | comm -23 - "$symbols")
if [ -n "$missing" ]; then
  echo "names in $2 that $1 no longer has; run bench/link_order.py:"
  echo "$missing"
  exit 1
fi
echo "every name of $2 is in $1"
