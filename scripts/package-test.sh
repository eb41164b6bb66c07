#!/usr/bin/env bash
# The Debian package as an operator gets it. It must hold every program, its
# manual pages and samples, and run tarnwick and an exchange of each comm task
# through its own tavhost against its own samples, with nothing of the build
# tree on PATH.
#
#   scripts/package-test.sh [BUILD_DIR]            extracted with dpkg-deb into
#                                                  a fresh root (no root needed)
#   scripts/package-test.sh --install [BUILD_DIR]  installed with apt-get on
#                                                  this machine (as root; CI)
#
# With --install the programs run from /usr as the system user tav that the
# package made, the configuration, units and logrotate file are checked where
# the package put them, and the package is purged at the end, whatever the
# outcome; after the purge nothing the package made may be left. A tav2
# already installed is refused (on CI, CI=true, it is purged first).
set -euo pipefail
trap 'echo "package-test: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

INSTALL=no
if [ "${1:-}" = "--install" ]; then
  INSTALL=yes
  shift
fi
BUILD=$(cd "${1:-build}" && pwd)
debs=("$BUILD"/tav2_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package-test: expected one tav2_*.deb in $BUILD (make package builds it)" >&2
  exit 1
fi
DEB=${debs[0]}
fail() {
  echo "package-test: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' tav2 2>/dev/null | grep -q ' installed$'; }
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tav2 >"$T/purge.out" 2>&1 ||
    { cat "$T/purge.out" >&2; return 1; }
}

T=$(mktemp -d /tmp/tav2-package-XXXXXX)
cleanup() {
  local rc=$?
  if [ "$INSTALL" = yes ] && installed; then purge || rc=1; fi
  rm -rf "$T"
  exit $rc
}
trap cleanup EXIT

# The control data: the runtime libraries it links, a description.
control=$(dpkg-deb -f "$DEB" Package Depends Description)
grep -q '^Depends: .*libinih1' <<<"$control" || fail "no dependency on libinih1: $control"
grep -q '^Depends: .*libstdc++6' <<<"$control" || fail "no dependency on libstdc++6: $control"
grep -q '^Description: ..' <<<"$control" || fail "no description"

if [ "$INSTALL" = yes ]; then
  [ "$(id -u)" -eq 0 ] || fail "--install needs root"
  if installed; then
    [ "${CI:-}" = true ] || fail "tav2 is installed on this machine already: not touching it"
    purge
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$DEB" >"$T/install.out" 2>&1 ||
    { cat "$T/install.out" >&2; fail "apt-get install $DEB failed"; }
  chmod 755 "$T" # the user tav works below it
  USR=/usr
  ETC=/etc
  UNITS=/lib/systemd/system
  AS_TAV=(runuser -u tav --)
else
  ROOT=$T/root
  dpkg-deb -x "$DEB" "$ROOT"
  USR=$ROOT/usr
  ETC=$ROOT/etc
  UNITS=$ROOT/lib/systemd/system
  AS_TAV=()
fi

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
  share/tav2/messages/e.jsonl share/doc/tav2/copyright share/doc/tav2/changelog.gz; do
  [ -s "$USR/$f" ] || fail "usr/$f is missing"
done
# A manual page says what its program's --help says, with the sections of
# a manual page of its own.
page() { zcat "$USR/share/man/man$2/$1.$2.gz"; }
page tavhost 1 | grep -q 'FATAL ERROR' || fail "tavhost(1) lacks the exit status"
page tavdb 1 | grep -q 'tavdb verify FILE' || fail "tavdb(1) lacks its commands"
for p in tavhost tavdb tav2comm; do
  for s in '"EXIT STATUS"' ENVIRONMENT FILES; do
    page $p 1 | grep -q "^\.SH $s\$" || fail "$p(1) has no section $s"
  done
done
page tavhost.ini 5 | grep -q '^\.SH FILES$' || fail "tavhost.ini(5) has no section FILES"
# tavhost(1) names every variable of the environment that the programs read
# (those of the source beside this script, less the benchmark's).
SRC=$(cd "$(dirname "$0")/.." && pwd)
vars=$(cd "$SRC" && grep -rhoE --include='*.cpp' --exclude-dir=tests --exclude-dir=bench \
  --exclude-dir='build*' --exclude-dir=debian '(getenv|env)\("[A-Z][A-Z0-9_]*"\)' . |
  sed 's/.*("\(.*\)")/\1/' | sort -u)
[ -n "$vars" ] || fail "no variable of the environment found in $SRC"
for v in $vars; do
  page tavhost 1 | sed -n '/^\.SH ENVIRONMENT$/,/^\.SH [^E]/{s/\\f[BIRP]//g;p}' | grep -qw -- "$v" ||
    fail "tavhost(1) does not name $v in its ENVIRONMENT"
done

# The configuration the service reads is the sample, a conffile; the units
# and the logrotate file are where systemd and logrotate read them.
cmp -s "$ETC/tav2/tavhost.ini" "$USR/share/tav2/sample.ini" || fail "etc/tav2/tavhost.ini is not the sample"
for f in "$UNITS/tav2-nightly.service" "$UNITS/tav2-nightly.timer" "$ETC/logrotate.d/tav2"; do
  [ -s "$f" ] || fail "$f is missing"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=yes --threshold=20 "$UNITS/tav2-nightly.service" >"$T/security.out" 2>&1 ||
    { cat "$T/security.out" >&2; fail "the service's exposure is above 2.0"; }
fi

if [ "$INSTALL" = yes ]; then
  dpkg-query -W -f='${Conffiles}\n' tav2 | grep -q '^ /etc/tav2/tavhost.ini ' ||
    fail "/etc/tav2/tavhost.ini is not a conffile"
  dpkg-query -W -f='${Conffiles}\n' tav2 | grep -q '^ /etc/logrotate.d/tav2 ' ||
    fail "/etc/logrotate.d/tav2 is not a conffile"
  # The system user the service runs as, with no login.
  IFS=: read -r _ _ uid _ _ _ shell < <(getent passwd tav) || fail "no user tav"
  [ "$uid" -lt 1000 ] || fail "tav is not a system user (uid $uid)"
  [ "$shell" = /usr/sbin/nologin ] || fail "tav may log in ($shell)"
  getent group tav >/dev/null || fail "no group tav"
  # Installed, neither enabled nor started.
  [ ! -e /etc/systemd/system/timers.target.wants/tav2-nightly.timer ] || fail "the timer is enabled"
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no "$UNITS/tav2-nightly.service" "$UNITS/tav2-nightly.timer" \
      >"$T/verify.out" 2>&1 || { cat "$T/verify.out" >&2; fail "systemd-analyze verify"; }
  fi
  # The logrotate file rotates a log of the host's (here at another path)
  # as the user tav, and the next one starts empty, owned by tav.
  if command -v logrotate >/dev/null; then
    mkdir -p "$T/log"
    chown tav:tav "$T/log"
    echo "a night" >"$T/log/TAVHOST.LOG"
    echo '{"schema":1}' >"$T/log/TAVHOST.JSL"
    chown tav:tav "$T/log/TAVHOST.LOG" "$T/log/TAVHOST.JSL"
    sed "s|^/srv/tav/c/TAV/TAVHOST.LOG /srv/tav/c/TAV/TAVHOST.JSL |$T/log/TAVHOST.LOG $T/log/TAVHOST.JSL |" \
      /etc/logrotate.d/tav2 >"$T/logrotate.conf"
    grep -q "^$T/log/TAVHOST.LOG $T/log/TAVHOST.JSL {" "$T/logrotate.conf" ||
      fail "the logrotate file names another log and night file"
    logrotate --force --state "$T/logrotate.state" "$T/logrotate.conf" >"$T/logrotate.out" 2>&1 ||
      { cat "$T/logrotate.out" >&2; fail "logrotate"; }
    grep -qx "a night" "$T/log/TAVHOST.LOG.1" || fail "logrotate kept no TAVHOST.LOG.1"
    grep -qx '{"schema":1}' "$T/log/TAVHOST.JSL.1" || fail "logrotate kept no TAVHOST.JSL.1"
    [ "$(stat -c %U:%s "$T/log/TAVHOST.LOG")" = tav:0 ] || fail "logrotate made no new empty log of tav's"
    [ "$(stat -c %U:%s "$T/log/TAVHOST.JSL")" = tav:0 ] || fail "logrotate made no new empty night file"
  fi
fi

# The programs run with nothing of the build around.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset TAV_BIN_DIR TAVHOST_CONFIG TAV_ANSWERS TAV2COMM_SCENARIO TAV2COMM_NETWORK TAV2COMM_TRACE TAV2COMM_SFTP
"$USR/bin/tavhost" --help | grep -q '^Usage: tavhost' || fail "tavhost --help"
"$USR/bin/tavdb" --help | grep -q '^Usage: tavdb' || fail "tavdb --help"
"$USR/bin/tav2comm" --help | grep -q '^Usage: tav2comm' || fail "tav2comm --help"

# A product directory from the samples, laid out as the README says (as the
# user tav, who owns it, when the package is installed): the sample
# configuration with drives C: and A: moved here, the sample system database
# and the message file.
C=$T/c
mkdir -p "$C/TAV/SYSTEM" "$C/TAV/IBMNET/ACME" "$C/TAV/CORVO" "$C/TAV/HALDEN" "$C/TAV/PELLY" \
  "$T/kits" "$T/run" "$T/network"
if [ "$INSTALL" = yes ]; then
  chown -R tav:tav "$C" "$T/kits" "$T/run" "$T/network"
fi
tav() { "${AS_TAV[@]}" env PATH="$PATH" TAV_DRIVES="C=$C" TAV_RUNTIME_DIR="$T/run" "$@"; }
as_owner() { # writes standard input to file $1 as the user tav
  if [ "$INSTALL" = yes ]; then runuser -u tav -- sh -c 'cat >"$1"' sh "$1"; else cat >"$1"; fi
}
sed "s|^C = .*|C = $C|; s|^A = .*|A = $T/kits|" "$USR/share/tav2/sample.ini" >"$T/tavhost.ini"
chmod go-w "$T/tavhost.ini"  # refused when group or others may write it
tav "$USR/bin/tavdb" create 'C:\TAV\SYSTEM\S.TAV'
tav "$USR/bin/tavdb" load 'C:\TAV\SYSTEM\S.TAV' <"$USR/share/tav2/sample-nodes.jsonl"
tav "$USR/bin/tavdb" create 'C:\TAV\SYSTEM\e.tav'
tav "$USR/bin/tavdb" load 'C:\TAV\SYSTEM\e.tav' --table message <"$USR/share/tav2/messages/e.jsonl"
# The control record carries the data directory a kit's data tree goes to.
tav "$USR/bin/tavdb" get 'C:\TAV\SYSTEM\S.TAV' TAVSystem00100 | grep -q '"S46":"C:\\\\TAV"' ||
  fail "the sample control record has no data directory S46"

host() {
  local rc=0
  (cd "$T" && tav timeout 120 "$USR/bin/tavhost" --config "$T/tavhost.ini" run "$@" </dev/null \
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

# tarnwick, found by tavhost in usr/libexec/tav2.
host send-acme
grep -q "SEND ACCOUNT(ACCT01) USERID(ACMEUSR) CLASS('EDI');" "$C/TAV/IBMNET/mail_out.new" ||
  fail "send-acme wrote no SEND statement"

# corvo, which finds tav2comm in usr/bin, exchanges mail with the simulated
# network on a clock ten times faster than real time.
NET=$T/network
tav mkdir -p "$NET/ABC/waiting" "$NET/HAL1/waiting" "$NET/PEL1/waiting"
printf 'UNB+UNOA:1+NIGHT+CORVO+261222:0200+1001'"'"'\r\n' | as_owner "$C/TAV/CORVO/mail_out.new"
printf 'UNB+UNOA:1+CORVO+NIGHT+261222:0130+2002'"'"'\r\n' | as_owner "$NET/ABC/waiting/0001.edi"
TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10 host night
cmp -s "$C/TAV/CORVO/mail_in.new" "$NET/ABC/delivered/0001.edi" || fail "night received no mail"
[ -s "$NET/ABC/filed/0001.dat" ] || fail "night sent no mail"

# halden signs on with the operator's sign-on file, as the sample describes:
# a file of the user the task runs as, readable by that user alone.
(umask 077 && printf 'id = QMXTRV47\npassword = KWN*LOP\n' | as_owner "$C/TAV/HALDEN/halden.sgn")
printf 'QMXTRV47;KWN*LOP\r\n' | as_owner "$NET/HAL1/signon"
printf 'UNB+UNOA:1+NIGHT+HALDEN+261222:0200+1003'"'"'\r\n' | as_owner "$C/TAV/HALDEN/mail_out.new"
printf 'UNB+UNOA:1+HALDEN+NIGHT+261222:0130+2004'"'"'\r\n' | as_owner "$NET/HAL1/waiting/0001.edi"
TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10 host halden-night
cmp -s "$C/TAV/HALDEN/mail_in.new" "$NET/HAL1/delivered/0001.edi" ||
  fail "halden-night received no mail"
[ -s "$NET/HAL1/filed/0001.dat" ] || fail "halden-night sent no mail"
[ ! -e "$C/TAV/HALDEN/log.tmp" ] || fail "halden-night left its sign-on in log.tmp"

# pelly, whose headerless data the network files in the mailbox the sample's
# [network pelly] names: no scenario needed.
printf 'UNB+UNOA:1+NIGHT+PELLY+261222:0200+1005'"'"'\r\n' | as_owner "$C/TAV/PELLY/mail_out.new"
printf 'UNB+UNOA:1+PELLY+NIGHT+261222:0130+2006'"'"'\r\n' | as_owner "$NET/PEL1/waiting/0001.edi"
TAV2COMM_NETWORK=$NET TAV_TIME_SCALE=10 host pelly-night
cmp -s "$C/TAV/PELLY/mail_in.new" "$NET/PEL1/delivered/0001.edi" ||
  fail "pelly-night received no mail"
[ -s "$NET/PEL1/filed/0001.dat" ] || fail "pelly-night sent no mail"

# What a night of every task needs is in place, as tavhost check finds it.
if ! tav "$USR/bin/tavhost" --config "$T/tavhost.ini" check >"$T/check.out" 2>&1; then
  cat "$T/check.out" >&2
  fail "tavhost check finds the sample's product directory wanting"
fi
# The four runs above come back from the night file, as text and as a page.
tav "$USR/bin/tavhost" --config "$T/tavhost.ini" report --html "$C/TAV/nights.html" \
  >"$T/report.out" 2>&1 || { cat "$T/report.out" >&2; fail "tavhost report failed"; }
grep -q '^total of 4 nights: 4 tasks: 4 ok;' "$T/report.out" ||
  { cat "$T/report.out" >&2; fail "tavhost report does not show the four nights"; }
grep -q '<table id="nights">' "$C/TAV/nights.html" || fail "tavhost report --html wrote no page"

# Every report went to the host's log, in the product directory.
[ -s "$C/TAV/TAVHOST.LOG" ] || fail "no host log C:\\TAV\\TAVHOST.LOG"

if [ "$INSTALL" = yes ]; then
  # The purge leaves nothing the package made: no files, conffiles, user,
  # group or unit state.
  purge
  ! installed || fail "tav2 is still installed after the purge"
  for f in /etc/tav2 /etc/logrotate.d/tav2 "$UNITS/tav2-nightly.service" "$UNITS/tav2-nightly.timer" \
    /usr/bin/tavhost /usr/libexec/tav2 /usr/share/tav2 /usr/share/doc/tav2 \
    /var/lib/systemd/deb-systemd-helper-enabled/tav2-nightly.timer.dsh-also; do
    [ ! -e "$f" ] || fail "the purge left $f"
  done
  ! getent passwd tav >/dev/null || fail "the purge left the user tav"
  ! getent group tav >/dev/null || fail "the purge left the group tav"
  echo "package-test: $(basename "$DEB") installs, holds and runs every program, and purges clean"
else
  echo "package-test: $(basename "$DEB") holds and runs every program"
fi
