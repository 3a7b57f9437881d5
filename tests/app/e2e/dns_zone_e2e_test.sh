#!/usr/bin/env bash
# The exported DNS-SD records through real peers, in a network namespace of the test's own
# (loopback only) whose resolver is a private named: named-checkzone accepts the fragment
# that `velmora export-zone` prints, named serves it and dig reads back the browse domain,
# PTR, subtype PTR, SRV, A and TXT records (the TXT strings the same as those of the printers'
# multicast records, which avahi-browse reads), ippfind finds each printer by browsing the
# zone's domain, and a Print-Job to the URI it prints arrives in the printer's folder.
# Then `velmora register-dns` keeps the same records in a second zone that named lets change
# only with a TSIG key: they come, follow added, renamed and removed printers, leave at a
# clean stop and come back at the start, leave at `register-dns off`; ippfind finds and
# prints to the registered printers; an update signed with a wrong key is refused and
# reported; a dead server is retried until it answers; a key file others can read is
# refused. The command line's refusals of bad options end it.
#
#   dns_zone_e2e_test.sh VELMORA_EXE
#
# Needs root (namespaces, mounts, port 53 of the namespace's loopback). The test runs itself
# again inside `unshare --net --mount`: its D-Bus system bus, avahi-daemon (with wide-area
# DNS-SD), named, resolv.conf and Velmora exist only there and end with it.
set -uo pipefail
VELMORA=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${VELMORA_ZONE_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a network namespace; skipped"; exit 77; }
  for tool in unshare named named-checkzone dig tsig-keygen ippfind ipptool avahi-daemon avahi-browse \
    dbus-daemon python3 gs ip; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup-deps.sh)"; exit 1; }
  done
  VELMORA_ZONE_NAMESPACE=1 exec unshare --net --mount --propagation private "$0" "$@"
fi

