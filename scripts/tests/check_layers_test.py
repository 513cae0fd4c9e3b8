#!/usr/bin/env python3
"""The include checker run on small trees made in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "check-layers")
REPOSITORY_TABLE = os.path.join(HERE, "..", "..", "layering.txt")

SMALL_TABLE = """\
layer base
layer core/low core/side
layer core/high
never core/low core/side
only <boost/asio> core/high
"""


def run_checker(files, table=SMALL_TABLE):
    """(exit status, output) of the checker on a tree holding `files`."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(root, "table.txt"), "w", encoding="utf-8") as f:
            f.write(table)
        done = subprocess.run([sys.executable, CHECKER, root, os.path.join(root, "table.txt")],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


CLEAN = {
    "base/b.h": "#pragma once\n",
    "core/low/l.h": '#include "base/b.h"\n',
    "core/side/s.h": '#include "core/low/l.h"\n',
    "core/high/h.cpp": '#include "core/side/s.h"\n#include <boost/asio.hpp>\n#include "h.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        # (what, files added to the clean tree, table, exit status, expected lines)
        cases = [
            ("clean tree", {}, SMALL_TABLE, 0, []),
            ("lower layer includes a later one",
             {"core/low/x.cpp": '#include "base/b.h"\n  #  include "core/high/h.h"\n'}, SMALL_TABLE, 1,
             ['core/low/x.cpp:2: includes "core/high/h.h": core/low is in layer 2, core/high in the later layer 3']),
            ("never edge inside one layer",
             {"core/low/sub/y.h": '#include "core/side/s.h"\n'}, SMALL_TABLE, 1,
             ['core/low/sub/y.h:1: includes "core/side/s.h": core/low never includes core/side']),
            ("header kept to some folders",
             {"base/z.cpp": "#include <vector>\n#include <boost/asio/post.hpp>\n"}, SMALL_TABLE, 1,
             ["base/z.cpp:2: includes <boost/asio/post.hpp>: only core/high include <boost/asio>"]),
            ("build and hidden folders are not read",
             {"build/CMakeCache.txt": "", "build/core/low/gen.cpp": '#include "core/high/h.h"\n',
              ".deps/lib/x.h": '#include "core/high/h.h"\n'}, SMALL_TABLE, 0, []),
            ("a file outside every layer",
             {"tools/t.cpp": "int main() {}\n"}, SMALL_TABLE, 2, ["tools/t.cpp: in no layer of"]),
            ("a table the checker cannot read", {}, "level base\n", 2, ["cannot read 'level base'"]),
            ("word kept to some folders",
             {"core/low/w.cpp": "// co_spawn here is prose\nint my_co_spawn_count;\nauto t = co_spawn(ex); // co_spawn\n",
              "core/high/w.cpp": "auto t = co_spawn(ex);\n"},
             SMALL_TABLE + "spelled co_spawn core/high\n", 1,
             ["core/low/w.cpp:3: writes only core/high spell co_spawn"]),
        ]
        for what, added, table, status, lines in cases:
            with self.subTest(what):
                code, out = run_checker({**CLEAN, **added}, table)
                self.assertEqual(code, status, out)
                for line in lines:
                    self.assertIn(line, out)
                # Each problem is printed once: the prose and the longer name
                # in the word case are not among them.
                self.assertEqual(out.count(": writes "), sum(": writes " in line for line in lines), out)

    def test_repository_table_refuses_the_crossings_it_names(self):
        # The session service's own helpers, reached from below it.
        files = {
            "config/env_entries.cpp": '#include "core/sessions/chat/env_allowed.h"\n',
            "core/adapters/common.cpp": '#include "core/sessions/text/unicode.h"\n',
            "core/sessions/create.cpp": '#include "core/auth/token.h"\n#include "core/crypto/random.h"\n',
            "core/db/db.cpp": '#include "core/runtime/os_error.h"\n',
            "core/paths/paths.cpp": '#include "base/env.h"\n#include <boost/beast/http.hpp>\n',
            # A coroutine started past the runtime's one start.
            "core/sessions/watch.cpp": "void go() { boost::asio::co_spawn(ex, watch(), boost::asio::detached); }\n",
        }
        with open(REPOSITORY_TABLE, encoding="utf-8") as f:
            code, out = run_checker(files, f.read())
        self.assertEqual(code, 1, out)
        for line in [
            'config/env_entries.cpp:1: includes "core/sessions/chat/env_allowed.h": config never includes core',
            'core/adapters/common.cpp:1: includes "core/sessions/text/unicode.h": core/adapters never includes core/sessions',
            'core/sessions/create.cpp:1: includes "core/auth/token.h": core/sessions never includes core/auth',
            'core/db/db.cpp:1: includes "core/runtime/os_error.h": core/db is in layer',
            "core/paths/paths.cpp:2: includes <boost/beast/http.hpp>: only",
            "core/sessions/watch.cpp:1: writes only core/runtime/launch.h, ",
            "spell co_spawn",
            "spell detached",
        ]:
            self.assertIn(line, out)
        self.assertNotIn("core/crypto/random.h", out)
        self.assertNotIn("base/env.h", out)


if __name__ == "__main__":
    unittest.main()
