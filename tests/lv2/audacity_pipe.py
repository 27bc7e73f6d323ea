#!/usr/bin/env python3
"""Sends commands to Audacity through its scripting pipes, one after another,
and fails unless each is answered "BatchCommand finished: OK" within its time.
   audacity_pipe.py TO_PIPE FROM_PIPE COMMAND...
Audacity's end opens them in this order; the caller bounds the whole run,
and every read waits at most five minutes."""
import errno
import os
import select
import sys
import time


def answer(source, limit=300.0):
    text = b""
    while not text.endswith(b"\n\n") or b"BatchCommand finished:" not in text:
        ready, _, _ = select.select([source], [], [], limit)
        if not ready:
            return text.decode(errors="replace") + "[no answer within %d s]" % limit
        text += os.read(source, 65536)
    return text.decode(errors="replace")


def main():
    to_pipe, from_pipe, commands = sys.argv[1], sys.argv[2], sys.argv[3:]
    # Audacity's thread opens its end when it is ready: until then a
    # writer that does not wait is refused.
    deadline = time.monotonic() + 120
    while True:
        try:
            sink = os.open(to_pipe, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                print("Audacity does not read %s: %s" % (to_pipe, error))
                return 1
            time.sleep(0.1)
    os.set_blocking(sink, True)
    source = os.open(from_pipe, os.O_RDONLY)
    for command in commands:
        os.write(sink, (command + "\n").encode())
        reply = answer(source)
        print("%s\n%s" % (command, reply.strip()), flush=True)
        if "BatchCommand finished: OK" not in reply:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
