#!/usr/bin/env python3
"""Gives back what dead JACK servers of this user still hold.

JACK keeps its servers in a machine-wide table of eight entries (in its
shared registry). A server killed with SIGKILL, or taken down with a test
that timed out, keeps its entry, its shared segments, its semaphores and
its socket; the entry is only given back when a server of the same name
starts again. Servers of other checkouts and killed runs fill the table
that way, and then no new server starts ("no room for the server").

This gives back, under the registry's own lock, the entries of this user's
servers whose process is gone (or whose process id now belongs to another
program that is no server), the segments such processes allocated, and the
semaphore and socket files in JACK's folder that belong to no server that
runs. It touches no running process and nothing of another user.
    jack_reclaim.py [-v]      (-v: say what was given back)
"""
import ctypes
import ctypes.util
import errno
import mmap
import os
import re
import struct
import sys

JACK_DIR = "/dev/shm"  # where JACK keeps its registry, segments, semaphores and sockets
REGISTRY = os.path.join(JACK_DIR, "jack-shm-registry")
REGISTRY_LOCK_KEY = 0x282929  # the System V semaphore JACK locks its registry with
REGISTRY_MAGIC = 0x4A41434B
MAX_SERVERS = 8
HEADER = 24  # magic, protocol, type, size, header length, entry length
SEM_UNDO = 0x1000
SERVER_PROGRAMS = ("jackd", "jackdbus")


class SemBuf(ctypes.Structure):
    _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short), ("sem_flg", ctypes.c_short)]


class TimeSpec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def registry_lock(semid, op):
    """Takes (op -1) or gives back (op +1) the registry's lock; False if it was held for 10 s."""
    buf = SemBuf(0, op, SEM_UNDO)
    wait = TimeSpec(10, 0)
    while libc.semtimedop(semid, ctypes.byref(buf), 1, ctypes.byref(wait)) != 0:
        if ctypes.get_errno() != errno.EINTR:
            return False
    return True


def process_exists(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def program_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return ""


def bound_sockets():
    """The paths of the Unix sockets that are bound now."""
    paths = set()
    try:
        with open("/proc/net/unix") as table:
            next(table)
            for line in table:
                fields = line.split()
                if len(fields) >= 8:
                    paths.add(fields[7])
    except OSError:
        pass
    return paths


def main():
    verbose = "-v" in sys.argv[1:]
    uid = os.getuid()
    say = (lambda text: print("jack_reclaim: " + text)) if verbose else (lambda text: None)
    if not os.path.exists(REGISTRY):
        return 0
    semid = libc.semget(REGISTRY_LOCK_KEY, 1, 0)
    if semid < 0:
        return 0
    try:
        fd = os.open(REGISTRY, os.O_RDWR)
    except OSError:
        return 0  # another user's registry: nothing of ours to give back
    if not registry_lock(semid, -1):
        os.close(fd)
        print("jack_reclaim: JACK's registry stayed locked for 10 s; left as it is")
        return 0
    try:
        with mmap.mmap(fd, 0) as registry:
            magic, _protocol, _kind, size, header_length, entry_length = struct.unpack_from("<IHxxiiii", registry, 0)
            stride = (header_length - HEADER) // MAX_SERVERS
            if magic != REGISTRY_MAGIC or size > len(registry) or stride <= 4 or entry_length <= 12:
                return 0
            sockets = bound_sockets()
            prefix = "jack-%d:" % uid
            live = set()
            for i in range(MAX_SERVERS):
                at = HEADER + i * stride
                pid, = struct.unpack_from("<i", registry, at)
                name = bytes(registry[at + 4:at + stride]).split(b"\0")[0].decode("utf-8", "replace")
                if pid == 0:
                    continue
                if not (name.startswith(prefix) and name.endswith(":")):
                    live.add(None)  # another user's, or a form we do not know: kept
                    continue
                server = name[len(prefix):-1]
                socket = os.path.join(JACK_DIR, "jack_%s_%d_0" % (server, uid))
                # A process id the kernel gave to a new program since: no server there.
                running = process_exists(pid) and (program_of(pid) in SERVER_PROGRAMS or socket in sockets)
                if running:
                    live.add(server)
                    continue
                registry[at:at + stride] = bytes(stride)
                say("gave back the entry of %s (process %d)" % (server, pid))
            # The segments of processes that are gone (JACK keeps the entry's index).
            for i in range((size - header_length) // entry_length):
                at = header_length + i * entry_length
                _index, allocator, _size = struct.unpack_from("<iii", registry, at)
                segment = bytes(registry[at + 12:at + entry_length]).split(b"\0")[0].decode("utf-8", "replace")
                if allocator == 0 or process_exists(allocator):
                    continue
                if not re.fullmatch(r"/jack-%d-\d+" % uid, segment):
                    continue
                try:
                    os.unlink(JACK_DIR + segment)
                except FileNotFoundError:
                    pass
                registry[at + 4:at + entry_length] = bytes(entry_length - 4)
                say("removed the segment %s of process %d" % (segment, allocator))
            # Semaphores and sockets of this user's servers that do not run.
            for bound in sockets:
                found = re.fullmatch(re.escape(JACK_DIR) + r"/jack_(.+)_%d_0" % uid, bound)
                if found:
                    live.add(found.group(1))
            for entry in os.listdir(JACK_DIR):
                path = os.path.join(JACK_DIR, entry)
                if entry.startswith("jack_sem.%d_" % uid):
                    rest = entry[len("jack_sem.%d_" % uid):]
                    if any(server and rest.startswith(server + "_") for server in live):
                        continue
                elif re.fullmatch(r"jack_.+_%d_\d+" % uid, entry):
                    if path in sockets or any(server and entry.startswith("jack_%s_%d_" % (server, uid))
                                              for server in live):
                        continue
                else:
                    continue
                try:
                    if os.lstat(path).st_uid != uid:
                        continue
                    os.unlink(path)
                    say("removed " + entry)
                except OSError:
                    pass
    finally:
        registry_lock(semid, 1)
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
