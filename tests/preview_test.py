#!/usr/bin/python3
"""morvane-run --serve in a real browser: headless Chromium driven through
Selenium moves the track bars by keyboard and by number, picks presets and
resets, zooms and lays the page out at phone, laptop and desktop sizes. What
the page shows is checked against a model written here (BT.601 and the
preset colours), not against morvane-run: the pictures' pixels as read by
the browser, by libjpeg's djpeg and by ffmpeg, turned upright by the test's
own rotation. The API's edges, foreign origins, a taken port and 200 slow
clients are sent from here as well.

    preview_test.py MORVANE_RUN PLUGIN [SCREENSHOT_DIR]
"""
import functools
import http.client
import json
import struct
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

RUN, PLUGIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SCREENSHOTS = sys.argv[3] if len(sys.argv) > 3 else None
LABELS = ["[マルチスレッド]", "セピア色", "白黒", "ヴァーミリオン", "クリムゾン", "ゴールデン", "瑠璃色"]
ENGLISH = ["multi-threaded", "sepia", "black and white", "vermilion", "crimson", "golden", "lapis blue"]
# The preset colours, in the order of check boxes 1 to 6, and the start state.
PRESETS = [(107, 74, 43), (0, 0, 0), (239, 69, 74), (220, 20, 60), (255, 215, 0), (42, 92, 170)]
START = ((107, 74, 43), [True, True] + [False] * 5)
SIZES = [(360, 640), (1366, 768), (1920, 1080)]
W, H = 64, 40

KR, KB = 0.299, 0.114
KG = 1 - KR - KB


def tinted(rgb, tint):
    """The tint by BT.601 on full-range samples: each pixel's luma, the
    tint's colour difference."""
    tr, tg, tb = (c / 255 for c in tint)
    ty = KR * tr + KG * tg + KB * tb
    dr = tr - ty
    db = tb - ty
    dg = -(KR * dr + KB * db) / KG
    out = bytearray(len(rgb))
    for i in range(0, len(rgb), 3):
        y = (KR * rgb[i] + KG * rgb[i + 1] + KB * rgb[i + 2]) / 255
        for k, d in enumerate((dr, dg, db)):
            out[i + k] = min(255, max(0, round((y + d) * 255)))
    return bytes(out)


def mixed(rgb, tint, strength):
    """The tint at `strength` (0 to 1): each pixel's luma, and its own colour
    difference moved that far towards the tint's, by BT.601."""
    tr, tg, tb = (c / 255 for c in tint)
    ty = KR * tr + KG * tg + KB * tb
    out = bytearray(len(rgb))
    for i in range(0, len(rgb), 3):
        r, g, b = (c / 255 for c in rgb[i:i + 3])
        y = KR * r + KG * g + KB * b
        dr = (r - y) + ((tr - ty) - (r - y)) * strength
        db = (b - y) + ((tb - ty) - (b - y)) * strength
        dg = -(KR * dr + KB * db) / KG
        for k, d in enumerate((dr, dg, db)):
            out[i + k] = min(255, max(0, round((y + d) * 255)))
    return bytes(out)


def rotated_clockwise(rgb, width, height):
    """A picture turned 90 degrees clockwise, as a viewer shows EXIF orientation 6."""
    out = bytearray()
    for y in range(width):
        for x in range(height):
            at = 3 * ((height - 1 - x) * width + y)
            out += rgb[at:at + 3]
    return bytes(out)


def region(rgb, width, x0, y0, w, h):
    out = bytearray()
    for y in range(y0, y0 + h):
        out += rgb[3 * (y * width + x0):3 * (y * width + x0 + w)]
    return bytes(out)


def rgb_of(path):
    """The picture's samples as ffmpeg decodes them: bytes of R, G, B."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          check=True, capture_output=True).stdout


def ppm_pixels(ppm):
    """A binary PPM's size and samples."""
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    return int(match.group(1)), int(match.group(2)), ppm[match.end():]


def djpeg(path):
    """The JPEG's stored pixels as libjpeg decodes them, unturned."""
    return ppm_pixels(subprocess.run(["djpeg", "-pnm", path], check=True, capture_output=True).stdout)


def make_picture(path, pix_fmt, width, height, samples):
    subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", f"{width}x{height}",
                    "-i", "-", "-frames:v", "1", "-pix_fmt", pix_fmt, path], input=samples, check=True)


class Fixtures:
    """Pictures whose pixels tell faults apart, made once (those of a few
    tests only when first asked for)."""

    def __init__(self, folder):
        self.folder = folder
        self.lantern = os.path.join(folder, "lantern.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}", "-frames:v", "1",
                        "-pix_fmt", "rgb24", self.lantern], check=True)
        self.small = os.path.join(folder, "small.png")  # 400x300: never enlarged
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1",
                        "-pix_fmt", "rgb24", self.small], check=True)
        self.large = os.path.join(folder, "mandelbrot.png")  # fitted to every window
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "mandelbrot=size=1500x1000:end_pts=1",
                        "-frames:v", "1", "-pix_fmt", "rgb24", self.large], check=True)
        # Stored 120x80 with its top 16 rows white, tagged orientation 6: upright it
        # is 80x120 with the white on the right. R and B run opposite ways.
        self.portrait = os.path.join(folder, "portrait.jpg")
        stored = bytearray()
        for y in range(80):
            for x in range(120):
                stored += bytes((250, 250, 250) if y < 16 else (40 + x, 30 + y, 200 - x))
        ppm = os.path.join(folder, "portrait.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n120 80\n255\n" + bytes(stored))
        subprocess.run(["cjpeg", "-quality", "100", "-sample", "1x1", "-outfile", self.portrait, ppm], check=True)
        subprocess.run(["exiftool", "-q", "-n", "-Orientation=6", "-overwrite_original", self.portrait], check=True)
        # RGBA 96x64: the left half opaque, the right half transparent.
        self.half = os.path.join(folder, "half.png")
        rgba = bytearray()
        for y in range(64):
            for x in range(96):
                rgba += bytes((5 * x % 256, 255 - 3 * y, 60 + x, 255) if x < 48 else (200, 50, 100, 0))
        make_picture(self.half, "rgba", 96, 64, bytes(rgba))


    @functools.cached_property
    def clip(self):
        """3 s at 25 frames a second, each frame's luma 8 steps above the last
        one's and a chroma that varies: a frame tells its neighbours apart."""
        path = os.path.join(self.folder, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "nullsrc=size=320x240:rate=25:duration=3,format=yuv420p,"
                        "geq=lum='56+mod(N*8+X/2\\,140)':cb='128+20*sin(X/9)':cr='128+20*cos(Y/7)'",
                        "-c:v", "libx264", "-preset", "ultrafast", path], check=True)
        return path

    @functools.cached_property
    def long_clip(self):
        """2500 frames of 720p: seconds to write even on many cores (1000 of 320x240 took under one),
        so that its download is surely cancelled while it is written; still bars, so the upload is small."""
        path = os.path.join(self.folder, "long.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "smptehdbars=size=1280x720:rate=25:duration=100",
                        "-c:v", "libx264", "-preset", "ultrafast", path], check=True)
        return path

    def numbered(self, name, rate, seconds, options):
        """Each frame carries its number in eight bands of black or white across
        its top (read back by frame_number)."""
        path = os.path.join(self.folder, name)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        f"nullsrc=size=160x96:rate={rate}:duration={seconds},format=yuv420p,"
                        "geq=lum='if(lt(Y\\,48)\\,30+180*mod(floor(N/pow(2\\,floor(X/20)))\\,2)\\,16+mod(N*7\\,220))'"
                        ":cb=128:cr=128" + options.get("filter", ""), *options["codec"], path], check=True)
        return path

    @functools.cached_property
    def film(self):
        """8 s at 24000/1001 frames a second, with B-frames."""
        return self.numbered("film.mp4", "24000/1001", 8, {"codec": ["-c:v", "libx264", "-bf", "3", "-g", "48"]})

    @functools.cached_property
    def variable(self):
        """30 frames at 30 a second, then 90 at 10 a second."""
        return self.numbered("variable.mp4", 30, 4, {
            "filter": ",setpts='if(lt(N\\,30)\\,N/30\\,1+(N-30)/10)/TB'",
            "codec": ["-fps_mode", "passthrough", "-c:v", "libx264", "-bf", "0", "-video_track_timescale", "1000"]})

    @functools.cached_property
    def bomb(self):
        """An arithmetic-coded JPEG of a few bytes whose header claims 18000x18000
        (arithmetic coding has no floor of bits a block to tell it short)."""
        pgm = os.path.join(self.folder, "flat.pgm")
        with open(pgm, "wb") as f:
            f.write(b"P5\n8 8\n255\n" + bytes(64))
        jpeg = bytearray(subprocess.run(["cjpeg", "-arithmetic", "-quality", "1", pgm], check=True,
                                        capture_output=True).stdout)
        sof = jpeg.find(b"\xff\xc9")
        jpeg[sof + 5:sof + 9] = struct.pack(">HH", 18000, 18000)
        path = os.path.join(self.folder, "bomb.jpg")
        with open(path, "wb") as f:
            f.write(jpeg)
        return path

    @functools.cached_property
    def thumbnail_bomb(self):
        """A 640x480 JPEG whose EXIF thumbnail is the bomb."""
        path = os.path.join(self.folder, "thumbnail-bomb.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1",
                        path], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", f"-ThumbnailImage<={self.bomb}", path], check=True)
        return path

    @functools.cached_property
    def huge(self):
        """6000x4000, as a camera's."""
        path = os.path.join(self.folder, "huge.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-frames:v", "1",
                        "-q:v", "3", path], check=True)
        return path


presets_by_box = {1: "sepia", 2: "bw", 3: "vermilion", 4: "crimson", 5: "golden", 6: "lapis"}


def frame_count_of(path):
    """A video's frames as ffprobe counts them by decoding."""
    return int(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                               "stream=nb_read_frames", "-of", "csv=p=0", path], check=True, capture_output=True,
                              text=True).stdout.strip())


def frame_number(rgb, width):
    """The number a numbered clip's frame carries in its top bands."""
    return sum((1 if rgb[3 * (24 * width + 20 * bit + 10)] > 120 else 0) << bit for bit in range(8))


