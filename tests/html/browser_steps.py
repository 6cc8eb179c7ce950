"""The web pages in a headless Chromium against the appliance on a fresh
board: each step works the page as a person would and checks what the box
did. A route that answers as one without a handler fails the run before
the steps, named.

Settings come from the environment (browser_e2e_test.sh sets them).
"""
import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

from devtools import DevToolsError, Page

ENV = os.environ
PAGE_URL = ENV["ORV_PAGE_URL"]      # the page as the browser reaches it, through a relay
HOST_URL = ENV["ORV_HOST_URL"]      # the same relay's port on this machine
HOST_RTSP_2 = int(ENV["ORV_HOST_RTSP_2"])  # channel 2's RTSP relay on this machine
BOARD = ENV["ORV_BOARD"]
ENTER = json.loads(ENV["ORV_ENTER"])  # runs a command in the program's network namespace
ARTIFACTS = ENV["ORV_ARTIFACTS"]
SRC = ENV["ORV_SOURCE_DIR"]
WORK = ENV["ORV_WORK"]
FACTORY = (ENV["ORV_FACTORY_USER"], ENV["ORV_FACTORY_PASSWORD"])
NEW_ACCOUNT = ("keeper", "n3w&pass")
XSS = '<img src=x onerror="window.__xss=1">'
GROUP = "239.0.0.100"

account = FACTORY
failures = []


def log(text):
    print(text, flush=True)


def http(path, body=None, user=None):
    """A request through the relay from this machine: (status, text)."""
    who = user or account
    request = urllib.request.Request(HOST_URL + path, data=body.encode() if body is not None else None)
    request.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % who).encode()).decode())
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""


# A route with its handler answers 200; one without answers 400 "URL is
# invalid". The probe document is one no route acts on. GetBasicInfo is not
# probed: each call takes a status text out of the device's queue, and the
# page is to show every one of them.
ROUTES = ["GetProgramInfo", "SetProgramInfo", "formGetVencAdvancedParam", "formSetVencAdvancedParam",
          "SetAdvancedSetting", "GetOSD", "SetOSD", "UploadLogo", "DownloadLogo", "SetReboot",
          "formSetUpgradeParam", "GetUpdateProgress", "GetAccount", "SetAccount", "SetDefault"]
GET_ROUTES = {"GetProgramInfo", "GetNetInfo", "GetAccount", "GetUpdateProgress", "GetCustomerList"}


def served(route):
    if route in GET_ROUTES:
        return http("/cgiform/" + route)[0] == 200
    return http("/cgiform/" + route, "<PROBE/>")[0] == 200


# --- the streams, inside the program's namespace
def inside(args, timeout):
    return subprocess.run(ENTER + args, capture_output=True, timeout=timeout)


def probe(port):
    try:
        r = inside(["ffprobe", "-v", "error", "-probesize", "2000000", "-analyzeduration", "2000000",
                    "-show_entries", "program_tags=service_name:stream=codec_name,width,height", "-of", "json",
                    "udp://%s:%d?timeout=3000000" % (GROUP, port)], 15)
    except subprocess.TimeoutExpired:
        return None
    try:
        return json.loads(r.stdout or b"{}")
    except ValueError:
        return None


def grab(port, name):
    """One decoded picture of a channel: (width, height, rgb bytes); kept as a PNG."""
    png = os.path.join(ARTIFACTS, name + ".png")
    inside(["ffmpeg", "-v", "error", "-y", "-probesize", "1000000", "-analyzeduration", "1000000",
            "-i", "udp://%s:%d?timeout=3000000" % (GROUP, port),
            "-frames:v", "1", png], 15)
    if not os.path.exists(png):
        raise AssertionError("no picture from port %d" % port)
    size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", png],
                          capture_output=True, text=True, timeout=10).stdout.strip().split(",")
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=10).stdout
    return int(size[0]), int(size[1]), raw


