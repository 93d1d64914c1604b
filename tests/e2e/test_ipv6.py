"""The gateway over IPv6 on ::1, in front of a real Postfix listening on ::1
only: greylisting and delivery, relay ranges, a dual-stack :: listener that
shows IPv4 clients plainly, a null sender's retry and the status mail."""
import contextlib
import os
import shutil
import socket
import tempfile
import unittest

import brenvik_e2e as e2e
import postfix_backend as pf
from test_shared_database import FAKETIME_LIB, faketime_preload
from dns_server import NXDOMAIN, DnsServer
from test_system_log import JOURNAL_LAUNCHER, parse_record

V6 = "::1"
V4 = e2e.CLIENT_HOST
RECIPIENT = b"user@" + pf.DOMAIN.encode()
NOT_A_RANGE = "2001:db8::/129"
RELAY_EVENT = e2e.EVENT_ERROR + "FEHLER: Relay IP Adresse ignoriert / relay entry is no address or range, ignored: "
ZONE = "bl.spamcop.net"
REPORT_TIMEOUT = 30.0  # a maintenance pass every 5 s; the clock starts 3 s before 01:00

postfix = None


def setUpModule():
    global postfix
    e2e.require_binary()
    postfix = pf.PostfixBackend(V6).start()


def tearDownModule():
    if postfix:
        postfix.stop()


