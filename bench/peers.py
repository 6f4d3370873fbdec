#!/usr/bin/env python3
"""The program side by side with what a person would do by hand, in one run.

Started by bench/peers.sh inside a private mount namespace (so the test CA can join the
system's trust store for this run only). Each pair is measured in alternating order over
several rounds; the table gives the medians, the ratio program/peer and the peak memory of
each side (the largest resident set of the process and the children it waited for).

  measure            program                         peer
  up-to-date check   morvika-updater, one folder     curl fetching latest.json and its .sig
                     already at the release          over one connection
  full update        morvika-updater, 3 folders      curl, sha256sum, bsdtar -xf, and cp -a
                     at the previous release         for each backup and each overwrite
                     (a flat tree, and a deep one
                     of 1,273 folders)
  extraction         the extractor in process        bsdtar -xf
  profile scan       the scan (bench/scan_bench)     simdjson's DOM parse of the same bytes
  interactive run    morvika-updater scanning 30     bench/dom_read: simdjson's DOM reader of
                     profiles (60 files, 90 MB)      the same 60 files, a whole process
  delta              morvika-updater, one folder     curl fetching the whole zip, and
                     at the previous release (a      rsync -z from a daemon on loopback
                     patch) or an older one (the
                     entries it lacks, by ranges):
                     bytes on the wire and time,
                     also at 1 MB/s
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def timed(cmd, env=None):
    """Wall-clock seconds and peak resident KiB of one process and the children it waited
    for. GNU time reads the peak: a child forked from this interpreter would count the
    interpreter's own pages until its exec."""
    peak = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"peers-peak.{os.getpid()}")
    start = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + cmd, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"peers: {cmd[0]} exited {r.returncode}\n"
                         + r.stderr.decode(errors="replace"))
    with open(peak) as f:
        kib = int(f.read().split()[-1])
    os.unlink(peak)
    return took, kib


