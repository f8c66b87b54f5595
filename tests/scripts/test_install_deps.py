"""tools/install-deps.sh names the installed packages that an install would
upgrade (a foreign architecture's library pulls this machine's own to its
version) before it installs anything. apt-get, dpkg-query and sudo are
stand-ins on PATH that log their calls; nothing is installed."""

import os
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tools", "install-deps.sh")

STAND_INS = {
    # Every package is installed except those of armhf.
    "dpkg-query": """\
        case "$*" in *:armhf*) exit 1 ;; esac
        printf 'install ok installed'
        """,
    # What apt would do: one package upgraded, two new ones.
    "apt-get": """\
        echo "apt-get $*" >> "$LOG"
        case " $* " in *" -s "*)
          echo 'Inst libc6 [2.36-9+deb12u14] (2.36-9+deb12u15 Debian-Security:12/oldstable-security [amd64])'
          echo 'Inst libc6:armhf (2.36-9+deb12u15 Debian-Security:12/oldstable-security [armhf]) []'
          echo 'Inst libbluetooth-dev:armhf (5.66-1+deb12u3 Debian-Security:12/oldstable-security [armhf])'
          echo 'Conf libc6 (2.36-9+deb12u15 Debian-Security:12/oldstable-security [amd64])' ;;
        esac
        case " $* " in *" install -y "*) echo "INSTALLING NOW" ;; esac
        """,
    "sudo": 'exec "$@"\n',
}


class InstallDeps(unittest.TestCase):
    def test_upgrades_are_named_before_the_install(self):
        with tempfile.TemporaryDirectory() as bin_dir:
            for name, body in STAND_INS.items():
                path = os.path.join(bin_dir, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + textwrap.dedent(body))
                os.chmod(path, 0o755)
            log = os.path.join(bin_dir, "log")
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], LOG=log)
            run = subprocess.run(["bash", SCRIPT, "libbluetooth-dev:armhf"], env=env,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            out = run.stdout
            self.assertIn("installing: libbluetooth-dev:armhf", out)
            notice = out.find("libc6 2.36-9+deb12u14 -> 2.36-9+deb12u15")
            self.assertNotEqual(notice, -1, out)
            self.assertLess(notice, out.index("INSTALLING NOW"), out)
            self.assertIn("upgrades packages installed on this machine", out)
            # New packages are not upgrades.
            self.assertNotIn("libc6:armhf", out.replace("installing: ", ""))
            with open(log) as f:
                calls = f.read()
            self.assertIn("install -y", calls)


if __name__ == "__main__":
    unittest.main()
