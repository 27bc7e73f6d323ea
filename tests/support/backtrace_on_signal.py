# Run by gdb in batch mode (see crash_backtrace.sh): runs the program gdb was
# given and quits with its exit status. When a fatal signal stops it, the
# stack of the thread that received the signal goes to the file named by
# CATHEDRIX_BACKTRACE_FILE, one frame a line with the object its code is in
# ("#2 0x7f... in free from /lib/x86_64-linux-gnu/libc.so.6"), and gdb quits
# with 128 + the signal's number, as a shell reports such an end.
import os

import gdb

FATAL = ("SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL", "SIGSYS", "SIGTRAP")


def setting(command):
    try:
        gdb.execute(command, to_string=True)
    except gdb.error:
        pass  # a setting this gdb does not know


def object_of(pc):
    name = gdb.solib_name(pc)
    if name:
        return name
    # Not in a shared object: in the program itself (after any exec).
    return gdb.current_progspace().filename or "??"


def stack_lines():
    lines = []
    frame = gdb.newest_frame()
    level = 0
    while frame is not None and level < 200:
        pc = frame.pc()
        where = ""
        sal = frame.find_sal()
        if sal.symtab is not None:
            where = " at %s:%d" % (sal.symtab.filename, sal.line)
        lines.append("#%d 0x%x in %s%s from %s" % (level, pc, frame.name() or "??", where, object_of(pc)))
        try:
            frame = frame.older()
        except gdb.error:
            break
        level += 1
    return lines


def main():
    for command in ("set pagination off", "set confirm off", "set print thread-events off",
                    "set print inferior-events off",
                    "set disable-randomization off", "set debuginfod enabled off",
                    # Signals the program lives with (JACK's, timers, pipes) go to it
                    # unseen; only the ones that end a process stop it here.
                    "handle all nostop noprint pass",
                    "handle %s stop print" % " ".join(FATAL)):
        setting(command)
    gdb.execute("run")
    inferior = gdb.selected_inferior()
    if inferior.pid == 0 or not inferior.threads():
        signal = gdb.convenience_variable("_exitsignal")
        if signal is not None:
            gdb.execute("quit %d" % (128 + int(signal)))
        code = gdb.convenience_variable("_exitcode")
        gdb.execute("quit %d" % (int(code) if code is not None else 1))
    number = int(gdb.parse_and_eval("$_siginfo")["si_signo"])
    thread = gdb.selected_thread()
    lines = ["signal %d in thread %d (%s) of process %d" % (number, thread.num, thread.name or "", inferior.pid)]
    try:
        lines += stack_lines()
    except gdb.error as e:
        lines.append("no stack: %s" % e)
    with open(os.environ["CATHEDRIX_BACKTRACE_FILE"], "w") as out:
        out.write("\n".join(lines) + "\n")
    gdb.execute("kill")
    gdb.execute("quit %d" % (128 + number))


main()
