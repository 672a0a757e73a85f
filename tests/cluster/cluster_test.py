#!/usr/bin/env python3
"""End-to-end checks of two kelvra instances on a three-node Galera cluster, all through nginx.

Run by `scripts/cluster test` with the cluster's state file (ports, secrets) and the checkout.
nginx names the instance that answered in X-Upstream and balances round robin, so a request can
be steered to an instance by the requests before it.
"""

import http.client
import json
import os
import random
import re
import subprocess
import sys
import threading
import time

STATE_FILE, ROOT = sys.argv[1], sys.argv[2]
STATE = dict(line.split("=", 1) for line in open(STATE_FILE).read().split("\n") if "=" in line)
NGINX = int(STATE["HTTP_PORT"])
INSTANCES = {f"127.0.0.1:{STATE['KELVRA1_PORT']}": 1, f"127.0.0.1:{STATE['KELVRA2_PORT']}": 2}
DEMO = ("demo@kelvra.test", re.search(r"^-- demo password: (\S+)", open(f"{ROOT}/db/seed/demo.sql").read(), re.M)[1])
ADMIN = ("admin@kelvra.test",
         re.search(r"^-- demo admin password: (\S+)", open(f"{ROOT}/db/seed/demo.sql").read(), re.M)[1])
NODE_SOCKET = ROOT + "/.local/cluster/node{}/sock"

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Reply:
    def __init__(self, resp):
        self.status = resp.status
        self.body = resp.read()
        self.instance = INSTANCES.get(resp.getheader("X-Upstream", ""), 0)
        self.headers = resp.headers
        self.cookies = {}
        for value in resp.headers.get_all("Set-Cookie") or []:
            name, _, rest = value.partition("=")
            self.cookies[name] = rest.split(";", 1)[0]

    def json(self):
        return json.loads(self.body)


