"""Open the built documentation site in headless Chromium and check what a reader sees.

    check_docs_site.py HTML_DIR SCREENSHOT_DIR

Serves HTML_DIR on a loopback port, then with Selenium and Debian's
chromium-driver: loads the home page, the SAMScan API page and the gallery,
checks that every image on them loaded and that the JavaScript console shows
no errors, searches the site for ``zgate`` and follows the result to its API
entry, checks that the user-guide pages show no empty section navigation
(the API reference and the gallery show theirs) and that every class of the
errors page links to its API page. Screenshots of every page go to SCREENSHOT_DIR. Exits 1 with one line
per failed check.
"""

from __future__ import annotations

import functools
import http.server
import pathlib
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_S = 30


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 - the base class's name
        pass


@contextmanager
def serve(folder: pathlib.Path) -> Iterator[str]:
    handler = functools.partial(_QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@contextmanager
def browser() -> Iterator[webdriver.Chrome]:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--hide-scrollbars", "--no-first-run"]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.set_page_load_timeout(WAIT_S)
    try:
        yield driver
    finally:
        driver.quit()


class Checks:
    def __init__(self, driver: webdriver.Chrome, base: str, screens: pathlib.Path):
        self.driver, self.base, self.screens = driver, base, screens
        self.failures: list[str] = []

    def fail(self, text: str) -> None:
        self.failures.append(text)
        print(f"docs site: FAILED {text}")

    def open(self, page: str) -> None:
        self.driver.get(self.base + page)
        WebDriverWait(self.driver, WAIT_S).until(
            lambda d: d.execute_script("return document.readyState") == "complete")

    def console_errors(self, page: str) -> None:
        for entry in self.driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                self.fail(f"{page}: JavaScript console: {entry.get('message')}")

    def images(self, page: str, at_least: int = 0) -> int:
        # Lazily loaded images load once scrolled into view.
        self.driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
        WebDriverWait(self.driver, WAIT_S).until(
            lambda d: d.execute_script("return Array.from(document.images).every(i => i.complete)"))
        self.driver.execute_script("window.scrollTo(0, 0)")
        states = self.driver.execute_script(
            "return Array.from(document.images).map(i => [i.currentSrc || i.src, i.naturalWidth])")
        for source, width in states:
            if not width:
                self.fail(f"{page}: the image {source} did not load")
        if len(states) < at_least:
            self.fail(f"{page}: {len(states)} images, expected at least {at_least}")
        return len(states)

    def screenshot(self, name: str, height: int | None = None) -> None:
        if height:
            self.driver.set_window_size(1400, height)
        self.driver.save_screenshot(str(self.screens / f"{name}.png"))
        self.driver.set_window_size(1400, 1000)

    def page(self, page: str, name: str, text: str, at_least_images: int = 0, height: int | None = None) -> None:
        self.open(page)
        body = self.driver.find_element(By.TAG_NAME, "body").text
        if text not in body:
            self.fail(f"{page}: the page does not show {text!r}")
        count = self.images(page, at_least_images)
        self.console_errors(page)
        self.screenshot(name, height)
        print(f"docs site: {page}: {count} images loaded, no console errors")

    def sidebar(self, page: str, navigates: bool) -> None:
        """A page shows the primary sidebar only when its section navigation has links."""
        self.open(page)
        sidebars = [e for e in self.driver.find_elements(By.CSS_SELECTOR, ".bd-sidebar-primary") if e.is_displayed()]
        links = [a for sidebar in sidebars for a in sidebar.find_elements(By.CSS_SELECTOR, "nav.bd-docs-nav a")
                 if a.is_displayed()]
        if navigates and not links:
            self.fail(f"{page}: the section navigation shows no links")
        if not navigates and sidebars:
            self.fail(f"{page}: a sidebar without a subtree to list is shown "
                      f"({sidebars[0].text.strip()[:60]!r})")
        shown = f"section navigation of {len(links)} links" if navigates else "no sidebar"
        print(f"docs site: {page}: {shown}")

    def error_links(self, page: str) -> None:
        """Every class in the first column of the errors table links to its API page."""
        self.open(page)
        cells = self.driver.find_elements(By.CSS_SELECTOR, "table tbody tr td:first-child")
        if not cells:
            self.fail(f"{page}: no table of error classes")
        for cell in cells:
            name = cell.text.strip()
            hrefs = [a.get_attribute("href") or "" for a in cell.find_elements(By.TAG_NAME, "a")]
            if not any(f"api/{name}.html" in href for href in hrefs):
                self.fail(f"{page}: {name} does not link to api/{name}.html (links: {hrefs})")
        if cells:
            first = cells[0].text.strip()
            cells[0].find_element(By.TAG_NAME, "a").click()
            WebDriverWait(self.driver, WAIT_S).until(lambda d: f"api/{first}.html" in d.current_url)
            if first not in self.driver.find_element(By.TAG_NAME, "h1").text:
                self.fail(f"{page}: the link of {first} leads to a page titled otherwise")
        self.console_errors(page)
        print(f"docs site: {page}: {len(cells)} error classes link to their API pages")

    def search(self, word: str, target: str) -> None:
        self.open(f"search.html?q={word}")
        wait = WebDriverWait(self.driver, WAIT_S)
        try:
            wait.until(expected_conditions.presence_of_element_located(
                (By.CSS_SELECTOR, f"#search-results a[href*='{target}']")))
        except Exception:
            self.fail(f"search for {word!r}: no result leads to {target}")
            self.screenshot("search")
            return
        self.console_errors("search.html")
        self.screenshot("search")
        link = self.driver.find_element(By.CSS_SELECTOR, f"#search-results a[href*='{target}']")
        link.click()
        wait.until(lambda d: target in d.current_url)
        anchor = target.split("#", 1)[1]
        entries = self.driver.find_elements(By.ID, anchor)
        if not entries or not entries[0].is_displayed():
            self.fail(f"search for {word!r}: {self.driver.current_url} shows no entry {anchor}")
        self.console_errors(self.driver.current_url)
        self.screenshot("search-result")
        print(f"docs site: searching {word!r} leads to {self.driver.current_url.removeprefix(self.base)}")


def main(argv: list[str]) -> int:
    html, screens = pathlib.Path(argv[0]), pathlib.Path(argv[1])
    screens.mkdir(parents=True, exist_ok=True)
    with serve(html) as base, browser() as driver:
        checks = Checks(driver, base, screens)
        checks.page("index.html", "home", "korvane")
        checks.page("api/SAMScan.html", "api-SAMScan", "zgate")
        checks.page("gallery/index.html", "gallery", "Gallery", at_least_images=6, height=1600)
        checks.search("zgate", "SAMScan.html#korvane.SAMScan.zgate")
        for page in ("tutorial.html", "errors.html", "installing.html"):
            checks.sidebar(page, navigates=False)
        for page in ("api/SAMScan.html", "gallery/index.html"):
            checks.sidebar(page, navigates=True)
        checks.error_links("errors.html")
    if checks.failures:
        return 1
    print(f"docs site: every check passed; screenshots in {screens}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
