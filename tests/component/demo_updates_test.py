"""The demo host's update endpoints, with an update directory filled by make-update.sh from real
programs with version records, and signatures checked by the minisign tool."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))
import demo_updates  # noqa: E402

MINISIGN = os.environ.get("MINISIGN", "minisign")
# Executables whose records name them Zorvik.exe (version 5.0.1.0) and Zorvikpatch.exe.
CLIENT = Path(os.environ["CLIENT_PROGRAM"]).read_bytes()
UPDATER = Path(os.environ["UPDATER_PROGRAM"]).read_bytes()


def post(config, version):
    body = ("machid=M-1&macstr=00112233AABB&cip=192.168.1.5&appversion=" + version).encode("latin-1")
    return demo_updates.handle("POST", "/brevmontvip/system/chkupdate.asp", body, config)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = Path(self.tmp.name)
        self.pub, self.key = root / "k.pub", root / "k.key"
        subprocess.run([MINISIGN, "-G", "-W", "-p", self.pub, "-s", self.key], check=True, capture_output=True)
        self.build = root / "build"
        (self.build / "bin").mkdir(parents=True)
        (self.build / "bin" / "Zorvik.exe").write_bytes(CLIENT)
        (self.build / "bin" / "Zorvikpatch.exe").write_bytes(UPDATER)
        (self.build / "CMakeCache.txt").write_text("ZORVIK_FILE_VERSION:STRING=5.0.0.0\n")
        self.updates = root / "updates"
        self.config = {"update_dir": str(self.updates)}

    def tearDown(self):
        self.tmp.cleanup()

    def make_update(self, *installed, check=True):
        return subprocess.run(["bash", TOOLS / "make-update.sh", self.build / "bin", self.key, self.updates, *installed],
                              check=check, capture_output=True, text=True)


class MakeUpdateAndDownloads(Fixture):
    def test_downloads_are_the_programs_with_signatures_minisign_accepts(self):
        self.make_update()
        # The version of the client's own record.
        self.assertEqual((self.updates / "version").read_text().strip(), "5.0.1.0")
        for name, program in (("ZorvikUP.zip", CLIENT), ("ZorvikpatchUP.zip", UPDATER)):
            status, _, data = demo_updates.handle("GET", "/brevmontvip/appupdate/" + name, b"", self.config)
            data = data.read_bytes()
            self.assertEqual((status, data), (200, program))
            status, _, signature = demo_updates.handle("GET", "/brevmontvip/appupdate/" + name + ".minisig", b"",
                                                       self.config)
            signature = signature.read_bytes()
            self.assertEqual(status, 200)
            # The client accepts a signature only for the file its trusted comment names.
            trusted = signature.decode().splitlines()[2].removeprefix("trusted comment: ")
            self.assertIn("file:" + name, trusted.split("\t"))
            check = Path(self.tmp.name) / "check"
            check.write_bytes(data)
            Path(str(check) + ".minisig").write_bytes(signature)
            subprocess.run([MINISIGN, "-V", "-p", self.pub, "-m", check], check=True, capture_output=True)
        self.assertEqual([p.name for p in self.updates.iterdir() if p.name.startswith(".")], [])

    def test_programs_the_clients_would_refuse_are_not_published(self):
        # (case, Zorvik.exe, Zorvikpatch.exe, the build's version, the command's installed version)
        cases = [
            ("equal to the build's version", CLIENT, UPDATER, "5.0.1.0", (), "is version 5.0.1.0, not newer than 5.0.1.0"),
            ("older than the installed version", CLIENT, UPDATER, "5.0.0.0", ("5.0.1.1",), "not newer than 5.0.1.1"),
            ("the updater as the client", UPDATER, UPDATER, "5.0.0.0", (), "Zorvik.exe is built as Zorvikpatch.exe"),
            ("the client as the updater", CLIENT, CLIENT, "5.0.0.0", (), "Zorvikpatch.exe is built as Zorvik.exe"),
            ("a client without a record", b"#!/bin/sh\n", UPDATER, "5.0.0.0", (), "Zorvik.exe names no program"),
        ]
        for name, client, updater, built, installed, why in cases:
            with self.subTest(name):
                (self.build / "bin" / "Zorvik.exe").write_bytes(client)
                (self.build / "bin" / "Zorvikpatch.exe").write_bytes(updater)
                (self.build / "CMakeCache.txt").write_text("ZORVIK_FILE_VERSION:STRING=%s\n" % built)
                run = self.make_update(*installed, check=False)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(why, run.stderr)
                self.assertFalse(self.updates.exists())
                self.assertIsNone(demo_updates.offered_version(self.config))

    def test_nothing_offered_without_an_update_directory(self):
        for config in ({"update_dir": ""}, {}, {"update_dir": str(self.updates)}):
            self.assertIsNone(demo_updates.offered_version(config))
            status, _, _ = demo_updates.handle("GET", "/brevmontvip/appupdate/ZorvikUP.zip", b"", config)
            self.assertEqual(status, 404)
            self.assertIn(b"updatecomplete.asp", post(config, "1.0.7.0")[2])


class UpdateCheck(Fixture):
    def setUp(self):
        super().setUp()
        self.make_update()

    def test_command_follows_the_posted_version(self):
        cases = [("5.0.0.0", True), ("5.0.0.12", True), ("", True), ("5.0.1.0", False), ("5.0.1", False),
                 ("5.0.2.0", False), ("5.0.10.0", False)]
        for posted, needed in cases:
            with self.subTest(posted=posted):
                status, content_type, page = post(self.config, posted)
                self.assertEqual(status, 200)
                self.assertTrue(content_type.startswith("text/html"))
                self.assertEqual(b"chkvipclient.asp?appversion=5.0.1.0" in page, needed)
                self.assertEqual(b"updatecomplete.asp" in page, not needed)

    def test_fields_are_read_as_posted(self):
        fields = demo_updates.posted_fields(b"machid=a=b&macstr=00112233AABB&cip=10.0.0.1&appversion=1.0&x")
        self.assertEqual(fields, {"machid": "a=b", "macstr": "00112233AABB", "cip": "10.0.0.1",
                                  "appversion": "1.0&x"})

    def test_command_pages_and_foreign_paths(self):
        for path in ("/brevmontvip/system/chkvipclient.asp?appversion=5.0.1.0", "/brevmontvip/system/updatecomplete.asp"):
            status, content_type, _ = demo_updates.handle("GET", path, b"", self.config)
            self.assertEqual((status, content_type.split(";")[0]), (200, "text/html"))
        self.assertIsNone(demo_updates.handle("GET", "/brevmontvip/plugin/vipwelc.asp", b"", self.config))
        self.assertIsNone(demo_updates.handle("GET", "/brevmontvip/system/chkupdate.asp", b"", self.config))
        self.assertIsNone(demo_updates.handle("GET", "/brevmontvip/appupdate/version", b"", self.config))


if __name__ == "__main__":
    unittest.main()
