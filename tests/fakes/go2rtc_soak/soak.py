#!/usr/bin/python3
"""A soak of the stand-in streaming engine (fake-go2rtc): several cameras for an hour, read the way the
server and its browsers read them. Not run by `make test`; run it by hand when the stand-in changes:

    tests/fakes/go2rtc_soak/soak.py --engine build/fake-go2rtc [--server build/wardvale]
        [--cameras 8] [--minutes 60] [--segment 10] [--report 60] [--keep DIR] [--skip PARTS]

Alone, it starts the engine on free loopback ports with one main stream (with the server's second,
"ffmpeg:" source) and one sub stream per camera, then keeps up, per camera:
  - a recorder: ffmpeg over RTSP/TCP with the server's segment arguments, cut every --segment seconds
    (the files are deleted as they are listed); one that lists nothing for 3 segments and 30 s is
    killed and started again, as the server's recorder does, and counted as a stall;
  - a motion reader: ffmpeg decoding the sub stream's key frames to small grey pictures;
  - a live viewer: the engine's WebSocket API in MSE mode, held 20 to 120 s, then closed (one time in
    three without a close frame, as a browser tab that is killed) and opened again a second later;
and, for all cameras, the stream list every second, a picture of each camera every 10 s, a camera test
(publish a temporary stream, probe it, take a picture, remove it) every minute and an HLS session every
two minutes.

With --server, the real server runs the engine, as in the tests and `make demo`: the cameras are
added through its API (recorded 24/7, every other one with server motion detection) and the server
records, detects and keeps its pulls itself; the soak adds the browsers' share: a live viewer per camera
through the server's live proxy, the state snapshot every 10 s (per camera: online, newest footage),
a camera's still every 10 s and a camera test every minute. An engine that the server had to start
again (a new process id) counts as a crash.

Every --report seconds it prints one line: the engine's memory, threads, descriptors and children, the
slowest answer, and per camera the segments listed, viewer bytes and failures in that window. It ends
early when the engine dies (printing its last lines). The last line is a summary; the exit status is 0
only when the engine lived throughout and every camera kept recording and playing.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections import defaultdict, deque

p = argparse.ArgumentParser()
p.add_argument("--engine", default="build/fake-go2rtc")
p.add_argument("--server", default="", help="the wardvale binary: run the engine under the real server")
p.add_argument("--cameras", type=int, default=8)
p.add_argument("--minutes", type=float, default=60)
p.add_argument("--segment", type=int, default=10)
p.add_argument("--report", type=int, default=60)
p.add_argument("--keep", default="", help="keep the work folder (engine log, config) here")
p.add_argument("--skip", default="", help="parts left out, comma separated: recorder, motion, viewer, "
               "poller, pictures, tests, hls (to find which part of the load a fault follows)")
args = p.parse_args()
skip = set(filter(None, args.skip.split(",")))

stop = threading.Event()
lock = threading.Lock()
# Per camera and window: what happened since the last report.
window = defaultdict(lambda: defaultdict(int))
totals = defaultdict(lambda: defaultdict(int))
slowest = [0.0]
problems = []


def count(cam, key, n=1):
    with lock:
        window[cam][key] += n
        totals[cam][key] += n


def problem(text):
    with lock:
        problems.append(f"{time.strftime('%H:%M:%S')} {text}")
    print(f"  ! {text}", flush=True)


work = os.path.abspath(args.keep or tempfile.mkdtemp(prefix="go2rtc-soak-"))
os.makedirs(work, exist_ok=True)
cams = [f"cam{i + 1}" for i in range(args.cameras)]


def link(name, query):
    return f"rtsp://soak.invalid/{name}?{query}"


def free_port():
    with socket.socket() as so:
        so.bind(("127.0.0.1", 0))
        return so.getsockname()[1]


def wait_for(cond, within, what):
    end = time.monotonic() + within
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    sys.exit(f"soak: {what} did not happen within {within} s (see {work})")


def read_ports(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


log = open(os.path.join(work, "engine.log" if not args.server else "server.log"), "wb")
SERVER = 0
cookie = ""
if not args.server:
    with open(os.path.join(work, "go2rtc.yaml"), "w") as f:
        f.write('api:\n    listen: "127.0.0.1:0"\n    origin: "*"\nlog:\n    level: warn\n'
                'rtsp:\n    default_query: video&audio\n    listen: "127.0.0.1:0"\nstreams:\n')
        for c in cams:
            main = link(c, "size=640x360&fps=15&gop=30&audio=aac&pattern=ball")
            f.write(f'    {c}:\n        - "{main}"\n        - "ffmpeg:{c}#audio=opus"\n')
            f.write(f'    {c}_sub:\n        - "{link(c + "_sub", "size=320x180&fps=10&gop=20&audio=none")}"\n')
    proc = subprocess.Popen([os.path.abspath(args.engine), "-config", os.path.join(work, "go2rtc.yaml")],
                            stdout=log, stderr=subprocess.STDOUT, cwd=work, start_new_session=True)
    ports = wait_for(lambda: proc.poll() is None and read_ports(os.path.join(work, "fake-go2rtc.json")), 20,
                     "the engine's start")
else:
    env = {k: os.environ[k] for k in ("PATH", "HOME", "TZ", "LANG") if k in os.environ}
    env.update({"WV_OUTBOUND": "loopback", "WV_BIND": "127.0.0.1", "WV_PORT": "0",
                "WV_DATA": os.path.join(work, "data"), "WV_MEDIA": os.path.join(work, "media"),
                "WV_GO2RTC": os.path.abspath(args.engine), "WV_FFMPEG": "/usr/bin/ffmpeg",
                "WV_GO2RTC_API": f"127.0.0.1:{free_port()}", "WV_RTSP_PORT": str(free_port()),
                "WV_WEBRTC_PORT": str(free_port())})
    proc = subprocess.Popen([os.path.abspath(args.server)], stdout=subprocess.DEVNULL, stderr=log, env=env,
                            start_new_session=True)

    def listening():
        log.flush()
        with open(os.path.join(work, "server.log"), "rb") as f:
            for line in f.read().decode(errors="replace").splitlines():
                if "web UI on http://127.0.0.1:" in line:
                    return int(line.split("web UI on http://127.0.0.1:")[1].split(",")[0].split()[0])
        return proc.poll() is None and None
    SERVER = wait_for(listening, 30, "the server's start")
    req = urllib.request.Request(f"http://127.0.0.1:{SERVER}/api/setup", method="POST",
                                 data=json.dumps({"username": "owner", "password": "soak-password-1"}).encode(),
                                 headers={"Content-Type": "application/json", "X-WV": "1"})
    with urllib.request.urlopen(req, timeout=20) as r:
        cookie = [c.split(";")[0] for c in r.headers.get_all("Set-Cookie") if c.startswith("wv_session=")][0]
    for i, c in enumerate(cams):
        body = {"name": c, "brand": "generic", "enabled": True,
                "mainUrl": link(c, "size=640x360&fps=15&gop=30&audio=aac&pattern=ball"),
                "subUrl": link(c + "_sub", "size=320x180&fps=10&gop=20&audio=none&pattern=ball"),
                "record": {"mode": "continuous"}, "detect": {"source": "server" if i % 2 == 0 else "off"}}
        req = urllib.request.Request(f"http://127.0.0.1:{SERVER}/api/cameras", method="POST",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", "X-WV": "1", "Cookie": cookie})
        with urllib.request.urlopen(req, timeout=20) as r:
            r.read()
    ports = wait_for(lambda: read_ports(os.path.join(work, "data", "fake-go2rtc.json")), 30, "the engine's start")
API, RTSP = ports["api"], ports["rtsp"]
first_pid = ports["pid"]
print(f"engine pid {first_pid}, api {API}, rtsp {RTSP}" + (f", server port {SERVER}" if SERVER else "") +
      f", {len(cams)} cameras, {args.minutes:g} min, work folder {work}", flush=True)


def engine_pid():
    """The engine's process id now: the same one unless it died (and, under the server, was started again)."""
    if not args.server:
        return proc.pid if proc.poll() is None else None
    now = read_ports(os.path.join(work, "data", "fake-go2rtc.json"))
    pid = now["pid"] if now else first_pid
    try:
        os.kill(pid, 0)
    except OSError:
        return None
    return pid


