"""Starting the daemons for the load and soak runs, and reading what they hold.

Every run needs a private network namespace (so a private abstract socket namespace): call
private_namespace() first; it runs the script again under `unshare -n` when it is not in one.
"""
import os
import socket
import struct
import subprocess
import sys
import time

MANAGER_SOCKET = "\0kelvo.servicemanager"


def private_namespace():
    if os.environ.get("KELVO_PRIVATE_NET") == "1":
        return
    env = dict(os.environ, KELVO_PRIVATE_NET="1")
    os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)


def binaries(directory):
    directory = os.path.abspath(directory)
    paths = {name: os.path.join(directory, name)
             for name in ("kelvo", "kelvo-servicemanager", "kelvo-services")}
    for path in paths.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing; build first (scripts/build.sh build)")
    return paths


def start(argv, timeout=10.0):
    """Starts a daemon and waits for its "ready" line."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout
    line = b""
    os.set_blocking(process.stdout.fileno(), False)
    while time.monotonic() < deadline:
        try:
            chunk = os.read(process.stdout.fileno(), 4096)
        except BlockingIOError:
            chunk = None
        if chunk:
            line += chunk
            if b"ready\n" in line:
                return process
        elif chunk == b"" or process.poll() is not None:
            break
        time.sleep(0.005)
    process.kill()
    _, err = process.communicate()
    raise RuntimeError(f"{argv[0]} did not say ready: {err.decode(errors='replace')}")


def stop(process, sig=15):
    if process.poll() is None:
        process.send_signal(sig)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def sample(pid):
    return {"rss_kib": rss_kib(pid), "fds": fd_count(pid), "threads": thread_count(pid)}


# The service manager's own requests, framed by hand, for the runs that only need a connection.
TOKEN_MARKER = 0x4B4F5449
FRAME_MAGIC = 0x3146564B


def _string16(text):
    units = text.encode("utf-16-le")
    body = units + b"\0\0"
    body += b"\0" * (-len(body) % 4)
    return struct.pack("<I", len(units) // 2) + body


def list_request():
    data = struct.pack("<I", TOKEN_MARKER) + _string16("kelvo.ServiceRegistry")
    return struct.pack("<10I", FRAME_MAGIC, 1, 2, 0, 0, 0, 0, len(data), 0, 0) + data


def manager_list_count(timeout=5.0):
    """Asks the service manager for its listing over a raw connection; the count, or None."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
        peer.settimeout(timeout)
        try:
            peer.connect(MANAGER_SOCKET)
            peer.sendall(list_request())
            head = _receive(peer, 40)
            magic, kind, status, _, _, _, _, size, objects, _ = struct.unpack("<10I", head)
            body = _receive(peer, size + 4 * objects)
        except OSError:
            return None
    if magic != FRAME_MAGIC or kind != 2 or status != 0 or len(body) < 4:
        return None
    return struct.unpack("<i", body[:4])[0]


def _receive(peer, size):
    data = b""
    while len(data) < size:
        chunk = peer.recv(size - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data
