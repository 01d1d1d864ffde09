#!/usr/bin/env python3
"""Runs a command under a pseudo-terminal of a given size, as a user's
terminal would, and prints everything it wrote; exits with its status.

    run_in_pty.py COLUMNS [--when TEXT --resize COLUMNS] [--when TEXT --send BYTES] -- COMMAND...

Each --when waits until TEXT has appeared in the output (after the previous
step's text) and then resizes the terminal (the command gets SIGWINCH) or
types the bytes (Python escapes: \\x03 is Ctrl-C). The whole run is bounded
by 60 s."""
import fcntl, os, pty, select, signal, struct, sys, termios, time

def winsize(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

def main():
    args = sys.argv[1:]
    columns = int(args.pop(0))
    steps = []
    while args and args[0] == "--when":
        text, action, value = args[1], args[2], args[3]
        steps.append((text.encode(), action, value))
        args = args[4:]
    if not args or args[0] != "--":
        sys.exit("usage: run_in_pty.py COLUMNS [--when TEXT --resize N|--send BYTES] -- COMMAND...")
    command = args[1:]
    pid, fd = pty.fork()
    if pid == 0:
        # The terminal has its size before the command starts.
        winsize(sys.stdout.fileno(), columns)
        os.execvp(command[0], command)
    output = b""
    seen = 0  # where the next step's text is looked for
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            output += data
        while steps:
            text, action, value = steps[0]
            at = output.find(text, seen)
            if at < 0:
                break
            seen = at + len(text)
            steps.pop(0)
            if action == "--resize":
                winsize(fd, int(value))
            else:
                os.write(fd, value.encode().decode("unicode_escape").encode("latin-1"))
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(output)
    sys.stdout.flush()
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))

main()
