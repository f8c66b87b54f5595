"""The page of alarm_server --http in a real browser (headless Chromium
driven by Selenium) at a phone's viewport: it shows the next alarm, sets
alarms, shows the ringing live and snoozes and stops it; the browser's
console stays free of errors and the page asks no other host for anything.
A screenshot of each test's page is saved with the test's output. Skipped,
with one line, where Chromium can't start."""

import json
import os
import re
import sys
import time
import unittest

from harness import BUILD, faketime_env, wait_until
from httplib import LONG, HttpFixture, state
from test_daily import MONDAY, at

try:
    import selenium  # noqa: F401
except ImportError:  # Debian's python3-selenium, when another Python runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    webdriver = None

TWO_ALARMS = [{"time": "06:10", "days": "mon-fri", "on": True},
              {"time": "08:30", "days": "sat", "on": True}]
PHONE = {"width": 390, "height": 844, "pixelRatio": 2}
SCREENSHOTS = os.environ.get("HTTP_SCREENSHOT_DIR", os.path.join(BUILD, "Testing", "http"))


def start_browser():
    """A headless Chromium at a phone's size, or the reason it can't start."""
    if webdriver is None:
        return None, "python3-selenium is not installed (tools/install-deps.sh --tests)"
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps",
                "--metrics-recording-only", "--no-default-browser-check"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    options.add_experimental_option("mobileEmulation", {"deviceMetrics": PHONE})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except Exception as e:  # noqa: BLE001 - any failure to start means: skip
        return None, f"Chromium can't start here: {str(e).splitlines()[0]}"
    driver.set_page_load_timeout(LONG)
    return driver, ""


