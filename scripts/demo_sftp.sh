# The demo's SFTP exchange, sourced by demo.sh after the simulated ones:
# corvo at a second node exchanges mail with mailbox ABC on a real OpenSSH
# server that this part starts on a free loopback port, with a host key and
# a user key made for this run only, and stops at the end. No file of the
# system's ssh configuration is read or changed. Skipped when openssh-server
# is not installed.
# Uses from demo.sh: BIN, DEMO, host_run, show_tree, show_text_file, show_events.

if [ ! -x /usr/sbin/sshd ] || ! command -v ssh-keygen >/dev/null; then
  echo "openssh-server or ssh-keygen is not installed (scripts/install-deps installs"
  echo "them); the SFTP exchange is skipped."
  return 0
fi

SFTP=$DEMO/sftp
SNODE=$DEMO/c/TAV/CORVOSFT
KEYS=$DEMO/c/TAV/KEYS
REMOTE=$SFTP/mailboxes
mkdir -p "$SFTP" "$SNODE" "$KEYS" "$REMOTE/ABC/waiting"
ssh-keygen -q -t ed25519 -N '' -C 'demo host' -f "$SFTP/host_key"
ssh-keygen -q -t ed25519 -N '' -C 'demo node' -f "$KEYS/id_ed25519"
chmod 600 "$KEYS/id_ed25519"
cp "$KEYS/id_ed25519.pub" "$SFTP/authorized_keys"
SFTP_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SFTP_USER=$(id -un)
# The known-hosts file holds the server's key: the engine refuses any other.
echo "[127.0.0.1]:$SFTP_PORT $(cat "$SFTP/host_key.pub")" >"$KEYS/known_hosts"
cat >"$SFTP/sshd_config" <<CONF
Port $SFTP_PORT
ListenAddress 127.0.0.1
HostKey $SFTP/host_key
AuthorizedKeysFile $SFTP/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
CONF
# sshd wants its (empty) privilege separation directory.
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -e -f "$SFTP/sshd_config" 2>"$SFTP/sshd.log" &
SSHD_PID=$!
trap 'kill "$SSHD_PID" 2>/dev/null || true' EXIT
if ! timeout 10 sh -c "until grep -q 'Server listening' '$SFTP/sshd.log'; do sleep 0.1; done"; then
  echo "demo: sshd did not start:" >&2
  cat "$SFTP/sshd.log" >&2
  exit 1
fi
echo "sshd (pid $SSHD_PID) listens on 127.0.0.1 port $SFTP_PORT; the SFTP user is $SFTP_USER,"
echo "the mailboxes' root $REMOTE."

cat >>"$DEMO/tavhost.ini" <<INI

; corvo at a second node, with the Corvo network's mailboxes on an SFTP
; server (the demo's own sshd on loopback).
[task 12]
name = corvo-sftp
program = corvo
node_key = CORVO00200
node_dir = C:\\TAV\\CORVOSFT
unattended = yes
network = demo-sftp

[network demo-sftp]
server = 127.0.0.1
port = $SFTP_PORT
user = $SFTP_USER
key_file = C:\\TAV\\KEYS\\id_ed25519
known_hosts = C:\\TAV\\KEYS\\known_hosts
root = $REMOTE
connect_timeout = 10
INI
echo
echo "Added task 12 (corvo-sftp) and [network demo-sftp] to $DEMO/tavhost.ini:"
echo
sed -n '/^\[network demo-sftp\]/,$p' "$DEMO/tavhost.ini" | sed 's/^/  /'

crlf "$SNODE/mail_out.new" <<'EDI'
UNB+UNOA:1+NIGHT+CORVO+261222:0300+1002'
UNH+1+ORDERS:D:93A:UN'
UNT+2+1'
UNZ+1+1002'
EDI
crlf "$REMOTE/ABC/waiting/0001.edi" <<'EDI'
UNB+UNOA:1+CORVO+NIGHT+261222:0230+2003'
UNH+1+DESADV:D:93A:UN'
UNT+2+1'
UNZ+1+2003'
EDI
echo
echo "Before the exchange:"
echo
show_tree "the node C:\\TAV\\CORVOSFT" "$SNODE"
show_tree "the server's mailbox ABC" "$REMOTE/ABC"
echo

STRACE=$SNODE/network/trace.log
export TAV_TIME_SCALE=10
host_run corvo-sftp
unset TAV_TIME_SCALE
kill "$SSHD_PID"
wait "$SSHD_PID" 2>/dev/null || true
trap - EXIT
echo
echo "sshd stopped."

for f in "$REMOTE/ABC/filed/0001.dat" "$REMOTE/ABC/delivered/0001.edi" "$SNODE/mail_in.new"; do
  if [ ! -f "$f" ]; then
    echo "demo: the SFTP exchange did not leave $f" >&2
    exit 1
  fi
done
if ! cmp -s "$REMOTE/ABC/filed/0001.dat" "$SNODE/ARCHIVE/OUT_01.new" ||
  ! cmp -s "$SNODE/mail_in.new" "$REMOTE/ABC/delivered/0001.edi"; then
  echo "demo: the SFTP exchange moved the mail wrongly" >&2
  exit 1
fi
echo
echo "After the exchange:"
echo
show_tree "the node C:\\TAV\\CORVOSFT" "$SNODE"
show_tree "the server's mailbox ABC" "$REMOTE/ABC"
echo
show_text_file "What reached the server: ABC/filed/0001.dat" "$REMOTE/ABC/filed/0001.dat"
show_text_file "The mail received: C:\\TAV\\CORVOSFT\\mail_in.new" "$SNODE/mail_in.new"
echo "The engine's line and network events ($STRACE):"
echo
show_events "$STRACE" 0 "$REMOTE"
