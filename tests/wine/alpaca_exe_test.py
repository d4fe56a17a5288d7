#!/usr/bin/env python3
"""focuser-alpaca.exe under Wine, against the focuser simulator behind a COM port.

The checks a client of the Windows server depends on, end to end over HTTP:
the Alpaca protocol as strict clients check it, the management API and
discovery, a move on the simulator, the UniqueID and settings in the registry,
a port in use, the outage and reconnect when the COM port's device goes away
and comes back, and Ctrl-C on a terminal ending the server within 5 s with the
focuser released.

Run under scripts/wine-env (WINEPREFIX set, a wineserver running):
  alpaca_exe_test.py --exe focuser-alpaca.exe --wine LOADER --sim focuser-sim --com 5
The simulator serves $WINEPREFIX/dosdevices/comN (and its control line
comN+1); the server's settings are a registry key of this test's own, removed
at the end.
"""

import argparse
import http.client
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ARGS = None
LINK_LOST = "The focuser's serial line was lost; reconnecting"
ENVELOPE_KEYS = {"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"}


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def plain(text):
    """Wine's console on a terminal as text: a cursor step right is a blank."""
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


def wait_until(predicate, seconds, step=0.1):
    """Seconds until predicate() held, or None."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if predicate():
            return time.monotonic() - start
        time.sleep(step)
    return None


class Sim:
    """The native simulator on $WINEPREFIX/dosdevices/comN, control on comN+1.

    The prefix's links lead to the simulator's through this test's directory
    (comN -> DIR/comN -> /dev/pts/K): the simulator's own go with it, and
    the prefix's are removed before it ends, so that no COM name reaches a
    terminal that a later simulator is given the same number of."""

    def __init__(self, com, directory):
        dosdevices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
        os.makedirs(dosdevices, exist_ok=True)
        names = ("com%d" % com, "com%d" % (com + 1))
        self.links = [(os.path.join(dosdevices, n), os.path.join(directory, n)) for n in names]
        self.transcript = os.path.join(directory, "transcript")
        self.process = None

    def start(self):
        (_, device), (_, control) = self.links
        self.process = subprocess.Popen(
            [ARGS.sim, "--speed", "5000", "--link", device, "--control-link",
             control, "--transcript", self.transcript, "--exit-with-parent"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the simulator did not start")
        for link, target in self.links:
            if os.path.islink(link) and os.readlink(link) == target:
                continue
            fresh = "%s.test-%d" % (link, os.getpid())
            if os.path.lexists(fresh):
                os.unlink(fresh)
            os.symlink(target, fresh)
            os.replace(fresh, link)

    def stop(self):
        """The adapter pulled: the pseudo-terminal and the simulator's links go,
        the COM name dangles."""
        if self.process:
            self.process.terminate()
            self.process.wait(10)
            self.process = None

    def remove_links(self):
        for link, target in self.links:
            if os.path.islink(link) and os.readlink(link) == target:
                os.unlink(link)

    def commands(self):
        try:
            with open(self.transcript) as f:
                return [line.split()[1] for line in f if len(line.split()) >= 2]
        except FileNotFoundError:
            return []


class Server:
    """focuser-alpaca.exe, with its output in files, or on a terminal."""

    def __init__(self, key, extra=(), on_terminal=False, port=0):
        self.argv = [ARGS.wine, ARGS.exe, "--settings", key, "--bind", "127.0.0.1",
                     "--http-port", str(port)] + list(extra)
        if "--discovery-port" not in extra:
            self.argv += ["--discovery-port", "0"]
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        self.master = None
        self.terminal_text = ""
        if on_terminal:
            pid, master = pty.fork()
            if pid == 0:
                os.execvp(self.argv[0], self.argv)
            self.pid, self.master = pid, master
            self.process = None
        else:
            self.process = subprocess.Popen(self.argv, stdout=self.out, stderr=self.err,
                                            stdin=subprocess.DEVNULL)
            self.pid = self.process.pid

    def output(self):
        if self.master is not None:
            while select.select([self.master], [], [], 0)[0]:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    break
                if not data:
                    break
                self.terminal_text += data.decode(errors="replace")
            return plain(self.terminal_text)
        self.out.seek(0)
        return self.out.read()

    def errors(self):
        if self.master is not None:
            return self.output()
        self.err.seek(0)
        return self.err.read()

    def port(self, seconds=30):
        found = []

        def listening():
            m = re.search(r"listening on \S+ port (\d+);", self.output())
            if m:
                found.append(int(m.group(1)))
            return bool(found) or self.poll() is not None

        wait_until(listening, seconds)
        return found[0] if found else 0

    def poll(self):
        if self.process is not None:
            return self.process.poll()
        if getattr(self, "status", None) is not None:
            return self.status
        pid, status = os.waitpid(self.pid, os.WNOHANG)
        if pid == 0:
            return None
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def wait(self, seconds):
        """The exit status, or None when it did not end in time."""
        wait_until(lambda: self.poll() is not None, seconds, 0.02)
        return self.poll()

    def kill(self):
        if self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait(10)
        if self.master is not None:
            os.close(self.master)
            self.master = None


class Http:
    def __init__(self, port):
        self.port = port

    def send(self, verb, path, data="", host=None, content_type=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        headers = {"Host": host or "127.0.0.1:%d" % self.port}
        body = None
        if verb == "GET" and data:
            path += "?" + data
        elif verb != "GET":
            body = data.encode()
            headers["Content-Type"] = content_type or "application/x-www-form-urlencoded"
        c.request(verb, path, body=body, headers=headers)
        r = c.getresponse()
        text = r.read().decode(errors="replace")
        c.close()
        reply = {"status": r.status, "type": r.getheader("Content-Type", ""), "body": text}
        try:
            reply["json"] = json.loads(text)
        except ValueError:
            reply["json"] = None
        return reply

    def get(self, member, data=""):
        return self.send("GET", api(member), data)

    def put(self, member, data):
        return self.send("PUT", api(member), data)


def api(member, number=0):
    return member if member.startswith("/") else "/api/v1/focuser/%d/%s" % (number, member)


def reg(*args):
    """Wine's reg.exe (its 32-bit form: the view the settings live in)."""
    return subprocess.run(["wine", "reg"] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


class WindowsServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="alpaca-exe-test.")
        cls.key = "Software\\HalvorinTest\\alpaca-exe-%d" % os.getpid()
        cls.sim = Sim(ARGS.com, cls.dir)
        cls.sim.start()
        cls.com = "COM%d" % ARGS.com

    @classmethod
    def tearDownClass(cls):
        cls.sim.remove_links()
        cls.sim.stop()
        reg("delete", "HKLM\\" + cls.key, "/f")
        subprocess.run(["rm", "-rf", cls.dir])

    def setUp(self):
        self.servers = []
        if self.sim.process is None:
            self.sim.start()

    def tearDown(self):
        for s in self.servers:
            s.kill()

    def start(self, extra=(), on_terminal=False, port=0):
        server = Server(self.key, ["--focuser", "Halvorin Focuser=" + self.com] + list(extra),
                        on_terminal, port)
        self.servers.append(server)
        number = server.port()
        self.assertNotEqual(number, 0, "the server did not start:\n" + server.errors())
        return server, Http(number)

    def connect(self, http):
        r = http.put("connected", "Connected=true&ClientID=1&ClientTransactionID=1")
        self.assertEqual(r["json"]["ErrorNumber"], 0, r["body"])
        self.assertTrue(http.get("connected")["json"]["Value"])

    def wait_member(self, http, member, predicate, seconds):
        return wait_until(lambda: predicate(http.get(member)), seconds, 0.2)

    def test_protocol_as_strict_clients_check_it(self):
        udp = free_port(socket.SOCK_DGRAM)
        server, http = self.start(["--discovery-port", str(udp)])

        # Management API, with exact key casing.
        versions = http.send("GET", "/management/apiversions", "ClientTransactionID=3")
        self.assertEqual(versions["type"], "application/json; charset=utf-8")
        self.assertEqual(set(versions["json"]), ENVELOPE_KEYS | {"Value"})
        self.assertEqual(versions["json"]["Value"], [1])
        self.assertEqual(versions["json"]["ClientTransactionID"], 3)
        description = http.send("GET", "/management/v1/description")["json"]["Value"]
        for key in ("ServerName", "Manufacturer", "ManufacturerVersion", "Location"):
            self.assertTrue(description.get(key), key)
        devices = http.send("GET", "/management/v1/configureddevices")["json"]["Value"]
        self.assertEqual(len(devices), 1)
        self.assertEqual(devices[0]["DeviceName"], "Halvorin Focuser")
        self.assertEqual(devices[0]["DeviceType"], "Focuser")
        self.assertRegex(devices[0]["UniqueID"],
                         "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

        # Syntax errors are 400 in plain text before the device is reached.
        bad = [("GET", "/api/v1/focuser/0/Position", ""), ("GET", "/api/v1/focuser/1/position", ""),
               ("GET", "/api/v2/focuser/0/position", ""), ("GET", "unknownmember", ""),
               ("PUT", "position", ""), ("PUT", "move", "position=100"),
               ("PUT", "move", "Position=1.5"), ("PUT", "move", "Position=2147483648"),
               ("PUT", "connected", "Connected=1"), ("PUT", "connected", "connected=true"),
               ("GET", "position", "ClientTransactionID=-1"),
               ("PUT", "move", "ClientID=&Position=5")]
        for verb, path, data in bad:
            r = http.send(verb, api(path), data)
            self.assertEqual(r["status"], 400, "%s %s [%s]: %s" % (verb, path, data, r["body"]))
            self.assertEqual(r["type"], "text/plain; charset=utf-8", path)
            self.assertTrue(r["body"], path)

        # Transaction numbers: a PUT's miscased ClientTransactionID is not
        # echoed (strict clients count an echo as an issue); server numbers rise.
        last = 0
        for verb, member, data, echoed in [
                ("GET", "position", "ClientTransactionID=77", 77),
                ("GET", "position", "clienttransactionid=78&clientid=2", 78),
                ("PUT", "move", "ClientTransactionID=9&Position=5", 9),
                ("PUT", "move", "clienttransactionid=11&Position=5", 0),
                ("PUT", "halt", "ClientTransactionID=12", 12)]:
            r = http.send(verb, api(member), data)
            self.assertEqual(r["status"], 200, r["body"])
            self.assertTrue(ENVELOPE_KEYS <= set(r["json"]), r["body"])
            if verb == "GET":
                self.assertIn("Value", r["json"], "a GET has a Value, even in error: " + r["body"])
            self.assertEqual(r["json"]["ClientTransactionID"], echoed, data)
            self.assertGreater(r["json"]["ServerTransactionID"], last)
            last = r["json"]["ServerTransactionID"]

        # Not connected: 0x407; connected, a move past the end is clamped.
        self.assertEqual(http.get("position")["json"]["ErrorNumber"], 0x407)
        self.connect(http)
        self.assertEqual(http.get("maxstep")["json"]["Value"], 7000)
        self.assertEqual(http.put("move", "Position=99999")["json"]["ErrorNumber"], 0)
        self.assertIsNotNone(
            self.wait_member(http, "ismoving", lambda r: r["json"]["Value"] is False, 30))
        self.assertEqual(http.get("position")["json"]["Value"], 7000)
        state = {v["Name"]: v["Value"] for v in http.get("devicestate")["json"]["Value"]}
        self.assertEqual(state["Position"], 7000)
        self.assertIs(state["IsMoving"], False)
        self.assertEqual(http.put("halt", "")["json"]["ErrorNumber"], 0x400)

        # A request naming another host is refused (DNS rebinding).
        self.assertEqual(http.send("GET", api("position"), host="rebinding.example")["status"],
                         403)
        page = http.send("GET", "/setup/v1/focuser/0/setup")
        self.assertEqual(page["status"], 200)
        self.assertIn("text/html", page["type"])
        # The setup page chooses among COM ports, the focuser's one chosen.
        self.assertRegex(page["body"], r'<option value="//\./%s" selected' % self.com)
        self.assertNotIn("/dev/tty", page["body"])

        # Discovery on loopback.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(b"alpacadiscovery1", ("127.0.0.1", udp))
            answer, _ = s.recvfrom(256)
        self.assertEqual(json.loads(answer), {"AlpacaPort": http.port})

    def test_settings_and_unique_id_live_in_the_registry_and_a_taken_port_is_refused(self):
        ids = []
        for _ in range(2):
            server, http = self.start(["--log-level", "warning"])
            ids.append(http.send("GET", "/management/v1/configureddevices")["json"]["Value"][0]
                       ["UniqueID"])
            # A second server on the same port is refused, and says why.
            second = Server(self.key, port=http.port)
            self.servers.append(second)
            self.assertEqual(second.wait(30), 1)
            self.assertIn("already in use", second.errors())
            self.assertEqual(http.send("GET", "/management/apiversions")["status"], 200,
                             "the first one serves on")
            server.kill()
        self.assertEqual(ids[0], ids[1], "kept over a restart")
        query = reg("query", "HKLM\\%s\\Server" % self.key, "/v", "UniqueID")
        self.assertIn(ids[0], query.stdout)
        # --focuser NAME=COMn set the driver's own COM value of focuser 0.
        query = reg("query", "HKLM\\" + self.key, "/v", "COM")
        self.assertRegex(query.stdout, r"COM\s+REG_SZ\s+%d\b" % (ARGS.com - 1))

    def test_outage_and_reconnect_when_the_port_goes_and_comes_back(self):
        server, http = self.start()
        self.connect(http)
        self.assertEqual(http.get("position")["json"]["ErrorNumber"], 0)

        self.sim.stop()
        seen = self.wait_member(http, "connected", lambda r: r["json"]["Value"] is False, 20)
        self.assertIsNotNone(seen, "connected never read false")
        self.assertTrue(http.get("connecting")["json"]["Value"], "it is reconnecting")
        for member in ("position", "ismoving", "devicestate"):
            r = http.get(member)["json"]
            self.assertEqual(r["ErrorNumber"], 0x407, member)
            self.assertEqual(r["ErrorMessage"], LINK_LOST, member)
        self.assertEqual(http.put("move", "Position=2000")["json"]["ErrorMessage"], LINK_LOST)

        self.sim.start()  # the same COM name comes back
        back = self.wait_member(http, "position", lambda r: r["json"]["ErrorNumber"] == 0, 40)
        self.assertIsNotNone(back, "the focuser never came back:\n" + server.errors())
        self.assertTrue(http.get("connected")["json"]["Value"])
        self.assertEqual(http.put("move", "Position=2000")["json"]["ErrorNumber"], 0)
        self.assertIsNotNone(
            self.wait_member(http, "ismoving", lambda r: r["json"]["Value"] is False, 30),
            "the move never ended:\n%s\n%s" % (server.errors(), self.sim.commands()))
        self.assertEqual(http.get("position")["json"]["Value"], 2000)
        csv = http.send("GET", "/setup/v1/focuser/0/log.csv")["body"]
        self.assertIn("Reconnected", csv)
        print("outage seen after %.1f s, back after %.1f s" % (seen, back), file=sys.stderr)

    def test_ctrl_c_on_a_terminal_releases_the_focuser_within_5_s(self):
        server, http = self.start(on_terminal=True)
        self.connect(http)
        before = len(self.sim.commands())
        os.write(server.master, b"\x03")
        start = time.monotonic()
        status = server.wait(15)
        took = time.monotonic() - start
        self.assertEqual(status, 0, server.output())
        self.assertLess(took, 5.0, "Ctrl-C ends the server within 5 s")
        # The last bytes reach the simulator a few byte-times after the end.
        wait_until(lambda: self.sim.commands()[-1:] == ["FFMODE"], 5)
        self.assertEqual(self.sim.commands()[-1:], ["FFMODE"], self.sim.commands()[before:])
        print("Ctrl-C to exit: %.2f s" % took, file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--com", type=int, default=5)
    ARGS, rest = parser.parse_known_args()
    if "WINEPREFIX" not in os.environ:
        print("alpaca_exe_test: WINEPREFIX is not set (run under scripts/wine-env)",
              file=sys.stderr)
        return 2
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
