#!/usr/bin/env bash
# The Debian package as an operator gets it: extracted with dpkg-deb into a
# fresh root (nothing of the build tree on PATH), it must hold every program,
# its manual pages and samples, and run tarnwick and an exchange of each comm
# task through its own tavhost against its own samples.
#
#   scripts/package-test.sh [BUILD_DIR]      (after make package; CI runs it)
set -euo pipefail
trap 'echo "package-test: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

BUILD=$(cd "${1:-build}" && pwd)
debs=("$BUILD"/tav2_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package-test: expected one tav2_*.deb in $BUILD (make package builds it)" >&2
  exit 1
fi
DEB=${debs[0]}
T=$(mktemp -d /tmp/tav2-package-XXXXXX)
cleanup() { rm -rf "$T"; }
trap cleanup EXIT
ROOT=$T/root
dpkg-deb -x "$DEB" "$ROOT"
USR=$ROOT/usr
fail() {
  echo "package-test: $*" >&2
  exit 1
}

# The control data: the runtime libraries it links, a description.
control=$(dpkg-deb -f "$DEB" Package Depends Description)
grep -q '^Depends: .*libinih1' <<<"$control" || fail "no dependency on libinih1: $control"
grep -q '^Depends: .*libstdc++6' <<<"$control" || fail "no dependency on libstdc++6: $control"
grep -q '^Description: ..' <<<"$control" || fail "no description"

# Every program is in the package, the tools in bin and the six task
# programs in libexec/tav2.
for p in tavhost tavdb tav2comm; do
  [ -x "$USR/bin/$p" ] || fail "usr/bin/$p is missing"
done
for p in corvo halden pelly update tarnwick bresol; do
  [ -x "$USR/libexec/tav2/$p" ] || fail "usr/libexec/tav2/$p is missing"
done
for f in share/man/man1/tavhost.1.gz share/man/man1/tavdb.1.gz share/man/man1/tav2comm.1.gz \
  share/man/man5/tavhost.ini.5.gz share/tav2/sample.ini share/tav2/sample-nodes.jsonl \
  share/tav2/messages/e.jsonl share/doc/tav2/examples/tav2-nightly.service \
  share/doc/tav2/examples/tav2-nightly.timer; do
  [ -s "$USR/$f" ] || fail "usr/$f is missing"
done
# A manual page says what its program's --help says.
zcat "$USR/share/man/man1/tavhost.1.gz" | grep -q 'FATAL ERROR' || fail "tavhost(1) lacks the exit status"
zcat "$USR/share/man/man1/tavdb.1.gz" | grep -q 'tavdb verify FILE' || fail "tavdb(1) lacks its commands"

# The programs run from the extracted root with nothing of the build around.
export PATH=/usr/bin:/bin
unset TAV_BIN_DIR TAVHOST_CONFIG TAV_ANSWERS TAV2COMM_SCENARIO TAV2COMM_NETWORK TAV2COMM_TRACE
"$USR/bin/tavhost" --help | grep -q '^Usage: tavhost' || fail "tavhost --help"
"$USR/bin/tavdb" --help | grep -q '^Usage: tavdb' || fail "tavdb --help"
"$USR/bin/tav2comm" --help | grep -q '^Usage: tav2comm' || fail "tav2comm --help"

# A product directory from the samples: the sample configuration with drive
# C: moved here, the sample system database and the message file.
C=$T/c
mkdir -p "$C/TAV/SYSTEM" "$C/TAV/IBMNET/ACME" "$C/TAV/CORVO" "$C/TAV/HALDEN" "$C/TAV/PELLY" "$T/run" \
  "$T/kits"
export TAV_DRIVES="C=$C" TAV_RUNTIME_DIR=$T/run
sed "s|^C = .*|C = $C|; s|^A = .*|A = $T/kits|" "$USR/share/tav2/sample.ini" >"$T/tavhost.ini"
"$USR/bin/tavdb" create 'C:\TAV\SYSTEM\S.TAV'
"$USR/bin/tavdb" load 'C:\TAV\SYSTEM\S.TAV' <"$USR/share/tav2/sample-nodes.jsonl"
"$USR/bin/tavdb" create 'C:\TAV\SYSTEM\e.tav'
"$USR/bin/tavdb" load 'C:\TAV\SYSTEM\e.tav' --table message <"$USR/share/tav2/messages/e.jsonl"

host() {
  local rc=0
  (cd "$T" && timeout 120 "$USR/bin/tavhost" --config "$T/tavhost.ini" run "$@" </dev/null \
    >"$T/host.out" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$T/host.out" >&2
    fail "tavhost run $* failed (exit status $rc)"
  fi
  if grep -q 'warning' "$T/host.out"; then
    cat "$T/host.out" >&2
    fail "the sample configuration lacks a setting of $*"
  fi
}

# tarnwick, found by the extracted tavhost in usr/libexec/tav2.
host send-acme
grep -q "SEND ACCOUNT(ACCT01) USERID(ACMEUSR) CLASS('EDI');" "$C/TAV/IBMNET/mail_out.new" ||
  fail "send-acme wrote no SEND statement"

# corvo, which finds the extracted tav2comm in usr/bin, exchanges mail with
# the simulated network on a clock ten times faster than real time.
NET=$T/network
mkdir -p "$NET/ABC/waiting"
printf 'UNB+UNOA:1+NIGHT+CORVO+261222:0200+1001'"'"'\r\n' >"$C/TAV/CORVO/mail_out.new"
printf 'UNB+UNOA:1+CORVO+NIGHT+261222:0130+2002'"'"'\r\n' >"$NET/ABC/waiting/0001.edi"
TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10 host night
cmp -s "$C/TAV/CORVO/mail_in.new" "$NET/ABC/delivered/0001.edi" || fail "night received no mail"
[ -s "$NET/ABC/filed/0001.dat" ] || fail "night sent no mail"

# halden signs on with the operator's sign-on file, as the sample describes.
(umask 077 && printf 'id = QMXTRV47\npassword = KWN*LOP\n' >"$C/TAV/HALDEN/halden.sgn")
mkdir -p "$NET/HAL1/waiting"
printf 'QMXTRV47;KWN*LOP\r\n' >"$NET/HAL1/signon"
printf 'UNB+UNOA:1+NIGHT+HALDEN+261222:0200+1003'"'"'\r\n' >"$C/TAV/HALDEN/mail_out.new"
printf 'UNB+UNOA:1+HALDEN+NIGHT+261222:0130+2004'"'"'\r\n' >"$NET/HAL1/waiting/0001.edi"
TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10 host halden-night
cmp -s "$C/TAV/HALDEN/mail_in.new" "$NET/HAL1/delivered/0001.edi" ||
  fail "halden-night received no mail"
[ -s "$NET/HAL1/filed/0001.dat" ] || fail "halden-night sent no mail"
[ ! -e "$C/TAV/HALDEN/log.tmp" ] || fail "halden-night left its sign-on in log.tmp"

# pelly, whose headerless data the network files in the scenario's mailbox.
mkdir -p "$NET/PEL1/waiting"
printf '[network]\nmailbox = PEL1\n' >"$T/pelly.ini"
printf 'UNB+UNOA:1+NIGHT+PELLY+261222:0200+1005'"'"'\r\n' >"$C/TAV/PELLY/mail_out.new"
printf 'UNB+UNOA:1+PELLY+NIGHT+261222:0130+2006'"'"'\r\n' >"$NET/PEL1/waiting/0001.edi"
TAV2COMM_NETWORK=$NET TAV2COMM_SCENARIO=$T/pelly.ini TAV_TIME_SCALE=10 host pelly-night
cmp -s "$C/TAV/PELLY/mail_in.new" "$NET/PEL1/delivered/0001.edi" ||
  fail "pelly-night received no mail"
[ -s "$NET/PEL1/filed/0001.dat" ] || fail "pelly-night sent no mail"

echo "package-test: $(basename "$DEB") holds and runs every program"