def http(path, method="GET", timeout=20, body=None, port=None):
    """A request to the engine's API, or with port=SERVER to the server as the owner."""
    t0 = time.monotonic()
    headers = {}
    if port:
        headers = {"X-WV": "1", "Cookie": cookie}
        if body is not None:
            headers["Content-Type"] = "application/json"
    req = urllib.request.Request(f"http://127.0.0.1:{port or API}{path}", method=method, headers=headers,
                                 data=None if body is None else json.dumps(body).encode())
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            body = r.read()
            return r.status, body, time.monotonic() - t0
    except urllib.error.HTTPError as e:
        return e.code, e.read(), time.monotonic() - t0
    except OSError as e:
        return 0, str(e).encode(), time.monotonic() - t0


# ---- Readers ------------------------------------------------------------------------------------

def recorder(cam):
    out = os.path.join(work, "rec", cam)
    os.makedirs(out, exist_ok=True)
    stall_after = args.segment * 3 + 30
    while not stop.is_set():
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-avoid_negative_ts", "make_zero",
               "-fflags", "+genpts+discardcorrupt", "-rtsp_transport", "tcp", "-timeout", "10000000",
               "-use_wallclock_as_timestamps", "1", "-i", f"rtsp://127.0.0.1:{RTSP}/{cam}?video&audio",
               "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-c:a", "copy", "-f", "segment",
               "-segment_time", str(args.segment), "-segment_atclocktime", "1", "-reset_timestamps", "1",
               "-strftime", "1", "-segment_format", "mp4", "-segment_format_options",
               "movflags=+frag_keyframe+empty_moov+default_base_moof", "-segment_list", "pipe:1",
               "-segment_list_type", "csv", "-segment_list_flags", "live",
               os.path.join(out, "main-%Y%m%d-%H%M%S.mp4")]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        last = [time.monotonic()]
        err = deque(maxlen=3)

        def drain():
            for line in proc.stderr:
                err.append(line.decode(errors="replace").strip())

        def watch():
            while proc.poll() is None and not stop.is_set():
                if time.monotonic() - last[0] > stall_after:
                    problem(f"{cam}: recorder listed nothing for {stall_after} s, restarting it")
                    count(cam, "stalls")
                    proc.kill()
                    return
                time.sleep(1)
            if proc.poll() is None:
                proc.kill()

        threading.Thread(target=drain, daemon=True).start()
        threading.Thread(target=watch, daemon=True).start()
        for line in proc.stdout:
            name = line.decode(errors="replace").split(",")[0].strip('"')
            last[0] = time.monotonic()
            count(cam, "segments")
            try:
                os.remove(os.path.join(out, os.path.basename(name)))
            except OSError:
                pass
        proc.wait()
        if not stop.is_set():
            count(cam, "recorder_exits")
            problem(f"{cam}: recorder ended ({proc.returncode}): {' | '.join(err)}")
            stop.wait(1)