def cache_var(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise SystemExit(f"peers: {name} not in {build}/CMakeCache.txt")


class Site:
    """nginx on loopback serving a published folder over TLS with a throwaway CA that joins
    the system's trust store for this mount namespace."""

    def __init__(self, work, hosts, name="nginx", extra=""):
        self.extra = extra
        self.dir = os.path.join(work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.hosts = hosts
        self.root = os.path.join(work, "site")
        ca, key = os.path.join(self.dir, "ca.pem"), os.path.join(self.dir, "ca.key")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key, "-out", ca, "-days", "2", "-subj",
           f"/CN=morvika bench CA {name}",
           capture_output=True)
        csr, crt, srv = (os.path.join(self.dir, n) for n in ("srv.csr", "srv.pem", "srv.key"))
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", srv, "-out", csr, "-subj", f"/CN={hosts[0]}", capture_output=True)
        ext = os.path.join(self.dir, "san.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n")
        sh("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", key, "-CAcreateserial",
           "-out", crt, "-days", "2", "-extfile", ext, capture_output=True)
        self.trust(ca)
        self.port = self.start(crt, srv)
        self.connect_to = [f"{h}:443:127.0.0.1:{self.port}" for h in hosts]

    def trust(self, ca):
        # A copy of the system's store with the CA added to the bundle and the hashed folder,
        # mounted over the real one for this namespace only.
        store = os.path.join(self.dir, "certs")
        shutil.copytree("/etc/ssl/certs", store, symlinks=True)
        with open(ca) as f, open(os.path.join(store, "ca-certificates.crt"), "a") as bundle:
            bundle.write(f.read())
        pem = f"morvika-bench-{os.path.basename(self.dir)}.pem"
        shutil.copy(ca, os.path.join(store, pem))
        digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                capture_output=True, text=True).stdout.strip()
        os.symlink(pem, os.path.join(store, digest + ".0"))
        sh("mount", "--bind", store, "/etc/ssl/certs")

    def start(self, crt, key):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""{user}daemon off; worker_processes 1; pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format bytes '$request $status $body_bytes_sent';
  access_log {d}/access.log bytes;
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  types {{ application/json json; application/zip zip; text/plain sig; }}
  sendfile on;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name {' '.join(self.hosts)};
    ssl_certificate {crt}; ssl_certificate_key {key};
    root {self.root};
    {self.extra}
  }}
}}
""")
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        self.proc = subprocess.Popen(["nginx", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                return port
            except OSError:
                time.sleep(0.05)
        raise SystemExit("peers: nginx did not start")

    def serve(self, published):
        if os.path.islink(self.root):
            os.unlink(self.root)
        os.symlink(published, self.root)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def sent(self):
        """Body bytes sent since the last call, and the requests ("GET /path status")."""
        log = os.path.join(self.dir, "access.log")
        total, reqs = 0, []
        if os.path.exists(log):
            with open(log) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5:
                        total += int(parts[-1])
                        reqs.append(f"{parts[1]} {parts[-2]}")
            os.truncate(log, 0)
        return total, reqs


class Home:
    """A temporary home whose remembered folders are copies of one installed tree."""

    def __init__(self, path, count, installed):
        self.path, self.count, self.installed = path, count, installed
        self.data = os.path.join(path, ".local", "share", "morvika", "updater")
        self.folders = [os.path.join(path, "ext", f"f{i}", "morvika-extension")
                        for i in range(count)]

    def reset(self):
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.data)
        for f in self.folders:
            os.makedirs(os.path.dirname(f))
            sh("cp", "-a", self.installed, f)
        with open(os.path.join(self.data, "targets.json"), "w") as f:
            json.dump({"schema": 1, "dirs": self.folders}, f)
        sh("sync")

    def env(self, site):
        return {"PATH": os.environ["PATH"], "HOME": self.path, "LANG": "C.UTF-8",
                "XDG_DATA_HOME": os.path.join(self.path, ".local", "share"),
                "XDG_CONFIG_HOME": os.path.join(self.path, ".config"),
                "MORVIKA_DEV_CONNECT_TO": ",".join(site.connect_to)}

    def versions(self):
        out = set()
        for f in self.folders:
            with open(os.path.join(f, "manifest.json")) as m:
                out.add(json.load(m)["version"])
        return out


# System calls that find, make, open and list files, by the names strace counts them under.
FS_CALLS = {"mkdir": ("mkdir", "mkdirat"),
            "stat": ("stat", "lstat", "fstat", "newfstatat", "statx"),
            "open": ("open", "openat", "openat2"),
            "getdents": ("getdents", "getdents64")}


def fs_calls(cmd, env):
    """The system calls of one run of cmd and its children: calls of each FS_CALLS group,
    the failed ones among the mkdirs, and all calls together."""
    out = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"peers-strace.{os.getpid()}")
    subprocess.run(["strace", "-f", "-c", "-o", out] + cmd, env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    calls, errors = {}, {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) in (5, 6) and parts[3].isdigit():
                calls[parts[-1]] = int(parts[3])
                errors[parts[-1]] = int(parts[4]) if len(parts) == 6 else 0
    os.unlink(out)
    counts = {g: sum(calls.get(n, 0) for n in names) for g, names in FS_CALLS.items()}
    counts["mkdir failed"] = sum(errors.get(n, 0) for n in FS_CALLS["mkdir"])
    counts["all"] = sum(calls.values())
    return counts


def calls_row(files, counts):
    """The program's counts per file updated."""
    cells = [f"{g} {n / files:.2f}" for g, n in counts.items()]
    print(f"{'  calls per file':<34}" + ", ".join(cells), flush=True)


def pair(rounds, a, b, reset=None):
    """Alternates a and b (a first in even rounds); returns both lists of (secs, KiB)."""
    ra, rb = [], []
    for i in range(rounds):
        order = [(a, ra), (b, rb)] if i % 2 == 0 else [(b, rb), (a, ra)]
        for run, into in order:
            if reset:
                reset()
            into.append(run())
    return ra, rb