def share(picture, box, test):
    """Share of the pixels in box (x0, y0, x1, y1) for which test(r, g, b) holds."""
    w, h, raw = picture
    x0, y0, x1, y1 = box
    hits = total = 0
    for y in range(max(0, y0), min(h, y1)):
        row = y * w * 3
        for x in range(max(0, x0), min(w, x1), 2):
            i = row + x * 3
            total += 1
            hits += test(raw[i], raw[i + 1], raw[i + 2])
    return hits / total if total else 0.0


# --- the page
def ready(page, seconds=20):
    page.wait_for("document.body && document.body.dataset.ready === '1'", seconds, "the page is ready")


def reload_and_wait(page):
    page.navigate(PAGE_URL + "/index.asp")
    page.pump(0.5)
    ready(page)


def text_of(page, element_id):
    return page.evaluate("document.getElementById(%s).textContent" % json.dumps(element_id))


def set_fields(page, form, values):
    """Types values into a form's inputs by name (checkboxes take booleans)."""
    page.evaluate("""(() => { const f = document.getElementById(%s);
        for (const [k, v] of Object.entries(%s)) {
          const input = f.elements.namedItem(k);
          if (!input) throw new Error('no input ' + k);
          if (input.type === 'checkbox') input.checked = v; else input.value = v;
          input.dispatchEvent(new Event("input", {bubbles: true}));
        } })()""" % (json.dumps(form), json.dumps(values)))


def submit(page, form, result_id, seconds=20):
    """Submits a form and waits for the text its handler leaves beside the button."""
    page.evaluate("document.getElementById(%s).textContent = ''" % json.dumps(result_id))
    page.evaluate("document.getElementById(%s).requestSubmit()" % json.dumps(form))
    return page.wait_for("document.getElementById(%s).textContent" % json.dumps(result_id), seconds,
                         "an answer to " + form)


def shot(page, section):
    page.screenshot(section, os.path.join(ARTIFACTS, section + ".png"))


def check(condition, what):
    if not condition:
        raise AssertionError(what)


# --- the steps, in the order their routes came
state = {"port": 10001}


def step_login(page):
    page.login_as(*FACTORY)
    page.navigate(PAGE_URL + "/")
    page.pump(0.5)
    ready(page)
    check(page.evaluate("location.pathname") == "/index.asp", "the start page is index.asp")
    devid = open(os.path.join(BOARD, "sim/deviceid")).read().strip()
    check(text_of(page, "hdr-devid") == devid, "the page carries the device ID the server wrote into it")
    page.wait_for("document.getElementById('st-temp').textContent !== ''", 5, "the status")
    temperature = open(os.path.join(BOARD, "state/temperature")).read().strip()
    shown = text_of(page, "st-temp")
    # the sensor's register has steps of about 0.2 degrees
    check(shown.endswith(" °C") and abs(float(shown[:-3]) - float(temperature)) <= 0.5,
          "temperature shown: %r for %s" % (shown, temperature))
    check(text_of(page, "st-in1") == "1280×720", "input 1: %r" % text_of(page, "st-in1"))
    # the inputs' start queued a status text per channel; each poll takes one
    page.wait_for("document.querySelectorAll('#messages li').length >= 2", 10, "the status texts")
    page.pump(3.5)
    texts = page.evaluate("Array.from(document.querySelectorAll('#messages li'), li => "
                          "li.textContent.slice(li.textContent.indexOf('  ') + 2))")
    check(len(texts) == len(set(texts)) == 2 and all("signal in" in t for t in texts),
          "each status text once: %r" % texts)
    shot(page, "sec-status")


