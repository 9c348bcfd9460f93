"""A path that names a FIFO, a device, a socket or a directory: save refuses to replace it, load refuses
to read it (a FIFO without a writer would block a read for ever), as root and as any other user."""

import contextlib
import json
import os
import pwd
import shutil
import signal
import socket
import stat
import tempfile
import time

import pytest

import zelk

def make(kind, target):
    """Makes a special file at target; returns what must stay open while it is used."""
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(target)
        return server
    elif kind == "device":
        os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    elif kind == "link to a device":
        # Root links to a node of its own: a save that went wrong must never replace a real device.
        if os.geteuid() == 0:
            node = os.path.join(os.path.dirname(target), "node")
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.symlink(node, target)
        else:
            os.symlink("/dev/null", target)
    elif kind == "directory":
        os.mkdir(target)
    return contextlib.nullcontext()


def save_and_load(target):
    """What save and load over the special file at target did, and whether it is still there, as it was."""
    before = os.stat(target)
    index = zelk.Index("euclidean")
    index.add_many([[0.0, 1.0], [2.0, 3.0]])
    outcome = {}
    for call in ("save", "load"):
        try:
            index.save(target) if call == "save" else zelk.Index.load(target)
            outcome[call] = ["no error", ""]
        except (OSError, ValueError) as exc:
            outcome[call] = [type(exc).__name__, str(exc)]
    after = os.stat(target)
    outcome["kept"] = (before.st_ino, before.st_mode, before.st_rdev) == (after.st_ino, after.st_mode, after.st_rdev)
    outcome["left"] = sorted(os.listdir(os.path.dirname(target)))
    return outcome


def in_child(target, account):
    """save_and_load in a child process, as the user ``account`` if one is given; bounded in time, since
    a read of a FIFO without a writer would wait for ever."""
    if account is not None:
        os.chown(os.path.dirname(target), account.pw_uid, account.pw_gid)
        # Every module they import, imported here: another user may not be able to read this Python's.
        with tempfile.TemporaryDirectory() as scratch:
            zelk.Index("euclidean").save(os.path.join(scratch, "f"))
            zelk.Index.load(os.path.join(scratch, "f"))
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover (the child)
        code = 1
        try:
            os.close(read)
            if account is not None:
                os.setgroups([])
                os.setgid(account.pw_gid)
                os.setuid(account.pw_uid)
            try:
                outcome = save_and_load(target)
            except BaseException as exc:
                outcome = {"failed": repr(exc)}
            os.write(write, json.dumps(outcome).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    deadline = time.monotonic() + 60
    while os.waitpid(child, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            pytest.fail("save or load over a special file hung")
        time.sleep(0.01)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    outcome = json.loads(data)
    assert "failed" not in outcome, outcome
    return outcome


KINDS = ["fifo", "socket", "device", "link to a device", "directory"]
WORDS = {
    "fifo": "a FIFO", "socket": "a socket", "device": "a character device", "link to a device": "a character device",
    "directory": "a directory",
}


def root():
    return os.geteuid() == 0


@pytest.mark.parametrize("user", ["this user", "nobody"])
@pytest.mark.parametrize("kind", KINDS)
def test_special_files_are_neither_replaced_nor_read(request, kind, user):
    # In a directory of its own that any user may reach.
    directory = tempfile.mkdtemp(prefix="zelk-special-")
    os.chmod(directory, 0o755)
    request.addfinalizer(lambda: shutil.rmtree(directory, ignore_errors=True))
    if user == "nobody" and not root():
        pytest.skip("trying as another user needs root")
    if kind == "device" and not root():
        pytest.skip("only root makes a device node (other users try a link to /dev/null)")
    target = os.path.join(directory, "target")
    with make(kind, target):
        outcome = in_child(target, pwd.getpwnam("nobody") if user == "nobody" else None)
    assert outcome["kept"], outcome
    # Nothing written beside it either.
    assert set(outcome["left"]) <= {"target", "node"}
    for call in ("save", "load"):
        error, message = outcome[call]
        assert error in ("OSError", "IsADirectoryError"), (call, outcome)
        assert WORDS[kind] in message and "target" in message, (call, message)
