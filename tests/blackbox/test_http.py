"""alarm_server --http: every command of the API with good and refused
values, the refusals of method, content type, path and size, the password,
another site's Origin and Host, the event stream, and the start refused on a
LAN address without a password."""

import os
import socket
import unittest

from harness import faketime_env, free_port, wait_until
from httplib import LONG, Events, HttpFixture, basic, post, request, state
from test_daily import MONDAY, at


def without_remaining(s):
    return {k: v for k, v in s.items() if k not in ("remaining",)}


class Commands(HttpFixture):
    def test_each_command_good_and_refused(self):
        self.start_http(["--alarm=06:45@mon-fri 07:30@sat"],
                        faketime=faketime_env(at(MONDAY, 5, 0)))
        p = self.http_port
        # (command, value, what the state shows after it) for a good value;
        # then refused values of the same command, the state unchanged.
        rows = [
            ("alarm", "06:50", lambda s: s["alarm"] == "06:50"),
            ("days", "mon,wed", lambda s: s["days"] == "mon,wed"),
            ("alarm_2", "08:15", lambda s: s["alarms"][1]["time"] == "08:15"),
            ("days_2", "sun", lambda s: s["alarms"][1]["days"] == "sun"),
            ("alarms", "06:00@mon 07:00@tue 08:00@wed",
             lambda s: [a["time"] for a in s["alarms"]] == ["06:00", "07:00", "08:00"]),
            ("alarm_3", "09:09", lambda s: s["alarms"][2]["time"] == "09:09"),
            ("days_3", "sat-sun", lambda s: s["alarms"][2]["days"] in ("sat,sun", "sat-sun")),
            ("skip", "ON", lambda s: s["skip_next"]),
            ("skip", "OFF", lambda s: not s["skip_next"]),
            # Off switches it off in its place, its time kept.
            ("alarm_3", "off", lambda s: len(s["alarms"]) == 3 and not s["alarms"][2]["on"]
             and s["alarms"][2]["time"] == "09:09"),
            ("alarm_3", "on", lambda s: s["alarms"][2]["on"]),
        ]
        for command, value, check in rows:
            with self.subTest(command=command, value=value):
                reply = post(p, command, value)
                self.assertEqual(reply.status, 200, reply)
                self.assertTrue(check(reply.json()), reply.json())
                self.assertTrue(check(state(p)))
        self.assertIn("alarm set to 06:50 from HTTP", self.server.stdout.text())

        refused = [
            ("alarm", "25:00"), ("alarm", "6.45"), ("alarm", ""),
            ("days", "someday"), ("alarms", "07:00 99:99"), ("alarms", "07:15\u0000x"),
            ("alarm_2", "nine"), ("alarm_4", "07:00"), ("days_4", "mon"),
            ("skip", "maybe"), ("acknowledge", None), ("snooze", None),
        ]
        before = without_remaining(state(p))
        for command, value in refused:
            with self.subTest(command=command, value=value):
                reply = post(p, command, value)
                self.assertEqual(reply.status, 400, reply)
                self.assertTrue(reply.json()["error"], reply)
                self.assertEqual(without_remaining(state(p)), before)
        # A refused value is logged once, not once per request.
        self.assertEqual(self.server.stdout.text().count("(400)"), 1, self.server.stdout.text())

    def test_requests_refused_by_method_type_path_and_size(self):
        self.start_http(["--alarm=06:45"])
        p = self.http_port
        json_type = {"Content-Type": "application/json"}
        rows = [
            ("GET", "/api/alarm", None, {}, 405),
            ("PUT", "/api/state", None, {}, 405),
            ("DELETE", "/", None, {}, 405),
            ("POST", "/api/state", "{}", json_type, 405),
            ("POST", "/api/alarm", '{"value": "07:00"}', {"Content-Type": "text/plain"}, 415),
            ("POST", "/api/alarm", '{"value": "07:00"}',
             {"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ("POST", "/api/alarm", '{"value": "07:00"}', {}, 415),
            ("OPTIONS", "/api/alarm", None, {"Access-Control-Request-Method": "POST"}, 405),
            ("GET", "/api/state", None, {"X-Big": "x" * 20000}, 431),
            ("GET", "/nothing", None, {}, 404),
            ("GET", "/api/", None, {}, 404),
            ("POST", "/api/reboot", "{}", json_type, 404),
            ("POST", "/api/alarm", '{"value": "' + "7" * 5000 + '"}', json_type, 413),
            ("POST", "/api/alarm", "not json", json_type, 400),
            ("POST", "/api/alarm", '["07:00"]', json_type, 400),
            ("POST", "/api/alarm", '{"value": 700}', json_type, 400),
            ("GET", "/", None, {}, 200),
            ("GET", "/api/state", None, {}, 200),
            ("POST", "/api/alarm", '{"value": "07:00"}',
             {"Content-Type": "application/json; charset=utf-8"}, 200),
        ]
        for method, path, body, headers, status in rows:
            with self.subTest(method=method, path=path, status=status):
                reply = request(p, method, path, body, headers)
                self.assertEqual(reply.status, status, reply)
                # No preflight is ever granted.
                self.assertNotIn("Access-Control-Allow-Origin", reply.headers)
        self.assertEqual(state(p)["alarm"], "07:00")
        page = request(p, "GET", "/")
        self.assertTrue(page.headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"<title>Alarm clock</title>", page.body)
        self.assertIn("connect-src 'self'", page.headers["Content-Security-Policy"])
        # A body over 4 KiB sent without a length (chunked) is refused too.
        with socket.create_connection(("127.0.0.1", p), timeout=LONG) as conn:
            body = b'{"value": "' + b"7" * 5000 + b'"}'
            conn.sendall(b"POST /api/alarm HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                         b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                         b"\r\n%x\r\n%s\r\n0\r\n\r\n" % (p, len(body), body))
            self.assertRegex(conn.recv(4096), rb"^HTTP/1\.1 413 ")
        self.assertEqual(state(p)["alarm"], "07:00")

    def test_ringing_snoozed_and_stopped_over_http_seen_on_the_event_stream(self):
        self.start_http(["--alarm=06:45", "--snooze-minutes=5"],
                        faketime=faketime_env(at(MONDAY, 6, 44, 57)))
        p = self.http_port
        events = Events(p)
        self.addCleanup(events.close)
        self.assertIsNotNone(events.wait(lambda s: s["phase"] == "window"))
        ringing = events.wait(lambda s: s["phase"] == "ringing")
        self.assertIsNotNone(ringing, events.raw[-2000:])
        self.assertEqual(post(p, "snooze").status, 200)
        self.assertIsNotNone(events.wait(lambda s: s["phase"] == "snoozed"), events.raw[-2000:])
        self.assertEqual(post(p, "snooze").status, 400)  # not ringing now
        self.assertEqual(post(p, "acknowledge").status, 200)
        self.assertIsNotNone(events.wait(lambda s: s["phase"] == "acknowledged"))
        # The journal names where the acknowledgement came from.
        self.assertTrue(self.server.stdout.wait_for(b"alarm acknowledged from HTTP\n", LONG),
                        self.server.stdout.text()[-2000:])
        self.assertEqual(state(p)["buzzer"], 0)


class Security(HttpFixture):
    def test_password_none_wrong_right(self):
        path = self.password_file("correct horse")
        self.start_http(["--alarm=06:45", f"--http-password-file={path}"])
        p = self.http_port
        rows = [({}, 401), (basic("me", "wrong"), 401), (basic("me", "correct hors"), 401),
                (basic("me", "correct horse!"), 401), ({"Authorization": "Bearer x"}, 401),
                ({"Authorization": "Basic !!!"}, 401),
                (basic("anyone", "correct horse"), 200), (basic("", "correct horse"), 200)]
        for headers, status in rows:
            with self.subTest(headers=headers):
                for path_ in ("/", "/api/state"):
                    self.assertEqual(request(p, "GET", path_, headers=headers).status, status)
                reply = post(p, "alarm", "07:10", headers=headers)
                self.assertEqual(reply.status, status, reply)
        unauthorised = request(p, "GET", "/api/state")
        self.assertIn("Basic", unauthorised.headers["WWW-Authenticate"])
        out = self.server.stdout.text() + self.server.stderr.text()
        self.assertNotIn("correct horse", out)
        self.assertEqual(out.count("(401)"), 1, out)
        self.assertIn("with a password", out)

    def test_other_sites_and_hosts_refused(self):
        self.start_http(["--alarm=06:45", "--http-host=alarm.local"])
        p = self.http_port
        own = f"127.0.0.1:{p}"
        rows = [
            ({"Host": "evil.example"}, 421),
            ({"Host": f"evil.example:{p}"}, 421),
            ({"Host": f"127.0.0.1:{p + 1}"}, 421),
            ({"Host": f"10.0.0.1:{p}"}, 421),
            ({"Host": ""}, 421),
            ({"Host": f"alarm.local:{p}"}, 200),
            ({"Host": f"ALARM.local:{p}"}, 200),
            ({"Host": f"localhost:{p}"}, 200),
            ({"Host": own, "Origin": "http://evil.example"}, 403),
            ({"Host": own, "Origin": f"http://evil.example:{p}"}, 403),
            ({"Host": own, "Origin": f"https://{own}"}, 403),
            ({"Host": own, "Origin": "null"}, 403),
            ({"Host": own, "Origin": f"http://{own}"}, 200),
        ]
        for headers, status in rows:
            with self.subTest(headers=headers):
                self.assertEqual(request(p, "GET", "/api/state", headers=headers).status, status)
                reply = post(p, "alarm", "07:20", headers=headers)
                self.assertEqual(reply.status, status, reply)
        # A page of another site can't change the alarm with a simple form post either.
        form = request(p, "POST", "/api/alarm", "value=08:00",
                       {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(form.status, 415)
        self.assertEqual(state(p)["alarm"], "07:20")
        out = self.server.stdout.text()
        self.assertEqual((out.count("(421)"), out.count("(403)")), (1, 1), out)


class Start(HttpFixture):
    def test_lan_address_needs_a_password(self):
        credentials = os.path.join(self.dir, "credentials")
        os.mkdir(credentials)
        with open(os.path.join(credentials, "alarm_server_http_password"), "w") as f:
            f.write("s3cret\n")
        empty = self.password_file("")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)  # never opened for writing: reading it must not block the start
        # (--http address, extra options, environment, starts)
        rows = [
            ("0.0.0.0", [], {}, False),
            ("0.0.0.0", [f"--http-password-file={empty}"], {}, False),
            ("0.0.0.0", ["--http-password-file=/nonexistent/password"], {}, False),
            ("0.0.0.0", [f"--http-password-file={fifo}"], {}, False),
            ("0.0.0.0", [], {"CREDENTIALS_DIRECTORY": credentials}, True),
            ("127.0.0.1", [], {}, True),
        ]
        for address, extra, env, starts in rows:
            with self.subTest(address=address, extra=extra, env=env):
                port = free_port()
                board = free_port()
                server = self.start_server(board, args=[f"--http={address}:{port}", *extra,
                                                        str(board)], env=env)
                if starts:
                    self.assertTrue(server.stdout.wait_for(b"server socket is listening", LONG))
                    self.assertTrue(wait_until(
                        lambda: request(port, "GET", "/api/state").status in (200, 401), LONG))
                    server.stop()
                else:
                    self.assertEqual(server.wait(LONG), 1)
                    err = server.stderr.text()
                    self.assertEqual(len(err.strip().split("\n")), 1, err)
                    if not extra:
                        self.assertIn("alarm_server_http_password", err)
                    self.assertNotIn("server socket is listening", server.stdout.text())

    def test_bad_options_and_a_taken_port(self):
        taken = free_port()
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", taken))
        holder.listen(1)
        self.addCleanup(holder.close)
        rows = [(["--http=127.0.0.1"], "invalid HTTP address"),
                (["--http=localhost:80"], "invalid HTTP address"),
                (["--http=127.0.0.1:0"], "invalid HTTP address"),
                (["--http=127.0.0.1:8080", "--http-host=bad/name"], "invalid HTTP host"),
                ([f"--http=127.0.0.1:{taken}"], "can't serve HTTP")]
        for args, text in rows:
            with self.subTest(args=args):
                board = free_port()
                server = self.start_server(board, args=[*args, str(board)])
                self.assertEqual(server.wait(LONG), 1)
                self.assertIn(text, server.stderr.text())

    def test_check_tries_the_http_address(self):
        taken = free_port()
        holder = socket.socket()
        holder.bind(("127.0.0.1", taken))
        holder.listen(1)
        self.addCleanup(holder.close)
        free = free_port()
        self.device()
        for port, verdict in ((free, "can be bound"), (taken, "can't be bound")):
            with self.subTest(port=port):
                board = free_port()
                server = self.start_server(board, args=["--check", f"--http=127.0.0.1:{port}",
                                                        str(board)])
                server.wait(LONG)
                self.assertIn(f"HTTP address 127.0.0.1:{port}: {verdict}", server.stdout.text())


if __name__ == "__main__":
    unittest.main()
