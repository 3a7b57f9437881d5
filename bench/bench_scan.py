#!/usr/bin/env python3
"""A scanner shared over eSCL beside the same scanner read directly, in one run on loopback.

Scanner: SANE's test backend (its colour pattern, one device) from a private configuration,
read by both sides. Peers:
  - direct: `scanimage -d test:0` on this machine (SANE's own command-line frontend), a
    300-dpi A4 colour page written as JPEG (the same work as the eSCL page: scanned and
    compressed) and as PNM (scanned only);
  - over eSCL: Velmora (the program given, headless, the device shared) with curl as the
    client (POST ScanJobs, then GET NextDocument until the page comes): the same page as the
    JPEG eSCL clients ask for; and sane-airscan's scanimage, which also decodes the JPEG.
Figures: the best of ROUNDS runs each, the rounds interleaved, and the ratio of eSCL to
direct JPEG (target: at most 1.2). An eSCL client is one process that makes both requests,
as scanimage is one process, but curl can't take the second request's address from the
first answer, so the job takes two curl processes: the figure the target applies to is the
two runs less one start-up of curl (measured on its own each round: curl against a closed
loopback port, which starts, fails to connect and exits); the two runs as they are are
printed beside it. Then the memory (VmRSS) of the service sampled every 100 ms
while a feeder job of FEEDER_PAGES pages at 300 dpi colour A4 is fetched page by page as
JPEG: start, peak and end. The test backend's feeder holds 10 pages, so the job is made as
consecutive feeder jobs of 10 pages each, fetched without a pause, sampled as one run.
Every wait is bounded; every process started here is stopped by its id.

  bench_scan.py VELMORA
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = 5  # runs of each peer, interleaved; the best counts
FEEDER_PAGES = 20  # pages of the memory run
SAMPLE_PERIOD = 0.1  # seconds between memory samples
A4_MM = (210, 297)
SETTINGS = (
    '<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings '
    'xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
    'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version>'
    '<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches'
    '</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>'
    '<pwg:Width>2480</pwg:Width><pwg:Height>3508</pwg:Height></pwg:ScanRegion>'
    '</pwg:ScanRegions><pwg:InputSource>{source}</pwg:InputSource><scan:ColorMode>RGB24'
    '</scan:ColorMode><scan:XResolution>300</scan:XResolution><scan:YResolution>300'
    '</scan:YResolution><scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>'
    '</scan:ScanSettings>')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(command, env, timeout=300):
    """Runs command; its wall time in seconds (raises when it fails)."""
    start = time.monotonic()
    done = subprocess.run(command, env=env, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], done.stderr.decode()[-500:]))
    return time.monotonic() - start


def curl_start_up(env):
    """The wall time of a curl run that does no request: to a loopback port nobody listens on."""
    port = free_port()
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/" % port], env=env,
                   capture_output=True, timeout=60)
    return time.monotonic() - start


def curl(args, timeout=120):
    done = subprocess.run(["curl", "-s", "--max-time", str(timeout)] + args,
                          capture_output=True, timeout=timeout + 10)
    return done.stdout


def escl_job(base, source, pages_wanted, out):
    """POSTs a job and fetches its pages (JPEG) until 404; the number of pages."""
    head = curl(["-D", "-", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: text/xml",
                 "--data-binary", SETTINGS.format(source=source), base + "/ScanJobs"]).decode()
    match = re.search(r"^Location: (\S+)", head, re.M | re.I)
    if not match:
        raise RuntimeError("no job made: " + head)
    location = match.group(1)
    pages = 0
    for _ in range(pages_wanted * 200):  # bounded: 503s while a page is scanned
        code = curl(["-o", out, "-w", "%{http_code}", location + "/NextDocument"]).decode()
        if code == "200":
            pages += 1
            if source == "Platen":
                break
        elif code != "503":
            break
    return pages


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    velmora = sys.argv[1]
    for tool in ("scanimage", "curl"):
        if not shutil.which(tool):
            print("bench_scan: %s is missing; no figures" % tool)
            return 0
    root = tempfile.mkdtemp(prefix="bench-scan-")
    runtime = tempfile.mkdtemp(prefix="bs-", dir="/tmp")
    os.chmod(runtime, 0o700)
    process = None
    try:
        sane = os.path.join(root, "sane")
        client = os.path.join(root, "client")
        home = os.path.join(root, "home")
        for folder in (sane, client, home):
            os.makedirs(folder)
        with open(os.path.join(sane, "dll.conf"), "w") as f:
            f.write("test\n")
        with open(os.path.join(sane, "test.conf"), "w") as f:
            f.write('number_of_devices 1\ngeometry_max 300.0\ntest-picture "Color pattern"\n')
        port = free_port()
        base = "http://127.0.0.1:%d/eSCL" % port
        with open(os.path.join(client, "dll.conf"), "w") as f:
            f.write("airscan\n")
        with open(os.path.join(client, "airscan.conf"), "w") as f:
            f.write('[devices]\n"Velmora" = %s/, eSCL\n[options]\ndiscovery = disable\n'
                    "ws-discovery = off\n" % base)
        env = dict(os.environ, VELMORA_HOME=home, HOME=home, XDG_RUNTIME_DIR=runtime,
                   SANE_CONFIG_DIR=sane, CUPS_SERVER="127.0.0.1:1", AVAHI_COMPAT_NOWARN="1")
        log = open(os.path.join(root, "velmora.out"), "w")
        process = subprocess.Popen([velmora, "--headless", "--port", str(port)], env=env,
                                   stdout=log, stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        subprocess.run([velmora, "share-scanner", "test:0", "Bench Scanner"], env=env,
                       check=True, capture_output=True, timeout=60)

        page = os.path.join(root, "page")
        direct = ["scanimage", "-d", "test:0", "--mode", "Color", "--resolution", "300",
                  "--source", "Flatbed", "-l", "0", "-t", "0", "-x", str(A4_MM[0]), "-y",
                  str(A4_MM[1])]
        direct_pnm = direct + ["--format=pnm", "-o", page + ".pnm"]
        direct_jpeg = direct + ["--format=jpeg", "-o", page + "-direct.jpg"]
        airscan = ["scanimage", "-d", "airscan:e0:Velmora", "--mode", "Color", "--resolution",
                   "300", "--source", "Flatbed", "-l", "0", "-t", "0", "-x", str(A4_MM[0]),
                   "-y", str(A4_MM[1]), "--format=pnm", "-o", page + "-airscan.pnm"]
        client_env = dict(env, SANE_CONFIG_DIR=client)
        times = {"direct-jpeg": [], "direct-pnm": [], "curl": [], "curl-start-up": [],
                 "airscan": []}
        for _ in range(ROUNDS):
            times["direct-jpeg"].append(timed(direct_jpeg, env))
            times["direct-pnm"].append(timed(direct_pnm, env))
            times["curl-start-up"].append(curl_start_up(env))
            start = time.monotonic()
            if escl_job(base, "Platen", 1, page + ".jpg") != 1:
                raise RuntimeError("the eSCL page did not come")
            times["curl"].append(time.monotonic() - start)
            times["airscan"].append(timed(airscan, client_env))
        best = {name: min(values) for name, values in times.items()}
        size = os.path.getsize(page + ".jpg")
        print("300-dpi A4 colour page from SANE's test backend, best of %d (machine shared "
              "with other work):" % ROUNDS)
        reference = best["direct-jpeg"]
        print("  scanimage direct (JPEG, %4.1f MB) %6.3f s" % (
            os.path.getsize(page + "-direct.jpg") / 1e6, reference))
        print("  scanimage direct (PNM)           %6.3f s" % best["direct-pnm"])
        one_client = best["curl"] - best["curl-start-up"]
        print("  eSCL, curl (JPEG, %4.1f MB)       %6.3f s   ratio to direct JPEG %.2f "
              "(two curl processes)" % (size / 1e6, best["curl"], best["curl"] / reference))
        print("  curl's start-up alone (less it)   %6.3f s" % best["curl-start-up"])
        print("  eSCL, curl as one client         %6.3f s   ratio to direct JPEG %.2f "
              "(target <= 1.2)" % (one_client, one_client / reference))
        print("  eSCL, sane-airscan scanimage     %6.3f s   ratio to direct JPEG %.2f"
              % (best["airscan"], best["airscan"] / reference))
        print("  all runs: " + ", ".join("%s %s" % (k, " ".join("%.3f" % v for v in vs))
                                         for k, vs in times.items()))

        # Memory during a feeder job fetched page by page.
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(process.pid))
                stop.wait(SAMPLE_PERIOD)

        sampler = threading.Thread(target=sample)
        start_rss = rss_kib(process.pid)
        sampler.start()
        pages = 0
        start = time.monotonic()
        for _ in range(FEEDER_PAGES // 10 + 2):
            if pages >= FEEDER_PAGES:
                break
            got = escl_job(base, "Feeder", 10, page + "-feeder.jpg")
            if got == 0:
                break
            pages += got
        elapsed = time.monotonic() - start
        time.sleep(0.5)
        stop.set()
        sampler.join()
        end_rss = rss_kib(process.pid)
        print("Service memory (VmRSS) during a %d-page 300-dpi A4 colour feeder job (%d pages "
              "in %.1f s, %d samples every %d ms):" % (FEEDER_PAGES, pages, elapsed,
                                                      len(samples), SAMPLE_PERIOD * 1000))
        print("  start %.1f MB, peak %.1f MB, end %.1f MB (one page's pixels: %.1f MB)"
              % (start_rss / 1024, max(samples + [start_rss]) / 1024, end_rss / 1024,
                 2480 * 3508 * 3 / 1e6))
        quarter = max(1, len(samples) // 4)
        print("  peak of each quarter: " + " ".join(
            "%.1f" % (max(samples[i:i + quarter]) / 1024)
            for i in range(0, len(samples), quarter)) + " MB")
        return 0
    finally:
        if process and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
