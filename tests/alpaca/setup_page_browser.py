#!/usr/bin/python3
"""The setup page in headless Chromium against focuser-alpaca and the simulator,
at a desktop's width (1280 px) and a phone's (390 px): the state with each
value's age, the night log's chart with its axes' units, the compensation note,
the CSV link, a reload of the state that keeps a form being edited, a
cross-site post refused, and the settings (backlash too) changed through the
form. Screenshots go to --out."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def read_line(proc, timeout=10):
    """The first stdout line of a process, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    line = b""
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            break
        line += chunk
    return line.decode(errors="replace").strip()


def api(base, verb, member, data="", number=0):
    url = base + "/api/v1/focuser/%d/" % number + member
    body = None
    if verb == "GET" and data:
        url += "?" + data
    elif verb == "PUT":
        body = data.encode()
    request = urllib.request.Request(url, data=body, method=verb)
    if body is not None:
        request.add_header("Content-Type", "application/x-www-form-urlencoded")
    import json
    with urllib.request.urlopen(request, timeout=40) as reply:
        return json.loads(reply.read())


def setting(root, name):
    try:
        with open(os.path.join(root, name)) as f:
            return int(f.read().strip() or 0)
    except FileNotFoundError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    work = tempfile.mkdtemp(prefix="alpaca-browser-")
    env = dict(os.environ, HOME=os.path.join(work, "home"),
               XDG_CONFIG_HOME=os.path.join(work, "config"))
    settings = os.path.join(work, "settings")
    os.makedirs(settings)
    with open(os.path.join(settings, "Probe"), "w") as f:
        f.write("1\n")
    link = os.path.join(work, "focuser")
    procs = []
    driver = None
    try:
        sim = subprocess.Popen([args.sim, "--link", link, "--exit-with-parent"],
                               stdout=subprocess.PIPE, env=env)
        procs.append(sim)
        check(read_line(sim).startswith("/dev/"), "the simulator serves a device")

        server = subprocess.Popen(
            [args.server, "--settings", settings, "--bind", "127.0.0.1", "--http-port", "0",
             "--discovery-port", "0", "--port", link, "--log-level", "warning"],
            stdout=subprocess.PIPE, env=env)
        procs.append(server)
        banner = read_line(server)
        match = re.search(r"port (\d+);", banner)
        check(match is not None, "the server says its port: " + banner)
        if not match:
            return
        base = "http://127.0.0.1:" + match.group(1)
        page = base + "/setup/v1/focuser/0/setup"

        # A short night: a few readings of temperature and position for the chart.
        check(api(base, "PUT", "connected", "Connected=true")["ErrorNumber"] == 0, "linked")
        for target in (4200, 3000, 3600):
            api(base, "GET", "temperature")
            api(base, "PUT", "move", "Position=%d" % target)
            for _ in range(200):
                if not api(base, "GET", "ismoving")["Value"]:
                    break
                time.sleep(0.05)
        api(base, "GET", "temperature")

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1280,1000",
                     "--user-data-dir=" + os.path.join(work, "chromium")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(30)

        text = lambda id: driver.find_element(By.ID, id).text

        def shoot(name, width):
            # The whole page: the window as tall as the document.
            driver.set_window_size(width, 1000)
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(width, height + 40)
            driver.execute_script("window.scrollTo(0, 0)")
            driver.save_screenshot(os.path.join(args.out, name))

        for width, label in ((1280, "desktop"), (390, "phone")):
            driver.set_window_size(width, 1000)
            driver.get(page)
            check(text("linked") == "yes", label + ": the page shows the link")
            check(text("position") == "3600", label + ": the position: " + text("position"))
            check(re.match(r"read (just now|\d+ s ago)$", text("position-read")) is not None,
                  label + ": the position's age: " + text("position-read"))
            check(text("moving") == "no", label + ": the focuser at rest")
            check(re.match(r"-?\d+\.\d \u00b0C$", text("temperature")) is not None,
                  label + ": the temperature: " + text("temperature"))
            check(re.match(r"read (just now|\d+ s ago)$", text("temperature-read")) is not None,
                  label + ": the temperature's age: " + text("temperature-read"))
            check(text("compensation") == "off", label + ": compensation off")
            axes = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "svg#history text")]
            check(text("temperature-unit") == "\u00b0C" and text("position-unit") == "steps",
                  label + ": both axes say their unit")
            titles = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".axis-title")]
            check(titles == (["Temperature (\u00b0C)", "Position (steps)"] if width > 480
                             else ["", ""]),
                  label + ": the axes' titles where there is room: %r" % titles)
            check(any(a.startswith("Local time (") for a in axes),
                  label + ": the time axis is local time")
            ticks = driver.find_elements(By.CSS_SELECTOR, "svg#history text.tick")
            check(len(ticks) >= 1 and all(re.match(r"\d\d:\d\d$", t.text) for t in ticks),
                  label + ": time ticks: " + " ".join(t.text for t in ticks))
            check(len(driver.find_elements(By.CSS_SELECTOR, "svg#history g.event")) >= 3,
                  label + ": the connect and the moves are marked")
            chart = driver.find_element(By.ID, "history")
            check(chart.size["width"] <= width, label + ": the chart fits the width")
            backlash = driver.find_element(By.ID, "backlash")
            check(backlash.is_displayed() and backlash.get_attribute("value") == "0",
                  label + ": the backlash field, off")
            check("double" in text("backlash-help"), label + ": the page warns of doubling")
            overflow = driver.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth")
            check(overflow <= 0, label + ": no sideways scrolling (%d px over)" % overflow)
            shoot("setup_page_%s.png" % label, width)

        # The CSV link, followed by the browser itself.
        driver.set_window_size(1280, 1000)
        driver.get(page)
        href = driver.find_element(By.ID, "csv").get_attribute("href")
        got = driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(function (r) { return r.text().then(function (t) {"
            "done([r.status, r.headers.get('Content-Type'),"
            "      r.headers.get('Content-Disposition'), t]); }); })"
            ".catch(function (e) { done([0, '', '', String(e)]); });", href)
        check(got[0] == 200 and got[1] == "text/csv; charset=utf-8",
              "the CSV link answers text/csv: %r %r" % (got[0], got[1]))
        check((got[2] or "").startswith("attachment; filename="), "as a download: %r" % got[2])
        lines = got[3].split("\r\n")
        check(lines[0] == "time,position,temperature,event" and len(lines) > 3,
              "the CSV holds the log: %r" % lines[:3])

        # Compensating: no temperature shown as current, and a note saying why.
        check(api(base, "PUT", "tempcomp", "TempComp=true")["ErrorNumber"] == 0, "compensation on")
        driver.get(page)
        check(text("temperature") == "not reported while compensating",
              "no temperature while compensating: " + text("temperature"))
        check(driver.find_elements(By.ID, "compensating-note") != [], "the note says why")
        check(len(driver.find_elements(By.CSS_SELECTOR, "svg#history rect.compensation")) == 1,
              "the chart shades the compensation")

        # The state reloads without touching a form being edited.
        field = driver.find_element(By.ID, "backlash")
        field.clear()
        field.send_keys("77")
        before = driver.find_element(By.ID, "live").get_attribute("data-now")
        time.sleep(0.05)
        driver.execute_async_script(
            "var done = arguments[arguments.length - 1]; window.focuserRefresh().then(done);")
        after = driver.find_element(By.ID, "live").get_attribute("data-now")
        check(after != before, "the state part was reloaded")
        check(driver.find_element(By.ID, "backlash").get_attribute("value") == "77",
              "the field being edited kept its value")
        shoot("setup_page_compensating.png", 1280)
        shoot("setup_page_compensating_phone.png", 390)
        check(api(base, "PUT", "tempcomp", "TempComp=false")["ErrorNumber"] == 0,
              "compensation off")

        # A form on another site posting to the server is refused.
        forged = ("<form id=f method=post action='%s'><input name=device value=''>"
                  "<input name=model value=1><input name=probe value=0>"
                  "<input name=profile value=1></form>"
                  "<script>document.getElementById('f').submit()</script>") % page
        driver.get("data:text/html," + urllib.parse.quote(forged))
        WebDriverWait(driver, 10).until(lambda d: "Refused" in d.page_source)
        check(setting(settings, "Model") == 0 and setting(settings, "Probe") == 1,
              "a cross-site post changes nothing")

        api(base, "PUT", "connected", "Connected=false")
        driver.get(page)
        devices = Select(driver.find_element(By.ID, "device"))
        current = devices.first_selected_option.get_attribute("value")
        others = [o.get_attribute("value") for o in devices.options
                  if o.get_attribute("value") not in ("", current)]
        chosen = others[0] if others else current
        devices.select_by_value(chosen)
        Select(driver.find_element(By.ID, "model")).select_by_value("1")
        Select(driver.find_element(By.ID, "probe")).select_by_value("0")
        Select(driver.find_element(By.ID, "profile")).select_by_value("1")
        field = driver.find_element(By.ID, "backlash")
        field.clear()
        field.send_keys("35")
        Select(driver.find_element(By.ID, "approach")).select_by_value("1")
        driver.find_element(By.ID, "save").click()
        WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "notice"))
        check(text("notice") == "Settings saved.", "the form saves: " + text("notice"))
        check((setting(settings, "Model"), setting(settings, "Probe"),
               setting(settings, "Profile")) == (1, 0, 1), "the store holds the new settings")
        mapped = os.readlink(os.path.join(settings, "ports", "com1"))
        check(mapped == chosen, "COM1 maps to the chosen device: " + mapped)
        check((setting(settings, "Backlash"), setting(settings, "Approach")) == (35, 1),
              "the store holds the backlash and its approach")
        check(driver.find_element(By.ID, "backlash").get_attribute("value") == "35",
              "the page shows the new backlash")
        selected = Select(driver.find_element(By.ID, "model")).first_selected_option
        check(selected.text == "Dorir RIV-A3", "the page shows the new model")
        shoot("setup_page_saved.png", 1280)

        # A second focuser added, renamed and removed on the server's page.
        def notice_after(click, expected):
            # The page a post leads to, once it has replaced the one clicked on.
            old = driver.find_element(By.TAG_NAME, "html")
            click.click()
            try:
                WebDriverWait(driver, 10).until(
                    lambda d: old != d.find_element(By.TAG_NAME, "html")
                    and d.find_elements(By.ID, "notice"))
            except Exception:
                return "(no new page)"
            return text("notice")

        driver.get(base + "/setup")
        driver.find_element(By.ID, "add-name").send_keys("Guide scope")
        got = notice_after(driver.find_element(By.CSS_SELECTOR, "#add button"), "")
        check(got == "Focuser 1 added.", "the focuser is added: " + got)
        check("Guide scope" in text("focuser-1"), "the list shows it: " + text("focuser-1"))
        check(os.path.isdir(os.path.join(settings, "focusers", "1")), "with a set of its own")
        for width, label in ((1280, "desktop"), (390, "phone")):
            driver.set_window_size(width, 1000)
            overflow = driver.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth")
            check(overflow <= 0, label + ": the server page does not scroll sideways (%d px over)"
                  % overflow)
            shoot("server_page_%s.png" % label, width)
        field = driver.find_element(By.ID, "name-1")
        field.clear()
        field.send_keys("Dual rig B")
        got = notice_after(driver.find_element(By.CSS_SELECTOR, "#rename-1 button"), "")
        check(got == "Focuser 1 renamed." and "Dual rig B" in text("focuser-1"),
              "renamed: " + got + " " + text("focuser-1"))
        check(api(base, "GET", "name", number=1)["Value"] == "Dual rig B",
              "clients read the new name")
        driver.find_element(By.CSS_SELECTOR, "#remove-1 button").click()
        time.sleep(0.2)
        # The browser keeps the form until its box is ticked: still the rename's page.
        check(text("notice") == "Focuser 1 renamed." and driver.find_elements(By.ID, "focuser-1"),
              "the box must be ticked first: " + text("notice"))
        driver.find_element(By.CSS_SELECTOR, "#remove-1 input[name=confirm]").click()
        got = notice_after(driver.find_element(By.CSS_SELECTOR, "#remove-1 button"), "")
        check(got == "Focuser 1 removed.", "removed: " + got)
        check(not driver.find_elements(By.ID, "focuser-1"), "the list no longer shows it")

        server.send_signal(signal.SIGTERM)
        check(server.wait(timeout=15) == 0, "SIGTERM ends the server with status 0")
    finally:
        if driver is not None:
            driver.quit()
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % len(failures))


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