def row(name, ra, rb, goal, unit="s"):
    ma = statistics.median(t for t, _ in ra)
    mb = statistics.median(t for t, _ in rb)
    pa = max(k for _, k in ra) / 1024
    pb = max(k for _, k in rb) / 1024
    scale, fmt = (1000, "{:8.1f} ms") if unit == "ms" else (1, "{:8.3f} s ")
    print(f"{name:<34}{fmt.format(ma * scale)}  {fmt.format(mb * scale)}  {ma / mb:6.2f}"
          f"  {pa:7.1f}  {pb:7.1f}   {goal}", flush=True)


def scan_run(site, published, installed, build, work, updater, rounds):
    """An interactive run whose folder only a scan of 30 profiles finds (at the release, so
    the run only checks), against a whole-process DOM reader of the same preference files;
    and the same run given --dir, which scans nothing."""
    site.serve(published)
    home = Home(os.path.join(work, "home-scan"), 0, None)
    shutil.rmtree(home.path, ignore_errors=True)
    os.makedirs(home.data)
    ext = os.path.join(home.path, "ext", "morvika-extension")
    os.makedirs(os.path.dirname(ext))
    sh("cp", "-a", installed, ext)
    user_data = os.path.join(home.path, ".config", "google-chrome")
    sh(os.path.join(build, "bench", "scan_bench"), "--write-profiles", user_data, ext)
    prefs = sorted(os.path.join(user_data, p, n) for p in os.listdir(user_data)
                   for n in ("Preferences", "Secure Preferences"))
    env = home.env(site)
    timed([updater], env)
    with open(os.path.join(home.data, "targets.json")) as f:
        if ext not in json.load(f)["dirs"]:
            raise SystemExit("peers: the scan did not find the folder")
    dom = [os.path.join(build, "bench", "dom_read")] + prefs
    mib = sum(os.path.getsize(p) for p in prefs) / 2**20
    ra, rb = pair(rounds * 3, lambda: timed([updater], env), lambda: timed(dom))
    row(f"run, {len(prefs)} profile files {mib:.0f} MiB", ra, rb, "ratio <= 0.4 (vs dom_read)",
        "ms")
    ra, rb = pair(rounds * 3, lambda: timed([updater, "--dir", ext], env), lambda: timed(dom))
    row("  the same run with --dir", ra, rb, "(vs dom_read)", "ms")


