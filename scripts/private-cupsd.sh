#!/usr/bin/env bash
# A private CUPS scheduler for tests and benchmarks: every path of cups-files.conf lies in one
# folder (readable by user lp, who runs the filters), it listens on 127.0.0.1 only, with no
# browsing and no web interface. Sourced by the scripts that need one; starting it needs root.
# Every wait is bounded.

# Prints a TCP port that no socket of this machine uses. It is drawn from below the kernel's
# ephemeral range, which the port-0 binds and outgoing connections of the other tests draw
# from, so none of them can take it before the server it is meant for binds it. The
# service's own ports (8868, 8668) are never chosen.
velmora_free_port() {
  local low high first last used port _
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  if [ "$low" -gt 12000 ]; then first=10000; last=$((low - 1)); else first=$((high + 1)); last=65000; fi
  # Every local port in use, IPv4 and IPv6, any state (hex in /proc/net/tcp*).
  local _slot address _rest
  used=" "
  while read -r _slot address _rest; do
    [[ $address == *:* ]] && used+="$((16#${address##*:})) "
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -v 'local_address')
  for _ in $(seq 1 200); do
    port=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
    case $port in 8868 | 8668) continue ;; esac
    [[ $used == *" $port "* ]] && continue
    echo "$port"
    return 0
  done
  echo "velmora_free_port: no free port found" >&2
  return 1
}

# velmora_stop_process PID: ends a process this script's caller started (TERM, then KILL
# after 10 s) and reaps it. Nothing for an empty PID.
velmora_stop_process() {
  local pid=$1 _
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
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
