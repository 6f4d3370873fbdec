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
  extraction         the extractor in process        bsdtar -xf
  profile scan       the scan (bench/scan_bench)     simdjson's DOM parse of the same bytes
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

    def __init__(self, work, hosts):
        self.dir = os.path.join(work, "nginx")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.hosts = hosts
        self.root = os.path.join(work, "site")
        ca, key = os.path.join(self.dir, "ca.pem"), os.path.join(self.dir, "ca.key")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key, "-out", ca, "-days", "2", "-subj", "/CN=morvika bench CA",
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
        shutil.copy(ca, os.path.join(store, "morvika-bench-ca.pem"))
        digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                capture_output=True, text=True).stdout.strip()
        os.symlink("morvika-bench-ca.pem", os.path.join(store, digest + ".0"))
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
  access_log off;
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  types {{ application/json json; application/zip zip; text/plain sig; }}
  sendfile on;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name {' '.join(self.hosts)};
    ssl_certificate {crt}; ssl_certificate_key {key};
    root {self.root};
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--only", default="check,update,common,extract,scan")
    args = ap.parse_args()
    build, work = os.path.abspath(args.build), os.path.abspath(args.work)
    only = set(args.only.split(","))
    updater = os.path.join(build, "src", "app", "morvika-updater")
    release = os.path.join(build, "tools", "morvika-release")
    hosts = [cache_var(build, "MORVIKA_SITE_HOST"), cache_var(build, "MORVIKA_CDN_HOST")]

    gen = os.path.join(work, "gen")
    if not os.path.exists(os.path.join(gen, "done")):
        print("peers: generating the extension trees (about 200 MiB)", flush=True)
        sh(sys.executable, os.path.join(HERE, "gen_release.py"),
           os.path.join(REPO, "examples", "morvika-extension"), gen)
        open(os.path.join(gen, "done"), "w").close()
    key = os.path.join(work, "signing.key")
    shutil.copy(os.path.join(REPO, "tests", "fixtures", "TEST-ONLY-signing-key.txt"), key)
    os.chmod(key, 0o600)
    published = {}
    for case in ("new", "common"):
        zip_path = os.path.join(work, f"{case}.zip")
        site = os.path.join(work, f"site-{case}")
        shutil.rmtree(site, ignore_errors=True)
        sh(release, "pack-ext", os.path.join(gen, case, "morvika-extension"), "--out", zip_path,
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
            row("up-to-date check (vs curl)", ra, rb, "ratio <= 0.7, MiB <= curl's", "ms")

        for case in ("update", "common"):
            if case not in only:
                continue
            pub = published["new" if case == "update" else "common"]
            site.serve(pub)
            zip_name = "new.zip" if case == "update" else "common.zip"
            digest = subprocess.run(["sha256sum", os.path.join(pub, "downloads", zip_name)],
                                    check=True, capture_output=True, text=True).stdout.split()[0]
            home = Home(os.path.join(work, "home-update"), 3,
                        os.path.join(gen, "old", "morvika-extension"))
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
            label = ("full update, 3 folders, all changed" if case == "update" else
                     "full update, 3 folders, 1 in 50")
            row(label, ra, rb, "ratio <= 0.6, MiB < 64")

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
    finally:
        site.stop()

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
