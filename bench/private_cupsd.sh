#!/usr/bin/env bash
# A private CUPS scheduler for benchmarks, listening on 127.0.0.1 only, with one queue
# "bench" (raw, device file:/dev/null). Every path of cups-files.conf lies in DIR.
#
#   private_cupsd.sh start DIR   prints "PORT <n> PID <pid>" once the queue exists
#   private_cupsd.sh stop DIR    stops the scheduler started in DIR (by its PID)
set -uo pipefail
cmd=$1
C=$2
if [ "$cmd" = stop ]; then
  pid=$(cat "$C/cupsd.pid" 2>/dev/null)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -rf "$C"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "SKIP needs root"; exit 1; }
[ -x /usr/sbin/cupsd ] || { echo "SKIP no cupsd"; exit 1; }
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$C/etc/ppd" "$C/etc/ssl" "$C/spool/tmp" "$C/cache" "$C/state/certs" "$C/log"
chmod -R 755 "$C"
chmod 1777 "$C/spool/tmp"
cat > "$C/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:$PORT
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
LogLevel warn
WebInterface No
MaxClients 1000
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat > "$C/etc/cups-files.conf" <<CONF
ServerRoot $C/etc
RequestRoot $C/spool
TempDir $C/spool/tmp
CacheDir $C/cache
StateDir $C/state
ServerKeychain $C/etc/ssl
AccessLog $C/log/access_log
ErrorLog $C/log/error_log
PageLog $C/log/page_log
Printcap $C/etc/printcap
FileDevice Yes
User lp
Group lp
SystemGroup root
CONF
/usr/sbin/cupsd -f -c "$C/etc/cupsd.conf" -s "$C/etc/cups-files.conf" > "$C/log/cupsd.out" 2>&1 &
echo $! > "$C/cupsd.pid"
export CUPS_SERVER=127.0.0.1:$PORT
for _ in $(seq 1 100); do
  lpstat -r 2>/dev/null | grep -q "is running" && break
  sleep 0.1
done
lpadmin -p bench -E -v file:/dev/null -m raw >/dev/null 2>&1 || { echo "SKIP lpadmin failed"; exit 1; }
echo "PORT $PORT PID $(cat "$C/cupsd.pid")"
