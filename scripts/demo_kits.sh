# The demo's kit installs, read by scripts/demo.sh after the corvo exchange
# (it uses BIN, DEMO, DB and the helpers defined there). The product's
# Falcon network has been renamed Kestrel by its provider: a network kit
# for Kestrel renames the installed network with its nodes and data
# directory, installs its programs and data and merges its nodes; then a
# trading-partner kit installs report and mapping nodes under the partner
# Acme of that network. Both kits are made here: the kit databases with
# tavdb load, the compressed program with mscompress.

KITS=$DEMO/kits
export TAV_DRIVES="C=$DEMO/c;K=$KITS"

# The nodes of the Falcon network and of Kestrel, in key order, with the
# fields the kit install changes.
show_network_nodes() {
  "$BIN/tavdb" dump "$DB" | python3 -c '
import json, sys
rows = sorted((r for r in map(json.loads, sys.stdin)
               if r["S00"].startswith(("FALCON", "KESTREL"))), key=lambda r: r["S00"])
form = "  %-17s %-4s %-8s %-5s %-26s %-4s %-10s %-20s %-12s %s"
print(form % ("key S00", "S02", "S03", "S04", "caption S08", "S39", "S40", "S18/S57", "S58", "S69/I26"))
for r in rows:
    print(form % (r["S00"], r["S02"], r["S03"], r["S04"], r["S08"].strip(), r["S39"], r["S40"],
                  r["S18"] or r["S57"], r["S58"], "%s %s" % (r["S69"], r["I26"] or "")))
'
}

# Runs an update task through the host; the host's lines and boxes as they
# come, its progress window as a line per phase and one for its end.
kit_run() {
  echo "\$ tavhost run $1"
  echo
  if ! TAV_ANSWERS=${2:-} timeout 120 "$BIN/tavhost" --config "$DEMO/tavhost.ini" run "$1" \
    </dev/null >"$DEMO/$1.out" 2>&1; then
    cat "$DEMO/$1.out"
    echo "demo: tavhost run $1 failed" >&2
    exit 1
  fi
  sed 's/^/  /' "$DEMO/$1.out"
}

# ---- The installed Falcon network ----------------------------------------

cat >"$DEMO/falcon.jsonl" <<'JSON'
{"S00":"FALCON00100","S02":"13","S03":"FALCON","S08":"   Falcon network","S18":"C:\\TAV\\FALCON","S39":"1.0","S40":"555-0100","S69":"A","S74":"FALCON"}
{"S00":"FALCON00200","S02":"14","S03":"FALCON","S04":"ACME","S06":"Acme Supply","S08":"   Acme at Falcon","S57":"C:\\TAV\\FALCON\\ACME","S58":"TPFALCON","S69":"A","S74":"ACME-ID"}
{"S00":"FALCON00300","S02":"15","S03":"FALCON","S08":"   Falcon night mailbox","S40":"NIGHTBOX","I19":3,"S69":"B","I26":7}
JSON
"$BIN/tavdb" load "$DB" <"$DEMO/falcon.jsonl"
mkdir -p "$DEMO/c/TAV/FALCON/ACME" "$DEMO/c/TAV/TASKS"
printf 'Acme mail of last week\r\n' >"$DEMO/c/TAV/FALCON/ACME/mail_in.new"
printf 'old Falcon program\r\n' >"$DEMO/c/TAV/TASKS/FALCON.EXE"

echo "The product has the Falcon network (added from $DEMO/falcon.jsonl),"
echo "its data directory C:\\TAV\\FALCON and its program C:\\TAV\\TASKS\\FALCON.EXE."
echo "The user has set up the night mailbox (S40 NIGHTBOX, I19 3)."
echo
show_network_nodes

# ---- The network kit for Kestrel -----------------------------------------

NK=$KITS/KESTREL
mkdir -p "$NK/TAVII/SYSTEM" "$NK/TAVII/TASKS" "$NK/EDATA/KESTREL"
printf 'Kestrel network kit 2.0\r\nnetwork\r\n' >"$NK/install"
# [rename]: the kit's network replaces Falcon. [delete] takes the night
# mailbox out before the merge, which brings it back as the kit has it but
# with the user's number and settings. [unlink]: the old program goes.
printf '[rename]\r\nFALCON\r\n[delete]\r\nKESTREL00300\r\n[unlink]\r\nFALCON.EXE\r\n' \
  >"$NK/update.inf"
printf 'Kestrel comm program, version 2.0\r\n' >"$NK/TAVII/TASKS/KESTREL.EXE"
(cd "$NK/TAVII/TASKS" && mscompress KESTREL.EXE >/dev/null && mv KESTREL.EXE_ KESTREL.EX_ &&
  printf 'E' | dd of=KESTREL.EX_ bs=1 seek=9 conv=notrunc status=none && rm KESTREL.EXE)
printf 'rate table of the Kestrel network\r\n' >"$NK/EDATA/KESTREL/RATES.DAT"
cat >"$DEMO/kestrel-kit.jsonl" <<'JSON'
{"S00":"KESTREL00100","S03":"KESTREL","S08":"   Kestrel network","S39":"2.0","S69":"A","S74":"KESTREL"}
{"S00":"KESTREL00200","S03":"KESTREL","S04":"ACME","S08":"   Acme at Kestrel","S69":"A","S74":"ACME-ID"}
{"S00":"KESTREL00300","S03":"KESTREL","S08":"   Kestrel night mailbox","S39":"2.0","S40":"DEFAULT","S69":"B","I26":7}
{"S00":"KESTREL00400","S03":"KESTREL","S08":"   Kestrel status service","S39":"2.0","S69":"S","S73":"STATUS"}
JSON
"$BIN/tavdb" create 'K:\KESTREL\TAVII\SYSTEM\S.TAV'
"$BIN/tavdb" load 'K:\KESTREL\TAVII\SYSTEM\S.TAV' <"$DEMO/kestrel-kit.jsonl"
# The engine's journal beside the file is not part of a kit.
rm -f "$NK/TAVII/SYSTEM/S.TAV.JNL"