def motion(cam):
    while not stop.is_set():
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-skip_frame", "nokey",
               "-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
               f"rtsp://127.0.0.1:{RTSP}/{cam}_sub?video", "-an", "-vf", "scale=160:-2", "-fps_mode",
               "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        while not stop.is_set():
            chunk = proc.stdout.read1(1 << 16) if hasattr(proc.stdout, "read1") else proc.stdout.read(1 << 16)
            if not chunk:
                break
            count(cam, "motion_bytes", len(chunk))
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if not stop.is_set():
            count(cam, "motion_exits")
            problem(f"{cam}: motion reader ended ({proc.returncode})")
            stop.wait(1)


def ws_frame(opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def viewer(cam):
    while not stop.is_set():
        hold = random.uniform(20, 120)
        abrupt = random.random() < 1 / 3
        got = 0
        t0 = time.monotonic()
        first = None
        try:
            # Alone, the engine's own socket; under the server, its live proxy, for the sub stream as
            # the live wall shows it.
            port, target, extra = API, f"/api/ws?src={cam}", ""
            if args.server:
                port, target, extra = SERVER, f"/api/live/ws?src={cam}_sub", f"Cookie: {cookie}\r\n"
            s = socket.create_connection(("127.0.0.1", port), timeout=15)
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                       f"{extra}\r\n").encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                d = s.recv(4096)
                if not d:
                    raise OSError("closed during the handshake")
                buf += d
            head, buf = buf.split(b"\r\n\r\n", 1)
            if b" 101 " not in head.split(b"\r\n")[0]:
                raise OSError(head.split(b"\r\n")[0].decode(errors="replace"))
            s.sendall(ws_frame(1, b'{"type":"mse","value":"avc1.640029,avc1.4D401F,mp4a.40.2,opus"}'))
            s.settimeout(1)
            while time.monotonic() - t0 < hold and not stop.is_set():
                try:
                    d = s.recv(1 << 16)
                except socket.timeout:
                    d = None
                if d == b"":
                    raise OSError("the engine closed the connection")
                if d:
                    got += len(d)
                    count(cam, "view_bytes", len(d))
                    if first is None and got > 1024:
                        first = time.monotonic() - t0
                if first is None and time.monotonic() - t0 > 20:
                    raise OSError("no media within 20 s")
            if not abrupt:
                s.sendall(ws_frame(8, (1000).to_bytes(2, "big")))
            s.close()
            count(cam, "views")
        except OSError as e:
            if stop.is_set():
                break  # the run is ending: the engine and the server go first
            count(cam, "view_failures")
            problem(f"{cam}: live view failed after {time.monotonic() - t0:.0f} s: {e}")
        stop.wait(1)


