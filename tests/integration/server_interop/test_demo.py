# SPDX-License-Identifier: MIT
"""The demo (examples/protected_server/run_demo.sh): its scripted curl
session shows each step with the expected outcome, and it stops by itself.

The build directory comes from the environment: BUILD_DIR."""

import os
import re
import unittest

import interop

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "..", "examples", "protected_server", "run_demo.sh")


def sections(text):
    """The output split at the "== N." headings: {N: text}."""
    parts = re.split(r"^== (\d)\. .*$", text, flags=re.M)
    return {int(parts[i]): parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def statuses(text):
    return [int(s) for s in re.findall(r"^    HTTP/1\.1 (\d{3})", text, re.M)]


class Demo(unittest.TestCase):
    def test_scripted_session(self):
        interop.require_sandbox()
        out = interop.run(["bash", DEMO, os.environ["BUILD_DIR"]], timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        steps = sections(out.stdout)
        self.assertEqual(sorted(steps), [1, 2, 3, 4], out.stdout)

        self.assertEqual(statuses(steps[1]), [401])
        challenges = re.findall(r"^    WWW-Authenticate: (\w+) ", steps[1], re.M)
        self.assertEqual(challenges, ["Digest", "Basic"])

        self.assertEqual(statuses(steps[2]), [401, 200])
        self.assertRegex(steps[2], r'Authentication-Info: qop=auth, rspauth="[0-9a-f]{32}", '
                                   r'cnonce="[^"]+", nc=00000001')
        self.assertIn("| authenticated with Digest", steps[2])

        self.assertEqual(statuses(steps[3]), [200])
        self.assertIn("| authenticated with Basic", steps[3])

        self.assertEqual(statuses(steps[4]), [401, 401, 401])
        self.assertNotIn("| authenticated", steps[4])
        self.assertTrue(out.stdout.rstrip().endswith("The service has stopped."), out.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