class Rsyncd:
    """An rsync daemon on loopback serving the generated trees (read only)."""

    def __init__(self, work, path, bwlimit=None):
        self.dir = os.path.join(work, "rsyncd")
        os.makedirs(self.dir, exist_ok=True)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(self.dir, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write(f"pid file = {self.dir}/rsyncd.{self.port}.pid\nuse chroot = no\n"
                    f"[gen]\npath = {path}\nread only = yes\nuid = root\ngid = root\n")
        cmd = ["rsync", "--daemon", "--no-detach", f"--port={self.port}", f"--config={conf}",
               "--address=127.0.0.1"]
        if bwlimit:
            cmd.append(f"--bwlimit={bwlimit}")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("peers: rsync --daemon did not start")

    def fetch(self, tree, dest):
        """Seconds and wire bytes (sent + received) of rsync -z from tree onto dest."""
        start = time.perf_counter()
        r = subprocess.run(["rsync", "-rz", "--stats",
                            f"rsync://127.0.0.1:{self.port}/gen/{tree}/", dest + "/"],
                           check=True, capture_output=True, text=True)
        took = time.perf_counter() - start
        sent = int(re.search(r"Total bytes sent: ([\d,]+)", r.stdout)[1].replace(",", ""))
        got = int(re.search(r"Total bytes received: ([\d,]+)", r.stdout)[1].replace(",", ""))
        return took, sent + got

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def delta(args, work, updater, release, key, hosts):
    """Bytes on the wire and time of an update from the previous release (a patch), from an
    older release without a patch (the entries it lacks, by range requests), and of a release
    where every file changed, against curl fetching the whole zip and rsync -z from a daemon,
    unthrottled and at 1 MB/s."""
    gen = os.path.join(work, "gen-delta")
    if not os.path.exists(os.path.join(gen, "done")):
        print("peers: generating the delta releases (about 280 MiB)", flush=True)
        sh(sys.executable, os.path.join(HERE, "gen_release.py"), "--delta",
           os.path.join(REPO, "examples", "morvika-extension"), gen)
        open(os.path.join(gen, "done"), "w").close()
    zips = {}
    for t in ("older", "prev", "one", "all"):
        zips[t] = os.path.join(work, f"delta-{t}.zip")
        if not os.path.exists(zips[t]):
            sh(release, "pack-ext", os.path.join(gen, t, "morvika-extension"), "--out", zips[t],
               stdout=subprocess.DEVNULL)
    sites = {}
    for last in ("one", "all"):
        site = os.path.join(work, f"site-delta-{last}")
        if not os.path.exists(os.path.join(site, "done")):
            shutil.rmtree(site, ignore_errors=True)
            # Only the previous release gets a patch: the older one takes the other path.
            for t, v, n in (("older", "1.0.0", "0"), ("prev", "1.1.0", "0"), (last, "1.2.0", "1")):
                sh(release, "publish-ext", "--key", key, "--zip", zips[t], "--version", v,
                   "--patches", n, "--out", site, stdout=subprocess.DEVNULL)
            open(os.path.join(site, "done"), "w").close()
        sites[last] = site
    zip_bytes = {last: os.path.getsize(zips[last]) for last in ("one", "all")}
    print(f"\ndelta: release {zip_bytes['one'] / 2**20:.1f} MiB zipped, "
          f"{sum(len(fs) for _, _, fs in os.walk(os.path.join(gen, 'one')))} files, "
          f"{sum(len(ds) for _, ds, _ in os.walk(os.path.join(gen, 'one')))} folders", flush=True)
    print(f"{'':<40}{'program':>12}{'curl zip':>12}{'rsync -z':>12}{'prog/rsync':>11}"
          f"{'prog/zip':>9}  {'goal':<14}path")

    # The older release has no patch: the program fetches the zip's index and the entries
    # the folder lacks, by range requests.
    cases = [("previous release, 1 in 50 changed", "one", "prev", ""),
             ("older release, 1 in 50 changed", "one", "older", "<=2.50 <=0.030"),
             ("previous release, every file changed", "all", "prev", "")]
    for throttled in (False, True):
        extra = "limit_rate 1m;" if throttled else ""
        site = Site(work, hosts, name="nginx-delta-slow" if throttled else "nginx-delta", extra=extra)
        rsyncd = Rsyncd(work, gen, bwlimit=1024 if throttled else None)
        try:
            for label, last, start, goal in cases:
                if throttled and last == "all":
                    continue
                site.serve(sites[last])
                home = Home(os.path.join(work, "home-delta"), 1,
                            os.path.join(gen, start, "morvika-extension"))
                home.reset()
                site.sent()
                t0 = time.perf_counter()
                r = subprocess.run([updater], env=home.env(site), capture_output=True)
                took = time.perf_counter() - t0
                if r.returncode != 0 or home.versions() != {"1.2.0"}:
                    raise SystemExit("peers: the program did not update: "
                                     + r.stderr.decode(errors="replace"))
                prog, reqs = site.sent()
                with open(os.path.join(home.data, "update.log")) as f:
                    path = [l.split(": ", 1)[-1].strip() for l in f if "release 1.2.0" in l]
                t1 = time.perf_counter()
                sh("curl", "-sSf", "--connect-to", site.connect_to[0],
                   f"https://{hosts[0]}/downloads/delta-{last}.zip", "-o", "/dev/null")
                curl_took = time.perf_counter() - t1
                curl_bytes, _ = site.sent()
                dest = os.path.join(work, "rsync-dest")
                shutil.rmtree(dest, ignore_errors=True)
                sh("cp", "-a", os.path.join(gen, start, "morvika-extension"), dest)
                rs_took, rs_bytes = rsyncd.fetch(f"{last}/morvika-extension", dest)
                name = label + (" @1MB/s" if throttled else "")
                print(f"{name:<40}{prog:>12,}{curl_bytes:>12,}{rs_bytes:>12,}"
                      f"{prog / rs_bytes:>11.2f}{prog / curl_bytes:>9.3f}  {goal:<14}"
                      f"{path[-1] if path else 'zip'}", flush=True)
                print(f"{'  seconds':<40}{took:>12.2f}{curl_took:>12.2f}{rs_took:>12.2f}"
                      f"{took / rs_took:>11.2f}{took / curl_took:>9.3f}", flush=True)
        finally:
            site.stop()
            rsyncd.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--only", default="check,update,common,deep,extract,scan,scanrun,delta")
    args = ap.parse_args()
    build, work = os.path.abspath(args.build), os.path.abspath(args.work)
    only = set(args.only.split(","))
    updater = os.path.join(build, "src", "app", "morvika-updater")
    release = os.path.join(build, "tools", "morvika-release")
    hosts = [cache_var(build, "MORVIKA_SITE_HOST"), cache_var(build, "MORVIKA_CDN_HOST")]

    key = os.path.join(work, "signing.key")
    shutil.copy(os.path.join(REPO, "tests", "fixtures", "TEST-ONLY-signing-key.txt"), key)
    os.chmod(key, 0o600)
    if only == {"delta"}:
        delta(args, work, updater, release, key, hosts)
        return

    gen = os.path.join(work, "gen")
    if not os.path.exists(os.path.join(gen, "done")):
        print("peers: generating the extension trees (about 200 MiB)", flush=True)
        sh(sys.executable, os.path.join(HERE, "gen_release.py"),
           os.path.join(REPO, "examples", "morvika-extension"), gen)
        open(os.path.join(gen, "done"), "w").close()
    deep = os.path.join(work, "gen-deep")
    if "deep" in only and not os.path.exists(os.path.join(deep, "done")):
        print("peers: generating the deep extension trees (about 150 MiB)", flush=True)
        sh(sys.executable, os.path.join(HERE, "gen_release.py"), "--deep",
           os.path.join(REPO, "examples", "morvika-extension"), deep)
        open(os.path.join(deep, "done"), "w").close()
    trees = {"new": os.path.join(gen, "new"), "common": os.path.join(gen, "common"),
             "deep": os.path.join(deep, "new")}
    published = {}
    for case in ("new", "common", "deep"):
        if case == "deep" and "deep" not in only:
            continue
        zip_path = os.path.join(work, f"{case}.zip")
        site = os.path.join(work, f"site-{case}")
        shutil.rmtree(site, ignore_errors=True)
        sh(release, "pack-ext", os.path.join(trees[case], "morvika-extension"), "--out", zip_path,
           stdout=subprocess.DEVNULL)
        sh(release, "publish-ext", "--key", key, "--zip", zip_path, "--version", "1.1.0",
           "--out", site, stdout=subprocess.DEVNULL)
        published[case] = site
    zip_new = os.path.join(published["new"], "downloads", "new.zip")
    print(f"release: {os.path.getsize(zip_new) / 2**20:.1f} MiB zip, "
          f"{sum(len(fs) for _, _, fs in os.walk(os.path.join(gen, 'new')))} files", flush=True)

    site = Site(work, hosts)
    try:
        print(f"\n{'':<34}{'program':>11}  {'peer':>11}  {'ratio':>6}  {'MiB':>7}  {'MiB':>7}"
              f"   goal")
        base = f"https://{hosts[0]}/downloads/"
        curl = ["curl", "-sSf", "--connect-to", site.connect_to[0]]

        if "check" in only:
            site.serve(published["new"])
            home = Home(os.path.join(work, "home-check"), 1,
                        os.path.join(gen, "new", "morvika-extension"))
            home.reset()
            env = home.env(site)
            ra, rb = pair(args.rounds * 3, lambda: timed([updater], env),
                          lambda: timed(curl + [base + "latest.json", "-o", "/dev/null",
                                                base + "latest.json.sig", "-o", "/dev/null"]))
            row("up-to-date check (vs curl)", ra, rb, "ratio <= 0.3, MiB <= curl's", "ms")

        for case in ("update", "common", "deep"):
            if case not in only:
                continue
            name = {"update": "new"}.get(case, case)
            pub = published[name]
            site.serve(pub)
            zip_name = name + ".zip"
            digest = subprocess.run(["sha256sum", os.path.join(pub, "downloads", zip_name)],
                                    check=True, capture_output=True, text=True).stdout.split()[0]
            home = Home(os.path.join(work, "home-update"), 3,
                        os.path.join(deep if case == "deep" else gen, "old",
                                     "morvika-extension"))
            env = home.env(site)
            w = os.path.join(work, "by-hand")
            script = f"""set -e
rm -rf {w}; mkdir -p {w}/x {w}/backup
{' '.join(curl)} {base}latest.json -o {w}/latest.json {base}latest.json.sig -o {w}/latest.json.sig
{' '.join(curl)} {base}{zip_name} -o {w}/r.zip
echo "{digest}  {w}/r.zip" | sha256sum -c --quiet
bsdtar -xf {w}/r.zip -C {w}/x
i=0
for f in {' '.join(home.folders)}; do
  i=$((i+1)); cp -a "$f" {w}/backup/$i; cp -a {w}/x/morvika-extension/. "$f"/
done
"""

            def program():
                r = timed([updater], env)
                if home.versions() != {"1.1.0"}:
                    raise SystemExit("peers: the program did not update every folder")
                return r

            ra, rb = pair(args.rounds, program, lambda: timed(["bash", "-c", script]),
                          home.reset)
            label = {"update": "full update, 3 folders, all changed",
                     "common": "full update, 3 folders, 1 in 50",
                     "deep": "full update, 3 deep folders"}[case]
            row(label, ra, rb, "ratio <= 0.45, MiB < 64")
            files = 3 * sum(len(fs) for _, _, fs in os.walk(os.path.join(trees[name])))
            home.reset()
            calls_row(files, fs_calls([updater], env))

        if "extract" in only:
            bench = os.path.join(build, "bench", "extract_bench")
            out = os.path.join(work, "extract")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

            def ours():
                r = subprocess.run([bench, zip_new, out, "1"], check=True, capture_output=True,
                                   text=True)
                secs, kib = r.stdout.split()
                return float(secs), int(kib)

            def theirs():
                d = os.path.join(out, "bsdtar")
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                r = timed(["bsdtar", "-xf", zip_new, "-C", d])
                shutil.rmtree(d)
                return r

            ra, rb = pair(args.rounds, ours, theirs)
            row("extraction (vs bsdtar -xf)", ra, rb, "ratio <= 0.8")

        if "scanrun" in only:
            scan_run(site, published["new"], os.path.join(gen, "new", "morvika-extension"),
                     build, work, updater, args.rounds)
    finally:
        site.stop()

    if "delta" in only:
        delta(args, work, updater, release, key, hosts)

    if "scan" in only:
        r = subprocess.run([os.path.join(build, "bench", "scan_bench"),
                            "--benchmark_min_time=1", "--benchmark_color=false"], check=True,
                           capture_output=True, text=True)
        line = [l for l in r.stdout.splitlines() if "throughput ratio" in l]
        text = re.sub(r"\x1b\[[0-9;]*m", "", line[-1] if line else r.stdout)
        print(f"{'profile scan (vs simdjson DOM)':<34}{text}")


if __name__ == "__main__":
    # A terminated run still ends its server (the finally blocks run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()
