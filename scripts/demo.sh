#!/usr/bin/env bash
# The demo: the system's main job on built-in defaults, in a fresh directory
# under the build tree. It lays out a product directory, fills its system
# database, runs the JCL generators through the host program, then mail
# exchanges with the simulated networks (corvo, then halden, then pelly),
# then corvo with its mailbox on a local SFTP server when openssh-server is
# installed, then installs a network kit and a trading-partner kit with update, and
# shows what they wrote and what the host reported, and ends with the report
# of the night (tavhost report: the text, the page and its picture).
#
#   scripts/demo.sh [BUILD_DIR]        (make demo runs it after building)
#
# Needs no terminal: message boxes, if any, get their default button. Any
# step that fails stops the demo with a message naming it.
set -euo pipefail
trap 'echo "demo: failed at line $LINENO of $0: $BASH_COMMAND" >&2' ERR

BUILD=$(cd "${1:-build}" && pwd)
REPO=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/bin
DEMO=$BUILD/demo

for p in tavhost tavdb tarnwick bresol corvo halden pelly tav2comm update; do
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

# Lists the files below a directory with their sizes.
show_tree() {
  local title=$1 dir=$2
  echo "  $title  ($dir):"
  (cd "$dir" && find . -type f | sort | while read -r f; do
    printf '    %-28s %5s bytes\n' "${f#./}" "$(stat -c %s "$f")"
  done)
}

# Shows a text file with CR LF line ends, indented, without the CRs.
show_text_file() {
  local title=$1 linux=$2
  echo "$title  ($linux, $(stat -c %s "$linux") bytes, CR LF):"
  echo
  sed 's/\r$//; s/^/  /' "$linux"
  echo
}

# Shows the host's reports written to C:\TAV\TAVHOST.LOG after its first $1
# bytes, one a line: the report's head and its two descriptions.
show_reports_since() {
  tail -c +"$(($1 + 1))" "$DEMO/c/TAV/TAVHOST.LOG" | tr -d '\r' | awk '
    function put() { if (head != "") printf "  %-25s %-25s %s\n", head, d1, d2; head = "" }
    /^--> / { put(); head = substr($0, 5); d1 = d2 = "" }
    /^ *Desc1 : / { sub(/^ *Desc1 : /, ""); d1 = $0 }
    /^ *Desc2 : / { sub(/^ *Desc2 : /, ""); d2 = $0 }
    END { put() }'
}

# Shows the line and network events of an engine trace after its first $2
# bytes (all of it without $2), with the network directory $3 cut from paths.
show_events() {
  tail -c +"$((${2:-0} + 1))" "$1" | grep ' \* ' | cut -c12- | sed "s|$3/||; s/^/  /"
}