DOMAIN=zone.test
WORK=$(mktemp -d /tmp/velmora-zone-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=../../support/checks.sh
source "$HERE/../../support/checks.sh"

# ---- The namespace: loopback with multicast (for mDNS), a resolver that asks our named, and
# a private bus and avahi-daemon (its wide-area browsing asks the resolver's server).
ip link set lo up && ip link set lo multicast on || { echo "FAIL: loopback"; exit 1; }
printf 'nameserver 127.0.0.1\nsearch %s\noptions timeout:1 attempts:2\n' "$DOMAIN" >"$WORK/resolv.conf"
mount --bind "$WORK/resolv.conf" /etc/resolv.conf || { echo "FAIL: resolv.conf"; exit 1; }
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs -o mode=755 tmpfs /run/dbus && mount -t tmpfs -o mode=755 tmpfs /run/avahi-daemon ||
  { echo "FAIL: private /run/dbus and /run/avahi-daemon"; exit 1; }
dbus-daemon --system --fork --print-pid >"$WORK/dbus.pid" </dev/null || { echo "FAIL: dbus-daemon"; exit 1; }
PIDS+=("$(head -n1 "$WORK/dbus.pid")")
cat >"$WORK/avahi-daemon.conf" <<'EOF'
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=yes

[publish]
publish-hinfo=no
publish-workstation=no
EOF
avahi-daemon --no-drop-root --no-chroot -f "$WORK/avahi-daemon.conf" -D </dev/null ||
  { echo "FAIL: avahi-daemon"; exit 1; }
PIDS+=("$(cat /run/avahi-daemon/pid)")
avahi_runs() {
  timeout 3 dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}
wait_for 15 avahi_runs || { echo "FAIL: avahi-daemon does not answer"; exit 1; }

# ---- Velmora with two folder printers whose names need escaping in a zone file.
# shellcheck source-path=SCRIPTDIR source=../../../scripts/private-cupsd.sh
source "$HERE/../../../scripts/private-cupsd.sh"
VPORT=$(velmora_free_port)
DNSPORT=$(velmora_free_port)
export VELMORA_HOME=$WORK/program HOME=$WORK/user XDG_RUNTIME_DIR=$WORK/run
export XDG_DOCUMENTS_DIR=$WORK/user/Documents AVAHI_COMPAT_NOWARN=1
# No CUPS queue is shared: the machine's scheduler stays out of reach.
export CUPS_SERVER=127.0.0.1:1
mkdir -p "$VELMORA_HOME" "$HOME" "$XDG_RUNTIME_DIR" "$WORK/out1" "$WORK/out2"
chmod 700 "$XDG_RUNTIME_DIR"
"$VELMORA" --headless --port "$VPORT" >"$WORK/velmora.out" 2>&1 &
PIDS+=("$!")
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$VPORT") 2>/dev/null; }
wait_for 20 port_open || { echo "FAIL: Velmora did not start"; cat "$WORK/velmora.out"; exit 1; }
NAME1='Laser, 2nd floor'
NAME2=$(printf 'Front "Desk". 2\\x, caf\xc3\xa9')
"$VELMORA" add-folder "$WORK/out1" && "$VELMORA" add-folder "$WORK/out2" &&
  "$VELMORA" rename 'Save in Folder "out1"' "$NAME1" && "$VELMORA" rename 'Save in Folder "out2"' "$NAME2" ||
  { echo "FAIL: adding the printers"; exit 1; }
RP1=ipp/print/save-in-folder_out1
RP2=ipp/print/save-in-folder_out2
both_advertised() { [ "$(avahi-browse -rtp _ipp._tcp 2>/dev/null | grep -c '^=')" -eq 2 ]; }
wait_for 20 both_advertised || fail "both printers advertised over mDNS"
avahi-browse -rtp _ipp._tcp >"$WORK/mdns.txt" 2>&1

# ---- The zone: the exported fragment inside the SOA and NS records of a zone file.
"$VELMORA" export-zone "$DOMAIN" --host velmora-host --address 127.0.0.1 --ttl 120 >"$WORK/fragment.db" ||
  { echo "FAIL: export-zone"; cat "$WORK/fragment.db"; exit 1; }
cat >"$WORK/zone.db" <<EOF
\$TTL 120
@	IN	SOA	ns.$DOMAIN. admin.$DOMAIN. 1 3600 600 86400 120
@	IN	NS	ns.$DOMAIN.
ns	IN	A	127.0.0.1
\$INCLUDE $WORK/fragment.db
EOF
check "named-checkzone accepts the zone" named-checkzone -q "$DOMAIN" "$WORK/zone.db"
named-checkzone "$DOMAIN" "$WORK/zone.db"

# The zone the registration updates, and the keys: named knows velmora-key (which may
# update the zone) and other-key (which may not); unknown-key is known to nobody;
# stranger.key has velmora-key's name and another secret.
DYN=dyn.test
tsig-keygen -a hmac-sha256 velmora-key >"$WORK/velmora.key"
tsig-keygen -a hmac-sha256 velmora-key >"$WORK/stranger.key"
tsig-keygen -a hmac-sha256 unknown-key >"$WORK/unknown.key"
tsig-keygen -a hmac-sha512 other-key >"$WORK/other.key"
chmod 600 "$WORK/velmora.key" "$WORK/stranger.key" "$WORK/unknown.key" "$WORK/other.key"
dyn_zone() {
  printf '$TTL 120\n@ IN SOA ns.%s. admin.%s. 1 3600 600 86400 120\n@ IN NS ns.%s.\nns IN A 127.0.0.1\n' \
    "$DYN" "$DYN" "$DYN"
}
dyn_zone >"$WORK/dyn.db"

# named on a free port, for dig and for the resolver's relay below.
cat >"$WORK/named.conf" <<EOF
include "$WORK/velmora.key";
include "$WORK/other.key";
options {
  directory "$WORK";
  pid-file "$WORK/named.pid";
  session-keyfile "$WORK/session.key";
  listen-on port $DNSPORT { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  dnssec-validation no;
};
zone "$DOMAIN" { type primary; file "$WORK/zone.db"; };
zone "$DYN" { type primary; file "$WORK/dyn.db"; allow-update { key velmora-key; }; };
EOF
named -g -c "$WORK/named.conf" >"$WORK/named.log" 2>&1 &
PIDS+=("$!")
ask() { dig @127.0.0.1 -p "$DNSPORT" +tries=1 +time=2 +short "$@"; }
named_answers() { [ -n "$(ask SOA "$DOMAIN")" ]; }
wait_for 20 named_answers || { echo "FAIL: named does not answer"; cat "$WORK/named.log"; exit 1; }

# The resolver's server (port 53: resolv.conf names no port). A printer's TXT record is larger
# than a DNS answer without EDNS0 holds (512 bytes): named sends it truncated, and clients ask
# again over TCP or with EDNS0, as Apple's do. Avahi's wide-area lookups do neither, so the
# resolver's server here is a relay that asks named over TCP and gives the whole answer back
# over UDP; named's answers pass through unchanged.
cat >"$WORK/relay.py" <<'PY'
import socket, struct, sys
upstream = ('127.0.0.1', int(sys.argv[1]))
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(('127.0.0.1', 53))
def read(connection, size):
    data = b''
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data
while True:
    query, client = server.recvfrom(4096)
    try:
        with socket.create_connection(upstream, timeout=3) as tcp:
            tcp.sendall(struct.pack('!H', len(query)) + query)
            server.sendto(read(tcp, struct.unpack('!H', read(tcp, 2))[0]), client)
    except (OSError, EOFError):
        pass
PY
python3 "$WORK/relay.py" "$DNSPORT" >"$WORK/relay.log" 2>&1 &
PIDS+=("$!")
resolver_answers() { [ "$(dig @127.0.0.1 +tries=1 +time=2 +short A "velmora-host.$DOMAIN")" = 127.0.0.1 ]; }
wait_for 20 resolver_answers || { echo "FAIL: the resolver's relay does not answer"; cat "$WORK/relay.log"; exit 1; }

# The instance names as dig prints them.
INSTANCE1='Laser,\0322nd\032floor'
INSTANCE2='Front\032\"Desk\"\.\0322\\x,\032caf\195\169'
sorted() { printf '%s\n' "$@" | sort; }
check "browse domain records" [ "$(ask PTR "b._dns-sd._udp.$DOMAIN"; ask PTR "lb._dns-sd._udp.$DOMAIN")" = "$(printf '%s.\n%s.' "$DOMAIN" "$DOMAIN")" ]
check "service types" [ "$(ask PTR "_services._dns-sd._udp.$DOMAIN" | sort)" = "$(sorted "_ipp._tcp.$DOMAIN." "_ipps._tcp.$DOMAIN.")" ]
check "the host's address" [ "$(ask A "velmora-host.$DOMAIN")" = 127.0.0.1 ]
for type in _ipp._tcp _ipps._tcp; do
  expected=$(sorted "$INSTANCE1.$type.$DOMAIN." "$INSTANCE2.$type.$DOMAIN.")
  for owner in "$type" "_universal._sub.$type" "_print._sub.$type"; do
    check "PTR $owner lists both printers" [ "$(ask PTR "$owner.$DOMAIN" | sort)" = "$expected" ]
  done
  for instance in "$INSTANCE1" "$INSTANCE2"; do
    check "SRV of $instance.$type" [ "$(ask SRV "$instance.$type.$DOMAIN")" = "0 0 $VPORT velmora-host.$DOMAIN." ]
    ask TXT "$instance.$type.$DOMAIN" >"$WORK/txt-$type-${instance:0:5}"
  done
done

# Every TXT string as the multicast record has it, adminurl naming the zone's host instead of
# the mDNS one; the names and the location whole, spaces and commas in them.
python3 - "$WORK" "$VPORT" "$NAME1" "$NAME2" "$RP1" "$RP2" <<'PY' || fail "TXT records"
import glob, re, sys
work, port, name1, name2, rp1, rp2 = sys.argv[1:]
def strings(text):
    out = []
    for quoted in re.findall(r'"((?:[^"\\]|\\.)*)"', text):
        b = bytearray()
        i = 0
        while i < len(quoted):
            if quoted[i] == '\\' and quoted[i + 1:i + 4].isdigit():
                b.append(int(quoted[i + 1:i + 4])); i += 4
            elif quoted[i] == '\\':
                b += quoted[i + 1].encode(); i += 2
            else:
                b += quoted[i].encode(); i += 1
        out.append(bytes(b).decode())
    return out
def by_rp(records):
    return {next(s for s in r if s.startswith('rp='))[3:]: r for r in records}
mdns = by_rp(strings(line.split(';', 9)[9]) for line in open(work + '/mdns.txt') if line.startswith('='))
ok = True
for path in sorted(glob.glob(work + '/txt-*')):
    unicast = strings(open(path).read())
    rp = next(s for s in unicast if s.startswith('rp='))[3:]
    multicast = [re.sub(r'^adminurl=http://[^/]*/', 'adminurl=http://velmora-host.zone.test:%s/' % port, s)
                 for s in mdns[rp]]
    if sorted(unicast) != sorted(multicast):
        print('%s: %s\n  mDNS: %s' % (path, unicast, multicast)); ok = False
    name = {rp1: name1, rp2: name2}[rp]
    model = 'Save in Folder "%s"' % rp.rsplit('_', 1)[1]
    for expected in ['ty=' + name, 'usb_MDL=' + model, 'product=(%s)' % model]:
        if expected not in unicast:
            print('%s: no %r in %s' % (path, expected, unicast)); ok = False
    if not any(s.startswith('note=Velmora on ') for s in unicast) or \
       not any(s.startswith('pdl=') and s.count(',') >= 2 for s in unicast):
        print('%s: note or pdl cut: %s' % (path, unicast)); ok = False
print('ok: TXT strings' if ok else 'TXT strings differ')
sys.exit(0 if ok else 1)
PY

# ---- A client that browses the zone's domain finds both printers and prints to them.
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile="$WORK/doc.pdf" \
  -c '/Helvetica findfont 24 scalefont setfont 72 700 moveto (Zone) show showpage' || fail "gs pdf"
for type in _ipp._tcp _ipps._tcp; do
  scheme=${type%%._tcp}; scheme=${scheme#_}
  timeout 30 ippfind -T 8 "$type.$DOMAIN." -x echo '{service_name}|{service_uri}' \; 2>&1 |
    sort >"$WORK/found-$type"
  expected=$(sorted "$NAME2|$scheme://velmora-host.$DOMAIN:$VPORT/$RP2" \
    "$NAME1|$scheme://velmora-host.$DOMAIN:$VPORT/$RP1")
  check "ippfind $type.$DOMAIN. finds each printer at the zone's host" [ "$(cat "$WORK/found-$type")" = "$expected" ]
  [ "$(cat "$WORK/found-$type")" = "$expected" ] || cat "$WORK/found-$type"
done
printed_into() { [ -f "$1/zone-$2.pdf" ]; }
# Prints to each "name|uri" line of standard input; n counts the jobs.
n=0
print_to_each() {
  local uri folder
  while IFS='|' read -r _ uri; do
    n=$((n + 1))
    ipptool -T 30 -tf "$WORK/doc.pdf" -d "jobname=zone-$n" "$uri" "$HERE/print-job-named.test" >"$WORK/ipptool.out" 2>&1 ||
      { fail "Print-Job to $uri"; cat "$WORK/ipptool.out"; }
    folder=$WORK/out1
    [[ $uri == */$RP2 ]] && folder=$WORK/out2
    check "the job sent to $uri arrives in its folder" wait_for 30 printed_into "$folder" "$n"
  done
}
print_to_each < <(cat "$WORK/found-_ipp._tcp" "$WORK/found-_ipps._tcp")
check "four jobs printed" [ "$n" -eq 4 ]

# ---- Registration: the records kept in the zone $DYN by signed updates.
HOSTLABEL=$(hostname)
HOSTLABEL=${HOSTLABEL%%.*}
DYNHOST=$HOSTLABEL.$DYN
SETTINGS=$VELMORA_HOME/Configuration/Settings.xml
status_line() { "$VELMORA" printers | grep '^DNS-SD registration'; }
status_says() { status_line | grep -qF -- "$1"; }
instances() { ask PTR "_ipp._tcp.$DYN" | sort; }
dyn_has() { [ "$(instances)" = "$1" ]; }
all_gone() {
  [ -z "$(ask PTR "_ipp._tcp.$DYN")$(ask PTR "_ipps._tcp.$DYN")$(ask PTR "_print._sub._ipp._tcp.$DYN")" ] &&
    [ -z "$(ask A "$DYNHOST")$(ask PTR "b._dns-sd._udp.$DYN")$(ask PTR "_services._dns-sd._udp.$DYN")" ]
}
BOTH=$(sorted "$INSTANCE1._ipp._tcp.$DYN." "$INSTANCE2._ipp._tcp.$DYN.")

cp "$WORK/velmora.key" "$WORK/open.key"
chmod 644 "$WORK/open.key"
"$VELMORA" register-dns "$DYN" "127.0.0.1:$DNSPORT" "$WORK/open.key" >"$WORK/refused.out" 2>&1
check "a key file others can read is refused" grep -q 'can be read or changed by other users (mode 0644)' "$WORK/refused.out"
check "nothing registered with it" [ -z "$(status_line)" ]

"$VELMORA" register-dns "$DYN" "127.0.0.1:$DNSPORT" "$WORK/velmora.key" --address 127.0.0.1 ||
  fail "register-dns"
check "the zone holds both printers" wait_for 20 dyn_has "$BOTH"
SECRET=$(sed -n 's/.*secret "\(.*\)".*/\1/p' "$WORK/velmora.key")
check "the settings name the key file" grep -qF "<dnsKeyFile>$WORK/velmora.key</dnsKeyFile>" "$SETTINGS"
check "the settings hold no secret" bash -c '! grep -qF -- "$1" "$2"' _ "$SECRET" "$SETTINGS"
check "the status line says it works" wait_for 10 status_says "working, 2 printer(s) registered"
status_line
for type in _ipp._tcp _ipps._tcp; do
  for owner in "_universal._sub.$type" "_print._sub.$type"; do
    check "PTR $owner.$DYN" [ "$(ask PTR "$owner.$DYN" | sort)" = "$(sorted "$INSTANCE1.$type.$DYN." "$INSTANCE2.$type.$DYN.")" ]
  done
  for instance in "$INSTANCE1" "$INSTANCE2"; do
    check "SRV of $instance.$type.$DYN" [ "$(ask SRV "$instance.$type.$DYN")" = "0 0 $VPORT $DYNHOST." ]
    # The same TXT strings as export-zone's (adminurl naming each zone's host).
    check "TXT of $instance.$type.$DYN" [ "$(ask TXT "$instance.$type.$DYN" | sed "s/$DYNHOST/HOST/")" = \
      "$(sed "s/velmora-host.$DOMAIN/HOST/" "$WORK/txt-$type-${instance:0:5}")" ]
  done
done
check "the host's address" [ "$(ask A "$DYNHOST")" = 127.0.0.1 ]
check "the browse domain records" [ "$(ask PTR "b._dns-sd._udp.$DYN"; ask PTR "lb._dns-sd._udp.$DYN")" = "$(printf '%s.\n%s.' "$DYN" "$DYN")" ]
check "a short TTL" [ "$(dig @127.0.0.1 -p "$DNSPORT" +noall +answer SRV "$INSTANCE1._ipp._tcp.$DYN" | awk '{print $2}')" = 120 ]

# A client browsing the zone finds the registered printers and prints to them.
timeout 30 ippfind -T 8 "_ipp._tcp.$DYN." -x echo '{service_name}|{service_uri}' \; 2>&1 | sort >"$WORK/found-dyn"
check "ippfind _ipp._tcp.$DYN. finds each printer at this host" [ "$(cat "$WORK/found-dyn")" = \
  "$(sorted "$NAME2|ipp://$DYNHOST:$VPORT/$RP2" "$NAME1|ipp://$DYNHOST:$VPORT/$RP1")" ]
print_to_each <"$WORK/found-dyn"
check "two more jobs printed" [ "$n" -eq 6 ]

# Printers added, renamed and removed while it runs.
mkdir -p "$WORK/out3"
"$VELMORA" add-folder "$WORK/out3" >/dev/null || fail "add-folder out3"
INSTANCE3='Save\032in\032Folder\032\"out3\"'
check "an added printer appears" wait_for 20 dyn_has "$(sorted "$INSTANCE1._ipp._tcp.$DYN." "$INSTANCE2._ipp._tcp.$DYN." "$INSTANCE3._ipp._tcp.$DYN.")"
"$VELMORA" rename 'Save in Folder "out3"' 'Third' >/dev/null || fail "rename out3"
check "a renamed printer changes its name" wait_for 20 dyn_has "$(sorted "$INSTANCE1._ipp._tcp.$DYN." "$INSTANCE2._ipp._tcp.$DYN." "Third._ipp._tcp.$DYN.")"
check "the old name's records went" [ -z "$(ask SRV "$INSTANCE3._ipp._tcp.$DYN")" ]
"$VELMORA" disable Third >/dev/null || fail "disable Third"
check "a disabled printer goes" wait_for 20 dyn_has "$BOTH"
"$VELMORA" enable Third >/dev/null || fail "enable Third"
check "an enabled printer comes back" wait_for 20 dyn_has "$(sorted "$INSTANCE1._ipp._tcp.$DYN." "$INSTANCE2._ipp._tcp.$DYN." "Third._ipp._tcp.$DYN.")"
"$VELMORA" remove Third >/dev/null || fail "remove Third"
check "a removed printer goes" wait_for 20 dyn_has "$BOTH"
check "and its SRV" [ -z "$(ask SRV "Third._ipps._tcp.$DYN")" ]

# A clean stop removes the records; the next start adds them again.
VELMORA_PID=${PIDS[-1]}
for pid in "${PIDS[@]}"; do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = velmora ] && VELMORA_PID=$pid; done
kill "$VELMORA_PID"
for _ in $(seq 1 300); do kill -0 "$VELMORA_PID" 2>/dev/null || break; sleep 0.1; done
check "a clean stop removes every record" all_gone
"$VELMORA" --headless --port "$VPORT" >>"$WORK/velmora.out" 2>&1 &
PIDS+=("$!")
wait_for 20 port_open || { echo "FAIL: Velmora did not start again"; exit 1; }
check "the records come back at the start" wait_for 20 dyn_has "$BOTH"

# An update signed with a key the server does not take is refused and reported.
for key in "stranger:NOTAUTH (BADSIG" "unknown:NOTAUTH (BADKEY" "other:REFUSED"; do
  "$VELMORA" register-dns off >/dev/null
  check "register-dns off removes the records" all_gone
  "$VELMORA" register-dns "$DYN" "127.0.0.1:$DNSPORT" "$WORK/${key%%:*}.key" --address 127.0.0.1 >/dev/null ||
    fail "register-dns ${key%%:*}.key"
  refusal="the server refused the update: ${key#*:}"
  check "refused and in the status line ($refusal)" wait_for 20 status_says "failing: $refusal"
  check "and in the log ($refusal)" grep -qF "DNS update of zone $DYN failed: $refusal" "$VELMORA_HOME"/*.log
  check "nothing was registered with it" all_gone
done
status_line

# A dead server: retried with growing waits, the service unharmed, and the records come
# once a server answers there.
DEADPORT=$(velmora_free_port)
"$VELMORA" register-dns "$DYN" "127.0.0.1:$DEADPORT" "$WORK/velmora.key" --address 127.0.0.1 >/dev/null ||
  fail "register-dns to a dead server"
check "a dead server is reported" wait_for 20 status_says "failing: no answer from 127.0.0.1 port $DEADPORT"
retries() { [ "$(grep -c "DNS update of zone $DYN failed: no answer from 127.0.0.1 port $DEADPORT" "$VELMORA_HOME"/*.log)" -ge "$1" ]; }
check "and retried" wait_for 20 retries 2
check "the service still answers meanwhile" ipptool -T 10 -q "ipp://127.0.0.1:$VPORT/$RP1" get-printer-attributes.test
mkdir -p "$WORK/late"
dyn_zone >"$WORK/late/dyn.db"
sed -e "s|directory \"$WORK\"|directory \"$WORK/late\"|" -e "s|$WORK/named.pid|$WORK/late/named.pid|" \
  -e "s|$WORK/session.key|$WORK/late/session.key|" -e "s|port $DNSPORT|port $DEADPORT|" \
  -e "s|$WORK/dyn.db|$WORK/late/dyn.db|" -e "/zone \"$DOMAIN\"/d" "$WORK/named.conf" >"$WORK/late/named.conf"
named -g -c "$WORK/late/named.conf" >"$WORK/late/named.log" 2>&1 &
PIDS+=("$!")
late_has() { [ "$(dig @127.0.0.1 -p "$DEADPORT" +tries=1 +time=2 +short PTR "_ipp._tcp.$DYN" | sort)" = "$BOTH" ]; }
check "the records come once the server answers" wait_for 90 late_has
check "the status line says it works again" wait_for 10 status_says "working, 2 printer(s) registered"
check "and keeps the last error" status_says ": no answer from 127.0.0.1 port $DEADPORT)"
status_line
"$VELMORA" register-dns off >/dev/null
late_gone() { [ -z "$(dig @127.0.0.1 -p "$DEADPORT" +tries=1 +time=2 +short PTR "_ipp._tcp.$DYN")" ]; }
check "register-dns off removes them there" late_gone
check "no status line once off" [ -z "$(status_line)" ]

# ---- The command line refuses bad options as usage errors (2), and what it can't export as a
# failure (1).
refused() {
  local expected=$1 what=$2 message=$3 status
  shift 3
  "$VELMORA" "$@" >"$WORK/refused.out" 2>&1
  status=$?
  if [ "$status" -eq "$expected" ] && grep -qF -- "$message" "$WORK/refused.out"; then
    echo "ok: $what"
  else
    fail "$what (exit status $status, expected $expected with \"$message\"):"
    cat "$WORK/refused.out"
  fi
}
refused 2 "register-dns without a key file" "register-dns takes ZONE SERVER[:PORT] KEYFILE, or off" \
  register-dns "$DYN" 127.0.0.1
refused 1 "register-dns with a bad server" 'bad port "99999"' register-dns "$DYN" 127.0.0.1:99999 "$WORK/velmora.key"
refused 1 "register-dns with no key file" "can't read the key file" register-dns "$DYN" 127.0.0.1 "$WORK/none.key"
refused 2 "export-zone without a domain" "takes 1 argument(s)" export-zone
refused 2 "an unknown option" "export-zone has no option --port" export-zone "$DOMAIN" --port 1
refused 2 "an option without a value" "--ttl needs a value" export-zone "$DOMAIN" --ttl
refused 2 "a TTL that is no number" 'bad TTL "1h"' export-zone "$DOMAIN" --ttl 1h
refused 2 "a TTL above 2^31 - 1" 'bad TTL "2147483648"' export-zone "$DOMAIN" --ttl 2147483648
refused 2 "an option given twice" "--host is given twice" export-zone "$DOMAIN" --host a --host b
refused 1 "a domain with a space" 'the domain "bad domain" holds " "' export-zone "bad domain"
refused 1 "an address that is none" '"300.1.1.1" is not an IPv4 or IPv6 address' \
  export-zone "$DOMAIN" --address 300.1.1.1
refused 1 "a profile host that is no address" 'is neither an IP address nor a host name' \
  export-profile --host 'a b'
"$VELMORA" disable "$NAME1" >/dev/null && "$VELMORA" disable "$NAME2" >/dev/null
refused 1 "nothing shared, nothing to export" "No printer is shared" export-zone "$DOMAIN"

[ "$FAILURES" -eq 0 ] || { echo "$FAILURES failure(s)"; tail -20 "$WORK/velmora.out"; exit 1; }
echo "all passed"
