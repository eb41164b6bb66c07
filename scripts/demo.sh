#!/usr/bin/env bash
# The demo: the system's main job on built-in defaults, in a fresh directory
# under the build tree. It lays out a product directory, fills its system
# database, runs the JCL generators through the host program and shows what
# they wrote and what the host reported.
#
#   scripts/demo.sh [BUILD_DIR]        (make demo runs it after building)
#
# Needs no terminal: message boxes, if any, get their default button.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
BIN=$BUILD/bin
DEMO=$BUILD/demo

for p in tavhost tavdb tarnwick bresol; do
  if [ ! -x "$BIN/$p" ]; then
    echo "demo: $BIN/$p is missing; build first (make demo does)" >&2
    exit 1
  fi
done

section() {
  printf '\n==== %s ====\n\n' "$*"
}

# Shows a file that holds one line without a line end, as it is stored.
show_statement_file() {
  local dos=$1 linux=$2
  echo "$dos  ($linux, $(stat -c %s "$linux") bytes):"
  echo
  cat "$linux"
  echo
  echo
}

# Runs the host program on the demo's configuration; stops the demo when a
# task did not end properly.
host_run() {
  echo "\$ tavhost run $*"
  echo
  if ! "$BIN/tavhost" --config "$DEMO/tavhost.ini" run "$@" </dev/null; then
    echo "demo: tavhost run $* failed" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------------------
section "1. The product directory"

rm -rf "$DEMO"
mkdir -p "$DEMO/c/TAV/SYSTEM" "$DEMO/c/TAV/IBMNET/ACME" "$DEMO/c/TAV/IBMNET/BIRCH" "$DEMO/run"
# Drive C: of the system is the directory c/ of the demo; paths inside the
# system stay DOS paths (C:\TAV\SYSTEM\S.TAV is $DEMO/c/TAV/SYSTEM/S.TAV).
export TAV_DRIVES="C=$DEMO/c"
# Lock files of running tasks.
export TAV_RUNTIME_DIR=$DEMO/run
unset TAV_ANSWERS TAVHOST_CONFIG

cat >"$DEMO/tavhost.ini" <<'INI'
; The host of the demo: the product's root directory on drive C: (drive map
; from TAV_DRIVES), the output directory of the nickname generator, and the
; tasks.
[host]
product_name = TAV II
key_prefix = TAV
root_dir = C:\TAV\
log = C:\TAV\TAVHOST.LOG

[paths]
; bresol asks for its output directory with the selectors 1,-1,<task id>,0,1,0.
1,-1,*,0,1,0 = C:\TAV\IBMNET

; tarnwick at the trading partner nodes Acme and Birch, below the IBM
; network's directory C:\TAV\IBMNET.
[task 1]
name = send-acme
program = tarnwick
node_key = IBMNet00200
node_dir = C:\TAV\IBMNET\ACME

[task 2]
name = send-birch
program = tarnwick
node_key = IBMNet00300
node_dir = C:\TAV\IBMNET\BIRCH

; bresol needs no node of its own.
[task 3]
name = nicknames
program = bresol
node_dir = C:\TAV\IBMNET
INI

echo "Demo directory:  $DEMO"
echo "Drive map:       TAV_DRIVES=$TAV_DRIVES"
echo "Root directory:  C:\\TAV\\  ($DEMO/c/TAV)"
echo "Host config:     $DEMO/tavhost.ini"
echo
echo "Directories:"
(cd "$DEMO/c" && find . -mindepth 1 -type d | sort | sed 's|^\.|  C:|; s|/|\\|g')

# ---------------------------------------------------------------------------
section "2. The system database C:\\TAV\\SYSTEM\\S.TAV"