class Browser(HttpFixture):
    def setUp(self):
        super().setUp()
        self.driver, why = start_browser()
        if self.driver is None:
            self.skipTest(why)
        self.addCleanup(self.driver.quit)

    def open_page(self):
        self.origin = f"http://127.0.0.1:{self.http_port}"
        self.driver.get(self.origin + "/")
        self.wait_text("status", "Connected")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def visible(self, element_id):
        return self.driver.find_element(By.ID, element_id).is_displayed()

    def wait_text(self, element_id, part, timeout=LONG):
        self.assertTrue(wait_until(lambda: part in self.text(element_id), timeout),
                        f"#{element_id}: {self.text(element_id)!r}, not {part!r}")

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def screenshot(self):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, self.id().split(".")[-1] + ".png")
        self.driver.save_screenshot(path)
        print(f"screenshot: {path}", file=sys.stderr)

    def check_browser(self, console=True):
        """At the end of each test, with the server still there: no console
        errors, no request to another host."""
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        if console:
            self.assertEqual(errors, [])
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        self.assertTrue(urls)
        elsewhere = [u for u in urls if not (u.startswith(self.origin + "/") or
                                             u.startswith("data:"))]
        self.assertEqual(elsewhere, [])

    def set_two_alarms(self):
        """On the page: the one alarm out, two new ones in (06:10 on weekdays,
        08:30 on Saturday), saved; they are the server's."""
        self.driver.find_element(By.CSS_SELECTOR, "#alarms .remove").click()
        for time_, days in (("06:10", "mon tue wed thu fri"), ("08:30", "sat")):
            self.click("add")
            item = self.driver.find_elements(By.CSS_SELECTOR, "#alarms li")[-1]
            self.driver.execute_script(
                "const i = arguments[0]; i.value = arguments[1];"
                "i.dispatchEvent(new Event('input', {bubbles: true}));",
                item.find_element(By.CSS_SELECTOR, "input.time"), time_)
            for box in item.find_elements(By.CSS_SELECTOR, "fieldset input"):
                if (box.get_attribute("value") in days.split()) != box.is_selected():
                    # The box itself is hidden; its label takes the click.
                    box.find_element(By.XPATH, "..").click()
        self.click("save")
        self.assertTrue(wait_until(lambda: state(self.http_port)["alarms"] == TWO_ALARMS, LONG),
                        state(self.http_port))

    def test_next_alarm_shown_and_two_alarms_set_on_the_page(self):
        self.start_http(["--alarm=06:45"], faketime=faketime_env(at(MONDAY, 5, 0)))
        self.open_page()
        self.wait_text("next", "06:45")
        self.assertIn("in 1 h 45 min", self.text("remaining"))
        self.assertEqual(self.driver.execute_script("return window.innerWidth"), PHONE["width"])
        self.set_two_alarms()
        self.wait_text("next", "06:10")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#alarms li")), 2)
        self.screenshot()
        # The first switched off on the page: it keeps its place, the next is 08:30 on Saturday.
        self.driver.find_elements(By.CSS_SELECTOR, "#alarms input.on")[0].click()
        self.click("save")
        self.assertTrue(wait_until(lambda: [a["on"] for a in state(self.http_port)["alarms"]]
                                   == [False, True], LONG), state(self.http_port))
        self.wait_text("next", "08:30")
        # Every control has a name a screen reader reads out.
        unnamed = self.driver.execute_script("""
            return [...document.querySelectorAll('input, button')].filter((e) => {
              const label = e.getAttribute('aria-label') ||
                  [...(e.labels || [])].map((l) => l.textContent).join('') || e.textContent;
              return !label.trim();
            }).map((e) => e.outerHTML);""")
        self.assertEqual(unnamed, [])
        # Dark when the phone is: the page's background follows the scheme.
        background = "return getComputedStyle(document.body).backgroundColor"
        light = self.driver.execute_script(background)
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = self.driver.execute_script(background)
        brightness = [sum(int(c) for c in re.findall(r"\d+", color)[:3]) for color in (light, dark)]
        self.assertGreater(brightness[0], 600, light)
        self.assertLess(brightness[1], 150, dark)
        self.check_browser()

    def test_alarms_set_on_the_page_there_after_a_restart(self):
        state_dir = os.path.join(self.dir, "state")
        os.mkdir(state_dir)
        clock = faketime_env(at(MONDAY, 5, 0))
        self.start_http(["--alarm=06:45", f"--state-dir={state_dir}"], faketime=clock)
        self.open_page()
        self.set_two_alarms()
        self.check_browser()

        def kept():  # the main loop writes the state file within a second or so
            try:
                with open(os.path.join(state_dir, "alarm.state")) as f:
                    return "06:10" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(wait_until(kept, LONG))
        self.server.stop()
        self.board.close()
        self.clock.close()
        self.start_http(["--alarm=06:45", f"--state-dir={state_dir}"], faketime=clock)
        self.assertEqual(state(self.http_port)["alarms"], TWO_ALARMS)
        # The old page's stream broke with the old server: that page is left
        # and what it logged dropped before the page of the new one opens.
        self.driver.get("about:blank")
        self.driver.get_log("browser")
        self.driver.get_log("performance")
        self.open_page()
        self.wait_text("next", "06:10")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#alarms li")), 2)
        self.check_browser()

    def test_ringing_shown_live_snoozed_and_stopped_from_the_page(self):
        self.start_http(["--alarm=06:45"], faketime=faketime_env(at(MONDAY, 6, 44, 50)))
        self.open_page()
        self.assertFalse(self.visible("ringing"))
        self.assertTrue(self.server.stdout.wait_for(b"alarm ringing", LONG))
        rang = time.monotonic()
        self.assertTrue(wait_until(lambda: self.visible("ringing"), LONG))
        self.assertLess(time.monotonic() - rang, 2.0, "the ringing took too long to show")
        self.screenshot()

        self.click("snooze")
        self.assertTrue(wait_until(lambda: state(self.http_port)["phase"] == "snoozed", LONG))
        self.wait_text("ringing-title", "snoozed")
        # Stop from the keyboard.
        self.driver.find_element(By.ID, "stop").send_keys(Keys.ENTER)
        self.assertTrue(wait_until(lambda: state(self.http_port)["phase"] == "acknowledged",
                                   LONG))
        self.assertTrue(wait_until(lambda: not self.visible("ringing"), LONG))
        self.wait_text("last", "06:45")
        self.check_browser()

    def test_server_gone_is_said(self):
        self.start_http(["--alarm=06:45"])
        self.open_page()
        self.server.stop()
        self.wait_text("status", "can't be reached")
        self.check_browser(console=False)  # the failed reconnects are logged as errors


if __name__ == "__main__":
    unittest.main()