def shell_quoted(word):
    """As the page quotes a name for the shell."""
    if word and re.fullmatch(r"[A-Za-z0-9._\-/+,]+", word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def peak_mb(pid):
    """The most memory the process has held, in MB."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) // 1024


class Preview(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.scratch = os.path.join(cls.dir.name, "scratch")  # the servers' TMPDIR: what they keep there
        os.makedirs(cls.scratch)
        cls.downloads = os.path.join(cls.dir.name, "downloads")  # the browser's
        os.makedirs(cls.downloads)
        cls.pictures = Fixtures(cls.dir.name)
        cls.picture = cls.pictures.lantern
        cls.server, cls.port = cls.serve(cls.picture, "0")
        cls.url = f"http://127.0.0.1:{cls.port}/"
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--force-color-profile=srgb", f"--user-data-dir={cls.dir.name}/profile",
                     "--window-size=1100,800"]:
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root otherwise
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.wait = WebDriverWait(cls.browser, 20)
        cls.browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": cls.downloads})
        cls.window(1100, 800)

    @classmethod
    def serve(cls, picture, port):
        server = subprocess.Popen([RUN, "--plugin", PLUGIN, "--serve", picture, "--port", port],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=dict(os.environ, TMPDIR=cls.scratch))
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            server.kill()
            raise RuntimeError("no address from morvane-run --serve: " + line + server.stderr.read())
        return server, int(match.group(1))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        # Interrupted, the server leaves nothing of its own behind: uploads' copies, downloads.
        cls.server.send_signal(signal.SIGINT)
        cls.server.wait()
        left = os.listdir(cls.scratch)
        cls.dir.cleanup()
        if left:
            raise AssertionError(f"the server left {left} in its TMPDIR")

    @classmethod
    def window(cls, width, height):
        """The page's viewport exactly this size, one CSS pixel to one device pixel."""
        cls.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    # --- the server, straight ---

    def request(self, path, headers=None, data=None, method=None, timeout=20):
        req = urllib.request.Request(self.url + path, data=data, headers=headers or {}, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def raw(self, head, timeout=2):
        """One request as bytes on a socket; the answer's status line and body."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(head)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += s.recv(65536)
            status_line, rest = answer.split(b"\r\n", 1)
            length = int(re.search(rb"Content-Length: (\d+)", rest, re.I).group(1))
            body = rest.split(b"\r\n\r\n", 1)[1]
            while len(body) < length:
                body += s.recv(65536)
            return int(status_line.split()[1]), body.decode()

    def state(self):
        status, body = self.request("api/state")
        self.assertEqual(status, 200)
        return json.loads(body)

    def open_picture(self, path):
        """The picture made the server's, the page loaded afresh at the start values."""
        with open(path, "rb") as f:
            status, body = self.request("api/upload?name=" + urllib.parse.quote(os.path.basename(path)), {}, f.read())
        self.assertEqual(status, 200, body)
        self.assertEqual(self.request("api/reset", data=b"")[0], 200)
        self.browser.get(self.url)
        self.wait.until(lambda b: b.find_elements(By.ID, "check6"))
        self.wait_shown()

    # --- the page ---

    @staticmethod
    def type_into(field, text):
        """As a user types over a field's number: all of it selected, the new text, Enter."""
        field.send_keys(Keys.CONTROL, "a", Keys.NULL, text, Keys.ENTER)

    def click_label(self, id):
        """A click on a control's label, scrolled first to the middle of the window, clear of the bar below."""
        label = self.browser.find_element(By.CSS_SELECTOR, f"label[for={id}]")
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", label)
        label.click()

    def settings(self, numbers=True):
        b = self.browser
        tracks = [int(b.find_element(By.ID, f"track{i}").get_attribute("value")) for i in range(3)]
        if numbers:
            numbers = [int(b.find_element(By.ID, f"track{i}-number").get_attribute("value")) for i in range(3)]
        checks = [b.find_element(By.ID, f"check{i}").is_selected() for i in range(7)]
        return tracks, numbers, checks

    def version(self):
        return int(self.browser.execute_script("return document.body.dataset.version"))

    def wait_version_after(self, version):
        self.wait.until(lambda b: self.version() > version)
        return self.version()

    def wait_shown(self):
        """Until the tinted picture on the page is the one the page last asked for."""
        self.wait.until(lambda b: b.execute_script(
            "const i = document.getElementById('after');"
            "return i.complete && i.naturalWidth > 0 && i.dataset.shown === i.getAttribute('src')"
            " && i.dataset.want === i.getAttribute('src');"))

    def natural_size(self, element_id):
        """The size of an <img> of the page as the browser decoded it, once loaded."""
        return self.browser.execute_async_script("""
            const img = document.getElementById(arguments[0]), done = arguments[1];
            const size = () => done([img.naturalWidth, img.naturalHeight]);
            if (img.complete && img.naturalWidth) size(); else img.addEventListener('load', size, {once: true});
        """, element_id)

    def image_pixels(self, element_id):
        """The pixels of an <img> of the page, as the browser decoded them: size and RGBA."""
        script = """
            const img = document.getElementById(arguments[0]), done = arguments[1];
            const read = () => {
              const c = document.createElement('canvas');
              c.width = img.naturalWidth; c.height = img.naturalHeight;
              const g = c.getContext('2d');
              g.drawImage(img, 0, 0);
              done([c.width, c.height, Array.from(g.getImageData(0, 0, c.width, c.height).data)]);
            };
            if (img.complete && img.naturalWidth) read(); else img.addEventListener('load', read, {once: true});
        """
        return self.browser.execute_async_script(script, element_id)

    def fetched_pixels(self, path):
        """A picture fetched through the page's own origin, decoded by the browser: size and RGBA."""
        script = """
            const done = arguments[1];
            fetch(arguments[0]).then(r => r.blob()).then(b => createImageBitmap(b, {premultiplyAlpha: 'none'}))
              .then(bmp => {
                const c = document.createElement('canvas');
                c.width = bmp.width; c.height = bmp.height;
                const g = c.getContext('2d');
                g.drawImage(bmp, 0, 0);
                done([c.width, c.height, Array.from(g.getImageData(0, 0, c.width, c.height).data)]);
              });
        """
        return self.browser.execute_async_script(script, path)

    @staticmethod
    def rgb(rgba):
        return bytes(v for i, v in enumerate(rgba) if i % 4 != 3)

    def exact_preview(self, size="w=960&h=960"):
        """The tinted preview as PNG: size and RGB."""
        w, h, rgba = self.fetched_pixels(f"/api/preview?format=png&{size}")
        return w, h, self.rgb(rgba)

    def screenshot(self, element_id):
        """What the browser painted of an element: size and RGB, decoded by ffmpeg."""
        element = self.browser.find_element(By.ID, element_id)
        path = os.path.join(self.dir.name, f"shot-{element_id}.png")
        with open(path, "wb") as f:
            f.write(element.screenshot_as_png)
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", path], check=True, capture_output=True, text=True)
        w, h = map(int, out.stdout.strip().split(","))
        return w, h, rgb_of(path)

    def assert_close(self, got, want, tolerance, what):
        self.assertEqual(len(got), len(want), what)
        worst = max(range(len(want)), key=lambda i: abs(got[i] - want[i]))
        self.assertLessEqual(abs(got[worst] - want[worst]), tolerance,
                             f"{what}: sample {worst} (pixel {worst // 3}) is {got[worst]}, the model says {want[worst]}")

    def assert_mean_close(self, got, want, tolerance, what):
        self.assertEqual(len(got), len(want), what)
        self.assertLess(sum(abs(a - b) for a, b in zip(got, want)) / len(want), tolerance, what)

    # --- the tests ---

    def test_01_controls_are_the_descriptors(self):
        self.open_picture(self.picture)
        b = self.browser
        own = lambda id: b.find_element(By.CSS_SELECTOR, f"label[for={id}] .plugin-label").text
        english = lambda id: b.find_element(By.CSS_SELECTOR, f"label[for={id}] .en").text
        self.assertEqual([own(f"track{i}") for i in range(3)], ["R", "G", "B"])
        self.assertEqual([english(f"track{i}") for i in range(3)], ["red", "green", "blue"])
        self.assertEqual([own(f"check{i}") for i in range(7)], LABELS)
        self.assertEqual([english(f"check{i}") for i in range(7)], ENGLISH)
        for i in range(3):
            for id in (f"track{i}", f"track{i}-number"):
                slider = b.find_element(By.ID, id)
                self.assertEqual((slider.get_attribute("min"), slider.get_attribute("max")), ("0", "255"))
        self.assertEqual(self.settings(), ([107, 74, 43], [107, 74, 43], START[1]))
        self.assertEqual(b.find_element(By.ID, "information").text, "Morvane ver0.1.2 by Tazuro")
        # the Japanese labels name a font that has their glyphs
        family = b.execute_script(
            "return getComputedStyle(document.querySelector('label[for=check1] .plugin-label')).fontFamily")
        self.assertIn("IPAGothic", family)
        self.assertIn("Noto Sans CJK JP", family)

    def test_02_a_track_bar_moved_by_keyboard_unmarks_the_preset(self):
        self.open_picture(self.picture)
        b = self.browser
        version = self.version()
        slider = b.find_element(By.ID, "track0")
        slider.click()  # focus; a click in the middle also moves it, as a user's would
        slider.send_keys(Keys.HOME)
        for _ in range(3):
            slider.send_keys(Keys.ARROW_RIGHT)
        self.wait.until(lambda _: self.settings()[1][0] == 3)
        self.wait_version_after(version)
        self.wait.until(lambda _: self.state()["tracks"][0]["value"] == 3)
        tracks, numbers, checks = self.settings()
        self.assertEqual((tracks, numbers), ([3, 74, 43], [3, 74, 43]))
        self.assertEqual(checks, [True] + [False] * 6, "moving a track bar unmarks the preset")
        self.assertEqual(self.exact_preview()[:2], (W, H))
        self.assert_close(self.exact_preview()[2], tinted(rgb_of(self.picture), (3, 74, 43)), 1, "the preview")
        self.assertIn("--rgb 3,74,43 lantern.png lantern-tinted.png", b.find_element(By.ID, "command").text)

    def test_03_number_entry_and_slider_agree(self):
        self.open_picture(self.picture)
        b = self.browser
        number, slider = b.find_element(By.ID, "track1-number"), b.find_element(By.ID, "track1")
        self.type_into(number, "200")
        self.wait.until(lambda _: self.state()["tracks"][1]["value"] == 200)
        self.wait.until(lambda _: self.settings()[0][1] == 200)
        self.assertEqual(self.settings(), ([107, 200, 43], [107, 200, 43], [True] + [False] * 6))
        self.wait_shown()
        self.assert_close(self.exact_preview()[2], tinted(rgb_of(self.picture), (107, 200, 43)), 1, "the preview")
        # the slider moved, the number follows
        version = self.version()
        slider.send_keys(Keys.ARROW_LEFT)
        self.wait_version_after(version)
        self.assertEqual(self.settings()[:2], ([107, 199, 43], [107, 199, 43]))
        # a number out of range or not whole is refused beside its field, as an
        # error a screen reader announces, the setting kept
        error = b.find_element(By.ID, "track1-error")
        for bad in ["300", "12.5", "-1"]:
            self.type_into(number, bad)
            self.wait.until(lambda _: error.text == "G takes a whole number from 0 to 255.")
            self.assertEqual(number.get_attribute("aria-invalid"), "true", bad)
            self.assertEqual(number.get_attribute("value"), bad, "left as typed, to be put right")
            self.assertEqual(self.settings(numbers=False)[0], [107, 199, 43])
            self.type_into(number, "199")
            self.wait.until(lambda _: error.text == "", f"the error of {bad} cleared by a good number")
            self.assertEqual(number.get_attribute("aria-invalid"), "false")
        self.assertEqual(self.state()["tracks"][1]["value"], 199)
        self.assertEqual(error.get_attribute("role"), "alert")
        self.assertIn("track1-error", number.get_attribute("aria-describedby"))
        self.assertEqual(b.find_element(By.ID, "status").text, "", "errors are not news")
        # beside its field: just below the number, inside the track bar's row
        self.type_into(number, "1e3")
        self.wait.until(lambda _: error.text.startswith("G takes"))
        field, told, row = self.rect("track1-number"), self.rect("track1-error"), self.rect_of(
            "document.getElementById('track1').parentElement")
        self.assertTrue(row["top"] <= told["top"] and told["bottom"] <= row["bottom"], (told, row))
        self.assertLess(told["top"] - field["bottom"], 40, "just below the field")
        self.assertNotEqual(b.execute_script("return getComputedStyle(arguments[0]).color", error),
                            b.execute_script("return getComputedStyle(arguments[0]).color",
                                             b.find_element(By.ID, "status")), "an error looks like one")
        # Reset clears it too
        b.find_element(By.ID, "reset").click()
        self.wait.until(lambda _: error.text == "" and number.get_attribute("aria-invalid") == "false")

    def test_04_a_preset_loads_its_colour_and_the_preview_follows(self):
        self.open_picture(self.picture)
        b = self.browser
        version = self.version()
        self.click_label("check6")
        self.wait.until(lambda _: self.settings()[1] == list(PRESETS[5]))
        self.wait_version_after(version)
        self.wait_shown()
        tracks, numbers, checks = self.settings()
        self.assertEqual(tracks, list(PRESETS[5]))
        self.assertEqual(checks, [True] + [False] * 5 + [True])
        want = tinted(rgb_of(self.picture), PRESETS[5])
        self.assert_close(self.exact_preview()[2], want, 1, "the preview")
        # the picture the page shows is the JPEG of the same pixels
        w, h, shown = self.image_pixels("after")
        self.assertEqual((w, h), (W, H))
        self.assert_mean_close(self.rgb(shown), want, 4.0, "the picture on the page")
        self.assertEqual(b.find_element(By.ID, "hex").get_attribute("value"), "#2a5caa")

    def test_05_the_presets_are_a_radio_group(self):
        self.open_picture(self.picture)
        b = self.browser
        self.assertEqual(b.find_element(By.ID, "check0").aria_role, "checkbox")
        for i in range(1, 7):
            self.assertEqual(b.find_element(By.ID, f"check{i}").aria_role, "radio", f"preset {i}")
        for i, colour in reversed(list(enumerate(PRESETS, start=1))):  # sepia, marked at the start, last
            version = self.version()
            self.click_label(f"check{i}")
            self.wait_version_after(version)
            self.assertEqual(self.settings(), (list(colour), list(colour), [True] + [k == i for k in range(1, 7)]))
            self.assertEqual(tuple(t["value"] for t in self.state()["tracks"]), colour)
        # the arrow keys move through the group as through any radio group
        version = self.version()
        b.find_element(By.ID, "check1").send_keys(Keys.ARROW_DOWN)
        self.wait_version_after(version)
        self.assertEqual(self.settings(), (list(PRESETS[1]), list(PRESETS[1]), [True, False, True] + [False] * 4))
        # a click on the marked preset leaves it marked
        version = self.version()
        self.click_label("check2")
        self.click_label("check0")
        self.wait_version_after(version)
        self.wait.until(lambda _: not self.settings()[2][0])
        self.assertEqual(self.settings(), (list(PRESETS[1]), list(PRESETS[1]), [False, False, True] + [False] * 4))

    def test_06_reset_restores_the_start_state(self):
        self.open_picture(self.picture)
        b = self.browser
        self.click_label("check3")
        self.click_label("check0")
        number = b.find_element(By.ID, "track2-number")
        self.type_into(number, "9")
        self.wait.until(lambda _: self.settings() == ([239, 69, 9], [239, 69, 9], [False] * 7))
        version = self.version()
        b.find_element(By.ID, "reset").click()
        self.wait_version_after(version)
        self.wait.until(lambda _: self.settings()[0] == list(START[0]))
        self.assertEqual(self.settings(), (list(START[0]), list(START[0]), START[1]))
        state = self.state()
        self.assertEqual([t["value"] for t in state["tracks"]], list(START[0]))
        self.assertEqual([c["value"] for c in state["checks"]], [int(c) for c in START[1]])
        self.wait_shown()
        self.assert_close(self.exact_preview()[2], tinted(rgb_of(self.picture), START[0]), 1, "the preview")

    def test_07_a_phone_photo_is_shown_upright_and_downloaded_as_stored(self):
        self.open_picture(self.pictures.portrait)
        self.assertEqual(self.state()["view"], {"width": 80, "height": 120, "alpha": False})
        w, h, stored = djpeg(self.pictures.portrait)
        self.assertEqual((w, h), (120, 80))
        upright = rotated_clockwise(stored, w, h)
        pw, ph, preview = self.exact_preview()
        self.assertEqual((pw, ph), (80, 120), "the preview stands upright")
        self.assert_close(preview, tinted(upright, START[0]), 2, "the upright preview")
        self.assertGreater(preview[3 * 79], 200, "the stored top, white, is on the right")
        self.assertLess(preview[0], 150)
        nw, nh = self.natural_size("after")
        self.assertEqual((nw, nh), (80, 120), "the page shows it upright")
        self.assertEqual(self.natural_size("before"), [80, 120])
        # the download keeps the stored pixels and the tag: a viewer turns it
        path = os.path.join(self.dir.name, "portrait-download.jpg")
        status, body = self.request("api/download?format=jpeg")
        self.assertEqual(status, 200)
        with open(path, "wb") as f:
            f.write(body)
        tag = subprocess.run(["exiftool", "-s3", "-n", "-Orientation", path], check=True, capture_output=True, text=True)
        self.assertEqual(tag.stdout.strip(), "6")
        dw, dh, downloaded = djpeg(path)
        self.assertEqual((dw, dh), (120, 80))
        self.assert_mean_close(downloaded, tinted(stored, START[0]), 3.0, "the download as stored")

    def test_08_transparency_shows_the_checkerboard(self):
        self.window(1366, 768)
        self.open_picture(self.pictures.half)
        self.assertEqual(self.state()["view"], {"width": 96, "height": 64, "alpha": True})
        w, h, rgba = self.fetched_pixels("/api/preview?w=960&h=960")  # as the page asks: PNG for alpha
        self.assertEqual((w, h), (96, 64))
        self.assertEqual({rgba[4 * (y * 96 + x) + 3] for y in range(64) for x in range(48)}, {255})
        self.assertEqual({rgba[4 * (y * 96 + x) + 3] for y in range(64) for x in range(48, 96)}, {0})
        source = rgb_of(self.pictures.half)
        left = lambda rgb, width: region(rgb, width, 0, 0, 48, 64)
        self.assert_close(left(self.rgb(rgba), 96), left(tinted(source, START[0]), 96), 1, "the opaque half")
        # what the page painted: the opaque half tinted, the checkerboard through the other
        self.set_split(0)
        sw, sh, painted = self.screenshot("stage")
        self.assertEqual((sw, sh), (96, 64), "shown 1:1, not enlarged")
        self.assert_close(left(painted, 96), left(tinted(source, START[0]), 96), 2, "the opaque half on the page")
        greys = set()
        for y in range(64):
            for x in range(52, 96):
                r, g, b = painted[3 * (y * 96 + x):3 * (y * 96 + x) + 3]
                self.assertTrue(r == g == b, f"the transparent half at {x},{y} is {r},{g},{b}, not grey")
                greys.add(r)
        self.assertEqual(len(greys), 2, f"two greys of a checkerboard, not {sorted(greys)}")
        self.window(1100, 800)

    def test_09_the_page_fits_every_window(self):
        for picture in (self.pictures.small, self.pictures.large):
            self.open_picture(picture)
            big = picture == self.pictures.large
            for width, height in SIZES:
                self.window(width, height)
                self.browser.get(self.url)
                self.wait.until(lambda b: b.find_elements(By.ID, "check6"))
                self.wait_shown()
                where = f"{os.path.basename(picture)} at {width}x{height}"
                page = self.browser.execute_script(
                    "const e = document.documentElement; return [e.scrollWidth, e.clientWidth];")
                self.assertLessEqual(page[0], page[1], f"{where}: the page scrolls sideways")
                for id in ("download-png", "download-jpeg", "copy"):
                    self.assert_inside_window(id, width, height, where)
                stage, view = self.rect("stage"), self.rect("view")
                self.assertLessEqual(stage["width"], view["width"] + 0.5, where)
                self.assertLessEqual(stage["height"], view["height"] + 0.5, where)
                natural = self.natural_size("after")
                if width > 360:  # the controls and the picture whole in the window
                    self.assert_inside_window("stage", width, height, where)
                    self.assert_inside_window("controls", width, height, where)
                if not big and width > 360:
                    self.assertEqual(natural, [400, 300], f"{where}: not enlarged")
                    self.assertEqual((stage["width"], stage["height"]), (400, 300), f"{where}: not enlarged")
                else:  # fitted, the sides kept
                    self.assertLess(natural[0], 1500 if big else 400, where)
                    self.assertAlmostEqual(natural[0] / natural[1], 1.5 if big else 4 / 3, delta=0.02)
                if not big:
                    self.second_pass_at(width, height, where)
                if SCREENSHOTS and big:
                    # staged for the picture, not tested: at 360x640 the pinned track bars cover the middle
                    self.browser.execute_script("arguments[0].click()", self.browser.find_element(
                        By.CSS_SELECTOR, "label[for=check6]"))
                    self.wait.until(lambda _: self.settings()[0] == list(PRESETS[5]))
                    self.wait_shown()
                    split = self.browser.find_element(By.ID, "split")
                    split.send_keys(Keys.HOME)
                    for _ in range(50):
                        split.send_keys(Keys.ARROW_RIGHT)
                    self.browser.execute_script("document.getElementById('controls').scrollTop = 0")
                    time.sleep(0.3)
                    self.browser.save_screenshot(os.path.join(SCREENSHOTS, f"preview-{width}x{height}.png"))
                    self.request("api/reset", data=b"")
        self.window(1100, 800)

    def second_pass_at(self, width, height, where):
        """At each size: track bars a pixel a value on a desktop, the split half
        way with both sides labelled on the picture, an error beside its field."""
        b = self.browser
        if width > 360:
            for i in range(3):
                self.assertGreaterEqual(self.rect(f"track{i}")["width"], 256, f"{where}: track bar {i}")
        self.assertEqual(b.find_element(By.ID, "split").get_attribute("value"), "50", where)
        box, stage = self.rect("view-box"), self.rect("stage")
        before, after = self.rect("label-before"), self.rect("label-after")
        for label in (before, after):
            self.assertTrue(box["left"] <= label["left"] and label["right"] <= box["right"] and
                            box["top"] <= label["top"] and label["bottom"] <= box["bottom"], f"{where}: {label}")
        self.assertLessEqual(before["right"], stage["left"] + stage["width"] / 2 + 1, f"{where}: before on the left")
        self.assertGreaterEqual(after["left"], stage["left"] + stage["width"] / 2 - 1, f"{where}: after on the right")
        line = self.rect("split-line")
        self.assertAlmostEqual(line["left"] + line["width"] / 2, stage["left"] + stage["width"] / 2, delta=1.5)
        number, error = b.find_element(By.ID, "track0-number"), b.find_element(By.ID, "track0-error")
        self.type_into(number, "256")
        self.wait.until(lambda _: error.text == "R takes a whole number from 0 to 255.")
        field, told = self.rect("track0-number"), self.rect("track0-error")
        self.assertTrue(0 <= told["top"] - field["bottom"] < 40 and told["left"] < field["right"], f"{where}: {told}")
        self.assert_inside_window("track0-error", width, height, where)
        self.type_into(number, "107")
        self.wait.until(lambda _: error.text == "")
        self.assertEqual(self.request("api/reset", data=b"")[0], 200)

    def rect(self, id):
        return self.browser.execute_script(
            "return document.getElementById(arguments[0]).getBoundingClientRect().toJSON()", id)

    def rect_of(self, expression):
        return self.browser.execute_script(f"return ({expression}).getBoundingClientRect().toJSON()")

    def set_split(self, percent):
        """The split moved there, as a drag of its slider moves it."""
        split = self.browser.find_element(By.ID, "split")
        self.browser.execute_script("arguments[0].value = arguments[1];"
                                    "arguments[0].dispatchEvent(new Event('input'))", split, percent)
        self.assertEqual(split.get_attribute("value"), str(percent))

    def assert_inside_window(self, id, width, height, where):
        r = self.rect(id)
        self.assertTrue(r["left"] >= 0 and r["top"] >= 0 and r["right"] <= width and r["bottom"] <= height,
                        f"{where}: #{id} at {r} is not inside the window")

    def test_10_zoom_one_to_one_shows_pixels_one_to_one(self):
        self.window(360, 640)
        self.open_picture(self.pictures.small)
        b = self.browser
        self.assertLess(self.natural_size("after")[0], 400, "fitted first")
        b.find_element(By.ID, "zoom-actual").click()
        self.wait.until(lambda _: self.natural_size("after") == [400, 300])
        self.wait_shown()
        self.assertEqual(b.find_element(By.ID, "zoom-actual").get_attribute("aria-pressed"), "true")
        self.assertEqual((self.rect("stage")["width"], self.rect("stage")["height"]), (400, 300))
        # what was painted is the model's picture, pixel for pixel, from the view's corner
        self.set_split(0)
        vw, vh, painted = self.screenshot("view")
        want = tinted(rgb_of(self.pictures.small), START[0])
        w, h = min(vw, 300), min(vh, 200)
        self.assert_mean_close(region(painted, vw, 0, 0, w, h), region(want, 400, 0, 0, w, h), 3.0, "1:1 on the page")
        # a drag pans it
        view = b.find_element(By.ID, "view")
        ActionChains(b).move_to_element(view).click_and_hold().move_by_offset(-60, -40).release().perform()
        self.wait.until(lambda _: b.execute_script("return document.getElementById('view').scrollLeft") > 0)
        b.find_element(By.ID, "zoom-fit").click()
        self.wait.until(lambda _: self.natural_size("after")[0] < 400)
        self.window(1100, 800)

    def test_11_other_origins_are_refused(self):
        self.assertEqual(self.request("api/state")[0], 200)
        self.assertEqual(self.request("api/state", {"Origin": "http://evil.example"})[0], 403)
        self.assertEqual(self.request("api/update?code=65536&value=9", {"Origin": "http://evil.example"}, b"")[0], 403)
        self.assertEqual(self.request("api/preview", {"Host": f"evil.example:{self.port}"})[0], 403)
        self.assertEqual(self.request("api/download", {"Sec-Fetch-Site": "cross-site"})[0], 403)
        # two Host headers, the good one first
        host = f"Host: 127.0.0.1:{self.port}\r\n".encode()
        self.assertEqual(self.raw(b"GET /api/state HTTP/1.1\r\n" + host + host + b"Connection: close\r\n\r\n"),
                         (400, "a request names its Host once"))
        self.assertEqual(
            self.raw(b"GET /api/state HTTP/1.1\r\n" + host + b"Host: evil.example\r\nConnection: close\r\n\r\n")[0], 400)

    def test_12_the_api_answers_at_once_with_the_reason(self):
        self.open_picture(self.picture)
        host = f"Host: 127.0.0.1:{self.port}\r\n".encode()
        # a POST without a body is answered, not waited on
        status, body = self.raw(b"POST /api/update?code=65537&value=9 HTTP/1.1\r\n" + host + b"\r\n")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["tracks"][1]["value"], 9)
        for bad in ["1e3", "5.5", "0x10", "abc", "", "99999999999"]:
            status, body = self.request("api/update?code=65536&value=" + urllib.parse.quote(bad), data=b"")
            self.assertEqual((status, body.decode()), (400, "value wants a whole number"), bad)
        self.assertEqual(self.state()["tracks"][0]["value"], 107, "nothing taken of a refused value")
        status, body = self.request("api/update?code=65536&value=-7", data=b"")
        self.assertEqual((status, json.loads(body)["tracks"][0]["value"]), (200, 0), "kept to the track bar's range")
        self.assertEqual(self.request("api/update?code=5&value=1", data=b""),
                         (400, b"not a change code of this plug-in: 5"))
        self.assertEqual(self.request("api/nothing")[0], 404)
        self.assertEqual(self.request("api/update?code=65536&value=1")[0], 405)
        # an upload as a raw body of any type, of 116 KB
        with open(self.pictures.large, "rb") as f:
            large = f.read()
        self.assertGreater(len(large), 100 << 10)
        for kind in ["application/x-www-form-urlencoded", "application/octet-stream"]:
            status, body = self.request("api/upload?name=big.png", {"Content-Type": kind}, large)
            self.assertEqual(status, 200, body)
        # a name kept whole in filename*, with a plain fallback
        with open(self.pictures.portrait, "rb") as f:
            portrait = f.read()
        name = '写真"x.jpg'
        self.assertEqual(self.request("api/upload?name=" + urllib.parse.quote(name), {}, portrait)[0], 200)
        with urllib.request.urlopen(self.url + "api/download?format=jpeg", timeout=20) as r:
            disposition = r.headers["Content-Disposition"]
        self.assertEqual(disposition,
                         "attachment; filename=\"___x-tinted.jpg\"; filename*=UTF-8''" +
                         urllib.parse.quote('写真"x-tinted.jpg', safe=""))
        # a file named like an option: the command line shown works when pasted
        dashed = os.path.join(self.dir.name, "paste")
        os.makedirs(dashed, exist_ok=True)
        with open(self.picture, "rb") as f:
            lantern = f.read()
        with open(os.path.join(dashed, "-rf.png"), "wb") as f:
            f.write(lantern)
        self.assertEqual(self.request("api/upload?name=-rf.png", {}, lantern)[0], 200)
        self.assertEqual(self.request("api/reset", data=b"")[0], 200)
        command = self.state()["command"]
        self.assertEqual(command, "morvane-run --preset sepia -- -rf.png -rf-tinted.png")
        pasted = [RUN, "--plugin", PLUGIN] + command.split()[1:]
        subprocess.run(pasted, cwd=dashed, check=True, capture_output=True)
        self.assert_close(rgb_of(os.path.join(dashed, "-rf-tinted.png")), tinted(rgb_of(self.picture), START[0]), 1,
                          "the pasted command's output")

    def test_13_bad_uploads_are_told_and_the_server_goes_on(self):
        first = self.state()["picture"]
        # a name that would break out of a header or a page is kept harmless
        with open(self.picture, "rb") as f:
            picture = f.read()
        status, _ = self.request("api/upload?name=" + urllib.parse.quote('a"\r\nX: y.png'), {}, picture)
        self.assertEqual(status, 200)
        with urllib.request.urlopen(self.url + "api/download", timeout=20) as r:
            self.assertEqual(r.headers["Content-Disposition"],
                             "attachment; filename=\"a___X__y-tinted.png\"; filename*=UTF-8''a%22%0D%0AX%3A%20y-tinted.png")
            self.assertIsNone(r.headers["X"])
        status, body = self.request("api/upload?name=notes.txt", {}, b"just some text\n")
        self.assertEqual((status, body.decode()), (400, "notes.txt: not a picture or video morvane-run reads: "
                                                        "Invalid data found when processing input"))
        status, body = self.request("api/upload?name=empty.png", {}, b"", method="POST")
        self.assertEqual((status, body.decode()), (400, "empty.png: the upload is empty"))
        status, body = self.request("api/upload?name=" + urllib.parse.quote("holiday video.mp4"), {}, bytes(65 << 20))
        self.assertEqual((status, body.decode()), (413, "holiday video.mp4 is 65 MB, more than the 64 MB the page takes: "
                                                        "morvane-run --serve 'holiday video.mp4' shows it whatever its size"))
        status, body = self.request("api/state")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["picture"], first + 1, "the one good upload, not the bad ones")

    def test_14_a_picture_chosen_on_the_page(self):
        self.open_picture(self.picture)
        b = self.browser
        other = os.path.join(self.dir.name, "other.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:size=32x16", "-frames:v", "1",
                        "-pix_fmt", "rgb24", other], check=True)
        b.find_element(By.ID, "file").send_keys(other)
        self.wait.until(lambda _: "other.png" in b.find_element(By.ID, "command").text)
        with urllib.request.urlopen(self.url + "api/download?format=png", timeout=20) as r:
            status, body = r.status, r.read()
            self.assertEqual(r.headers["Content-Disposition"],
                             "attachment; filename=\"other-tinted.png\"; filename*=UTF-8''other-tinted.png")
        self.assertEqual(status, 200)
        path = os.path.join(self.dir.name, "got.png")
        with open(path, "wb") as f:
            f.write(body)
        self.assertEqual(len(rgb_of(path)), 32 * 16 * 3, "the download is the chosen picture at full size")
        self.wait_shown()
        self.assertEqual(self.natural_size("after"), [32, 16])
        # a HEIC, offered back as HEIC besides PNG and JPEG, tinted at full size
        heic = os.path.join(self.dir.name, "other.heic")
        subprocess.run(["heif-enc", "-q", "90", other, "-o", heic], check=True, capture_output=True)
        b.find_element(By.ID, "file").send_keys(heic)
        self.wait.until(lambda _: "other.heic" in b.find_element(By.ID, "command").text)
        own = b.find_element(By.ID, "download-heic")
        self.assertEqual(own.text, "Download HEIC")
        self.assertEqual(b.execute_script("return document.querySelector('#downloads a').id"), "download-heic",
                         "its own format first")
        with urllib.request.urlopen(own.get_attribute("href"), timeout=60) as r:
            body = r.read()
        with open(path + ".heic", "wb") as f:
            f.write(body)
        subprocess.run(["heif-convert", "--quiet", path + ".heic", path], check=True, capture_output=True)
        self.assertEqual(len(rgb_of(path)), 32 * 16 * 3, "the download is the HEIC at full size")

    def test_15_a_second_server_on_a_taken_port_fails(self):
        second = subprocess.run([RUN, "--plugin", PLUGIN, "--serve", self.picture, "--port", str(self.port)],
                                capture_output=True, text=True, timeout=20)
        self.assertNotEqual(second.returncode, 0)
        self.assertEqual(second.stdout, "")
        self.assertIn(f"cannot listen on 127.0.0.1:{self.port}", second.stderr)
        self.assertIn("(in use? try --port)", second.stderr)
        self.assertEqual(self.request("api/state")[0], 200)

    def test_16_slow_clients_do_not_hold_up_a_request(self):
        slow = []
        opened = time.monotonic()
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(b"GET /api/state HTTP/1.1\r\n")
            slow.append(s)
        stop = threading.Event()

        def trickle():  # one header line every 2 s on each
            while not stop.wait(2):
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass

        thread = threading.Thread(target=trickle)
        thread.start()
        try:
            times = []
            for _ in range(5):
                start = time.monotonic()
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/api/state")
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                json.loads(r.read())
                c.close()
                times.append(time.monotonic() - start)
                time.sleep(0.3)
            print(f"\n/api/state beside 200 slow clients: {', '.join(f'{t * 1000:.1f}' for t in times)} ms",
                  file=sys.stderr)
            self.assertLess(min(times), 0.1)
            self.assertLess(max(times), 1.0)
            # a trickle does not keep a request alive: each is closed by its deadline
            for s in slow:
                s.settimeout(max(0.1, opened + 10 - time.monotonic()))
                try:
                    while s.recv(4096):
                        pass
                except ConnectionResetError:
                    pass
                except TimeoutError:
                    self.fail("a request sent a line at a time was still open after 10 s")
            self.assertLess(time.monotonic() - opened, 10, "the slow requests were closed")
        finally:
            stop.set()
            thread.join()
            for s in slow:
                s.close()

    # --- the second pass: a colour typed or picked, the phone, video, and what a hostile user sends ---

    def wait_download(self, name, timeout=30):
        """The file the browser downloaded under this name, once whole."""
        path = os.path.join(self.downloads, name)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.05)
        self.fail(f"{name} was not downloaded; the folder holds {os.listdir(self.downloads)}")

    def click_download(self, id, name):
        """A download through the page, as a user clicks it; its bytes."""
        path = os.path.join(self.downloads, name)
        if os.path.exists(path):
            os.remove(path)
        self.browser.find_element(By.ID, id).click()
        return self.wait_download(name)

    def run_as_shown(self, folder, command):
        """The command the page shows, pasted into a shell in `folder`."""
        subprocess.run(f"{shlex.quote(RUN)} --plugin {shlex.quote(PLUGIN)} {command.split(' ', 1)[1]}", shell=True,
                       cwd=folder, check=True,
                       capture_output=True)

    def test_17_sliders_take_the_panels_width_and_step_by_keys(self):
        b = self.browser
        for width, height in SIZES[1:]:
            self.window(width, height)
            self.open_picture(self.picture)
            for i in range(3):
                self.assertGreaterEqual(self.rect(f"track{i}")["width"], 256, f"track bar {i} at {width}x{height}")
        slider = b.find_element(By.ID, "track2")
        slider.click()
        slider.send_keys(Keys.HOME)
        self.wait.until(lambda _: self.state()["tracks"][2]["value"] == 0)
        for key, want in [(Keys.PAGE_UP, 16), (Keys.PAGE_UP, 32), (Keys.ARROW_RIGHT, 33), (Keys.PAGE_DOWN, 17),
                          (Keys.ARROW_LEFT, 16), (Keys.END, 255), (Keys.PAGE_UP, 255), (Keys.PAGE_DOWN, 239)]:
            slider.send_keys(key)
            self.wait.until(lambda _: self.state()["tracks"][2]["value"] == want)
            self.assertEqual(self.settings()[:2], ([107, 74, want], [107, 74, want]))
        self.window(1100, 800)

    def test_18_a_colour_typed_or_picked_sets_the_sliders_and_the_picture(self):
        self.open_picture(self.picture)
        b = self.browser
        field, error = b.find_element(By.ID, "hex"), b.find_element(By.ID, "hex-error")
        source = rgb_of(self.picture)
        for typed, colour in [("20a0c8", (32, 160, 200)), ("#6b4a2b", (107, 74, 43)), ("#abc", (170, 187, 204))]:
            self.type_into(field, typed)
            self.wait.until(lambda _: self.settings()[0] == list(colour))
            self.assertEqual(self.settings(), (list(colour), list(colour), [True] + [False] * 6), typed)
            self.wait_shown()
            self.assert_close(self.exact_preview()[2], tinted(source, colour), 1, f"the preview of {typed}")
        # the histogram is the tinted picture's: its chroma where most of it is, as the model's
        model = tinted(source, (170, 187, 204))
        counts = [[0] * 256, [0] * 256]
        for i in range(0, len(model), 3):
            r, g, b_ = model[i:i + 3]
            y = 0.299 * r + 0.587 * g + 0.114 * b_
            counts[0][min(255, max(0, round(128 + (b_ - y) / 1.772)))] += 1
            counts[1][min(255, max(0, round(128 + (r - y) / 1.402)))] += 1
        label = b.find_element(By.ID, "histogram").get_attribute("aria-label")
        cb, cr = map(int, re.search(r"Cb (\d+), Cr (\d+)", label).groups())
        self.assertLessEqual(abs(cb - counts[0].index(max(counts[0]))), 3, label)
        self.assertLessEqual(abs(cr - counts[1].index(max(counts[1]))), 3, label)
        self.type_into(field, "#12345g")
        self.wait.until(lambda _: error.text == "A colour is written #6b4a2b, 6b4a2b or #abc.")
        self.assertEqual(field.get_attribute("aria-invalid"), "true")
        self.assertEqual(self.state()["tracks"][0]["value"], 170, "nothing taken of it")
        self.type_into(field, "#abc")
        self.wait.until(lambda _: error.text == "")
        # the browser's colour picker (its dialog is the system's: its value is set as the dialog sets it)
        picker = b.find_element(By.ID, "picker")
        self.assertEqual(picker.get_attribute("type"), "color")
        b.execute_script("arguments[0].value = '#c81e5a'; arguments[0].dispatchEvent(new Event('input'))", picker)
        self.wait.until(lambda _: self.settings()[0] == [200, 30, 90])
        self.assertEqual(field.get_attribute("value"), "#c81e5a")
        self.wait_shown()
        w, h, rgba = self.image_pixels("after")
        self.assert_mean_close(self.rgb(rgba), tinted(source, (200, 30, 90)), 4.0, "the picture on the page")
        # and the download
        status, body = self.request("api/download?format=png")
        path = os.path.join(self.dir.name, "picked.png")
        with open(path, "wb") as f:
            f.write(body)
        self.assert_close(rgb_of(path), tinted(source, (200, 30, 90)), 1, "the download")

    def test_19_none_restores_the_sliders_own_colour(self):
        self.open_picture(self.picture)
        b = self.browser
        none = b.find_element(By.ID, "preset-none")
        self.assertEqual(none.aria_role, "radio")
        self.assertEqual(b.execute_script("return document.querySelector('#presets input[type=radio]').id"),
                         "preset-none", "the first of the group")
        self.assertFalse(none.is_selected(), "sepia is chosen at the start")
        self.type_into(b.find_element(By.ID, "track0-number"), "3")
        self.wait.until(lambda _: self.settings()[0] == [3, 74, 43])
        self.assertTrue(none.is_selected(), "a colour of one's own is none of the presets")
        self.click_label("check6")
        self.wait.until(lambda _: self.settings()[0] == list(PRESETS[5]))
        self.assertFalse(none.is_selected())
        self.click_label("preset-none")
        self.wait.until(lambda _: self.settings()[0] == [3, 74, 43])
        self.assertEqual(self.settings()[2], [True] + [False] * 6)
        self.assertIn("--rgb 3,74,43 ", b.find_element(By.ID, "command").text)
        self.wait_shown()
        self.assert_close(self.exact_preview()[2], tinted(rgb_of(self.picture), (3, 74, 43)), 1, "the preview")

    def test_20_the_command_shown_writes_the_download(self):
        b = self.browser
        folder = os.path.join(self.dir.name, "shown")
        os.makedirs(folder, exist_ok=True)
        for picture, preset, link, out in [(self.picture, 6, "download-png", "lantern-tinted.png"),
                                           (self.pictures.portrait, 3, "download-jpeg", "portrait-tinted.jpg")]:
            self.open_picture(picture)
            self.click_label(f"check{preset}")
            name = presets_by_box[preset]
            self.wait.until(lambda _: f"--preset {name} " in b.find_element(By.ID, "command").text)
            command = b.find_element(By.ID, "command").text
            self.assertEqual(command, f"morvane-run --preset {name} {os.path.basename(picture)} {out}")
            downloaded = self.click_download(link, out)
            with open(picture, "rb") as f, open(os.path.join(folder, os.path.basename(picture)), "wb") as g:
                g.write(f.read())
            self.run_as_shown(folder, command)
            with open(os.path.join(folder, out), "rb") as f:
                self.assertEqual(downloaded, f.read(), f"{out}: the download is what the command writes")
        # the command wraps rather than running out of the window, on a phone too
        self.window(360, 640)
        b.get(self.url)
        self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
        code = b.find_element(By.ID, "command")
        self.assertLessEqual(b.execute_script("return arguments[0].scrollWidth - arguments[0].clientWidth", code), 0)
        self.assert_inside_window("copy", 360, 640, "the copy button on a phone")
        self.window(1100, 800)

    def test_20b_the_strength_mixes_the_tint_with_the_pictures_colour(self):
        self.open_picture(self.picture)
        b = self.browser
        self.click_label("check6")
        self.wait.until(lambda _: self.settings()[0] == list(PRESETS[5]))
        slider = b.find_element(By.ID, "strength")
        b.execute_script("arguments[0].scrollIntoView({block: 'center'})", slider)
        self.assertIn("not one of its controls", b.find_element(By.CSS_SELECTOR, "label[for=strength]").text)
        slider.send_keys(*[Keys.PAGE_DOWN] * 6, Keys.ARROW_RIGHT)  # 100 - 60 + 1
        self.wait.until(lambda _: self.state()["strength"] == 41)
        self.assertEqual(b.find_element(By.ID, "strength-value").text, "41%")
        self.assertEqual(slider.get_attribute("aria-valuetext"), "41%", "as a screen reader says it")
        self.assertEqual(self.settings()[0], list(PRESETS[5]), "the plug-in's controls are as they were")
        self.wait_shown()
        source = rgb_of(self.picture)
        self.assert_close(self.exact_preview()[2], mixed(source, PRESETS[5], 0.41), 1, "the preview at 41 %")
        command = b.find_element(By.ID, "command").text
        self.assertEqual(command, f"morvane-run --preset lapis --strength 41 {os.path.basename(self.picture)} "
                                  "lantern-tinted.png")
        downloaded = self.click_download("download-png", "lantern-tinted.png")
        folder = os.path.join(self.dir.name, "strength")
        os.makedirs(folder, exist_ok=True)
        with open(self.picture, "rb") as f, open(os.path.join(folder, os.path.basename(self.picture)), "wb") as g:
            g.write(f.read())
        self.run_as_shown(folder, command)
        with open(os.path.join(folder, "lantern-tinted.png"), "rb") as f:
            self.assertEqual(downloaded, f.read(), "the download is what the command writes")
        self.assertEqual(self.request("api/strength?value=101", data=b"")[0], 400)
        self.assertEqual(self.request("api/reset", data=b"")[0], 200)
        self.assertEqual(self.state()["strength"], 100, "Reset goes back to the strength the server started with")

    def test_21_the_split_starts_half_way_labelled(self):
        self.window(1366, 768)
        self.open_picture(self.pictures.small)
        b = self.browser
        self.assertEqual(b.find_element(By.ID, "split").get_attribute("value"), "50")
        self.assertEqual(b.find_element(By.ID, "split").get_attribute("aria-valuetext"), "50% before, 50% after")
        before, after = b.find_element(By.ID, "label-before"), b.find_element(By.ID, "label-after")
        self.assertEqual((before.text, after.text), ("Before", "After"))
        self.assertLess(self.rect("label-before")["right"], self.rect("label-after")["left"], "before on the left")
        self.natural_size("before")
        w, h, painted = self.screenshot("stage")
        self.assertEqual((w, h), (400, 300))
        source = rgb_of(self.pictures.small)
        left = lambda rgb: region(rgb, 400, 0, 0, 190, 300)
        right = lambda rgb: region(rgb, 400, 210, 0, 190, 300)
        self.assert_mean_close(left(painted), left(source), 3.0, "the left half as it is")
        self.assert_mean_close(right(painted), right(tinted(source, START[0])), 3.0, "the right half tinted")
        # the divider shows on light and dark: white edged with black
        line = [painted[3 * (150 * 400 + x):3 * (150 * 400 + x) + 3] for x in range(196, 204)]
        self.assertIn(bytes((255, 255, 255)), [bytes(p) for p in line], f"a white line at 50%: {line}")
        self.assertTrue(any(max(p) < 60 for p in line), f"edged with black: {line}")
        # the backslash held shows the original whole, as photo editors do
        view = b.find_element(By.ID, "view")
        ActionChains(b).move_to_element(view).click().key_down("\\").perform()
        self.wait.until(lambda _: b.execute_script("return document.getElementById('stage').classList.contains('original')"))
        w, h, held = self.screenshot("stage")
        self.assert_mean_close(right(held), right(source), 3.0, "the original while the key is held")
        ActionChains(b).key_up("\\").perform()
        self.wait.until(lambda _: not b.execute_script(
            "return document.getElementById('stage').classList.contains('original')"))
        self.window(1100, 800)

    def test_22_on_a_phone_the_picture_and_a_slider_stay_in_view(self):
        self.window(360, 640)
        self.open_picture(self.pictures.large)
        b = self.browser
        controls = b.find_element(By.ID, "controls")
        most = b.execute_script("return arguments[0].scrollHeight - arguments[0].clientHeight", controls)
        self.assertGreater(most, 0, "the controls scroll")
        for top in list(range(0, most, 30)) + [most]:
            b.execute_script("arguments[0].scrollTop = arguments[1]", controls, top)
            view = self.rect("view")
            self.assertGreaterEqual(view["height"], 640 / 3, "a third of the window")
            self.assert_inside_window("stage", 360, 640, f"the picture with the controls at {top}")
            self.assert_inside_window("track0", 360, 640, f"a track bar with the controls at {top}")
            shown = self.rect_of("document.getElementById('controls')")
            slider = self.rect("track0")
            self.assertTrue(shown["top"] <= slider["top"] and slider["bottom"] <= shown["bottom"],
                            f"the track bar inside the controls' own view at {top}")
        # what is at the track bar's middle is the track bar, not what scrolls under it
        hit = b.execute_script("const r = document.getElementById('track1').getBoundingClientRect();"
                               "return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).id")
        self.assertEqual(hit, "track1")
        page = b.execute_script("const e = document.documentElement; return [e.scrollHeight, e.clientHeight];")
        self.assertLessEqual(page[0], page[1], "the page itself does not scroll")
        self.window(1100, 800)

    def test_22b_a_phone_held_sideways_reaches_every_control(self):
        b = self.browser
        self.open_picture(self.pictures.large)
        for width, height in [(640, 360), (740, 400), (480, 320), (800, 1280)]:
            self.window(width, height)
            b.get(self.url)
            self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
            self.wait_shown()
            where = f"at {width}x{height}"
            page = b.execute_script("const e = document.documentElement;"
                                    "return [e.scrollWidth, e.clientWidth, e.scrollHeight, e.clientHeight];")
            self.assertLessEqual(page[0], page[1], f"{where}: the page scrolls sideways")
            self.assertLessEqual(page[2], page[3], f"{where}: the page itself scrolls")
            self.assertLessEqual(self.rect("view")["bottom"], self.rect_of("document.querySelector('footer')")["top"] + 1,
                                 f"{where}: the picture runs under the downloads")
            for id in ["track0", "track2-number", "hex", "picker", "reset", "preset-none", "check6", "strength",
                       "check0", "file"]:
                # brought into view as the keyboard's focus brings it, it is on screen, whole and not covered
                b.execute_script("arguments[0].focus(); arguments[0].scrollIntoView({block: 'nearest'})",
                                 b.find_element(By.ID, id))
                self.assert_inside_window(id, width, height, f"{where}, #{id} in view")
                shown = self.rect_of("document.getElementById('controls')")
                r = self.rect(id)
                self.assertTrue(shown["top"] <= r["top"] + 1 and r["bottom"] <= shown["bottom"] + 1,
                                f"{where}: #{id} at {r} within the controls' view {shown}")
                hit = b.execute_script("const r = arguments[0].getBoundingClientRect();"
                                       "const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                                       "return e === arguments[0] || arguments[0].contains(e) ||"
                                       " (e.tagName === 'LABEL' && e.htmlFor === arguments[0].id)",
                                       b.find_element(By.ID, id))
                self.assertTrue(hit, f"{where}: #{id} is covered")
                self.assert_inside_window("stage", width, height, f"{where}, the picture beside #{id}")
        self.window(1100, 800)

    def test_23_a_refused_upload_clears_the_field_and_says_why(self):
        self.open_picture(self.picture)
        b = self.browser
        before = self.state()["picture"]
        subs = os.path.join(self.dir.name, "subs.srt")
        with open(subs, "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,000\nHello\n")
        field = b.find_element(By.ID, "file")
        field.send_keys(subs)
        error = b.find_element(By.ID, "file-error")
        self.wait.until(lambda _: error.text)
        self.assertEqual(error.text, "Not opened: subs.srt: no video stream to tint")
        self.assertEqual(field.get_attribute("value"), "", "the refused name is not left in the field")
        self.assertEqual(field.get_attribute("aria-invalid"), "true")
        self.assertEqual(self.state()["picture"], before, "the picture shown is still the one before")
        self.assertIn("lantern.png", b.find_element(By.ID, "command").text)
        field.send_keys(self.pictures.small)
        self.wait.until(lambda _: error.text == "" and "small.png" in b.find_element(By.ID, "command").text)

    def test_24_zoom_in_steps_and_with_the_wheel(self):
        self.window(1366, 768)
        self.open_picture(self.pictures.small)
        b = self.browser
        for id, size in [("zoom-25", [100, 75]), ("zoom-50", [200, 150]), ("zoom-actual", [400, 300]),
                         ("zoom-200", [400, 300])]:
            b.find_element(By.ID, id).click()
            self.wait.until(lambda _: self.natural_size("after") == size)
            self.wait_shown()
            self.assertEqual(b.find_element(By.ID, id).get_attribute("aria-pressed"), "true")
            scale = {"zoom-25": 0.25, "zoom-50": 0.5, "zoom-actual": 1, "zoom-200": 2}[id]
            self.assertEqual((self.rect("stage")["width"], self.rect("stage")["height"]), (400 * scale, 300 * scale), id)
        # at 200% each picture pixel is two by two on the screen
        b.find_element(By.ID, "view").click()
        b.execute_script("const v = document.getElementById('view'); v.scrollLeft = 0; v.scrollTop = 0;")
        self.set_split(0)
        vw, vh, painted = self.screenshot("view")
        want = tinted(rgb_of(self.pictures.small), START[0])
        doubled = bytearray()
        for y in range(100):
            row = region(want, 400, 0, y // 2, 100, 1)
            line = b"".join(row[3 * (x // 2):3 * (x // 2) + 3] for x in range(200))
            doubled += line
        x0 = round(self.rect("stage")["left"] - self.rect("view")["left"])
        self.assert_mean_close(region(painted, vw, x0, 0, 200, 100), bytes(doubled), 4.0, "200%")
        self.set_split(50)
        # Ctrl and the wheel: from fit (400x300 fits, so 100%) in to 200%, out to 50%
        b.find_element(By.ID, "zoom-fit").click()
        wheel = "arguments[0].dispatchEvent(new WheelEvent('wheel', {deltaY: arguments[1], ctrlKey: true, cancelable: true}))"
        view = b.find_element(By.ID, "view")
        b.execute_script(wheel, view, -100)
        self.wait.until(lambda _: b.find_element(By.ID, "zoom-200").get_attribute("aria-pressed") == "true")
        b.execute_script(wheel, view, 100)
        b.execute_script(wheel, view, 100)
        self.wait.until(lambda _: b.find_element(By.ID, "zoom-50").get_attribute("aria-pressed") == "true")
        self.wait.until(lambda _: self.natural_size("after") == [200, 150])
        # another picture opens fitted, as a photo editor opens it
        b.find_element(By.ID, "file").send_keys(self.pictures.large)
        self.wait.until(lambda _: "mandelbrot.png" in b.find_element(By.ID, "command").text)
        self.assertEqual(b.find_element(By.ID, "zoom-fit").get_attribute("aria-pressed"), "true")
        self.wait_shown()
        stage, view = self.rect("stage"), self.rect("view")
        self.assertLessEqual(stage["width"], view["width"] + 0.5, "fitted")
        self.assertLessEqual(stage["height"], view["height"] + 0.5, "fitted")
        self.window(1100, 800)

    def test_25_a_video_by_its_frames(self):
        b = self.browser
        with open(self.pictures.clip, "rb") as f:
            status, body = self.request("api/upload?name=clip.mp4", {}, f.read())
        self.assertEqual(status, 200, body)
        self.request("api/reset", data=b"")
        b.get(self.url)
        self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
        state = self.state()
        self.assertEqual((state["kind"], state["view"]), ("video", {"width": 320, "height": 240, "alpha": False}))
        self.assertEqual(state["video"]["frames"], 75)
        self.assertFalse(b.find_element(By.ID, "scrubber").get_attribute("hidden"))
        b.execute_script("const t = document.getElementById('time'); t.value = 50; t.dispatchEvent(new Event('input'))")
        self.wait.until(lambda _: "t=2.020000" in b.find_element(By.ID, "after").get_attribute("src"))  # frame 51's middle
        self.wait_shown()
        self.assertEqual(b.find_element(By.ID, "time-value").text, "2.00 s, frame 51")
        src = b.find_element(By.ID, "after").get_attribute("src")
        w, h, rgba = self.fetched_pixels(src + "&format=png")
        self.assertEqual((w, h), (320, 240))
        frame = subprocess.run(["ffmpeg", "-v", "error", "-ss", "2.0", "-i", self.pictures.clip, "-frames:v", "1",
                                "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
        self.assert_close(self.rgb(rgba), tinted(frame, START[0]), 4, "the frame at 2.0 s")
        self.assert_mean_close(self.rgb(rgba), tinted(frame, START[0]), 2.5, "the frame at 2.0 s")
        for neighbour in ("1.96", "2.04"):  # a frame either side is told apart
            other = subprocess.run(["ffmpeg", "-v", "error", "-ss", neighbour, "-i", self.pictures.clip, "-frames:v", "1",
                                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
            self.assertGreater(sum(abs(a - b) for a, b in zip(self.rgb(rgba), tinted(other, START[0]))) / len(other), 6)
        # the download: the whole video through the same job, its progress shown
        command = b.find_element(By.ID, "command").text
        self.assertEqual(command, "morvane-run --preset sepia clip.mp4 clip-tinted.mp4")
        self.assertEqual(b.find_element(By.ID, "download-own").text, "Download the video")
        downloaded = self.click_download("download-own", "clip-tinted.mp4")
        folder = os.path.join(self.dir.name, "video")
        os.makedirs(folder, exist_ok=True)
        with open(self.pictures.clip, "rb") as f, open(os.path.join(folder, "clip.mp4"), "wb") as g:
            g.write(f.read())
        self.run_as_shown(folder, command)
        with open(os.path.join(folder, "clip-tinted.mp4"), "rb") as f:
            self.assertEqual(downloaded, f.read(), "the download is the video morvane-run writes")

    def test_25b_the_time_slider_steps_a_frame_at_a_time(self):
        b = self.browser
        for path, name in [(self.pictures.film, "film.mp4"), (self.pictures.variable, "variable.mp4")]:
            with open(path, "rb") as f:
                self.assertEqual(self.request("api/upload?name=" + name, {}, f.read())[0], 200)
            b.get(self.url)
            self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
            time_slider, label = b.find_element(By.ID, "time"), b.find_element(By.ID, "time-value")

            def shown():
                """The frame the page shows as it is, by the number it carries."""
                self.wait_shown()
                self.wait.until(lambda _: b.execute_script(
                    "const i = document.getElementById('before'); return i.complete && i.naturalWidth > 0 &&"
                    " i.dataset.shown === i.getAttribute('src') && i.dataset.want === i.getAttribute('src')"))
                w, h, rgba = self.fetched_pixels(b.find_element(By.ID, "before").get_attribute("src") + "&format=png")
                self.assertEqual((w, h), (160, 96))
                return frame_number(self.rgb(rgba), w)

            def step(keys):
                time_slider.send_keys(*keys)
                return shown()

            if name == "film.mp4":
                # a step is a frame, the label says which, and so does what the page shows
                self.assertEqual(time_slider.get_attribute("max"), "191")
                self.assertEqual((label.text, time_slider.get_attribute("aria-valuetext")),
                                 ("0.00 s, frame 1", "0.00 s, frame 1"))
                self.assertEqual(step([Keys.END]), 191)
                self.assertEqual(label.text, "7.97 s, frame 192")
                b.execute_script("arguments[0].value = 62; arguments[0].dispatchEvent(new Event('input'))", time_slider)
                self.assertEqual(shown(), 62)
                for n in range(63, 66):  # past the 63rd, a step of 1/23.976 s written to six places fell short
                    self.assertEqual(step([Keys.ARROW_RIGHT]), n)
                    self.assertEqual(label.text, f"{n * 1001 / 24000:.2f} s, frame {n + 1}")
                self.assertEqual(step([Keys.HOME]), 0)
            else:
                # at a variable rate a step is the usual frame's time, and there is no frame number to tell
                self.assertEqual(label.text, "0.00 s")
                b.execute_script("arguments[0].value = 45; arguments[0].dispatchEvent(new Event('input'))", time_slider)
                self.assertEqual(shown(), 35, "at 1.5 s, the frame shown since 1.5 s")
                self.assertEqual(label.text, "1.50 s")
        self.open_picture(self.picture)

    def test_26_a_video_download_shows_its_progress_and_is_cancelled(self):
        b = self.browser
        with open(self.pictures.long_clip, "rb") as f:
            self.assertEqual(self.request("api/upload?name=long.mp4", {}, f.read())[0], 200)
        b.get(self.url)
        self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
        b.find_element(By.ID, "download-own").click()
        self.wait.until(lambda _: self.state()["export"] and self.state()["export"]["frames"] > 0)
        self.wait.until(lambda _: not b.find_element(By.ID, "export").get_attribute("hidden"))
        # the page polls the job: its line says the frames once the first poll after them has come back
        self.wait.until(lambda _: re.match(r"^long-tinted\.mp4: frame \d+ of 2500$",
                                           b.find_element(By.ID, "export-text").text))
        b.find_element(By.ID, "export-cancel").click()
        self.wait.until(lambda _: self.state()["export"]["state"] == "cancelled")
        job = self.state()["export"]
        self.assertLess(job["frames"], 2500)
        self.wait.until(lambda _: b.find_element(By.ID, "status").text == "long-tinted.mp4: cancelled.")
        self.assertEqual(self.request(f"api/download?id={job['id']}"), (409, b"long-tinted.mp4: cancelled"))
        left = os.listdir(self.scratch)
        self.assertEqual(len([n for n in left if n.endswith(".mp4")]), 1, f"the upload's copy alone: {left}")
        self.assertEqual([n for n in left if n.startswith(".")], [], "no temporary of the cancelled file")
        self.open_picture(self.picture)

    def test_26b_downloads_in_two_tabs_each_arrive(self):
        b = self.browser
        first = b.current_window_handle
        try:
            with open(self.pictures.huge, "rb") as f:
                self.assertEqual(self.request("api/upload?name=huge.jpg", {}, f.read())[0], 200)
            b.get(self.url)
            self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
            b.switch_to.new_window("tab")
            second = b.current_window_handle
            b.get(self.url)
            self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
            for name in ["huge-tinted.png", "huge-tinted.jpg"]:
                if os.path.exists(os.path.join(self.downloads, name)):
                    os.remove(os.path.join(self.downloads, name))
            # one tab asks for the PNG, which takes a while; the other for the JPEG meanwhile
            b.switch_to.window(first)
            b.find_element(By.ID, "download-png").click()
            b.switch_to.window(second)
            b.find_element(By.ID, "download-jpeg").click()
            self.assertEqual(djpeg(self.save("huge-tinted.jpg"))[:2], (6000, 4000))
            self.assertEqual(len(rgb_of(self.save("huge-tinted.png"))), 3 * 6000 * 4000)
            for tab in (first, second):
                b.switch_to.window(tab)
                self.assertEqual(b.find_element(By.ID, "error").text, "")
            # a video both tabs download: the second cancels, the first still gets it
            with open(self.pictures.long_clip, "rb") as f:
                self.assertEqual(self.request("api/upload?name=long.mp4", {}, f.read())[0], 200)
            for tab in (first, second):
                b.switch_to.window(tab)
                b.get(self.url)
                self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
                b.find_element(By.ID, "download-own").click()
                self.wait.until(lambda _: not b.find_element(By.ID, "export").get_attribute("hidden"))
            b.find_element(By.ID, "export-cancel").click()
            self.wait.until(lambda _: b.find_element(By.ID, "status").text == "long-tinted.mp4: cancelled.")
            self.assertNotEqual(self.state()["export"]["state"], "cancelled", "the other tab wants it still")
            b.switch_to.window(first)
            self.assertEqual(frame_count_of(self.save("long-tinted.mp4")), 2500)
            # cancelled, then asked for again at once: a new download, not the cancelled one
            self.assertEqual(self.request("api/strength?value=90", data=b"")[0], 200)
            asked = b.execute_async_script("""
                const done = arguments[0], post = (path) => fetch(path, {method: 'POST'}).then((r) => r.json());
                post('/api/export?format=own').then((s) => post('/api/cancel?id=' + s.export.id))
                  .then(() => post('/api/export?format=own')).then((s) => done(s.export));""")
            # the clip is written whole before the answer: seconds on two busy cores
            status, video = self.request(f"api/download?id={asked['id']}", timeout=300)
            self.assertEqual(status, 200, video)
        finally:
            self.request("api/strength?value=100", data=b"")
            for handle in b.window_handles:
                if handle != first:
                    b.switch_to.window(handle)
                    b.close()
            b.switch_to.window(first)
        self.open_picture(self.picture)

    def save(self, name):
        """A download the page saves, once whole, kept in a file of the test's."""
        path = os.path.join(self.dir.name, "saved-" + name)
        with open(path, "wb") as f:
            f.write(self.wait_download(name, timeout=60))
        os.remove(os.path.join(self.downloads, name))
        return path

    def test_27_hostile_names_leave_the_page_whole(self):
        b = self.browser
        with open(self.picture, "rb") as f:
            picture = f.read()
        for name in ["<!--<script>.png", "<script>--><!--&amp;.png", "a\u2028b<!--.png"]:
            status, body = self.request("api/upload?name=" + urllib.parse.quote(name), {}, picture)
            self.assertEqual(status, 200, body)
            b.get(self.url)
            self.wait.until(lambda _: b.find_elements(By.ID, "check6"), name)
            self.wait_shown()
            self.assertEqual(self.state()["command"].split(" ", 3)[3], shell_quoted(name) + " " +
                             shell_quoted(os.path.splitext(name)[0] + "-tinted.png"))
            self.assertEqual(b.execute_script("return document.getElementById('command').textContent"),
                             self.state()["command"], "the page shows the name as it is")
            self.assertEqual(self.natural_size("after"), [W, H], name)
        # the same given to --serve
        named = os.path.join(self.dir.name, "<!--<script>.png")
        with open(named, "wb") as f:
            f.write(picture)
        server, port = self.serve(named, "0")
        try:
            b.get(f"http://127.0.0.1:{port}/")
            self.wait.until(lambda _: b.find_elements(By.ID, "check6"))
            self.wait.until(lambda _: b.execute_script(
                "const i = document.getElementById('after'); return i.complete && i.naturalWidth > 0"))
            self.assertIn("'<!--<script>.png'", b.find_element(By.ID, "command").text)
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()
        self.open_picture(self.picture)

    def test_28_memory_bombs_are_refused_in_our_words(self):
        server, port = self.serve(self.picture, "0")
        url = f"http://127.0.0.1:{port}/"
        try:
            start = peak_mb(server.pid)
            with open(self.pictures.bomb, "rb") as f:
                bomb = f.read()
            self.assertLess(len(bomb), 200)
            req = urllib.request.Request(url + "api/upload?name=bomb.jpg", data=bomb)
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(req, timeout=20)
            self.assertEqual((refused.exception.code, refused.exception.read().decode()),
                             (400, "bomb.jpg: a picture of 18000x18000 (324 megapixels) is past the limit of 256 megapixels: "
                                   "--max-megapixels or MORVANE_MAX_MEGAPIXELS raises it"))
            # the thumbnail bomb: the picture is taken, its thumbnail dropped from the download, and said so
            with open(self.pictures.thumbnail_bomb, "rb") as f:
                req = urllib.request.Request(url + "api/upload?name=photo.jpg", data=f.read())
            with urllib.request.urlopen(req, timeout=20) as r:
                self.assertEqual(r.status, 200)
            self.browser.get(url)
            self.wait.until(lambda _: self.browser.find_elements(By.ID, "check6"))
            downloaded = self.click_download("download-jpeg", "photo-tinted.jpg")
            self.wait.until(lambda _: "thumbnail" in self.browser.find_element(By.ID, "status").text)
            self.assertEqual(self.browser.find_element(By.ID, "status").text,
                             "photo-tinted.jpg: EXIF thumbnail dropped rather than left in the old colours: "
                             "it claims 18000x18000 pixels, more than the 4 megapixels a thumbnail may have (not decoded)")
            path = os.path.join(self.dir.name, "no-thumbnail.jpg")
            with open(path, "wb") as f:
                f.write(downloaded)
            tags = subprocess.run(["exiftool", "-s3", "-ThumbnailLength", path], capture_output=True, text=True)
            self.assertEqual(tags.stdout.strip(), "")
            self.assertEqual(djpeg(path)[:2], (640, 480))
            peak = peak_mb(server.pid)
            print(f"\npeak memory of the server through the bombs: {peak} MB (from {start} MB)", file=sys.stderr)
            self.assertLess(peak, 200, "a bound on memory, whatever the files claim")
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()
        self.browser.get(self.url)

    def test_29_long_work_does_not_hold_up_small_requests(self):
        with open(self.pictures.huge, "rb") as f:
            status, body = self.request("api/upload?name=huge.jpg", {}, f.read())
        self.assertEqual(status, 200, body)
        # a view 16 pixels wide: 375 picture pixels to one (libswscale faulted past about 160)
        status, png = self.request("api/preview?w=16&h=16&format=png")
        self.assertEqual(status, 200, png)
        self.assertEqual(struct.unpack(">II", png[16:24]), (16, 10), "the PNG's IHDR")

        def state_times(count):
            times = []
            for _ in range(count):
                start = time.monotonic()
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", "/api/state")
                self.assertEqual(c.getresponse().status, 200)
                c.close()
                times.append(time.monotonic() - start)
                time.sleep(0.1)
            return times

        downloads = []

        def download(format):
            with urllib.request.urlopen(self.url + f"api/download?format={format}", timeout=60) as r:
                downloads.append(len(r.read()))

        threads = [threading.Thread(target=download, args=("png" if i % 2 else "jpeg",)) for i in range(10)]
        for t in threads:
            t.start()
        times = state_times(8)
        for t in threads:
            t.join()
        self.assertEqual(len(downloads), 10)
        # twenty clients that ask for the picture and never read it
        stalled = []
        for i in range(20):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /api/download?format={'png' if i % 2 else 'jpeg'} HTTP/1.1\r\n"
                      f"Host: 127.0.0.1:{self.port}\r\n\r\n".encode())
            stalled.append(s)
        try:
            time.sleep(0.5)
            stalled_times = state_times(5)
        finally:
            for s in stalled:
                s.close()
        print(f"\n/api/state beside 10 downloads of a 6000x4000 picture: "
              f"{', '.join(f'{t * 1000:.0f}' for t in times)} ms; beside 20 clients that never read: "
              f"{', '.join(f'{t * 1000:.0f}' for t in stalled_times)} ms", file=sys.stderr)
        self.assertLess(max(times), 1.0)
        self.assertLess(max(stalled_times), 1.0)
        self.open_picture(self.picture)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