def step_program(page):
    set_fields(page, "f-program", {"P1.SERVICENAME": XSS, "P1.PORT": "10011"})
    answer = submit(page, "f-program", "r-program")
    check(answer.startswith("saved"), "program answer: %r" % answer)
    end = time.monotonic() + 20
    names = []
    while time.monotonic() < end:
        info = probe(10011)
        names = [p.get("tags", {}).get("service_name") for p in (info or {}).get("programs", [])]
        if XSS in names:
            break
    check(XSS in names, "channel 1 at port 10011 with the new service name: %r" % names)
    state["port"] = 10011
    reload_and_wait(page)
    check(page.evaluate("document.getElementById('f-program').elements.namedItem('P1.SERVICENAME').value") == XSS,
          "the service name read back")
    check(page.evaluate("document.getElementById('f-program').elements.namedItem('P1.PORT').value") == "10011",
          "the port read back")
    summary = text_of(page, "st-outputs")
    check(XSS in summary, "the service name shown as text: %r" % summary)
    check(page.evaluate("document.querySelectorAll('img').length") == 0, "no picture element made from a name")
    check(page.evaluate("typeof window.__xss") == "undefined", "no handler of a name ran")
    check(not any(u.endswith("/x") for u in page.requests), "no request for the name's picture")
    shot(page, "sec-program")


PARAM_FILE = os.path.join(BOARD, "mnt/mtd/workparam_base.xml")


def stored_settings():
    """The parameter file without the run time, which the device rewrites every second."""
    return re.sub(r'RUNTIME="[0-9]*"', 'RUNTIME=""', open(PARAM_FILE, encoding="utf-8", errors="replace").read())


def field_value(page, form, name):
    return page.evaluate("document.getElementById(%s).elements.namedItem(%s).value" % (json.dumps(form), json.dumps(name)))


def beside(page, form, name):
    """The text the page left beside a field ('' when none)."""
    return page.evaluate("(() => { const w = document.getElementById(%s).elements.namedItem(%s)"
                         ".closest('label').querySelector('.why'); return w ? w.textContent : ''; })()"
                         % (json.dumps(form), json.dumps(name)))


def requests_to(page, route):
    return sum(1 for u in page.requests if "/cgiform/" + route in u)


def step_refused(page):
    stored = stored_settings()
    # the page's own check: each unusable value is marked beside its field, nothing is sent
    refused = {"P1.IP": "not-an-address", "P1.PORT": "70000", "P1.VIDEOPID": "9000", "P1.AUDIOPID": "8191"}
    sent = requests_to(page, "SetProgramInfo")
    set_fields(page, "f-program", refused)
    answer = submit(page, "f-program", "r-program")
    check(answer.startswith("not sent"), "program answer to unusable values: %r" % answer)
    for name in refused:
        check(beside(page, "f-program", name) != "", "%s is not marked as refused" % name)
    check(beside(page, "f-program", "P1.SERVICENAME") == "", "a usable field is marked")
    sent_net = requests_to(page, "SetNetInfo")
    set_fields(page, "f-network", {"IP": "999.1.1.1", "MASK": "255.0.255.0"})
    answer = submit(page, "f-network", "r-network")
    check(answer.startswith("not sent"), "network answer to unusable values: %r" % answer)
    check(beside(page, "f-network", "IP") != "" and beside(page, "f-network", "MASK") != "",
          "the address and the mask are marked")
    page.pump(0.5)
    check(requests_to(page, "SetProgramInfo") == sent and requests_to(page, "SetNetInfo") == sent_net,
          "a refused form was sent")
    page.screenshot("sec-program", os.path.join(ARTIFACTS, "sec-program-refused.png"))

    # past the page's checks, straight to the routes: the device ignores them and says success
    status, listing = http("/cgiform/GetProgramInfo")
    record_id = re.search(r'<CHANNELS ID="([^"]*)"', listing).group(1)
    status, answer = http("/cgiform/SetProgramInfo",
                          '<CHANNELS ID="%s"><CHANNEL CH="1" IP="not-an-address" PORT="70000" VIDEOPID="9000" AUDIOPID="8191">'
                          '<SRT IP="camera.local" DELAY="-1"/></CHANNEL></CHANNELS>' % record_id)
    check((status, answer.strip()) == (200, "success"), "program route: %r %r" % (status, answer))
    status, answer = http("/cgiform/SetNetInfo", '<NET ID="%s"><ETH IP="999.1.1.1" MASK="255.0.255.0" DHCP="7"/></NET>'
                          % record_id)
    check((status, answer.strip()) == (200, "success"), "network route: %r %r" % (status, answer))
    check(stored_settings() == stored, "the stored file changed")
    info = probe(state["port"])
    codecs = [st.get("codec_name") for st in (info or {}).get("streams", [])]
    check("h264" in codecs, "channel 1 goes on streaming at port %d: %r" % (state["port"], codecs))

    # a value that passes the page but that the device does not take is named after the save
    reload_and_wait(page)
    page.evaluate("""(() => { const fetch0 = window.fetch;
        window.fetch = (url, options) => {
          if (String(url).endsWith('/SetProgramInfo') && options && options.body)
            options = Object.assign({}, options, {body: options.body.replace('VIDEOPID="35"', 'VIDEOPID="9000"')});
          return fetch0(url, options); }; })()""")
    set_fields(page, "f-program", {"P1.VIDEOPID": "35"})
    answer = submit(page, "f-program", "r-program")
    check(answer == "the device kept video PID 33 on channel 1", "answer to a value the device did not take: %r" % answer)
    check(field_value(page, "f-program", "P1.VIDEOPID") == "33", "the kept PID is shown")
    check(beside(page, "f-program", "P1.VIDEOPID") == "not taken; the device kept 33",
          "beside the PID: %r" % beside(page, "f-program", "P1.VIDEOPID"))
    check(stored_settings() == stored, "the stored file changed")
    page.screenshot("sec-program", os.path.join(ARTIFACTS, "sec-program-kept.png"))
    reload_and_wait(page)


