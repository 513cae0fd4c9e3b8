# A terminal program for the terminal WebSocket tests: puts its terminal in
# raw mode, prints its first argument, then reports every read of its input
# as hex ("got=..."), and its window size on every change ("size=CxR").
# Input "q" makes it exit.
import os
import signal
import sys
import tty

tty.setraw(0)


def winch(*_):
    cols, rows = os.get_terminal_size(0)
    os.write(1, f"size={cols}x{rows}\r\n".encode())


signal.signal(signal.SIGWINCH, winch)
os.write(1, (sys.argv[1] if len(sys.argv) > 1 else "").encode())
while True:
    data = os.read(0, 4096)
    if not data:
        break
    os.write(1, ("got=" + data.hex() + "\r\n").encode())
    if data == b"q":
        break
