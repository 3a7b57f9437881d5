#!/usr/bin/env bash
# A private CUPS scheduler for tests and benchmarks: every path of cups-files.conf lies in one
# folder (readable by user lp, who runs the filters), it listens on 127.0.0.1 only, with no
# browsing and no web interface. Sourced by the scripts that need one; starting it needs root.
# Every wait is bounded.

# Prints a TCP port on 127.0.0.1 that was free a moment ago.
velmora_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# velmora_cupsd_start DIR PORT [DIRECTIVE...]
# Writes the configuration into DIR (the directives, e.g. "LogLevel info", go into
# cupsd.conf), starts cupsd on 127.0.0.1:PORT with its output in DIR/log/cupsd.out, sets
# VELMORA_CUPSD_PID (also in DIR/cupsd.pid) and CUPS_SERVER, and waits up to 10 s for it to
# answer. Returns 1 when it does not.
velmora_cupsd_start() {
  local C=$1 port=$2
  shift 2
  mkdir -p "$C/etc/ppd" "$C/etc/ssl" "$C/spool/tmp" "$C/cache" "$C/state/certs" "$C/log"
  chmod -R 755 "$C"
  chmod 1777 "$C/spool/tmp"
  {
    echo "Listen 127.0.0.1:$port"
    echo "Browsing No"
    echo "BrowseLocalProtocols none"
    echo "DefaultAuthType None"
    echo "WebInterface No"
    local directive
    for directive in "$@"; do echo "$directive"; done
    cat <<'CONF'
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
  } > "$C/etc/cupsd.conf"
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
  VELMORA_CUPSD_PID=$!
  echo "$VELMORA_CUPSD_PID" > "$C/cupsd.pid"
  export CUPS_SERVER=127.0.0.1:$port
  local _
  for _ in $(seq 1 100); do
    lpstat -r 2>/dev/null | grep -q "is running" && return 0
    sleep 0.1
  done
  lpstat -r 2>/dev/null | grep -q "is running"
}