def step_narrow(page):
    """The page on a phone's width: one column, nothing wider than the screen,
    every value readable, the notice bar in view wherever the page is."""
    page.resize(400, 800)
    reload_and_wait(page)
    width = page.evaluate("({scroll: document.documentElement.scrollWidth, view: document.documentElement.clientWidth})")
    page.screenshot_page(os.path.join(ARTIFACTS, "page-400.png"))
    check(width["scroll"] <= width["view"], "the page scrolls sideways at 400 px: %r" % width)
    narrow = page.evaluate("""Array.from(document.querySelectorAll('main input, main select'))
        .filter(i => i.type !== 'hidden' && i.type !== 'checkbox' && i.type !== 'file' && i.offsetParent)
        .map(i => [i.name, Math.round(i.getBoundingClientRect().width), Math.round(i.getBoundingClientRect().right)])
        .filter(([n, w, r]) => w < 120 || r > document.documentElement.clientWidth)""")
    check(not narrow, "fields too narrow to read or past the edge at 400 px: %r" % narrow)
    columns = page.evaluate("""new Set(Array.from(document.querySelectorAll('main > section'),
        s => Math.round(s.getBoundingClientRect().left))).size""")
    check(columns == 1, "sections in %d columns at 400 px" % columns)
    channels = page.evaluate("""new Set(Array.from(document.querySelectorAll('#program-channels > fieldset'),
        f => Math.round(f.getBoundingClientRect().left))).size""")
    check(channels == 1, "program channels side by side at 400 px")
    page.evaluate("window.scrollTo(0, document.documentElement.scrollHeight)")
    page.evaluate("document.getElementById('notice').textContent = 'Waiting for the device to come back…'")
    box = page.evaluate("(() => { const r = document.getElementById('notice').getBoundingClientRect();"
                        " return {top: r.top, bottom: r.bottom, view: innerHeight}; })()")
    check(box["top"] >= 0 and box["bottom"] <= box["view"], "the notice bar is off-screen at the page's end: %r" % box)
    page.evaluate("document.getElementById('notice').textContent = ''")
    page.resize(1280, 900)
    reload_and_wait(page)
    page.screenshot_page(os.path.join(ARTIFACTS, "page-1280.png"))
    width = page.evaluate("({scroll: document.documentElement.scrollWidth, view: document.documentElement.clientWidth})")
    check(width["scroll"] <= width["view"], "the page scrolls sideways at 1280 px: %r" % width)
    page.resize(1400, 1000)
    reload_and_wait(page)


