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
import http.client
import json
import os
import re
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
    """Pictures whose pixels tell faults apart, made once."""

    def __init__(self, folder):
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


class Preview(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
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
        cls.window(1100, 800)

    @classmethod
    def serve(cls, picture, port):
        server = subprocess.Popen([RUN, "--plugin", PLUGIN, "--serve", picture, "--port", port],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            server.kill()
            raise RuntimeError("no address from morvane-run --serve: " + line + server.stderr.read())
        return server, int(match.group(1))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.kill()
        cls.server.wait()
        cls.dir.cleanup()

    @classmethod
    def window(cls, width, height):
        """The page's viewport exactly this size, one CSS pixel to one device pixel."""
        cls.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    # --- the server, straight ---

    def request(self, path, headers=None, data=None, method=None):
        req = urllib.request.Request(self.url + path, data=data, headers=headers or {}, method=method)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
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

    def settings(self):
        b = self.browser
        tracks = [int(b.find_element(By.ID, f"track{i}").get_attribute("value")) for i in range(3)]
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
            "return i.complete && i.naturalWidth > 0 && i.dataset.shown === i.getAttribute('src');"))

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
        # a number out of range or not whole is refused, the setting kept
        for bad in ["300", "12.5", "-1"]:
            b.execute_script("document.getElementById('status').textContent = ''")
            self.type_into(number, bad)
            self.wait.until(lambda _: b.find_element(By.ID, "status").text.startswith("G takes a whole number"))
            self.assertEqual(self.settings()[:2], ([107, 199, 43], [107, 199, 43]))
        self.assertEqual(self.state()["tracks"][1]["value"], 199)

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
        self.assertEqual(b.find_element(By.ID, "swatch-text").text, "#2A5CAA")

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
        nw, nh, _ = self.image_pixels("after")
        self.assertEqual((nw, nh), (80, 120), "the page shows it upright")
        self.assertEqual(self.image_pixels("before")[:2], [80, 120])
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
                natural = self.image_pixels("after")[:2]
                if width > 360:  # the controls and the picture whole in the window
                    self.assert_inside_window("stage", width, height, where)
                    self.assert_inside_window("controls", width, height, where)
                if not big and width > 360:
                    self.assertEqual(natural, [400, 300], f"{where}: not enlarged")
                    self.assertEqual((stage["width"], stage["height"]), (400, 300), f"{where}: not enlarged")
                else:  # fitted, the sides kept
                    self.assertLess(natural[0], 1500 if big else 400, where)
                    self.assertAlmostEqual(natural[0] / natural[1], 1.5 if big else 4 / 3, delta=0.02)
                if SCREENSHOTS and big:
                    self.click_label("check6")
                    self.wait.until(lambda _: self.settings()[0] == list(PRESETS[5]))
                    self.wait_shown()
                    split = self.browser.find_element(By.ID, "split")
                    split.send_keys(Keys.HOME)
                    for _ in range(50):
                        split.send_keys(Keys.ARROW_RIGHT)
                    time.sleep(0.3)
                    self.browser.save_screenshot(os.path.join(SCREENSHOTS, f"preview-{width}x{height}.png"))
                    self.request("api/reset", data=b"")
        self.window(1100, 800)

    def rect(self, id):
        return self.browser.execute_script(
            "return document.getElementById(arguments[0]).getBoundingClientRect().toJSON()", id)

    def assert_inside_window(self, id, width, height, where):
        r = self.rect(id)
        self.assertTrue(r["left"] >= 0 and r["top"] >= 0 and r["right"] <= width and r["bottom"] <= height,
                        f"{where}: #{id} at {r} is not inside the window")

    def test_10_zoom_one_to_one_shows_pixels_one_to_one(self):
        self.window(360, 640)
        self.open_picture(self.pictures.small)
        b = self.browser
        self.assertLess(self.image_pixels("after")[0], 400, "fitted first")
        b.find_element(By.ID, "zoom-actual").click()
        self.wait.until(lambda _: self.image_pixels("after")[:2] == [400, 300])
        self.wait_shown()
        self.assertEqual(b.find_element(By.ID, "zoom-actual").get_attribute("aria-pressed"), "true")
        self.assertEqual((self.rect("stage")["width"], self.rect("stage")["height"]), (400, 300))
        # what was painted is the model's picture, pixel for pixel, from the view's corner
        vw, vh, painted = self.screenshot("view")
        want = tinted(rgb_of(self.pictures.small), START[0])
        w, h = min(vw, 300), min(vh, 200)
        self.assert_mean_close(region(painted, vw, 0, 0, w, h), region(want, 400, 0, 0, w, h), 3.0, "1:1 on the page")
        # a drag pans it
        view = b.find_element(By.ID, "view")
        ActionChains(b).move_to_element(view).click_and_hold().move_by_offset(-60, -40).release().perform()
        self.wait.until(lambda _: b.execute_script("return document.getElementById('view').scrollLeft") > 0)
        b.find_element(By.ID, "zoom-fit").click()
        self.wait.until(lambda _: self.image_pixels("after")[0] < 400)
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
        self.assertEqual(command, "morvane-run --rgb 107,74,43 -- -rf.png -rf-tinted.png")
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
        self.assertEqual((status, body.decode()), (400, "notes.txt: not a picture file (PNG, JPEG, WebP, TIFF, HEIC or AVIF)"))
        status, body = self.request("api/upload?name=empty.png", {}, b"", method="POST")
        self.assertEqual((status, body.decode()), (400, "empty.png: the upload is empty"))
        status, body = self.request("api/upload?name=huge.png", {}, bytes(65 << 20))
        self.assertEqual((status, body.decode()), (413, "the picture is larger than the 64 MB the preview takes"))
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
        self.assertEqual(self.image_pixels("after")[:2], [32, 16])
        self.assertFalse(b.find_element(By.ID, "download-own").is_displayed(), "PNG and JPEG have links of their own")
        # a HEIC, offered back as HEIC besides PNG and JPEG, tinted at full size
        heic = os.path.join(self.dir.name, "other.heic")
        subprocess.run(["heif-enc", "-q", "90", other, "-o", heic], check=True, capture_output=True)
        b.find_element(By.ID, "file").send_keys(heic)
        self.wait.until(lambda _: "other.heic" in b.find_element(By.ID, "command").text)
        own = b.find_element(By.ID, "download-own")
        self.assertTrue(own.is_displayed())
        self.assertEqual(own.text, "Download HEIC")
        with urllib.request.urlopen(own.get_attribute("href"), timeout=20) as r:
            self.assertEqual(r.headers["Content-Type"], "image/heic")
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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
