#!/usr/bin/python3
"""The setup page in headless Chromium against focuser-alpaca and the simulator,
at a desktop's width (1280 px) and a phone's (390 px): the state with each
value's age, the night log's chart with its axes' units, the compensation note,
the CSV link, a reload of the state that keeps a form being edited, the hand
paddle at a phone's width (moves, errors, the night theme), cross-site posts
refused, and the settings (backlash too) changed through the form; and, over
setup_page_night's fake focuser, the chart of a 30-minute night with moves in
it. Screenshots go to --out."""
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
    parser.add_argument("--night", required=True)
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
            check("{{" not in driver.page_source, name + ": every placeholder filled")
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

        # The hand paddle at a phone's width, against the simulator.
        driver.set_window_size(390, 1000)
        driver.get(page)
        buttons = driver.find_elements(By.CSS_SELECTOR, "#paddle button")
        small = [b.text for b in buttons if b.size["height"] < 64 or b.size["width"] < 64]
        check(len(buttons) == 8 and not small,
              "phone: eight paddle buttons, none under 64 px: %r" % small)
        overflow = driver.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth")
        check(overflow <= 0, "phone: the paddle does not scroll sideways (%d px over)" % overflow)

        def paddle_shows(position, timeout=20):
            try:
                WebDriverWait(driver, timeout).until(
                    lambda d: text("paddle-position") == str(position)
                    and text("paddle-motion") == "at rest")
                return True
            except Exception:
                return False

        def paddle_error(timeout=10):
            try:
                WebDriverWait(driver, timeout).until(lambda d: text("paddle-error") != "")
            except Exception:
                pass
            return text("paddle-error")

        start = api(base, "GET", "position")["Value"]
        check(paddle_shows(start), "the paddle shows the position: %s" % text("paddle-position"))
        for button, expected in (("out-100", start + 100), ("in-1000", start + 100 - 1000),
                                 ("in-10", start + 100 - 1000 - 10)):
            driver.find_element(By.ID, button).click()
            check(paddle_shows(expected),
                  "%s: the paddle shows %d (%s, %s)" % (button, expected, text("paddle-position"),
                                                        text("paddle-motion")))
            check(api(base, "GET", "position")["Value"] == expected,
                  "%s: the focuser is at %d" % (button, expected))
        target = driver.find_element(By.ID, "paddle-target")
        target.clear()
        target.send_keys("2500")
        driver.find_element(By.ID, "paddle-go").click()
        check(paddle_shows(2500), "Go: the paddle shows 2500 (%s)" % text("paddle-position"))
        check(api(base, "GET", "position")["Value"] == 2500, "Go: the focuser is at 2500")
        check(text("paddle-error") == "", "no error after moves: %r" % text("paddle-error"))
        target.clear()
        target.send_keys("99999\n")  # Enter in the field is Go
        got = paddle_error()
        check(got.startswith("Out of range: 99999 is past the travel (0 to 7000 steps)"),
              "a target past the travel is refused plainly: %r" % got)
        check(api(base, "GET", "position")["Value"] == 2500, "and the focuser stays")
        driver.find_element(By.ID, "paddle-halt").click()
        WebDriverWait(driver, 10).until(lambda d: "Halt" in text("paddle-error"))
        check(text("paddle-error").startswith("Halt is not supported"),
              "Halt says what the focuser answers: %r" % text("paddle-error"))
        shoot("setup_page_paddle_phone.png", 390)

        # The night theme: dark red on black, remembered across a reload.
        driver.set_window_size(390, 1000)
        driver.find_element(By.ID, "night").click()
        style = lambda script: driver.execute_script(script)
        check(style("return document.documentElement.classList.contains('night')"),
              "the night theme is on")
        driver.get(page)
        check(style("return document.documentElement.classList.contains('night')"),
              "the night theme is remembered")
        colours = style(
            "var c = function (e, p) { return getComputedStyle(e)[p]; };"
            "return [c(document.body, 'backgroundColor'), c(document.body, 'color'),"
            " c(document.getElementById('out-100'), 'color'),"
            " c(document.getElementById('out-100'), 'backgroundColor'),"
            " c(document.querySelector('#history path#temperature'), 'stroke')];")

        def red(colour):
            rgb = [int(v) for v in re.findall(r"\d+", colour)[:3]]
            return rgb[0] >= 0 and rgb[1] <= 0.25 * max(rgb[0], 1) and rgb[2] <= 0.25 * max(rgb[0], 1)
        check(colours[0] == "rgb(0, 0, 0)" and all(red(c) for c in colours[1:]),
              "night: red on black: %r" % colours)
        check(paddle_shows(2500), "night: the paddle still shows the position")
        shoot("setup_page_night_phone.png", 390)
        driver.find_element(By.ID, "night").click()
        driver.get(page)
        check(not style("return document.documentElement.classList.contains('night')"),
              "the day theme is back, and remembered")

        # A form on another site posting to the server is refused.
        forged = ("<form id=f method=post action='%s'><input name=device value=''>"
                  "<input name=model value=1><input name=probe value=0>"
                  "<input name=profile value=1></form>"
                  "<script>document.getElementById('f').submit()</script>") % page
        driver.get("data:text/html," + urllib.parse.quote(forged))
        WebDriverWait(driver, 10).until(lambda d: "Refused" in d.page_source)
        check(setting(settings, "Model") == 0 and setting(settings, "Probe") == 1,
              "a cross-site post changes nothing")
        forged = ("<form id=f method=post action='%s'><input name=steps value=1000></form>"
                  "<script>document.getElementById('f').submit()</script>") % (
                      base + "/setup/v1/focuser/0/paddle")
        driver.get("data:text/html," + urllib.parse.quote(forged))
        WebDriverWait(driver, 10).until(lambda d: "Refused" in d.page_source)
        time.sleep(0.3)
        check(api(base, "GET", "position")["Value"] == 2500 and
              not api(base, "GET", "ismoving")["Value"],
              "a paddle post from another site moves nothing")

        api(base, "PUT", "connected", "Connected=false")
        driver.get(page)
        check(text("paddle-motion") == "not linked", "the paddle says the focuser is not linked")
        driver.find_element(By.ID, "out-10").click()
        got = paddle_error()
        check(got.startswith("Not connected to the focuser"), "a paddle press says why: %r" % got)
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

        # A 30-minute night, temperature falling 8 degrees C an hour, with two
        # moves: the temperature line runs through the moves in one piece.
        night = subprocess.Popen([args.night], stdout=subprocess.PIPE, env=env)
        procs.append(night)
        match = re.search(r"port (\d+);", read_line(night))
        check(match is not None, "the night's server says its port")
        if match:
            night_page = "http://127.0.0.1:%s/setup/v1/focuser/0/setup" % match.group(1)
            for width, label in ((1280, "desktop"), (390, "phone")):
                driver.set_window_size(width, 1000)
                driver.get(night_page)
                d = driver.find_element(By.CSS_SELECTOR, "svg#history path#temperature") \
                    .get_attribute("d")
                points = re.findall(r"[ML]([\d.]+) ([\d.]+)", d)
                check(d.count("M") == 1 and len(points) == 31,
                      label + ": the temperature in one line of 31 readings: %r" % d[:80])
                ys = [float(y) for _, y in points]
                check(all(b >= a for a, b in zip(ys, ys[1:])) and ys[-1] - ys[0] > 100,
                      label + ": falling all the way (%.0f to %.0f)" % (ys[0], ys[-1]))
                check(len(driver.find_elements(By.CSS_SELECTOR, "svg#history g.event")) == 5,
                      label + ": the connect and both moves' ends are marked")
                check(driver.find_element(By.CSS_SELECTOR, "svg#history path#position")
                      .get_attribute("d").count("M") == 1, label + ": the position in one line")
                shoot("night_chart_%s.png" % label, width)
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