def step_encoder(page):
    set_fields(page, "f-encoder", {"V1.VBPS": "2048"})
    answer = submit(page, "f-encoder", "r-encoder")
    check(answer == "saved", "encoder answer: %r" % answer)
    reload_and_wait(page)
    value = page.evaluate("document.getElementById('f-encoder').elements.namedItem('V1.VBPS').value")
    check(value == "2048", "bit rate read back: %r" % value)
    value = page.evaluate("document.getElementById('f-encoder').elements.namedItem('V2.VBPS').value")
    check(value == "4096", "channel 2 keeps its bit rate: %r" % value)
    shot(page, "sec-encoder")


def step_rtsp(page):
    set_fields(page, "f-program", {"P2.PROTOCOL": "3"})
    answer = submit(page, "f-program", "r-program")
    check(answer.startswith("saved"), "program answer: %r" % answer)
    hint = page.wait_for("document.getElementById('rtsp-hint-2').textContent", 5, "the RTSP address")
    check(hint == "Served at rtsp://127.0.0.1:8555/live/channel-2", "RTSP address shown: %r" % hint)
    # from this machine, through make run's relay: the media rides on the RTSP connection
    url = "rtsp://127.0.0.1:%d/live/channel-2" % HOST_RTSP_2
    end = time.monotonic() + 20
    seen = ""
    while time.monotonic() < end and "codec_name=h264" not in seen:
        try:
            seen = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                   "-show_entries", "stream=codec_name,width", "-of", "compact", url],
                                  capture_output=True, text=True, timeout=12).stdout
        except subprocess.TimeoutExpired:
            pass
        if "codec_name=h264" not in seen:
            time.sleep(1)
    check("codec_name=h264|width=1280" in seen, "channel 2 over RTSP through the relay: %r" % seen)


BANNER = (0, 600, 620, 640)   # the banner's band, left of the magenta bar of the test picture
LOGO = (1000, 100, 1064, 164)


def dark(r, g, b):
    return r < 60 and g < 60 and b < 60


def magenta(r, g, b):
    return r > 150 and b > 150 and g < 110


def green(r, g, b):
    return g > 170 and r < 110 and b < 110


def overlays_seen(picture):
    return (share(picture, BANNER, dark) > 0.4 and share(picture, BANNER, magenta) > 0.01
            and share(picture, (LOGO[0] + 12, LOGO[1] + 12, LOGO[2] - 12, LOGO[3] - 12), green) > 0.8)


def step_overlay(page):
    check(page.evaluate("document.getElementById('f-osd').elements.CH.value") == "1", "the overlays of channel 1")
    before = grab(state["port"], "frame-before-overlays")
    check(not overlays_seen(before), "the test picture alone does not pass for the overlays")
    set_fields(page, "f-osd", {
        "MSG.ENABLE": True, "MSG.INFO": "BANNER TEXT 1234", "MSG.Y": "600", "MSG.H": "40",
        "MSG.BGCOLOR": "#000000", "MSG.FGCOLOR": "#ff00ff", "MSG.FGALPHA": "100", "MSG.REFRESH": "0",
        "MSG.DISPTIME": "1440", "MSG.DISPINTERVAL": "0",
        "LOGO.ENABLE": True, "LOGO.X": "1000", "LOGO.Y": "100", "LOGO.W": "64", "LOGO.H": "64",
        "LOGO.FGALPHA": "100", "LOGO.DISPTIME": "1440", "LOGO.DISPINTERVAL": "0"})
    answer = submit(page, "f-osd", "r-osd")
    check(answer == "saved", "overlay answer: %r" % answer)
    logo = os.path.join(WORK, "logo.png")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x00ff00:s=64x64", "-frames:v", "1",
                    logo], check=True, timeout=20)
    page.set_files("#f-logo input[type=file]", [logo])
    answer = submit(page, "f-logo", "r-logo")
    check(answer == "uploaded", "logo answer: %r" % answer)
    end = time.monotonic() + 20
    while True:
        picture = grab(state["port"], "frame-with-overlays")
        if overlays_seen(picture):
            break
        check(time.monotonic() < end, "banner and logo in the picture: banner dark %.2f magenta %.3f, logo green %.2f"
              % (share(picture, BANNER, dark), share(picture, BANNER, magenta), share(picture, LOGO, green)))
    page.evaluate("document.getElementById('r-logo').textContent = ''")
    page.evaluate("document.getElementById('b-download-logo').click()")
    answer = page.wait_for("document.getElementById('r-logo').textContent", 10, "the logo download")
    check(answer == "downloaded (%d bytes)" % os.path.getsize(logo), "download: %r" % answer)
    shot(page, "sec-osd")


