# What the scripts that run kelvo beside a private message bus share; sourced, not run.
#
# Outside the private network namespace: busPackages installs what the bus's side needs.
# Inside it: busWork makes the temporary folder (cleaned up at exit, with every daemon started
# by startReady) and writes the bus's configuration there; startBus starts the bus daemon.

# The bus daemon, its library's headers and a C compiler, with apt-get when missing.
busPackages() {
    local missing=()
    command -v dbus-daemon >/dev/null || missing+=(dbus-daemon)
    command -v busctl >/dev/null || missing+=(systemd)
    [ -f /usr/include/systemd/sd-bus.h ] || missing+=(libsystemd-dev)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    command -v gcc >/dev/null || missing+=(gcc)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "$(basename "$0"): installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

busWork() {
    work=$(mktemp -d)
    pids=()
    trap busCleanup EXIT
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_names_per_connection">100000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_incomplete_connections">100000</limit>
  <limit name="max_message_size">134217728</limit>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_unix_fds">64</limit>
</busconfig>
CONF
    address=unix:path=$work/bus
}

busCleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Starts a daemon and waits for its "ready" line.
startReady() {
    local out=$work/ready.$RANDOM
    mkfifo "$out"
    "$@" >"$out" &
    pids+=($!)
    local line
    read -r -t 30 line <"$out" || { echo "$(basename "$0"): $1 did not start" >&2; exit 1; }
    rm -f "$out"
    [ "$line" = ready ] || { echo "$(basename "$0"): $1 said '$line'" >&2; exit 1; }
}

startBus() {
    dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
}