# Runs the host program on the demo's configuration; stops the demo when a
# task did not end properly or the run takes more than two minutes.
host_run() {
  echo "\$ tavhost run $*"
  echo
  if ! timeout 120 "$BIN/tavhost" --config "$DEMO/tavhost.ini" run "$@" </dev/null; then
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
unset TAV_ANSWERS TAVHOST_CONFIG TAV_TIME_SCALE TAV2COMM_SCENARIO TAV2COMM_NETWORK TAV2COMM_TRACE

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
# tavhost refuses a configuration that group or others may write.
chmod go-w "$DEMO/tavhost.ini"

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
{"S00":"TAVSystem00100","S02":"1","S08":"System control record","L29":16,"S46":"C:\\TAV"}
{"S00":"IBMNet00100","S02":"2","S03":"IBMNet","I11":0,"S08":"IBM Information Exchange","S18":"C:\\TAV\\IBMNET"}
{"S00":"IBMNet00200","S02":"3","S04":"Acme","I11":1,"S08":"Acme Supply","S18":"C:\\TAV\\IBMNET\\ACME","S40":"ACCT01","S41":"ACMEUSR","S42":"EDI","S46":"ACME","S55":"ACCT01","S56":"ACMEUSR"}
{"S00":"IBMNet00300","S02":"4","S04":"Birch","I11":1,"S08":"Birch Foods","S18":"C:\\TAV\\IBMNET\\BIRCH","S40":"ACCT02","S41":"BIRCHUSR","S42":"X12","S46":"BIRCH","S55":"ACCT02","S56":"BIRCHUSR"}
{"S00":"IBMNet00400","S02":"5","S04":"Cedar","I11":1,"S08":"Cedar Tools (no nickname yet)","S55":"ACCT03","S56":"CEDARUSR"}
{"S00":"Pelly00100","S02":"6","S03":"Pelly","I11":0,"S08":"Pelly network","S41":"PEL1","S42":"NIGHT7","S43":"5552000","I20":60,"I21":2,"I22":2}
JSON

DB='C:\TAV\SYSTEM\S.TAV'
"$BIN/tavdb" create "$DB"
"$BIN/tavdb" load "$DB" <"$DEMO/nodes.jsonl"
"$BIN/tavdb" verify "$DB" >/dev/null

# The message file of the tasks' own messages (numbers from 600), from the
# readable source kept in the repository.
MSGS='C:\TAV\SYSTEM\e.tav'
"$BIN/tavdb" create "$MSGS"
"$BIN/tavdb" load "$MSGS" --table message <"$REPO/framework/messages/e.jsonl"
"$BIN/tavdb" verify "$MSGS" --table message >/dev/null
echo "Loaded $REPO/framework/messages/e.jsonl into the message file $MSGS"
echo "($(wc -l <"$REPO/framework/messages/e.jsonl") message lines)."
echo
echo "Loaded $DEMO/nodes.jsonl with tavdb; the nodes in key order:"
echo
"$BIN/tavdb" dump "$DB" | python3 -c '
import json, sys
rows = sorted((json.loads(line) for line in sys.stdin), key=lambda r: r["S00"])
form = "  %-15s %-4s %-30s %-24s %s"
print(form % ("key S00", "I11", "caption S08", "tarnwick: S40/S41/S42", "bresol: S46/S55/S56"))
for r in rows:
    send, define = ("/".join(r[f] or "-" for f in fields)
                    if r["I11"] == 1 and any(r[f] for f in fields) else ""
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
section "5. corvo: its node, its mail and the network's mailbox"

NODE=$DEMO/c/TAV/CORVO
NET=$DEMO/network
BOX=$NET/ABC

echo "corvo, the comm task for the Corvo network, runs at its node C:\\TAV\\CORVO."
echo "It reads its node's record and the network's record CORVO00100, starts the"
echo "comm engine tav2comm (here it simulates the line and the network), dials,"
echo "sends mail_out.new into the node's mailbox ABC, receives the mail waiting"
echo "there into mail_in.new, archives the older mail_in.new and the sent file"
echo "in ARCHIVE and appends its session report to status.new."
echo

# The network's own record CORVO00100 and the node's record CORVO00200. Fields
# not given are empty or 0; the table below names the ones corvo reads.
cat >"$DEMO/corvo.jsonl" <<'JSON'
{"S00":"CORVO00100","S02":"7","S03":"CORVOLN","I11":0,"S08":"Corvo network","S41":"ABC"}
{"S00":"CORVO00200","S02":"8","S04":"Night","I11":1,"S08":"Corvo node (send and receive)","S18":"C:\\TAV\\CORVO","S43":"5551234","I19":1,"I20":60,"I21":2,"I22":2,"I26":1}
JSON
"$BIN/tavdb" load "$DB" <"$DEMO/corvo.jsonl"
"$BIN/tavdb" verify "$DB" >/dev/null
echo "Added $DEMO/corvo.jsonl to the system database:"
echo
"$BIN/tavdb" dump "$DB" | python3 -c '
import json, sys
read = {
    "CORVO00100": [("S03", "line id, first word of the engine parameters"),
                   ("S41", "the node'"'"'s mailbox at the network")],
    "CORVO00200": [("S43", "number to dial"), ("I19", "engine trace on"),
                   ("I20", "seconds the receive side may stay quiet"),
                   ("I21", "retries of a failed attempt"), ("I22", "retries of a failed dial"),
                   ("I26", "task kind: 1 send and receive")],
}
for r in sorted((r for r in map(json.loads, sys.stdin) if r["S00"] in read), key=lambda r: r["S00"]):
    print("  %s  %s" % (r["S00"], r["S08"]))
    for f, what in read[r["S00"]]:
        print("      %s = %-9s %s" % (f, r[f], what))
'

cat >>"$DEMO/tavhost.ini" <<'INI'

; corvo at its node C:\TAV\CORVO, unattended (no boxes). It asks the host for
; the line adapter's interrupt level and base address (values 1 and 2) and
; the number of archive generations (value 0).
[task 4]
name = corvo-night
program = corvo
node_key = CORVO00200
node_dir = C:\TAV\CORVO
unattended = yes

[values]
0 = 5
1 = 3
2 = 768
INI
echo
echo "Added task 4 (corvo-night) and the host's values to $DEMO/tavhost.ini."

# The node's files: the outgoing mail and the mail received last time. EDI
# mail files have CR LF line ends.
mkdir -p "$NODE" "$BOX/waiting"
crlf() { sed 's/$/\r/' >"$1"; }
crlf "$NODE/mail_out.new" <<'EDI'
UNB+UNOA:1+NIGHT+CORVO+261222:0200+1001'
UNH+1+ORDERS:D:93A:UN'
UNT+2+1'
UNZ+1+1001'
EDI
crlf "$NODE/mail_in.new" <<'EDI'
UNB+UNOA:1+CORVO+NIGHT+261221:0200+2001'
UNZ+0+2001'
EDI
# The simulated network, outside the product directory: mail waiting for the
# node in its mailbox ABC.
crlf "$BOX/waiting/0001.edi" <<'EDI'
UNB+UNOA:1+CORVO+NIGHT+261222:0130+2002'
UNH+1+INVOIC:D:93A:UN'
UNT+2+1'
UNZ+1+2002'
EDI
echo
echo "Before the exchange:"
echo
show_tree "the node C:\\TAV\\CORVO" "$NODE"
show_tree "the network's mailbox ABC" "$BOX"

# ---------------------------------------------------------------------------
section "6. corvo: the exchange, through the host and the engine"

# tav2comm keeps its mailboxes and its trace.log in TAV2COMM_NETWORK. Every
# program of the session runs on a clock ten times faster than real time, so
# the exchange's half minute takes about three seconds.
export TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10
echo "TAV2COMM_NETWORK=$NET"
echo "TAV_TIME_SCALE=$TAV_TIME_SCALE"
echo
log_before=$(stat -c %s "$DEMO/c/TAV/TAVHOST.LOG")
began=$(date +%s%N)
host_run corvo-night
took=$((($(date +%s%N) - began) / 100000000))
unset TAV2COMM_NETWORK TAV_TIME_SCALE
echo
echo "The exchange took $((took / 10)).$((took % 10)) s of real time."

# Stops the demo unless the exchange left file $1 (and, given $2, equal to it).
expect_file() {
  if [ ! -f "$1" ]; then
    echo "demo: the exchange did not leave $1" >&2
    exit 1
  fi
  if [ $# -gt 1 ] && ! cmp -s "$1" "$2"; then
    echo "demo: $1 differs from $2" >&2
    exit 1
  fi
}
expect_file "$BOX/filed/0001.dat" "$NODE/ARCHIVE/OUT_01.new"
expect_file "$NODE/mail_in.new" "$BOX/delivered/0001.edi"
expect_file "$NODE/ARCHIVE/IN_01.new"
expect_file "$NODE/status.new"
expect_file "$NET/trace.log"

echo
echo "After the exchange:"
echo
show_tree "the node C:\\TAV\\CORVO" "$NODE"
show_tree "the network's mailbox ABC" "$BOX"
echo
show_text_file "What reached the network, in mailbox ABC: filed/0001.dat" "$BOX/filed/0001.dat"
show_text_file "The mail received: C:\\TAV\\CORVO\\mail_in.new" "$NODE/mail_in.new"
show_text_file "The older one, archived: C:\\TAV\\CORVO\\ARCHIVE\\IN_01.new" "$NODE/ARCHIVE/IN_01.new"
show_text_file "The session report: C:\\TAV\\CORVO\\status.new" "$NODE/status.new"
echo "The engine's trace, $NET/trace.log, holds every command"
echo "corvo gave with its reply ($(wc -l <"$NET/trace.log") lines); its line and network events:"
echo
show_events "$NET/trace.log" 0 "$NET"
echo
echo "The host's reports of the exchange (printed above, and in C:\\TAV\\TAVHOST.LOG):"
echo
show_reports_since "$log_before"

# ---------------------------------------------------------------------------
section "7. halden: a sign-on from the operator's file, and an exchange"

HNODE=$DEMO/c/TAV/HALDEN
HNET=$DEMO/halden-network
HBOX=$HNET/HAL1

echo "halden, the comm task for the Halden network, runs at its node C:\\TAV\\HALDEN."
echo "It signs on to its mailbox HAL1 with the id and password of the operator's"
echo "sign-on file halden.sgn (here in the node directory; the host may name another"
echo "directory), which must be the task user's own file with no access for others."
echo "The sign-on goes to the network in log.tmp, created readable by its owner only"
echo "and removed when the task ends. The password is shown nowhere."
echo

cat >"$DEMO/halden.jsonl" <<'JSON'
{"S00":"Halden00100","S02":"11","S03":"HALDENLN","I11":0,"S08":"Halden network","S41":"HAL1","S42":"NIGHTUSR"}
{"S00":"Halden00200","S02":"12","S04":"Night","I11":1,"S08":"Halden node (send and receive)","S18":"C:\\TAV\\HALDEN","S43":"5554321","I19":1,"I20":60,"I21":2,"I22":2,"I26":1}
JSON
"$BIN/tavdb" load "$DB" <"$DEMO/halden.jsonl"
"$BIN/tavdb" verify "$DB" >/dev/null
echo "Added $DEMO/halden.jsonl to the system database (Halden00100: line HALDENLN,"
echo "mailbox HAL1 and user NIGHTUSR; Halden00200: kind 1, send and receive)."

cat >>"$DEMO/tavhost.ini" <<'INI'

; halden at its node C:\TAV\HALDEN, unattended; its sign-on file is the
; node directory's halden.sgn (no [paths] line 1,-1,*,0,2,0 names another).
[task 5]
name = halden-night
program = halden
node_key = Halden00200
node_dir = C:\TAV\HALDEN
unattended = yes
INI
echo "Added task 5 (halden-night) to $DEMO/tavhost.ini."

# A password made for this run only: three letters, an asterisk, three
# letters. It goes into the operator's file and the simulated network's record
# of the mailbox, and into nothing the demo shows.
password=$(python3 -c 'import secrets, string
p = "".join(secrets.choice(string.ascii_uppercase) for _ in range(6))
print(p[:3] + "*" + p[3:])')
mkdir -p "$HNODE" "$HBOX/waiting"
(
  umask 077
  printf '; the sign-on of the node Night at the Halden network\nid = NIGHT001\npassword = %s\n' \
    "$password" >"$HNODE/halden.sgn"
  printf 'NIGHT001;%s\r\n' "$password" >"$HBOX/signon"
)
crlf "$HNODE/mail_out.new" <<'EDI'
UNB+UNOA:1+NIGHT+HALDEN+261222:0300+3001'
UNH+1+ORDERS:D:93A:UN'
UNT+2+1'
UNZ+1+3001'
EDI
crlf "$HBOX/waiting/0001.edi" <<'EDI'
UNB+UNOA:1+HALDEN+NIGHT+261222:0230+4001'
UNH+1+DESADV:D:93A:UN'
UNT+2+1'
UNZ+1+4001'
EDI
echo
echo "The sign-on file: $(stat -c '%A %U' "$HNODE/halden.sgn") $HNODE/halden.sgn"
echo "  (id NIGHT001; the password is not shown)"
echo
show_tree "the node C:\\TAV\\HALDEN" "$HNODE"
show_tree "the network's mailbox HAL1" "$HBOX"
echo

export TAV2COMM_NETWORK=$HNET TAV_TIME_SCALE=10
echo "TAV2COMM_NETWORK=$HNET"
echo "TAV_TIME_SCALE=$TAV_TIME_SCALE"
echo
log_before=$(stat -c %s "$DEMO/c/TAV/TAVHOST.LOG")
host_run halden-night
unset TAV2COMM_NETWORK TAV_TIME_SCALE

expect_file "$HBOX/filed/0001.dat" "$HNODE/ARCHIVE/OUT_01.new"
expect_file "$HNODE/mail_in.new" "$HBOX/delivered/0001.edi"
expect_file "$HNODE/status.new"
if [ -e "$HNODE/log.tmp" ]; then
  echo "demo: halden left log.tmp behind" >&2
  exit 1
fi
# The password is in the operator's file and the network's record, and in
# nothing else the run wrote.
if grep -rlF -- "$password" "$DEMO" | grep -vxF -e "$HNODE/halden.sgn" -e "$HBOX/signon" >&2; then
  echo "demo: the password was found in the files above" >&2
  exit 1
fi
echo
echo "After the exchange (log.tmp is gone; the password is in no file but the two above):"
echo
show_tree "the node C:\\TAV\\HALDEN" "$HNODE"
show_tree "the network's mailbox HAL1" "$HBOX"
echo
show_text_file "What reached the network, in mailbox HAL1: filed/0001.dat" "$HBOX/filed/0001.dat"
show_text_file "The mail received: C:\\TAV\\HALDEN\\mail_in.new" "$HNODE/mail_in.new"
show_text_file "The blank line that ends a transmission: C:\\TAV\\HALDEN\\log2.tmp" "$HNODE/log2.tmp"
show_text_file "The session report: C:\\TAV\\HALDEN\\status.new" "$HNODE/status.new"
echo "The engine's line and network events ($HNET/trace.log):"
echo
show_events "$HNET/trace.log" 0 "$HNET"
echo
echo "The host's reports of the exchange:"
echo
show_reports_since "$log_before"
unset password

# ---------------------------------------------------------------------------
section "8. pelly: a send-and-receive exchange, then an empty mailbox"

PELLY=$DEMO/c/TAV/PELLY
POLLER=$DEMO/c/TAV/PELLY2
PBOX=$NET/PEL1

echo "pelly, the comm task for the Pelly network, runs twice: at C:\\TAV\\PELLY (kind 1)"
echo "it sends mail_out.new followed by a blank record and receives the mail waiting in"
echo "its mailbox PEL1; at C:\\TAV\\PELLY2 (kind 2) it sends only the header record"
echo "*HDR mailbox/user, which asks for the mailbox, now empty: a successful session"
echo "that receives nothing and leaves the node's older mail_in.new where it is."
echo

# The network record Pelly00100 (loaded above) names the mailbox PEL1 (S41),
# the user NIGHT7 (S42) and the line "Pelly" (S03), by which tav2comm knows
# the network. The nodes take their settings from it except the kind.
cat >"$DEMO/pelly.jsonl" <<'JSON'
{"S00":"Pelly00200","S02":"9","S04":"Send","I11":1,"S08":"Pelly node (send and receive)","S18":"C:\\TAV\\PELLY","I26":1}
{"S00":"Pelly00300","S02":"10","S04":"Poll","I11":1,"S08":"Pelly node (receive)","S18":"C:\\TAV\\PELLY2","I26":2}
JSON
"$BIN/tavdb" load "$DB" <"$DEMO/pelly.jsonl"
"$BIN/tavdb" verify "$DB" >/dev/null
echo "Added $DEMO/pelly.jsonl to the system database; what pelly reads:"
echo
"$BIN/tavdb" dump "$DB" | python3 -c '
import json, sys
read = {"S03": "line id", "S41": "mailbox", "S42": "user", "S43": "number to dial",
        "I20": "quiet seconds", "I21": "retries", "I22": "dial retries", "I26": "task kind"}
for r in sorted((r for r in map(json.loads, sys.stdin) if r["S00"].startswith("Pelly")),
                key=lambda r: r["S00"]):
    print("  %s  %s" % (r["S00"], r["S08"]))
    print("      " + ", ".join("%s %s = %s" % (f, w, r[f]) for f, w in read.items() if r[f]))
'

cat >>"$DEMO/tavhost.ini" <<'INI'

; pelly at its two nodes, unattended.
[task 6]
name = pelly-send
program = pelly
node_key = Pelly00200
node_dir = C:\TAV\PELLY
unattended = yes

[task 7]
name = pelly-poll
program = pelly
node_key = Pelly00300
node_dir = C:\TAV\PELLY2
unattended = yes
INI
# The Pelly network knows a node that sends data without a header by its
# line; the scenario names that node's mailbox.
printf '[network]\nmailbox = PEL1\n' >"$DEMO/pelly-line.ini"

mkdir -p "$PELLY" "$POLLER" "$PBOX/waiting"
crlf "$PELLY/mail_out.new" <<'EDI'
UNB+UNOA:1+SEND+PELLY+261222:0300+3001'
UNH+1+ORDERS:D:93A:UN'
UNT+2+1'
UNZ+1+3001'
EDI
crlf "$POLLER/mail_in.new" <<'EDI'
UNB+UNOA:1+PELLY+POLL+261221:0300+4001'
UNZ+0+4001'
EDI
crlf "$PBOX/waiting/0001.edi" <<'EDI'
UNB+UNOA:1+PELLY+SEND+261222:0230+4002'
UNH+1+INVOIC:D:93A:UN'
UNT+2+1'
UNZ+1+4002'
EDI
echo
echo "Added tasks 6 (pelly-send) and 7 (pelly-poll) to $DEMO/tavhost.ini."
echo
trace_before=$(stat -c %s "$NET/trace.log")
export TAV2COMM_NETWORK=$NET TAV2COMM_SCENARIO=$DEMO/pelly-line.ini TAV_TIME_SCALE=10
host_run pelly-send pelly-poll
unset TAV2COMM_NETWORK TAV2COMM_SCENARIO TAV_TIME_SCALE

expect_file "$PBOX/filed/0001.dat" "$PELLY/ARCHIVE/OUT_01.new"
expect_file "$PELLY/mail_in.new" "$PBOX/delivered/0001.edi"
expect_file "$PELLY/status.new"
expect_file "$POLLER/status.new"
if [ -e "$POLLER/ARCHIVE" ] || [ -e "$POLLER/MAIL_IN.XXX" ]; then
  echo "demo: the empty mailbox moved or left files at $POLLER" >&2
  exit 1
fi

echo
show_tree "the node C:\\TAV\\PELLY" "$PELLY"
show_tree "the node C:\\TAV\\PELLY2" "$POLLER"
show_tree "the network's mailbox PEL1" "$PBOX"
echo
echo "C:\\TAV\\PELLY\\blanks.tmp holds the blank record that ends the data:" \
  "$(tr -d '\r\n' <"$PELLY/blanks.tmp" | wc -c) blanks and CR LF."
echo "C:\\TAV\\PELLY2\\log.tmp, the header record ($(stat -c %s "$POLLER/log.tmp") characters, no line end):"
echo "  [$(cat "$POLLER/log.tmp")]"
echo
show_text_file "What reached the network, in mailbox PEL1: filed/0001.dat" "$PBOX/filed/0001.dat"
show_text_file "The mail received: C:\\TAV\\PELLY\\mail_in.new" "$PELLY/mail_in.new"
show_text_file "The session report: C:\\TAV\\PELLY\\status.new" "$PELLY/status.new"
show_text_file "The session report: C:\\TAV\\PELLY2\\status.new (the empty mailbox)" "$POLLER/status.new"
echo "The engine's line and network events of the two pelly sessions:"
echo
show_events "$NET/trace.log" "$trace_before" "$NET"

# ---------------------------------------------------------------------------
section "9. corvo over SFTP: the mailbox on a local sshd"

. "$REPO/scripts/demo_sftp.sh"

# ---------------------------------------------------------------------------
section "10. update: a network kit, then a trading-partner kit under it"

. "$REPO/scripts/demo_kits.sh"

# ---------------------------------------------------------------------------
section "11. Where everything is"

echo "Files of the product directory (drive C: is $DEMO/c):"
(cd "$DEMO/c" && find . -type f | sort | while read -r f; do
  printf '  %-32s %6s bytes\n' "C:$(echo "${f#.}" | sed 's|/|\\|g')" "$(stat -c %s "$f")"
done)
echo
echo "The simulated network:"
show_tree "tav2comm's mailboxes and trace (Corvo and Pelly)" "$NET"
show_tree "tav2comm's mailboxes and trace (Halden)" "$HNET"
echo
echo "The host's log of every report: C:\\TAV\\TAVHOST.LOG ($DEMO/c/TAV/TAVHOST.LOG)"
echo "Look into the database:         TAV_DRIVES='$TAV_DRIVES' $BIN/tavdb dump '$DB'"
echo "Run a task again (appends):     TAV_DRIVES='$TAV_DRIVES' $BIN/tavhost --config $DEMO/tavhost.ini run send-acme"
echo "Run the exchange again:         put mail into $BOX/waiting and a new"
echo "                                $NODE/mail_out.new, then"
echo "                                TAV_DRIVES='$TAV_DRIVES' TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10 \\"
echo "                                  $BIN/tavhost --config $DEMO/tavhost.ini run corvo-night"

# ---------------------------------------------------------------------------
section "12. The report of the demo's night"

# Every run above left its tasks' lines and its closing line in the night
# file beside the log; the report reads them back, and writes the page.
"$BIN/tavhost" --config "$DEMO/tavhost.ini" report --nights 50 --html "$DEMO/report.html"
echo
echo "The page of the night, to open in a browser: $DEMO/report.html"
if command -v chromium >/dev/null 2>&1; then
  if timeout -k 5 60 chromium --headless --no-sandbox --disable-gpu \
       --user-data-dir="$DEMO/chromium" --window-size=1280,1400 \
       --screenshot="$DEMO/report.png" "file://$DEMO/report.html" >/dev/null 2>&1 &&
     [ -s "$DEMO/report.png" ]; then
    echo "Its picture, as headless Chromium shows it:  $DEMO/report.png"
  else
    echo "(chromium could not take a picture of the page)"
  fi
  rm -rf "$DEMO/chromium"
else
  echo "(without chromium no picture of the page; scripts/install-deps installs it)"
fi