def board_hardware_version():
    """The board's hardware version as the version file holds it; an image
    must name it."""
    try:
        text = open(os.path.join(BOARD, "mnt/mtd/upgrade.xml"), encoding="utf-8", errors="replace").read()
    except OSError:
        return None
    m = re.search(r'<HVER\b[^>]*\bSILK="([^"]*)"', text)
    return m.group(1) if m else None


def step_firmware(page):
    image = os.path.join(WORK, "app-upgrade.bin")
    args = [os.path.join(SRC, "tools/mkfwimage"), "-o", image, "--type", "100", "--payload-size", "300000"]
    hw = board_hardware_version()
    if hw:
        args += ["--hw", hw]
    subprocess.run(args, check=True, timeout=30)
    page.set_files("#f-firmware input[type=file]", [image])
    first_load = page.evaluate("performance.timeOrigin")
    page.evaluate("document.getElementById('r-firmware').textContent = ''")
    page.evaluate("document.getElementById('f-firmware').requestSubmit()")
    page.wait_for("/done|failed|refused/.test(document.getElementById('r-firmware').textContent)", 90,
                  "the upgrade's end")
    answer = text_of(page, "r-firmware")
    check(page.evaluate("document.getElementById('fw-upload').value") == 100, "the upload reached 100 %")
    shot(page, "sec-firmware")
    check(answer == "upgrade done", "upgrade: %r, stage %r" % (answer, text_of(page, "fw-stage")))
    # the page waits for the device's restart, then loads itself again
    page.wait_for("performance.timeOrigin !== %r" % first_load, 30, "the page reconnects after the upgrade")
    ready(page)


def step_account(page):
    page.evaluate("window.scrollTo(0, 0)")
    filled = page.evaluate("Array.from(document.querySelectorAll('input[type=password]')).map(i => i.value).join('')")
    check(filled == "", "no password field is filled in by the page")
    global account
    first_load = page.evaluate("performance.timeOrigin")
    set_fields(page, "f-account", {"OLDUSER": FACTORY[0], "OLDPASS": FACTORY[1], "NEWUSER": NEW_ACCOUNT[0],
                                   "NEWPASS": NEW_ACCOUNT[1], "NEWPASS2": NEW_ACCOUNT[1]})
    # the browser is asked for the new account once the old one is refused
    page.login_as(*NEW_ACCOUNT)
    answer = submit(page, "f-account", "r-account")
    check(answer == "changed", "account answer: %r" % answer)
    account = NEW_ACCOUNT
    page.wait_for("performance.timeOrigin !== %r" % first_load, 20, "the page logs in again")
    ready(page)
    check(text_of(page, "acc-user") == NEW_ACCOUNT[0], "the new user name shown: %r" % text_of(page, "acc-user"))
    check(http("/index.asp", user=FACTORY)[0] == 401, "the factory account is refused")
    check(http("/index.asp", user=NEW_ACCOUNT)[0] == 200, "the new account is taken")
    shot(page, "sec-account")