class Ipv6Test(unittest.TestCase):
    # On ::, so that a client on ::1 (the only IPv6 loopback address) is not
    # the gateway's own receive address, which may always relay.
    def gateway(self, recv_host="::", relays=(), settings=None, env=None, launcher=()):
        values = {"RecvHost": recv_host, "RecvPort": e2e.free_port(recv_host), "SendHost": V6,
                  "AcceptPause": 0}
        values.update(settings or {})
        g = e2e.Gateway(postfix.port, domains=("@" + pf.DOMAIN,), relays=relays, settings=values, env=env,
                        launcher=launcher)
        self.addCleanup(g.finish)
        return g

    def client(self, g, source=V6, host=V6):
        c = e2e.RawClient.session(g.port, source, host=host)
        self.addCleanup(c.close)
        return c

    def deferred_then_delivered(self, g, sender, subject):
        """A first attempt from ::1 deferred, its retry delivered by Postfix."""
        before = len(postfix.delivered())
        c = self.client(g)
        c.expect(b"MAIL FROM:<" + sender + b">", b"451 ")
        c.expect(b"MAIL FROM:<" + sender + b">", b"250 ")
        c.expect(b"RCPT TO:<" + RECIPIENT + b">", b"250 ")
        c.expect(b"DATA", b"354 ")
        c.expect(b"Subject: " + subject + b"\r\n\r\nbody\r\n.", b"250 ")
        c.expect(b"QUIT", b"221 ")
        self.assertIn(b"Subject: " + subject, postfix.wait_for_delivered(before + 1)[-1])

    def test_first_attempt_deferred_retry_delivered_and_logged_plainly(self):
        g = self.gateway()
        self.deferred_then_delivered(g, b"six@sender.example", b"over IPv6")
        self.assertEqual([r[:3] for r in g.db.liste("SIX@SENDER.EXAMPLE")], [("SIX@SENDER.EXAMPLE", 2, V6)])
        self.assertEqual({r[2] for r in g.db.log_rows()}, {V6})

    def test_relay_range_lets_a_client_inside_pass_and_holds_one_outside(self):
        inside = self.gateway(relays=("::/126", "192.0.2.0/24", "not-an-address", NOT_A_RANGE))
        for bad in ("not-an-address", NOT_A_RANGE):
            self.assertEqual(inside.stderr_text().count(RELAY_EVENT + bad + "\n"), 1, inside.stderr_text())
        c = self.client(inside)
        c.expect(b"MAIL FROM:<relayed@sender.example>", b"250 ")  # never greylisted
        c.expect(b"RCPT TO:<someone@elsewhere.example>", b"250 ")  # nor held to the domains
        c.expect(b"RSET", b"250 ")
        self.client(inside, V4, V4).expect(b"MAIL FROM:<relayed@sender.example>", b"451 ")
        outside = self.gateway(relays=("2001:db8::/32",))
        c = self.client(outside)
        c.expect(b"MAIL FROM:<held@sender.example>", b"451 ")
        c.expect(b"MAIL FROM:<held@sender.example>", b"250 ")
        c.expect(b"RCPT TO:<someone@elsewhere.example>", b"550 ")

    def journal(self):
        """A journal socket of the test's own and the launcher that makes the
        gateway send to it (as test_system_log does)."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise unittest.SkipTest("needs root and unshare for a journal socket of its own")
        folder = tempfile.mkdtemp(prefix="brenvik-journal-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "journal.sock")
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(journal.close)
        journal.bind(path)
        journal.settimeout(e2e.IO_TIMEOUT)
        return journal, JOURNAL_LAUNCHER + [path]

    def test_dual_stack_listener_greets_both_families_and_logs_each_plainly(self):
        journal, launcher = self.journal()
        g = self.gateway(launcher=launcher)
        clients = []
        for source, sender in ((V4, b"four@sender.example"), (V6, b"six@sender.example")):
            c = self.client(g, source, source)
            c.expect(b"MAIL FROM:<" + sender + b">", b"451 ")
            c.expect(b"QUIT", b"221 ")
            while "BRENVIK_CLIENT" not in (record := parse_record(journal.recv(1 << 20))):
                pass
            clients += record["BRENVIK_CLIENT"]
        self.assertEqual(clients, [V4, V6])
        self.assertEqual(sorted(r[2] for r in g.db.liste() if r[2]), sorted([V4, V6]))
        self.assertEqual(sorted(r[2] for r in g.db.log_rows()), sorted([V4, V6]))
        self.assertNotIn("::ffff:", g.stderr_text())

    def test_listener_on_an_ipv6_literal_lets_its_own_address_relay(self):
        g = self.gateway(V6)
        c = self.client(g)
        c.expect(b"MAIL FROM:<own@sender.example>", b"250 ")
        c.expect(b"RCPT TO:<someone@elsewhere.example>", b"250 ")
        self.assertFalse(e2e.is_listening("::", g.port))

    def test_blocklist_asked_in_nibble_form_for_ipv6_and_plainly_for_ipv4(self):
        listed = ".".join("1" + "0" * 31) + "." + ZONE  # ::1, 32 nibbles reversed (RFC 5782 2.4)
        mapped = "1.0.0.127." + ZONE  # an IPv4 client of the :: socket, asked as IPv4
        tests = {"2.0.0.127." + ZONE: ["127.0.0.2"], listed: ["127.0.0.2"]}
        dns = DnsServer(lambda name: tests.get(name, NXDOMAIN))
        self.addCleanup(dns.stop)
        g = self.gateway(settings={"CheckBadMailAdr": 1, "BlocklistDnsServer": dns.address})
        self.assertTrue(e2e.wait_until(lambda: dns.count(mapped)))  # the health check's own entry
        for source, expected in ((V6, b"451 "), (V4, b"250 ")):
            c = self.client(g, source, source)
            sender = b"MAIL FROM:<dnsbl@v%d.example>" % (6 if ":" in source else 4)
            c.expect(sender, b"451 ")
            c.expect(sender, expected)
        self.assertEqual(dns.count(listed), 1)
        self.assertEqual(dns.count(mapped), 2)

    def test_backend_name_of_both_families_tried_address_by_address(self):
        """A name with an IPv4 and an IPv6 address, in a hosts file only the
        gateway sees: 127.0.0.1 comes first and refuses (Postfix listens on
        ::1 only), so the session goes on to ::1."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise unittest.SkipTest("needs root and unshare for a hosts file of its own")
        folder = tempfile.mkdtemp(prefix="brenvik-hosts-")
        self.addCleanup(shutil.rmtree, folder, True)
        hosts = os.path.join(folder, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 dual.test\n::1 dual.test\n")
        launcher = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        g = self.gateway(settings={"SendHost": "dual.test"}, launcher=launcher)
        self.deferred_then_delivered(g, b"dual@sender.example", b"second address")

    def test_null_sender_retry_from_ipv6(self):
        g = self.gateway()
        c = self.client(g)
        c.expect(b"MAIL FROM:<>", b"451 ")
        c.expect(b"MAIL FROM:<>", b"250 ")
        c.expect(b"RCPT TO:<" + RECIPIENT + b">", b"250 ")
        self.assertEqual([r[:3] for r in g.db.liste() if r[2]], [("<>@[::/64]", 2, V6)])

    def test_status_mail_reaches_the_backend_on_ipv6(self):
        if not os.path.exists(FAKETIME_LIB):
            raise unittest.SkipTest("libfaketime not installed (package faketime)")
        mailbox = b"report@" + pf.DOMAIN.encode()
        before = len(postfix.delivered())
        env = {"LD_PRELOAD": faketime_preload(), "FAKETIME": "@2026-12-08 00:59:57",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1", "TZ": "UTC0"}
        g = self.gateway(settings={"GarbageCollector": 1, "StatusMail": mailbox.decode()}, env=env)
        self.addCleanup(self.remove_faketime_files, g)
        delivered = postfix.wait_for_delivered(before + 1, REPORT_TIMEOUT)[before:]
        self.assertTrue(any(b"Brenvik hat gestern 0 Spammails vernichtet!" in m for m in delivered), delivered)
        self.assertIn(b"report@" + pf.DOMAIN.encode(), b"".join(delivered))

    @staticmethod
    def remove_faketime_files(g):
        """libfaketime removes these in exit(); brenvik ends with _exit()."""
        for name in ("faketime_shm_%d", "sem.faketime_sem_%d"):
            with contextlib.suppress(FileNotFoundError):
                os.remove("/dev/shm/" + name % g.proc.pid)


if __name__ == "__main__":
    unittest.main()