echo
echo "The network kit K:\\KESTREL ($NK):"
echo
show_tree "its files" "$NK"
echo
show_text_file "K:\\KESTREL\\update.inf" "$NK/update.inf"
echo "Its database TAVII\\SYSTEM\\S.TAV, loaded from $DEMO/kestrel-kit.jsonl,"
echo "holds the nodes KESTREL00100 to KESTREL00400; TASKS\\KESTREL.EX_ is"
echo "KESTREL.EXE compressed with mscompress."

cat >>"$DEMO/tavhost.ini" <<'INI'

; update installs the kit in the directory kit_dir.
[task 8]
name = kit-kestrel
program = update
node_dir = C:\TAV
kit_dir = K:\KESTREL
INI

echo
kit_run kit-kestrel
echo
echo "The check missed KESTREL00100, [rename] found FALCON00100: Falcon's nodes"
echo "moved to Kestrel (keys, S03, S58 and S57; S18 of the network node) and"
echo "C:\\TAV\\FALCON became C:\\TAV\\KESTREL. The check then found the network and"
echo "took its S39; the files were installed, [delete] took out the night"
echo "mailbox and the merge brought it back with its number 15 and the user's"
echo "settings, added the status service with the next number, and [unlink]"
echo "removed FALCON.EXE."
echo
show_network_nodes
echo
show_tree "the network's data directory C:\\TAV\\KESTREL" "$DEMO/c/TAV/KESTREL"
show_tree "the programs C:\\TAV\\TASKS" "$DEMO/c/TAV/TASKS"
echo
show_text_file "C:\\TAV\\TASKS\\KESTREL.EXE, expanded" "$DEMO/c/TAV/TASKS/KESTREL.EXE"

# ---- The trading-partner kit for Acme ------------------------------------

# A partner kit is written for any network and partner: its keys begin with
# the kit's network name (6 characters, ANYNET) and partner name (its first
# record's S04), which the install replaces by the installed ones.
PK=$KITS/ACME
mkdir -p "$PK/TAVII/SYSTEM" "$PK/D/ANYNET/ANYTP"
printf 'Acme partner kit\r\ntpkit\r\n' >"$PK/install"
printf '[reports]\r\nANYNETANYTP00300\r\n' >"$PK/update.inf"
printf 'Acme order map\r\n' >"$PK/D/ANYNET/ANYTP/ORDERS.MAP"
cat >"$DEMO/acme-kit.jsonl" <<'JSON'
{"S00":"ANYNETANYTP00100","S04":"ANYTP","S08":"   the kit's own partner"}
{"S00":"ANYNETANYTP00300","S08":"   Acme monthly report"}
{"S00":"ANYNETANYTP00500","S02":"500","S08":"   Acme documents","I11":2,"I12":2}
{"S00":"ANYNETANYTP00510","S02":"510","S08":"   Acme orders"}
{"S00":"ANYNETANYTP00520","S02":"520","S08":"   Acme invoices"}
JSON
"$BIN/tavdb" create 'K:\ACME\TAVII\SYSTEM\S.TAV'
"$BIN/tavdb" load 'K:\ACME\TAVII\SYSTEM\S.TAV' <"$DEMO/acme-kit.jsonl"
rm -f "$PK/TAVII/SYSTEM/S.TAV.JNL"
acme=$("$BIN/tavdb" get "$DB" KESTREL00200 | python3 -c 'import json, sys; print(json.load(sys.stdin)["_recno"])')

cat >>"$DEMO/tavhost.ini" <<INI

; update installs a trading-partner kit under the partner whose node has
; the record number partner_record (KESTREL00200, Acme).
[task 9]
name = kit-acme
program = update
node_dir = C:\\TAV
kit_dir = K:\\ACME
partner_record = $acme
INI

echo
echo "The trading-partner kit K:\\ACME ($PK), for the node KESTREL00200"
echo "(record number $acme), whose user answers the question with Yes:"
echo
show_tree "its files" "$PK"
echo
show_text_file "K:\\ACME\\update.inf" "$PK/update.inf"
echo
kit_run kit-acme yes
echo
echo "The group ANYNETANYTP00500 (head I11 = I12 = 2) and its members came in under"
echo "KESTREL and ACME with the kit's numbers, the [reports] line ANYNETANYTP00300"
echo "(before the first group, so the merge passed over it) with the next number,"
echo "and the data tree D\\ANYNET\\ANYTP went to C:\\TAV\\KESTREL\\ACME:"
echo
show_network_nodes
echo
show_tree "C:\\TAV\\KESTREL" "$DEMO/c/TAV/KESTREL"
"$BIN/tavdb" verify "$DB" >/dev/null
echo
echo "tavdb verify finds the system database sound; the control record's counter"
echo "L29 is now $("$BIN/tavdb" get "$DB" TAVSystem00100 | python3 -c 'import json, sys; print(json.load(sys.stdin)["L29"])')."
