"""The responses dialect of the loopback model server (see ../server.py).

handle(h, path, body, Scenario, done_text) answers the request and returns
True when the path is this dialect's, else returns False.
"""


def handle(h, path, body, Scenario, done_text):
    return False