def poller():
    newest = {}
    while not stop.is_set():
        if not args.server:
            status, body, took = http("/api/streams")
        else:
            status, body, took = http("/api/state", port=SERVER)
        with lock:
            slowest[0] = max(slowest[0], took)
        if status != 200:
            count("all", "list_failures")
            problem(f"{'state' if args.server else 'stream list'}: {status} {body[:120]!r}")
        elif args.server:
            # The server's own recorders: a camera whose newest footage moved on recorded a segment.
            health = json.loads(body).get("health", {})
            for c in cams:
                h = health.get(c, {})
                last = h.get("lastFootage", 0)
                if last and last != newest.get(c):
                    count(c, "segments")
                    newest[c] = last
                if h.get("online") is not True:
                    count(c, "not_online")
        stop.wait(10 if args.server else 1)


def pictures():
    while not stop.is_set():
        for c in cams:
            if args.server:
                status, body, _ = http(f"/api/cameras/{c}/snapshot.jpg?w=320", port=SERVER)
            else:
                status, body, _ = http(f"/api/frame.jpeg?src={c}")
            if status != 200 or not body.startswith(b"\xff\xd8"):
                count(c, "picture_failures")
                problem(f"{c}: picture {status} {body[:120]!r}")
        stop.wait(10)


def camera_tests():
    n = 0
    while not stop.wait(60):
        n += 1
        if args.server:
            status, body, _ = http("/api/cameras/test", "POST", timeout=60, port=SERVER,
                                   body={"brand": "generic", "mainUrl": link(f"test{n}", "size=1280x720&audio=aac")})
            if status != 200 or not json.loads(body or b"{}").get("ok"):
                count("all", "test_failures")
                problem(f"camera test: {status} {body[:200]!r}")
            continue
        name = f"_test_{n:06x}"
        src = urllib.parse.quote(link(name, "size=1280x720&audio=aac"), safe="")
        steps = [http(f"/api/streams?name={name}&src={src}", "PUT"),
                 http(f"/api/streams?src={name}&video=all&audio=all&microphone"),
                 http(f"/api/frame.jpeg?src={name}"),
                 http(f"/api/streams?src={name}", "DELETE")]
        if any(st != 200 for st, _, _ in steps):
            count("all", "test_failures")
            problem(f"camera test: {[st for st, _, _ in steps]}")


def hls():
    while not stop.wait(120):
        cam = random.choice(cams)
        try:
            s = socket.create_connection(("127.0.0.1", API), timeout=15)
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /api/ws?src={cam} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                d = s.recv(4096)
                if not d:
                    raise OSError("closed during the handshake")
                buf += d
            if not buf.startswith(b"HTTP/1.1 101"):
                raise OSError("no upgrade")
            s.sendall(ws_frame(1, b'{"type":"hls","value":"avc1.640029,mp4a.40.2"}'))
            while b"hls/playlist.m3u8?id=" not in buf:
                d = s.recv(4096)
                if not d:
                    raise OSError("closed")
                buf += d
            sid = buf.split(b"hls/playlist.m3u8?id=")[1][:16].decode()
            status, body, _ = http(f"/api/hls/playlist.m3u8?id={sid}")
            s.close()
            if status != 200 or b"#EXTINF" not in body:
                raise OSError(f"playlist {status}")
            count(cam, "hls")
        except OSError as e:
            count(cam, "hls_failures")
            problem(f"{cam}: HLS session failed: {e}")


threads = []
if args.server:
    skip |= {"recorder", "motion", "hls"}  # the server records and detects itself; its players use MSE
for c in cams:
    for fn in (recorder, motion, viewer):
        if fn.__name__ not in skip:
            threads.append(threading.Thread(target=fn, args=(c,), daemon=True))
for fn, name in ((poller, "poller"), (pictures, "pictures"), (camera_tests, "tests"), (hls, "hls")):
    if name not in skip:
        threads.append(threading.Thread(target=fn, daemon=True))
for t in threads:
    t.start()


# ---- Watching the engine ----------------------------------------------------------------------

def proc_figures(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "Threads"):
                    out[k] = int(v.split()[0])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        kids = 0
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open(f"/proc/{d}/stat") as f:
                        if f.read().rsplit(")", 1)[1].split()[1] == str(pid):
                            kids += 1
                except OSError:
                    pass
        out["children"] = kids
    except OSError:
        pass
    return out