def restart_from(page, button, what):
    """Presses a maintenance button (its question is accepted) and waits for
    the page to say so and to load itself again once the device answers."""
    first_load = page.evaluate("performance.timeOrigin")
    page.evaluate("document.getElementById('r-maintenance').textContent = ''")
    page.evaluate("document.getElementById(%s).click()" % json.dumps(button))
    page.wait_for("document.getElementById('r-maintenance').textContent", 10, what + " answered")
    check(text_of(page, "r-maintenance") == "accepted", "%s: %r" % (what, text_of(page, "r-maintenance")))
    notice = page.wait_for("document.getElementById('notice').textContent", 5, what + " announced")
    check("restart" in notice, "the page says the device restarts: %r" % notice)
    page.wait_for("performance.timeOrigin !== %r" % first_load, 40, "the page reconnects after " + what)
    ready(page)


def step_reboot(page):
    # the simulated board keeps the program running through a reboot, and its
    # watchdog takes the first request only: this step comes before the
    # upgrade, which ends in a reboot of its own
    journal = os.path.join(BOARD, "log/board.log")
    before = open(journal).read().count("wdt timeout 2")
    restart_from(page, "b-reboot", "the reboot")
    check(open(journal).read().count("wdt timeout 2") > before, "the reboot reached the watchdog")
    shot(page, "sec-maintenance")


def step_factory(page):
    global account
    # the factory account is the one the device takes after the reset
    page.login_as(*FACTORY)
    account = FACTORY
    restart_from(page, "b-factory", "the factory reset")
    check(text_of(page, "acc-user") == FACTORY[0], "the factory user again: %r" % text_of(page, "acc-user"))
    name = page.evaluate("document.getElementById('f-program').elements.namedItem('P1.SERVICENAME').value")
    check(name != XSS and name != "", "the factory service name again: %r" % name)
    shot(page, "sec-device")


STEPS = [
    ("log in with the factory account", step_login),
    ("service name and port of channel 1", step_program),
    ("unusable values refused by the page and ignored by the device", step_refused),
    ("the page at 400 px", step_narrow),
    ("bit rate of channel 1", step_encoder),
    ("channel 2 over RTSP through the relay", step_rtsp),
    ("banner and logo", step_overlay),
    ("reboot", step_reboot),
    ("firmware upgrade", step_firmware),
    ("new account", step_account),
    ("factory reset", step_factory),
]


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    missing = [r for r in ROUTES if not served(r)]
    if missing:
        log("FAIL routes without their handler: %s" % ", ".join(missing))
        return 1
    page = Page(ENV["ORV_DEVTOOLS_SOCKET"])
    page.start()
    for name, run in STEPS:
        started = time.monotonic()
        try:
            run(page)
            log("ok   %s (%.1f s)" % (name, time.monotonic() - started))
        except (AssertionError, DevToolsError, subprocess.SubprocessError, OSError) as e:
            failures.append(name)
            log("FAIL %s: %s" % (name, e))
            try:
                page.screenshot("sec-status", os.path.join(ARTIFACTS, "failed-" + run.__name__ + ".png"))
            except Exception:
                pass
            break
    # the sections no step has pictured yet
    for section in ["sec-device", "sec-network", "sec-ports", "sec-maintenance", "sec-program", "sec-encoder",
                    "sec-osd", "sec-firmware", "sec-account"]:
        if not os.path.exists(os.path.join(ARTIFACTS, section + ".png")):
            try:
                shot(page, section)
            except Exception as e:
                log("no picture of %s: %s" % (section, e))
    if page.exceptions:
        failures.append("page errors")
        log("FAIL the page threw: %s" % page.exceptions)
    outside = [u for u in page.requests if not u.startswith(PAGE_URL + "/") and not u.startswith("data:")
               and not u.startswith("blob:")]
    if outside:
        failures.append("outside resources")
        log("FAIL the page asked for %s" % outside)
    # each such request is an error line in the device's log
    icons = [u for u in page.requests if u.endswith("/favicon.ico")]
    if icons:
        failures.append("favicon")
        log("FAIL the page asked for %s" % icons)
    page.close()
    log("screenshots and pictures: %s" % ARTIFACTS)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
