#!/usr/bin/python3
"""morvane-run --serve in a real browser: headless Chromium driven through
Selenium moves a track bar by keyboard and ticks a preset, and the page's
settings and preview pixels are checked against the plug-in's own results
(morvane-run on the command line, decoded by ffmpeg). Requests from another
origin and bad uploads are refused while the server keeps running.

    preview_test.py MORVANE_RUN PLUGIN [SCREENSHOT.png]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

RUN, PLUGIN = sys.argv[1], sys.argv[2]
SCREENSHOT = sys.argv[3] if len(sys.argv) > 3 else None
LABELS = ["[マルチスレッド]", "セピア色", "白黒", "ヴァーミリオン", "クリムゾン", "ゴールデン", "瑠璃色"]
W, H = 64, 40


def rgb_of(path):
    """The picture's samples as ffmpeg decodes them: bytes of R, G, B."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          check=True, capture_output=True).stdout


class Preview(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.picture = os.path.join(cls.dir.name, "lantern.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}", "-frames:v", "1",
                        "-pix_fmt", "rgb24", cls.picture], check=True)
        cls.server = subprocess.Popen([RUN, "--plugin", PLUGIN, "--serve", cls.picture, "--port", "0"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            cls.server.kill()
            raise RuntimeError("no address from morvane-run --serve: " + line + cls.server.stderr.read())
        cls.port = int(match.group(1))
        cls.url = f"http://127.0.0.1:{cls.port}/"
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={cls.dir.name}/profile", "--window-size=1100,800"]:
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root otherwise
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.browser.get(cls.url)
        cls.wait = WebDriverWait(cls.browser, 20)
        cls.wait.until(lambda b: b.find_elements(By.ID, "check6"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.kill()
        cls.server.wait()
        cls.dir.cleanup()

    def settings(self):
        b = self.browser
        tracks = [int(b.find_element(By.ID, f"track{i}").get_attribute("value")) for i in range(3)]
        shown = [int(b.find_element(By.ID, f"track{i}-value").text) for i in range(3)]
        checks = [b.find_element(By.ID, f"check{i}").is_selected() for i in range(7)]
        return tracks, shown, checks

    def wait_version_after(self, version):
        self.wait.until(lambda b: int(b.execute_script("return document.body.dataset.version")) > version)
        return int(self.browser.execute_script("return document.body.dataset.version"))

    def shown_pixels(self, element_id):
        """The pixels of an <img> of the page, once it has loaded its current source."""
        script = """
            const img = document.getElementById(arguments[0]), done = arguments[1];
            const read = () => {
              const c = document.createElement('canvas');
              c.width = img.naturalWidth; c.height = img.naturalHeight;
              const g = c.getContext('2d');
              g.drawImage(img, 0, 0);
              done(Array.from(g.getImageData(0, 0, c.width, c.height).data));
            };
            if (img.complete && img.naturalWidth) read(); else img.addEventListener('load', read, {once: true});
        """
        rgba = self.browser.execute_async_script(script, element_id)
        return bytes(v for i, v in enumerate(rgba) if i % 4 != 3)

    def exact_preview(self):
        """The preview as PNG, through the page's own origin, decoded by the browser."""
        script = """
            const done = arguments[0];
            fetch('/api/preview?format=png&w=64').then(r => r.blob()).then(createImageBitmap).then(bmp => {
              const c = document.createElement('canvas');
              c.width = bmp.width; c.height = bmp.height;
              const g = c.getContext('2d');
              g.drawImage(bmp, 0, 0);
              done(Array.from(g.getImageData(0, 0, c.width, c.height).data));
            });
        """
        rgba = self.browser.execute_async_script(script)
        return bytes(v for i, v in enumerate(rgba) if i % 4 != 3)

    def expected(self, r, g, b):
        out = os.path.join(self.dir.name, f"want-{r}-{g}-{b}.png")
        subprocess.run([RUN, "--plugin", PLUGIN, "--rgb", f"{r},{g},{b}", self.picture, out], check=True)
        return rgb_of(out)

    def test_1_controls_are_the_descriptors(self):
        b = self.browser
        self.assertEqual([b.find_element(By.CSS_SELECTOR, f"label[for=track{i}]").text for i in range(3)],
                         ["R", "G", "B"])
        self.assertEqual([b.find_element(By.CSS_SELECTOR, f"label[for=check{i}]").text for i in range(7)], LABELS)
        for i in range(3):
            slider = b.find_element(By.ID, f"track{i}")
            self.assertEqual((slider.get_attribute("min"), slider.get_attribute("max")), ("0", "255"))
        self.assertEqual(self.settings(), ([107, 74, 43], [107, 74, 43], [True, True] + [False] * 5))
        self.assertEqual(b.find_element(By.ID, "information").text, "Morvane ver0.1.2 by Tazuro")

    def test_2_a_track_bar_moved_by_keyboard_unmarks_the_preset(self):
        b = self.browser
        version = int(b.execute_script("return document.body.dataset.version"))
        slider = b.find_element(By.ID, "track0")
        slider.click()  # focus; a click in the middle also moves it, as a user's would
        slider.send_keys(Keys.HOME)
        for _ in range(3):
            slider.send_keys(Keys.ARROW_RIGHT)
        self.wait.until(lambda _: self.settings()[1][0] == 3)
        self.wait_version_after(version)
        tracks, shown, checks = self.settings()
        self.assertEqual(shown, [3, 74, 43])
        self.assertEqual(checks, [True] + [False] * 6, "moving a track bar unmarks the preset")
        self.assertEqual(self.exact_preview(), self.expected(3, 74, 43))
        self.assertIn("--rgb 3,74,43 lantern.png", b.find_element(By.ID, "command").text)

    def test_3_a_preset_loads_its_colour_and_the_preview_follows(self):
        b = self.browser
        version = int(b.execute_script("return document.body.dataset.version"))
        b.find_element(By.CSS_SELECTOR, "label[for=check6]").click()
        self.wait.until(lambda _: self.settings()[1] == [42, 92, 170])
        self.wait_version_after(version)
        tracks, shown, checks = self.settings()
        self.assertEqual(tracks, [42, 92, 170])
        self.assertEqual(checks, [True] + [False] * 5 + [True])
        want = self.expected(42, 92, 170)
        self.assertEqual(self.exact_preview(), want)
        # the picture the page shows is the JPEG of the same pixels
        shown_px = self.shown_pixels("after")
        self.assertEqual(len(shown_px), len(want))
        error = sum(abs(a - c) for a, c in zip(shown_px, want)) / len(want)
        self.assertLess(error, 4.0)
        if SCREENSHOT:
            b.find_element(By.ID, "split").send_keys(Keys.END)
            for _ in range(50):
                b.find_element(By.ID, "split").send_keys(Keys.ARROW_LEFT)
            time.sleep(0.5)
            b.save_screenshot(SCREENSHOT)

    def request(self, path, headers=None, data=None):
        req = urllib.request.Request(self.url + path, data=data, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_4_other_origins_are_refused(self):
        self.assertEqual(self.request("api/state")[0], 200)
        self.assertEqual(self.request("api/state", {"Origin": "http://evil.example"})[0], 403)
        self.assertEqual(self.request("api/update?code=65536&value=9", {"Origin": "http://evil.example"}, b"")[0], 403)
        self.assertEqual(self.request("api/preview", {"Host": f"evil.example:{self.port}"})[0], 403)
        self.assertEqual(self.request("api/download", {"Sec-Fetch-Site": "cross-site"})[0], 403)

    def test_5_bad_uploads_are_told_and_the_server_goes_on(self):
        # a name that would break out of a header or a page is kept harmless
        with open(self.picture, "rb") as f:
            picture = f.read()
        status, _ = self.request("api/upload?name=" + urllib.parse.quote('a"\r\nX: y.png'), {}, picture)
        self.assertEqual(status, 200)
        req = urllib.request.Request(self.url + "api/download")
        with urllib.request.urlopen(req, timeout=20) as r:
            self.assertEqual(r.headers["Content-Disposition"], 'attachment; filename="a___X__y-tinted.png"')
            self.assertIsNone(r.headers["X"])
        status, body = self.request("api/upload?name=notes.txt", {}, b"just some text\n")
        self.assertEqual((status, body.decode()), (400, "notes.txt: not a PNG or JPEG file"))
        status, body = self.request("api/upload?name=huge.png", {}, bytes(65 << 20))
        self.assertEqual(status, 413)
        self.assertIn("larger than the 64 MB", body.decode())
        status, body = self.request("api/state")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["picture"], 1, "the one good upload, not the bad ones")

    def test_6_a_picture_chosen_on_the_page(self):
        b = self.browser
        other = os.path.join(self.dir.name, "other.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:size=32x16", "-frames:v", "1",
                        "-pix_fmt", "rgb24", other], check=True)
        b.find_element(By.ID, "file").send_keys(other)
        self.wait.until(lambda _: "other.png" in b.find_element(By.ID, "command").text)
        req = urllib.request.Request(self.url + "api/download?format=png")
        with urllib.request.urlopen(req, timeout=20) as r:
            status, body = r.status, r.read()
            self.assertEqual(r.headers["Content-Disposition"], 'attachment; filename="other-tinted.png"')
        self.assertEqual(status, 200)
        path = os.path.join(self.dir.name, "got.png")
        with open(path, "wb") as f:
            f.write(body)
        self.assertEqual(len(rgb_of(path)), 32 * 16 * 3, "the download is the chosen picture at full size")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
