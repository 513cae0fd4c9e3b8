#!/usr/bin/env python3
"""What scripts/serve and scripts/install-deps ask the package managers for.

The scripts run in a copy of the scripts folder, with stand-ins for apt,
dpkg, npm, sudo and CMake first on the PATH that only write down how they
were called: nothing is installed, built or fetched.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..")

# Every stand-in appends its name and arguments, one line per call.
STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
"""

# What the program's build and run need, and what only the tests need.
PROGRAM = ["g++", "cmake", "ninja-build", "git", "libboost1.81-dev", "libsqlite3-dev", "libssl-dev"]
TESTS_ONLY = ["libgtest-dev", "libgmock-dev", "libbenchmark-dev", "python3-jsonschema", "wrk"]


def run_script(name, *args):
    """The calls the stand-ins saw while scripts/`name` ran, and its exit status."""
    with tempfile.TemporaryDirectory() as root:
        tree = os.path.join(root, "checkout")
        os.makedirs(os.path.join(tree, "scripts"))
        for script in ("serve", "build", "install-deps"):
            shutil.copy2(os.path.join(SCRIPTS, script), os.path.join(tree, "scripts", script))
        # The program the build would have made.
        program = os.path.join(tree, "build", "core-bin", "kelvo-core")
        os.makedirs(os.path.dirname(program))
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        # dpkg-query lists nothing: every package counts as missing.
        for tool in ("apt-get", "dpkg-query", "npm", "cmake", "runuser"):
            with open(os.path.join(bin_dir, tool), "w", encoding="utf-8") as f:
                f.write(STAND_IN)
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        # Outside CI the scripts ask through sudo: the stand-in runs the
        # command, itself a stand-in.
        with open(os.path.join(bin_dir, "sudo"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec "$@"\n')
        os.chmod(os.path.join(bin_dir, "sudo"), 0o755)
        shutil.copy2(os.path.join(bin_dir, "cmake"), program)
        calls = os.path.join(root, "calls")
        env = {"PATH": bin_dir + ":/usr/bin:/bin", "CALLS": calls, "HOME": root}
        done = subprocess.run([os.path.join(tree, "scripts", name), *args], env=env, capture_output=True, text=True,
                              timeout=120)
        lines = []
        if os.path.exists(calls):
            with open(calls, encoding="utf-8") as f:
                lines = f.read().splitlines()
        return done.returncode, lines, done.stderr


def installed(lines):
    """The packages apt-get was asked to install."""
    packages = []
    for line in lines:
        words = line.split()
        if words[:2] == ["apt-get", "install"]:
            packages += [w for w in words[2:] if not w.startswith("-")]
    return packages


class SetupScriptsTest(unittest.TestCase):
    def test_serve_installs_only_what_the_program_needs(self):
        status, lines, err = run_script("serve", "--port", "0")
        self.assertEqual(status, 0, err)
        packages = installed(lines)
        for p in PROGRAM:
            self.assertIn(p, packages)
        for p in TESTS_ONLY + ["nodejs", "npm"]:
            self.assertNotIn(p, packages)
        self.assertFalse([line for line in lines if line.startswith("npm")], lines)
        # A new build folder leaves the tests and benchmarks out, and the
        # program then serves with the arguments given.
        configure = [line for line in lines if line.startswith("cmake -S")]
        self.assertEqual(len(configure), 1, lines)
        self.assertIn("-DKELVO_BUILD_TESTS=OFF", configure[0])
        self.assertIn("-DKELVO_BUILD_BENCH=OFF", configure[0])
        self.assertIn("cmake --build build --target kelvo-core", lines)
        self.assertEqual(lines[-1], "kelvo-core serve --port 0")

    def test_install_deps_installs_the_test_tools_too(self):
        status, lines, err = run_script("install-deps")
        self.assertEqual(status, 0, err)
        packages = installed(lines)
        for p in PROGRAM + TESTS_ONLY:
            self.assertIn(p, packages)
        self.assertTrue([line for line in lines if line.startswith("npm install")], lines)

    def test_install_deps_refuses_an_unknown_argument(self):
        status, lines, err = run_script("install-deps", "--everything")
        self.assertEqual(status, 2)
        self.assertEqual(err, "usage: scripts/install-deps [--program]\n")
        self.assertEqual(lines, [])


if __name__ == "__main__":
    unittest.main()