# One node per line; fields not given are empty or 0. I11 is the node's
# level: 0 a network, 1 a trading partner under the network before it.
cat >"$DEMO/nodes.jsonl" <<'JSON'
{"S00":"TAVSystem00100","S02":"1","S08":"System control record","L29":7}
{"S00":"IBMNet00100","S02":"2","S03":"IBMNet","I11":0,"S08":"IBM Information Exchange","S18":"C:\\TAV\\IBMNET"}
{"S00":"IBMNet00200","S02":"3","S04":"Acme","I11":1,"S08":"Acme Supply","S18":"C:\\TAV\\IBMNET\\ACME","S40":"ACCT01","S41":"ACMEUSR","S42":"EDI","S46":"ACME","S55":"ACCT01","S56":"ACMEUSR"}
{"S00":"IBMNet00300","S02":"4","S04":"Birch","I11":1,"S08":"Birch Foods","S18":"C:\\TAV\\IBMNET\\BIRCH","S40":"ACCT02","S41":"BIRCHUSR","S42":"X12","S46":"BIRCH","S55":"ACCT02","S56":"BIRCHUSR"}
{"S00":"IBMNet00400","S02":"5","S04":"Cedar","I11":1,"S08":"Cedar Tools (no nickname yet)","S55":"ACCT03","S56":"CEDARUSR"}
{"S00":"Pelly00100","S02":"6","S03":"Pelly","I11":0,"S08":"Pelly network"}
JSON

DB='C:\TAV\SYSTEM\S.TAV'
"$BIN/tavdb" create "$DB"
"$BIN/tavdb" load "$DB" <"$DEMO/nodes.jsonl"
"$BIN/tavdb" verify "$DB" >/dev/null
echo "Loaded $DEMO/nodes.jsonl with tavdb; the nodes in key order:"
echo
"$BIN/tavdb" dump "$DB" | python3 -c '
import json, sys
rows = sorted((json.loads(line) for line in sys.stdin), key=lambda r: r["S00"])
form = "  %-15s %-4s %-30s %-24s %s"
print(form % ("key S00", "I11", "caption S08", "tarnwick: S40/S41/S42", "bresol: S46/S55/S56"))
for r in rows:
    send, define = ("/".join(r[f] or "-" for f in fields) if any(r[f] for f in fields) else ""
                    for fields in (("S40", "S41", "S42"), ("S46", "S55", "S56")))
    print(form % (r["S00"], r["I11"], r["S08"], send, define))
'

# ---------------------------------------------------------------------------
section "3. tarnwick: SEND statements into the IBM network's mail file"

echo "tarnwick runs at a node below C:\\TAV\\IBMNET and appends the SEND statement of"
echo "its node to C:\\TAV\\IBMNET\\mail_out.new; a second statement follows \"@@@\"."
echo
host_run send-acme send-birch
echo
show_statement_file 'C:\TAV\IBMNET\mail_out.new' "$DEMO/c/TAV/IBMNET/mail_out.new"

# ---------------------------------------------------------------------------
section "4. bresol: one DEFINE statement for the IBM network's trading partners"

echo "bresol reads the nodes after IBMNet00100 up to the next network (I11 0) and"
echo "writes those with a nickname, account and user id into bresol.tmp of the"
echo "directory the host names (C:\\TAV\\IBMNET); Cedar has no nickname and is left out."
echo
host_run nicknames
echo
show_statement_file 'C:\TAV\IBMNET\bresol.tmp' "$DEMO/c/TAV/IBMNET/bresol.tmp"

# ---------------------------------------------------------------------------
section "5. Where everything is"

echo "Files of the product directory (drive C: is $DEMO/c):"
(cd "$DEMO/c" && find . -type f | sort | while read -r f; do
  printf '  %-32s %6s bytes\n' "C:$(echo "${f#.}" | sed 's|/|\\|g')" "$(stat -c %s "$f")"
done)
echo
echo "The host's log of every report: C:\\TAV\\TAVHOST.LOG ($DEMO/c/TAV/TAVHOST.LOG)"
echo "Look into the database:         TAV_DRIVES='$TAV_DRIVES' $BIN/tavdb dump '$DB'"
echo "Run a task again (appends):     TAV_DRIVES='$TAV_DRIVES' $BIN/tavhost --config $DEMO/tavhost.ini run send-acme"