def engine_tail(n=30):
    """The engine's last lines (under the server, its lines in the server's log)."""
    log.flush()
    try:
        with open(log.name, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return []
    if args.server:
        lines = [line for line in lines if "[go2rtc]" in line or "go2rtc" in line or "stream engine" in line]
    return lines[-n:]


# An interrupt ends the run early with its summary, children and engine stopped.
interrupted = threading.Event()
for sig in (signal.SIGINT, signal.SIGTERM):
    signal.signal(sig, lambda *_: (interrupted.set(), stop.set()))

start = time.monotonic()
end = start + args.minutes * 60
first_figures = None
peak = defaultdict(int)
died = None
while time.monotonic() < end and not interrupted.is_set():
    stop.wait(min(args.report, max(0.0, end - time.monotonic())))
    pid = engine_pid()
    if pid != first_pid:
        died = proc.returncode if not args.server else ("gone" if pid is None else f"started again as {pid}")
        break
    if args.server and proc.poll() is not None:
        died = f"the server ended ({proc.returncode})"
        break
    fig = proc_figures(pid)
    if first_figures is None:
        first_figures = fig
    for k, v in fig.items():
        peak[k] = max(peak[k], v)
    with lock:
        w = {c: dict(v) for c, v in window.items()}
        window.clear()
        slow = slowest[0]
        slowest[0] = 0.0
    quiet = [c for c in cams if w.get(c, {}).get("segments", 0) == 0 and ("recorder" not in skip or args.server)]
    blind = [c for c in cams if w.get(c, {}).get("view_bytes", 0) == 0 and "viewer" not in skip]
    mins = (time.monotonic() - start) / 60
    segs = sum(w.get(c, {}).get("segments", 0) for c in cams)
    vmb = sum(w.get(c, {}).get("view_bytes", 0) for c in cams) / 1e6
    off = sum(w.get(c, {}).get("not_online", 0) for c in cams)
    print(f"{mins:5.1f} min  rss {fig.get('VmRSS', 0) / 1024:.0f} MB  threads {fig.get('Threads', 0)}  "
          f"fds {fig.get('fds', 0)}  children {fig.get('children', 0)}  slowest {slow * 1000:.0f} ms  "
          f"segments {segs}  viewer {vmb:.1f} MB" + (f"  not online {off}" if args.server else "")
          + (f"  NOT RECORDING: {','.join(quiet)}" if quiet and mins * 60 > 3 * args.segment else "")
          + (f"  NO LIVE VIDEO: {','.join(blind)}" if blind else ""), flush=True)

stop.set()
if died is not None:
    problem(f"the engine died with status {died}; its last lines:")
    for line in engine_tail():
        print("    " + line)
if proc.poll() is None:
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
for t in threads:
    t.join(timeout=5)

ran = (time.monotonic() - start) / 60
bad = died is not None or \
    any((totals[c]["segments"] == 0 and ("recorder" not in skip or args.server)) or
        (totals[c]["view_bytes"] == 0 and "viewer" not in skip)
        for c in cams) or \
    any(totals[c]["stalls"] or totals[c]["recorder_exits"] or totals[c]["motion_exits"] for c in cams)
summary = {
    "minutes": round(ran, 1), "cameras": len(cams), "engine_died": died,
    "rss_mb": [round(first_figures.get("VmRSS", 0) / 1024) if first_figures else None, round(peak["VmRSS"] / 1024)],
    "threads": [first_figures.get("Threads") if first_figures else None, peak["Threads"]],
    "fds": [first_figures.get("fds") if first_figures else None, peak["fds"]],
    "children_peak": peak["children"],
    "segments": sum(totals[c]["segments"] for c in cams),
    "stalls": sum(totals[c]["stalls"] for c in cams),
    "views": sum(totals[c]["views"] for c in cams),
    "view_failures": sum(totals[c]["view_failures"] for c in cams),
    "picture_failures": sum(totals[c]["picture_failures"] for c in cams),
    "not_online": sum(totals[c]["not_online"] for c in cams),
    "list_failures": totals["all"]["list_failures"],
    "test_failures": totals["all"]["test_failures"],
    "hls": sum(totals[c]["hls"] for c in cams), "hls_failures": sum(totals[c]["hls_failures"] for c in cams),
    "problems": len(problems), "verdict": "fail" if bad else "ok",
}
print("summary " + json.dumps(summary), flush=True)
if not args.keep and not bad:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if bad else 0)