def call(method, path, body=None, headers=None, source="127.0.0.1", conn=None):
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", NGINX, timeout=15, source_address=(source, 0))
    hdrs = dict(headers or {})
    data = None
    if body is not None:
        data = json.dumps(body)
        hdrs["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=hdrs)
        return Reply(conn.getresponse())
    finally:
        if own:
            conn.close()


def steer_to(instance):
    """Makes the next request through nginx go to `instance` (round robin over two)."""
    r = call("GET", "/livez")
    if r.instance == instance:
        call("GET", "/livez")


def sign_in(source="127.0.0.1", password=DEMO[1]):
    return call("POST", "/api/v1/public/auth/login", {"email": DEMO[0], "password": password}, source=source)


def node_sql(node, statement):
    out = subprocess.run(["mariadb", "--no-defaults", "--socket=" + NODE_SOCKET.format(node), "-uroot", "-N", "-B",
                          "kelvra", "-e", statement], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def node_status(node, name):
    try:
        return node_sql(node, f"SHOW STATUS LIKE '{name}'").split("\t")[1]
    except (subprocess.CalledProcessError, IndexError):
        return None


def test_sign_in_here_refresh_there():
    steer_to(1)
    login = sign_in()
    check(login.status == 200 and login.instance == 1, f"sign-in answered by instance 1 ({login.status}, {login.instance})")
    steer_to(2)
    refreshed = call("POST", "/api/v1/public/auth/refresh", headers={"Cookie": "refresh_token=" + login.cookies["refresh_token"]})
    check(refreshed.status == 200 and refreshed.instance == 2,
          f"its refresh token rotated by instance 2 ({refreshed.status}, {refreshed.instance})")
    bearer = {"Authorization": "Bearer " + refreshed.json()["access_token"]}
    for instance in (1, 2):
        steer_to(instance)
        me = call("GET", "/api/v1/public/auth/me", headers=bearer)
        check(me.status == 200 and me.instance == instance, f"the new access token accepted by instance {instance}")


def conflicts():
    """Certification failures and brute-force aborts so far, summed over the nodes."""
    return sum(int(node_status(n, "wsrep_local_cert_failures") or 0) + int(node_status(n, "wsrep_local_bf_aborts") or 0)
               for n in (1, 2, 3))


def at_once(send):
    """Runs send(i, conn) for i = 0 and 1 at the same moment, each on a connection of its own made
    beforehand (nginx gives consecutive connections to the two instances), and returns the replies."""
    gate = threading.Barrier(2)
    conns = [http.client.HTTPConnection("127.0.0.1", NGINX, timeout=15) for _ in range(2)]
    for c in conns:
        c.connect()
    replies = [None, None]

    def run(i):
        gate.wait()
        replies[i] = send(i, conns[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in conns:
        c.close()
    return replies


def test_concurrent_refreshes(rounds=10):
    # The instances run without a reuse grace: a replayed token ends its session, so a second
    # rotation would show as a second 200.
    outcomes = {}
    spread = 0
    conflicts_before = conflicts()
    for _ in range(rounds):
        token = sign_in().cookies["refresh_token"]
        replies = at_once(lambda i, conn: call("POST", "/api/v1/public/auth/refresh",
                                               headers={"Cookie": "refresh_token=" + token}, conn=conn))
        statuses = tuple(sorted(r.status for r in replies))
        outcomes[statuses] = outcomes.get(statuses, 0) + 1
        spread += {r.instance for r in replies} == {1, 2}
        # Exactly one rotation wins: the loser is refused, or rolled back by the cluster and made
        # again, when it finds the token already rotated. Two refusals would sign the customer out.
        check(statuses == (200, 401), f"not exactly one refresh of a token sent to both at once: {statuses}")
    conflicts_after = conflicts()
    check(spread == rounds, f"each pair went to both instances ({spread} of {rounds})")
    print(f"     outcomes {outcomes}; certification failures and aborts on the nodes meanwhile: "
          f"{conflicts_after - conflicts_before}")


def test_administrators_deactivating_each_other(rounds=30):
    # A second administrator with the demo administrator's password; each round both are active,
    # sign in, and deactivate each other at once through both instances. Row locks hold only on
    # their own node, so without a row that both changes write, both could commit.
    second = f"admin-{random.randint(10**6, 10**7)}@kelvra.test"
    node_sql(1, "INSERT INTO kelvra_customers (email, password, first_name, last_name, role, provider, is_active,"
                " email_verified, lang, created_at, updated_at) SELECT '" + second + "', password, 'Second',"
                " 'Administrator', 'admin', 'local', TRUE, TRUE, 'en', NOW(3), NOW(3) FROM kelvra_customers"
                f" WHERE email = '{ADMIN[0]}'")
    ids = [int(node_sql(1, f"SELECT id FROM kelvra_customers WHERE email = '{email}'")) for email in (ADMIN[0], second)]
    both = f"id IN ({ids[0]}, {ids[1]})"
    conflicts_before = conflicts()
    outcomes = {}
    spread = 0
    try:
        for _ in range(rounds):
            node_sql(1, f"UPDATE kelvra_customers SET is_active = TRUE, role = 'admin' WHERE {both}")
            bearers = []
            for email in (ADMIN[0], second):
                r = call("POST", "/api/v1/public/auth/login", {"email": email, "password": ADMIN[1]})
                bearers.append({"Authorization": "Bearer " + r.json()["access_token"]})
            replies = at_once(lambda i, conn: call("PATCH", f"/api/v1/restricted/admin/customers/{ids[1 - i]}",
                                                   {"is_active": False}, headers=bearers[i], conn=conn))
            statuses = tuple(sorted(r.status for r in replies))
            outcomes[statuses] = outcomes.get(statuses, 0) + 1
            spread += {r.instance for r in replies} == {1, 2}
            active = int(node_sql(2, f"SELECT COUNT(*) FROM kelvra_customers WHERE {both} AND role = 'admin' AND is_active"))
            check(active == 1 and statuses.count(200) == 1,
                  f"two administrators deactivating each other at once: {statuses}, {active} of them still active")
            if active != 1 or statuses.count(200) != 1:
                for n in (1, 2, 3):
                    print(f"     node {n}: active " + node_sql(n, f"SELECT GROUP_CONCAT(id, '=', is_active) FROM kelvra_customers WHERE {both}")
                          + "; changes recorded " + node_sql(n, "SELECT GROUP_CONCAT(actor_id, '>', customer_id, ' ', event) FROM"
                          f" (SELECT * FROM kelvra_auth_events WHERE actor_id IN ({ids[0]}, {ids[1]}) ORDER BY id DESC LIMIT 2) e"))
    finally:
        node_sql(1, f"DELETE FROM kelvra_sessions WHERE customer_id = {ids[1]}")
        node_sql(1, f"DELETE FROM kelvra_refresh_tokens WHERE customer_id = {ids[1]}")
        node_sql(1, f"DELETE FROM kelvra_customers WHERE id = {ids[1]}")
        node_sql(1, f"UPDATE kelvra_customers SET is_active = TRUE, role = 'admin' WHERE id = {ids[0]}")
    conflicts_after = conflicts()
    check(spread == rounds, f"each pair went to both instances ({spread} of {rounds})")
    print(f"     outcomes {outcomes}; certification failures and aborts on the nodes meanwhile: "
          f"{conflicts_after - conflicts_before}")


def test_guessing_limits_span_instances():
    # A client address of its own (nginx passes it on in X-Forwarded-For): its lock leaves the
    # other checks alone, and if the instances saw nginx's address instead the last check fails.
    source = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
    served = set()
    for attempt in range(1, 6):
        r = sign_in(source, password="wrong-" + str(attempt))
        served.add(r.instance)
        check(r.status == 401, f"failed log-in {attempt} from {source}: {r.status} on instance {r.instance}")
    check(served == {1, 2}, "the failures were spread over both instances")
    for instance in (1, 2):
        steer_to(instance)
        r = sign_in(source)
        check(r.status == 429 and r.instance == instance,
              f"the right password from {source} refused by instance {instance} after 5 failures ({r.status})")
    check(sign_in().status == 200, "the same account from another client address still signs in")


def translation(instance):
    steer_to(instance)
    r = call("GET", "/api/v1/translations?lang_id=1&scope=Backend&components=be")
    assert r.instance == instance
    return r.body.decode()


def test_translation_reload_is_per_instance():
    where = "lang_id = 1 AND scope_id = 1 AND component_id = 1 AND `key` = 'message_ok'"
    original = node_sql(1, f"SELECT data FROM kelvra_translations WHERE {where}")
    changed = f"OK-{random.randint(10**6, 10**7)}"
    try:
        node_sql(2, f"UPDATE kelvra_translations SET data = '{changed}' WHERE {where}")
        steer_to(1)
        r = call("GET", "/api/v1/translations/reload")
        check(r.status == 200 and r.instance == 1, "reload answered by instance 1")
        check(changed in translation(1), "instance 1 serves the new text")
        check(changed not in translation(2), "instance 2 still serves the old text: it was not reloaded")
        steer_to(2)
        call("GET", "/api/v1/translations/reload")
        check(changed in translation(2), "instance 2 serves the new text after its own reload")
    finally:
        node_sql(2, f"UPDATE kelvra_translations SET data = '{original}' WHERE {where}")
        for instance in (1, 2):
            steer_to(instance)
            call("GET", "/api/v1/translations/reload")


def test_node_stop_under_load(node=1, workers=6):
    bearer = {"Authorization": "Bearer " + sign_in().json()["access_token"]}
    log = []  # (time, ok)
    lock = threading.Lock()
    stop = threading.Event()

    def load():
        conn = http.client.HTTPConnection("127.0.0.1", NGINX, timeout=15)
        paths = ["/api/v1/langs", "/api/v1/public/auth/me", "/api/v1/restricted/repo/get-repos"]
        i = 0
        while not stop.is_set():
            i += 1
            try:
                ok = call("GET", paths[i % len(paths)], headers=bearer, conn=conn).status == 200
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", NGINX, timeout=15)
            with lock:
                log.append((time.monotonic(), ok))

    threads = [threading.Thread(target=load) for _ in range(workers)]
    for t in threads:
        t.start()
    time.sleep(3)
    stopped_at = time.monotonic()
    subprocess.run([ROOT + "/scripts/cluster", "stop-node", str(node)], check=True)
    gone_at = time.monotonic()  # the node's process has exited
    size_while_down = node_status(2, "wsrep_cluster_size")
    time.sleep(5)
    rejoin_from = time.monotonic()
    log_offset = os.path.getsize(error_log(node))
    subprocess.run([ROOT + "/scripts/cluster", "start-node", str(node)], check=True, stderr=subprocess.DEVNULL)
    rejoined_at = time.monotonic()
    time.sleep(3)
    stop.set()
    for t in threads:
        t.join()

    def phase(start, end):
        rows = [ok for at, ok in log if start <= at < end]
        return len(rows), rows.count(False)

    before = phase(0, stopped_at)
    down = phase(stopped_at, rejoin_from)
    settled = phase(gone_at + 1, rejoin_from)
    rejoin = phase(rejoin_from, rejoined_at)
    after = phase(rejoined_at, float("inf"))
    errors = [at - stopped_at for at, ok in log if not ok]
    print(f"     requests/errors: before {before}, node {node} down {down}, rejoining {rejoin}, after {after}")
    if errors:
        print(f"     errors from {min(errors):.2f} s to {max(errors):.2f} s after the stop")
    print(f"     node {node} stopped in {gone_at - stopped_at:.1f} s; cluster size while down: {size_while_down}; synced {rejoined_at - rejoin_from:.1f} s after "
          f"its start; state transfer: {transfer_kind(node, log_offset)}")
    check(before[1] == 0, "no error before the stop")
    check(down[0] > 0 and settled[0] > 0 and settled[1] == 0,
          "requests go on while the node is down, with no error from 1 s after it is gone")
    check(after[1] == 0, "no error after the node rejoined")
    sizes = [node_status(n, "wsrep_cluster_size") for n in (1, 2, 3)]
    check(sizes == ["3", "3", "3"], f"cluster size back to 3 on every node: {sizes}")


def error_log(node):
    return f"{ROOT}/.local/cluster/node{node}/error.log"


def transfer_kind(node, since):
    """How the node caught up, from what its log gained since the offset `since`."""
    with open(error_log(node), errors="replace") as f:
        f.seek(since)
        text = f.read()
    ist = re.search(r"Receiving IST\.\.\. 100\.0% \((\d+)/\d+ events\)", text)
    if ist:
        return f"IST of {ist[1]} events"
    if "IST received" in text:
        return "IST"
    if "SST complete" in text or "rsync SST" in text:
        return "SST (rsync)"
    return "unknown"


def test_request_ids_join_nginx_and_the_instances():
    """nginx passes a client's id on and makes one when there is none; the instance echoes it."""
    own = "client-7.a_b"
    check(call("GET", "/livez", headers={"X-Request-ID": own}).headers.get("X-Request-ID") == own,
          "a client's X-Request-ID comes back through nginx")
    made = call("GET", "/livez").headers.get("X-Request-ID", "")
    check(re.fullmatch(r"[0-9a-f]{32}", made) is not None, f"nginx's own id reaches the reply: {made!r}")
    # nginx writes the access-log line after the reply has gone out.
    deadline = time.monotonic() + 5
    while True:
        log = open(ROOT + "/.local/cluster/nginx/logs/access.log").read()
        logged = f"request_id={made}" in log and f"request_id={own}" in log
        if logged or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    check(logged, "nginx's access log names both ids")


def main():
    started = time.monotonic()
    for test in (test_sign_in_here_refresh_there, test_concurrent_refreshes, test_administrators_deactivating_each_other,
                 test_guessing_limits_span_instances, test_translation_reload_is_per_instance,
                 test_request_ids_join_nginx_and_the_instances, test_node_stop_under_load):
        print(f"-- {test.__name__}", flush=True)
        try:
            test()
        except Exception as e:  # a broken step fails the run, and the others still run
            check(False, f"{test.__name__} raised {e!r}")
    print(f"cluster test: {len(failures)} failed, {time.monotonic() - started:.0f} s")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
