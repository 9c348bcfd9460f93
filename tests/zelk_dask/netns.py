"""Hosts in network namespaces on one machine, joined by a bridge: real TCP between private addresses.

Every namespace, link and address is the test's own: a switch namespace holds the bridge and one end
of each host's veth pair, each host namespace the other end (eth0) with an address of 10.213.77.0/24,
which exists nowhere else. Nothing is added to the namespace the test runs in. A host's link can be
cut (its end on the bridge set down) and healed, and delayed both ways by a VDE hub and wirefilter
(this kernel has no netem): the link moves to a bridge of its own with a tap A, which a vde_switch
joins to wirefilter, whose other side is a tap B on the network's bridge.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time

SUBNET = "10.213.77"
# Every command here is bounded, so that a machine that refuses one cannot hang the test.
COMMAND_TIMEOUT = 20


def run(*command: str) -> str:
    done = subprocess.run(command, capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {done.stderr.strip()}")
    return done.stdout


def unavailable() -> str | None:
    """Why hosts in namespaces cannot be made here, or None if they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "no ip command (Debian's iproute2; scripts/network_packages.sh installs it)"
    probe = f"zkprobe{os.getpid()}"
    try:
        run("ip", "netns", "add", probe)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as exc:
        return f"cannot make a network namespace: {exc}"
    try:
        run("ip", "netns", "del", probe)
    except (RuntimeError, subprocess.TimeoutExpired):
        pass
    return None


def no_delay() -> str | None:
    """Why links cannot be delayed here, or None if they can."""
    missing = [tool for tool in ("vde_switch", "wirefilter") if shutil.which(tool) is None]
    if missing:
        return f"no {' or '.join(missing)} (Debian's vde2; scripts/network_packages.sh installs it)"
    return None


class Network:
    """Hosts by name, each with an address; made by ``start``, all of it gone after ``stop``."""

    def __init__(self, hosts: list[str]) -> None:
        tag = f"zk{os.getpid() % 100000}"
        self.switch = f"{tag}sw"
        self.namespaces = {host: f"{tag}{host}" for host in hosts}
        self.addresses = {host: f"{SUBNET}.{i + 2}" for i, host in enumerate(hosts)}
        # The link's end on the bridge, named within the 15 characters Linux allows.
        self.ports = {host: f"p{i}" for i, host in enumerate(hosts)}
        self.processes: list[subprocess.Popen[bytes]] = []
        self.pidfiles: list[str] = []
        self.scratch = tempfile.mkdtemp(prefix="zelk-net-")
        self.delayed: dict[str, int] = {}

    def start(self) -> None:
        run("ip", "netns", "add", self.switch)
        self._in(self.switch, "ip", "link", "set", "lo", "up")
        self._in(self.switch, "ip", "link", "add", "br0", "type", "bridge")
        self._in(self.switch, "ip", "link", "set", "br0", "up")
        for host, namespace in self.namespaces.items():
            port = self.ports[host]
            run("ip", "netns", "add", namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
            run("ip", "-n", self.switch, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", namespace)
            run("ip", "-n", self.switch, "link", "set", port, "master", "br0", "up")
            run("ip", "-n", namespace, "addr", "add", f"{self.addresses[host]}/24", "dev", "eth0")
            run("ip", "-n", namespace, "link", "set", "eth0", "up")

    def _in(self, namespace: str, *command: str) -> str:
        return run("ip", "netns", "exec", namespace, *command)

    def spawn(self, host: str, command: list[str], log: str, env: dict[str, str]) -> subprocess.Popen[bytes]:
        """A process on the host, its output in the log; stopped with the network."""
        with open(os.path.join(self.scratch, log), "wb") as out:
            process = subprocess.Popen(
                ["ip", "netns", "exec", self.namespaces[host], *command], stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT, env=env, start_new_session=True,
            )
        self.processes.append(process)
        return process

    def log(self, name: str) -> str:
        try:
            with open(os.path.join(self.scratch, name), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def cut(self, host: str) -> None:
        run("ip", "-n", self.switch, "link", "set", self.ports[host], "down")

    def heal(self, host: str) -> None:
        run("ip", "-n", self.switch, "link", "set", self.ports[host], "up")

    def delay(self, host: str, ms: int, jitter: int) -> None:
        """Delays the host's link by ms (+- jitter) each way."""
        n = len(self.delayed)
        port, bridge, tap_a, tap_b = self.ports[host], f"d{n}", f"ta{n}", f"tb{n}"
        sock = os.path.join(self.scratch, f"vde{n}")
        for tap in (tap_a, tap_b):
            self._in(self.switch, "ip", "tuntap", "add", "dev", tap, "mode", "tap")
        self._in(self.switch, "ip", "link", "add", bridge, "type", "bridge")
        self._in(self.switch, "ip", "link", "set", port, "master", bridge)
        self._in(self.switch, "ip", "link", "set", tap_a, "master", bridge)
        self._in(self.switch, "ip", "link", "set", tap_b, "master", "br0")
        for device in (bridge, tap_a, tap_b):
            self._in(self.switch, "ip", "link", "set", device, "up")
        pidfile = os.path.join(self.scratch, f"vde{n}.pid")
        with open(os.path.join(self.scratch, f"vde{n}.log"), "wb") as out:
            subprocess.run(
                ["ip", "netns", "exec", self.switch, "vde_switch", "--daemon", "--hub", "--tap", tap_a, "--sock", sock,
                 "--pidfile", pidfile],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT, check=True,
            )
        self.pidfiles.append(pidfile)
        with open(os.path.join(self.scratch, f"wirefilter{n}.log"), "wb") as out:
            # Its input held open and empty, as `sleep infinity |` would: it ends when the pipe closes.
            self.processes.append(subprocess.Popen(
                ["ip", "netns", "exec", self.switch, "wirefilter", "-v", f"{sock}:tap://{tap_b}", "-d", f"{ms}+{jitter}"],
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
            ))
        self.delayed[host] = n

    def stop(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        for process in self.processes:
            try:
                process.wait(timeout=COMMAND_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            if process.stdin is not None:
                process.stdin.close()
        for pidfile in self.pidfiles:
            try:
                with open(pidfile) as f:
                    os.kill(int(f.read().strip()), 9)
            except (OSError, ValueError):
                pass
        # A namespace goes once no process holds it; its links go with it.
        for namespace in [*self.namespaces.values(), self.switch]:
            for _ in range(50):
                try:
                    run("ip", "netns", "del", namespace)
                    break
                except (RuntimeError, subprocess.TimeoutExpired) as exc:
                    if "No such file" in str(exc):
                        break
                    time.sleep(0.1)
        shutil.rmtree(self.scratch, ignore_errors=True)
