<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="devid" content="<%GetDEVID();%>">
<title>Encoder</title>
<link rel="icon" href="data:,">
<style>
  :root { --ink: #1d2430; --dim: #5d6878; --line: #d5dae2; --accent: #1f5fbf; --bad: #b3261e; --good: #1b7f3b; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: var(--ink); background: #f4f6f9; overflow-wrap: anywhere; }
  header { display: flex; flex-wrap: wrap; gap: .2em 1.5em; align-items: baseline; padding: .6em 1.2em; background: var(--ink); color: #fff; }
  header h1 { margin: 0; font-size: 1.2em; }
  header span { color: #c9d2de; }
  nav { display: flex; flex-wrap: wrap; gap: .2em; padding: .4em 1.2em; background: #e7ebf1; border-bottom: 1px solid var(--line); }
  nav a { color: var(--accent); text-decoration: none; padding: .2em .5em; border-radius: 3px; }
  nav a:hover { background: #fff; }
  /* in view wherever the page is scrolled: a restart is announced here */
  #notice { position: sticky; top: 0; z-index: 2; min-height: 1.6em; padding: .3em 1.2em; background: #f4f6f9; }
  #notice:not(:empty) { border-bottom: 1px solid var(--line); }
  #notice.bad { color: var(--bad); font-weight: 600; }
  #notice.good { color: var(--good); }
  main { padding: 0 1.2em 2em; display: grid; gap: 1em; align-items: start; grid-template-columns: repeat(auto-fill, minmax(min(30em, 100%), 1fr)); }
  section { background: #fff; border: 1px solid var(--line); border-radius: 4px; padding: .6em 1em 1em; }
  section h2 { margin: .2em 0 .6em; font-size: 1.05em; }
  fieldset { border: 1px solid var(--line); margin: 0 0 .6em; padding: .4em .8em .6em; }
  legend { color: var(--dim); }
  label { display: grid; grid-template-columns: 11em 1fr; gap: .5em; align-items: center; margin: .2em 0; }
  input, select { font: inherit; padding: .15em .3em; min-width: 0; }
  input[type=color] { padding: 0; height: 1.8em; }
  button { font: inherit; padding: .25em .9em; margin: .3em .4em 0 0; cursor: pointer; }
  button.danger { color: var(--bad); }
  dl { display: grid; grid-template-columns: 11em 1fr; gap: .15em .5em; margin: 0; }
  dt { color: var(--dim); }
  dd { margin: 0; font-variant-numeric: tabular-nums; }
  .result { margin-left: .5em; color: var(--dim); }
  .result.bad { color: var(--bad); }
  .result.good { color: var(--good); }
  ol#messages { margin: .4em 0 0; padding-left: 1.4em; max-height: 10em; overflow: auto; color: var(--dim); }
  progress { width: 100%; }
  .pair { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(26em, 100%), 1fr)); gap: .8em; }
  .pair label { grid-template-columns: 10em 1fr; }
  /* a value refused by the page's check, or one the box did not take */
  .why { grid-column: 2; color: var(--bad); font-size: .9em; }
  [aria-invalid=true] { outline: 2px solid var(--bad); outline-offset: -1px; }
  @media (max-width: 32em) {
    main { padding: 0 .5em 2em; }
    section { padding: .5em .6em .8em; }
    fieldset { padding: .3em .5em .5em; }
    label, .pair label, dl { grid-template-columns: minmax(0, 8.5em) minmax(0, 1fr); }
  }
  label > input:not([type=checkbox]), label > select { width: 100%; }
  #sec-program, #sec-encoder { grid-column: 1 / -1; }
</style>
</head>
<body>
<header>
  <h1 id="hdr-name">Encoder</h1>
  <span>Device ID <b id="hdr-devid"></b></span>
  <span id="hdr-link">connecting…</span>
</header>
<nav>
  <a href="#sec-status">Status</a><a href="#sec-device">Device</a><a href="#sec-program">Programs</a>
  <a href="#sec-encoder">Encoder</a><a href="#sec-network">Network</a><a href="#sec-account">Account</a>
  <a href="#sec-ports">Ports</a><a href="#sec-osd">Overlays</a><a href="#sec-maintenance">Maintenance</a>
  <a href="#sec-firmware">Firmware</a>
</nav>
<div id="notice" role="status" aria-live="polite"></div>
<main>

<section id="sec-status">
  <h2>Status</h2>
  <dl>
    <dt>Temperature</dt><dd id="st-temp"></dd>
    <dt>CPU load</dt><dd id="st-cpu"></dd>
    <dt>Running for</dt><dd id="st-runtime"></dd>
    <dt>Input 1</dt><dd id="st-in1"></dd>
    <dt>Input 2</dt><dd id="st-in2"></dd>
    <dt>Software</dt><dd id="st-soft"></dd>
    <dt>Hardware</dt><dd id="st-hard"></dd>
  </dl>
  <div>Outputs:</div>
  <ul id="st-outputs"></ul>
  <div>Messages:</div>
  <ol id="messages"></ol>
</section>

<section id="sec-device">
  <h2>Device</h2>
  <form id="f-device">
    <label>Device name <input name="DEVNAME" maxlength="127"></label>
    <label>Language <select name="LANGUAGE">
      <option value="0">0 (names sent as ASCII)</option>
      <option value="1">1 (names sent as GB2312)</option>
      <option value="2">2</option>
    </select></label>
    <label>Customer code <input name="CUST" maxlength="31" list="customers"></label>
    <datalist id="customers"></datalist>
    <label>Brand <output id="dev-logo"></output></label>
    <button type="submit">Save</button><span class="result" id="r-device"></span>
  </form>
  <form id="f-hardware">
    <label>New hardware version <input name="VERSION" maxlength="63"></label>
    <button type="submit">Set hardware version</button><span class="result" id="r-hardware"></span>
  </form>
</section>

<section id="sec-program">
  <h2>Programs</h2>
  <form id="f-program">
    <div class="pair" id="program-channels"></div>
    <button type="submit">Save programs</button><span class="result" id="r-program"></span>
  </form>
</section>

<section id="sec-encoder">
  <h2>Encoder</h2>
  <form id="f-encoder">
    <div class="pair" id="encoder-channels"></div>
    <button type="submit">Save encoders</button><span class="result" id="r-encoder"></span>
  </form>
</section>

<section id="sec-network">
  <h2>Network</h2>
  <form id="f-network">
    <label>Addressing <select name="DHCP"><option value="0">DHCP</option><option value="1">Static</option></select></label>
    <label>Address <input name="IP" maxlength="31"></label>
    <label>Mask <input name="MASK" maxlength="31"></label>
    <label>Gateway <input name="GATEWAY" maxlength="31"></label>
    <label>First DNS <input name="FIRSTDNS" maxlength="31"></label>
    <label>Second DNS <input name="SECONDDNS" maxlength="31"></label>
    <label>MAC <input name="MAC" maxlength="31"></label>
    <button type="submit">Save network</button><span class="result" id="r-network"></span>
  </form>
</section>

<section id="sec-account">
  <h2>Account</h2>
  <form id="f-account" autocomplete="off">
    <label>User name <output id="acc-user"></output></label>
    <fieldset><legend>Current account</legend>
      <label>User name <input name="OLDUSER" autocomplete="username"></label>
      <label>Password <input name="OLDPASS" type="password" autocomplete="current-password"></label>
    </fieldset>
    <fieldset><legend>New account</legend>
      <label>User name <input name="NEWUSER" autocomplete="off"></label>
      <label>Password <input name="NEWPASS" type="password" autocomplete="new-password"></label>
      <label>Password again <input name="NEWPASS2" type="password" autocomplete="new-password"></label>
    </fieldset>
    <button type="submit">Change account</button><span class="result" id="r-account"></span>
  </form>
</section>

<section id="sec-ports">
  <h2>Ports</h2>
  <form id="f-ports">
    <label>Start-up script's HTTP port <input name="HTTPPORT" type="number" min="1" max="65535"></label>
    <label>RTSP base port <input name="RTSPPORT" type="number" min="1" max="65535"></label>
    <div class="result">The HTTP port is handed to the device's start-up script; these pages are always served on port 80.
      The RTSP output of channel n is served on the base port + n − 1.</div>
    <button type="submit">Save ports</button><span class="result" id="r-ports"></span>
  </form>
</section>

<section id="sec-osd">
  <h2>Overlays</h2>
  <form id="f-osd">
    <label>Channel <select name="CH"><option value="1">1</option><option value="2">2</option></select></label>
    <label>Input resolution <output id="osd-res"></output></label>
    <fieldset><legend>Banner</legend>
      <label>Shown <input name="MSG.ENABLE" type="checkbox"></label>
      <label>Text <input name="MSG.INFO" maxlength="1203"></label>
      <label>Top <input name="MSG.Y" type="number"></label>
      <label>Height <input name="MSG.H" type="number"></label>
      <label>Text colour <input name="MSG.FGCOLOR" type="color"></label>
      <label>Text opacity % <input name="MSG.FGALPHA" type="number" min="0" max="100"></label>
      <label>Background colour <input name="MSG.BGCOLOR" type="color"></label>
      <label>Background opacity % <input name="MSG.BGALPHA" type="number" min="0" max="100"></label>
      <label>Scroll speed (0 still) <input name="MSG.REFRESH" type="number" min="0"></label>
      <label>Show for (minutes) <input name="MSG.DISPTIME" type="number" min="0"></label>
      <label>Pause for (minutes) <input name="MSG.DISPINTERVAL" type="number" min="0"></label>
    </fieldset>
    <fieldset><legend>Logo</legend>
      <label>Shown <input name="LOGO.ENABLE" type="checkbox"></label>
      <label>Left <input name="LOGO.X" type="number"></label>
      <label>Top <input name="LOGO.Y" type="number"></label>
      <label>Width <input name="LOGO.W" type="number"></label>
      <label>Height <input name="LOGO.H" type="number"></label>
      <label>Opacity % <input name="LOGO.FGALPHA" type="number" min="0" max="100"></label>
      <label>Show for (minutes) <input name="LOGO.DISPTIME" type="number" min="0"></label>
      <label>Pause for (minutes) <input name="LOGO.DISPINTERVAL" type="number" min="0"></label>
      <input type="hidden" name="LOGO.BGCOLOR"><input type="hidden" name="LOGO.BGALPHA"><input type="hidden" name="LOGO.FGCOLOR">
    </fieldset>
    <button type="submit">Save overlays</button><span class="result" id="r-osd"></span>
  </form>
  <form id="f-logo">
    <label>Logo picture (BMP, PNG) <input name="file" type="file" accept=".bmp,.png,image/bmp,image/png"></label>
    <button type="submit">Upload logo</button>
    <button type="button" id="b-download-logo">Download logo</button><span class="result" id="r-logo"></span>
    <a id="a-logo" hidden></a>
  </form>
</section>

<section id="sec-maintenance">
  <h2>Maintenance</h2>
  <button type="button" id="b-reboot" class="danger">Reboot</button>
  <button type="button" id="b-factory" class="danger">Factory reset</button>
  <button type="button" id="b-runtime">Reset running time</button>
  <span class="result" id="r-maintenance"></span>
</section>

<section id="sec-firmware">
  <h2>Firmware</h2>
  <form id="f-firmware">
    <label>Image file <input name="file" type="file"></label>
    <button type="submit">Upgrade</button><span class="result" id="r-firmware"></span>
    <label>Upload <progress id="fw-upload" max="100" value="0"></progress></label>
    <label>Stage <output id="fw-stage"></output></label>
  </form>
</section>

</main>
<script>
"use strict";
(() => {
  // The device's identity as the server writes it into this page; the
  // encoder routes check it. The documents' ID is the record ID read from
  // the basic information, a different text.
  const DEVID = document.querySelector('meta[name="devid"]').content;
  const POLL_MS = 3000;
  const RESOLUTIONS = { 0: "no signal", 1: "720×480", 2: "720×576", 3: "1280×720", 5: "1920×1080" };
  const PROTOCOLS = ["UDP", "RTP", "RTMP", "RTSP", "SRT"];
  const STAGES = { "-1": "none", 0: "erasing flash", 1: "writing flash", 2: "image accepted", 4: "checking image",
                   5: "done: the device restarts with the new firmware", 6: "failed" };
  // What the device takes of each value; anything else it ignores (or, for
  // the encoder, refuses), so the page checks before it sends.
  const PORT = { min: 1, max: 65535 };
  // the PMT always goes out on PID 4096, and 8191 carries the null packets
  const STREAM_PID = { min: 32, max: 8190, not: [4096], why: "32 to 8190, not 4096 (the PMT's)" };
  const QP = { min: 0, max: 51 };
  const PROGRAM_FIELDS = [
    ["SERVICENAME", "Service name", "text", { maxLength: 255 }], ["SERVICEID", "Service ID", "number", { min: 0, max: 65535 }],
    ["PMTPID", "PMT PID", "number", { min: 32, max: 8190 }], ["VIDEOPID", "Video PID", "number", STREAM_PID],
    ["AUDIOPID", "Audio PID", "number", STREAM_PID], ["PROTOCOL", "Output", "protocol"],
    ["IP", "Destination address", "text", { maxLength: 31, address: "destination" }],
    ["PORT", "Destination port", "number", PORT],
  ];
  const SRT_FIELDS = [["MODE", "SRT mode", "srtmode"], ["IP", "SRT peer address", "text", { maxLength: 31, address: "host" }],
                      ["PORT", "SRT port", "number", PORT],
                      // the SRT handshake carries the latency in 16 bits
                      ["DELAY", "SRT latency (ms)", "number", { min: 0, max: 65535 }]];
  const VENC_FIELDS = [
    ["ENC_TYPE", "Codec", "codec"], ["FPS", "Frame rate, at most (fps)", "number", { min: 1, max: 60 }],
    ["VBPS", "Bit rate (kbit/s)", "number", { min: 2, max: 102400 }], ["GOP", "GOP (frames)", "number", { min: 1, max: 65536 }],
    ["RC_MODE", "Rate control", "rc"], ["MIN_IPROP", "Min I/P ratio", "number", {}],
    ["MAX_IPROP", "Max I/P ratio", "number", {}], ["MAX_QP", "Max QP", "number", QP], ["MIN_QP", "Min QP", "number", QP],
    ["MAX_IQP", "Max I QP", "number", QP], ["MIN_IQP", "Min I QP", "number", QP], ["Q_LEVEL", "Quality level", "number", {}],
  ];
  // Addresses as dotted IPv4 only: the device resolves no host names.
  function ipv4(t) {
    const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(t);
    if (!m || m.slice(1).some((p) => p.length > 1 && p[0] === "0")) return null;
    const b = m.slice(1).map(Number);
    return b.every((x) => x <= 255) ? b : null;
  }
  const ADDRESSES = {
    host: [(t) => { const b = ipv4(t); return b !== null && b[0] >= 1 && b[0] <= 223; },
           "an IPv4 address of a host, like 192.168.1.20"],
    destination: [(t) => { const b = ipv4(t); return b !== null && b[0] >= 1 && b[0] <= 239; },
                  "an IPv4 address of a host or a multicast group (224 to 239), like 239.0.0.100"],
    mask: [(t) => { const b = ipv4(t); if (b === null) return false;
                    const n = ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
                    const hosts = (~n) >>> 0;
                    return n !== 0 && ((hosts & (hosts + 1)) >>> 0) === 0; },
           "a network mask, like 255.255.255.0"],
  };
  const NET_RULES = { IP: { address: "host" }, MASK: { address: "mask" }, GATEWAY: { address: "host" },
                      FIRSTDNS: { address: "host" }, SECONDDNS: { address: "host" } };
  const VENC_CODES = { 0: "saved", "-1": "not a document", "-2": "no encoder element",
                       "-3": "device ID does not match", "-4": "the encoder cannot take these settings",
                       "-5": "not saved (the device could not write its settings): nothing changed" };

  let recordId = null;       // the basic information's ID, carried by every document
  let rtspPort = null;       // the device's RTSP base port: channel n is served on it + n - 1
  let protocols = {};        // output protocol per channel number
  const REQUEST_MS = 8000;
  // A device that answers this long after a restart request is back (one
  // that went away in between is back at its first answer).
  const RESTART_GRACE_MS = 8000;
  let offline = false;
  let expectRestart = null;  // what the page is waiting for, while the device restarts
  let restartAt = 0;
  let wentAway = false;

  const $ = (id) => document.getElementById(id);
  const show = (id, text) => { $(id).textContent = text == null ? "" : String(text); };

  function notice(text, kind) {
    const n = $("notice");
    n.textContent = text;
    n.className = kind || "";
  }
  function result(id, text, ok) {
    const r = $(id);
    r.textContent = text;
    r.className = "result " + (ok === true ? "good" : ok === false ? "bad" : "");
  }

  // --- the device's documents
  class HttpError extends Error {
    constructor(status) { super("HTTP " + status); this.status = status; }
  }
  async function send(route, body) {
    const options = { cache: "no-store", credentials: "same-origin", signal: AbortSignal.timeout(REQUEST_MS) };
    if (body !== undefined) {
      options.method = "POST";
      options.headers = { "Content-Type": "text/xml; charset=UTF-8" };
      options.body = body;
    }
    const reply = await fetch("/cgiform/" + route, options);
    if (!reply.ok) throw new HttpError(reply.status);
    return reply.text();
  }
  function parse(text) {
    const d = new DOMParser().parseFromString(text, "application/xml");
    if (d.getElementsByTagName("parsererror").length > 0) throw new Error("the device's answer is not a document");
    return d;
  }
  function newDocument(root, attributes) {
    const d = document.implementation.createDocument(null, root, null);
    setAttributes(d.documentElement, attributes);
    return d;
  }
  function add(parent, name, attributes) {
    const e = parent.ownerDocument.createElement(name);
    setAttributes(e, attributes);
    parent.appendChild(e);
    return e;
  }
  function setAttributes(e, attributes) {
    for (const [k, v] of Object.entries(attributes || {})) {
      if (v !== undefined && v !== null) e.setAttribute(k, String(v));
    }
  }
  const text = (d) => new XMLSerializer().serializeToString(d);
  const attrs = (e) => Object.fromEntries(Array.from(e ? e.attributes : [], (a) => [a.name, a.value]));
  const first = (d, name) => d.getElementsByTagName(name)[0] || null;
  const reply = (t) => t.trim();

  async function ensureId() {
    if (recordId === null) await loadStatus();
    return recordId;
  }

  // --- form helpers: inputs named after the attributes they carry
  function fill(form, values, prefix) {
    for (const [k, v] of Object.entries(values)) {
      const input = form.elements.namedItem((prefix || "") + k);
      if (!input || input instanceof RadioNodeList) continue;
      if (input.type === "checkbox") input.checked = v !== "0" && v !== "";
      else if (input.type === "color") input.value = toColour(v);
      else input.value = v;
    }
  }
  function collect(form, prefix) {
    const out = {};
    for (const input of form.elements) {
      if (!input.name || !input.name.startsWith(prefix || "") || input.type === "file") continue;
      const k = input.name.slice((prefix || "").length);
      if (k.includes(".")) continue;
      if (input.type === "checkbox") out[k] = input.checked ? "1" : "0";
      else if (input.type === "color") out[k] = String(parseInt(input.value.slice(1), 16));
      else out[k] = input.value.trim();
    }
    return out;
  }
  function toColour(v) {
    const n = (parseInt(v, 10) >>> 0) & 0xffffff;
    return "#" + n.toString(16).padStart(6, "0");
  }
  function field(parent, name, label, kind, rule) {
    const l = document.createElement("label");
    l.append(label + " ");
    let input;
    const choices = { protocol: PROTOCOLS, srtmode: ["caller", "listener"], rc: ["constant (CBR)", "variable (VBR)"] };
    if (kind === "codec") {
      input = document.createElement("select");
      for (const [v, t] of [["0", "H.264"], ["4", "H.265"]]) input.add(new Option(t, v));
    } else if (choices[kind]) {
      input = document.createElement("select");
      choices[kind].forEach((t, i) => input.add(new Option(i + " " + t, String(i))));
    } else {
      input = document.createElement("input");
      input.type = kind;
      if (rule && rule.maxLength) input.maxLength = rule.maxLength;
      if (rule && rule.min !== undefined) { input.min = rule.min; input.max = rule.max; }
    }
    input.name = name;
    if (rule) rules.set(input, rule);
    l.append(input);
    parent.append(l);
    return input;
  }
  // --- the page's checks: a refused value is marked beside its field and
  // nothing is sent; after a save, a value the device did not take is marked
  // with the one it kept.
  const rules = new WeakMap();  // input → what the device takes of it
  function ruleProblem(input, rule) {
    const v = input.value.trim();
    if (rule.address) {
      const [ok, what] = ADDRESSES[rule.address];
      return v === "" || ok(v) ? null : "not " + what;
    }
    if (rule.min === undefined && rule.max === undefined) return null;
    if (!/^-?\d+$/.test(v)) return "a whole number is needed";
    const n = Number(v);
    if (n < rule.min || n > rule.max || (rule.not || []).includes(n)) return rule.why || rule.min + " to " + rule.max;
    return null;
  }
  function mark(input, text) {
    const l = input.closest("label");
    let why = l.querySelector(".why");
    if (!why) { why = document.createElement("span"); why.className = "why"; l.append(why); }
    why.textContent = text;
    input.setAttribute("aria-invalid", "true");
  }
  function clearMarks(form) {
    for (const why of form.querySelectorAll(".why")) why.remove();
    for (const input of form.querySelectorAll("[aria-invalid]")) input.removeAttribute("aria-invalid");
  }
  // Marks every refused field of a form (extra(form) adds checks between
  // fields, as [input, text] pairs); true when all pass.
  function checkForm(form, extra) {
    clearMarks(form);
    let refused = 0;
    for (const input of form.elements) {
      // a number field of the page's own markup carries its range itself
      const rule = rules.get(input) || (input.type === "number"
        ? { min: input.min === "" ? -2147483648 : Number(input.min), max: input.max === "" ? 2147483647 : Number(input.max) }
        : null);
      const problem = rule ? ruleProblem(input, rule) : null;
      if (problem) { mark(input, problem); refused++; }
    }
    for (const [input, text] of extra ? extra(form) : []) {
      if (!input.hasAttribute("aria-invalid")) { mark(input, text); refused++; }
    }
    return refused === 0;
  }
  function refusedHere(resultId) {
    result(resultId, "not sent: the device cannot take the marked values", false);
  }
  // The label a person reads, as a phrase: "Video PID" → "video PID".
  function phrase(input) {
    const t = input.closest("label").firstChild.textContent.trim();
    return /^[A-Z][a-z]/.test(t) ? t[0].toLowerCase() + t.slice(1) : t;
  }
  function shown(input) {
    return input.tagName === "SELECT" && input.selectedIndex >= 0 ? input.options[input.selectedIndex].text : input.value;
  }
  // After a save and a fresh read: the sent values the device did not take,
  // each marked beside its field with the value the device kept.
  function notTaken(form, sent, where) {
    const kept = [];
    for (const [name, value] of Object.entries(sent)) {
      const input = form.elements.namedItem(name);
      if (!input || input.value.trim() === value) continue;
      mark(input, "not taken; the device kept " + (shown(input) || "an empty value"));
      kept.push(phrase(input) + " " + (shown(input) || "(empty)") + (where ? where(name) : ""));
    }
    return kept;
  }
  function savedOrKept(resultId, kept, saved) {
    if (kept.length) result(resultId, "the device kept " + kept.join(", "), false);
    else result(resultId, saved, true);
  }
  const onChannel = (name) => " on channel " + name.slice(1, name.indexOf("."));
  function programPairs(form) {
    const out = [];
    for (const ch of [1, 2]) {
      const v = form.elements.namedItem("P" + ch + ".VIDEOPID"), a = form.elements.namedItem("P" + ch + ".AUDIOPID");
      if (v.value.trim() === a.value.trim()) out.push([a, "the video and audio PIDs must differ"]);
    }
    return out;
  }
  function encoderPairs(form) {
    const out = [];
    for (const ch of [1, 2]) {
      for (const [low, high] of [["MIN_QP", "MAX_QP"], ["MIN_IQP", "MAX_IQP"]]) {
        const l = form.elements.namedItem("V" + ch + "." + low), h = form.elements.namedItem("V" + ch + "." + high);
        if (Number(l.value) > Number(h.value)) out.push([l, "at most the " + phrase(h)]);
      }
    }
    return out;
  }

  // A select shows a stored value it has no option for as it is.
  function setSelect(input, v) {
    if (input.tagName === "SELECT" && !Array.from(input.options).some((o) => o.value === v)) input.add(new Option(v, v));
    input.value = v;
  }

  // --- status, polled; each status message arrives once
  async function loadStatus() {
    const d = parse(await send("GetBasicInfo"));
    const b = attrs(first(d, "BASIC"));
    const res = attrs(first(d, "RESOLUTION"));
    recordId = b.ID || "";
    show("hdr-name", b.DEVNAME || "Encoder");
    show("st-temp", (parseInt(b.TEMP, 10) / 10).toFixed(1) + " °C");
    show("st-cpu", b.CPU + " %");
    show("st-runtime", duration(parseInt(b.RUNTIME, 10)));
    show("st-in1", RESOLUTIONS[res.CH1] || "code " + res.CH1);
    show("st-in2", RESOLUTIONS[res.CH2] || "code " + res.CH2);
    show("st-soft", b.SOFTVERSION);
    show("st-hard", b.HARDVERSION);
    if (b.MSG) {
      const li = document.createElement("li");
      li.textContent = new Date().toLocaleTimeString() + "  " + b.MSG;
      $("messages").prepend(li);
    }
    return b;
  }
  function duration(s) {
    if (!(s >= 0)) return "";
    const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
    return (d ? d + " d " : "") + String(h).padStart(2, "0") + ":" + String(m).padStart(2, "0") + ":" +
           String(s % 60).padStart(2, "0");
  }
  async function poll() {
    try {
      await loadStatus();
      if (expectRestart) {
        if (wentAway || Date.now() - restartAt > RESTART_GRACE_MS) {
          notice(expectRestart + " The device answers again; reloading.", "good");
          setTimeout(() => location.reload(), 1000);
          return;
        }
      } else if (offline) {
        notice("Connected again.", "good");
      }
      offline = false;
      show("hdr-link", "connected");
    } catch (e) {
      if (expectRestart) wentAway = true;
      lost(e);
    }
    setTimeout(poll, POLL_MS);
  }
  function lost(e) {
    if (e instanceof HttpError && e.status === 401) {
      // the account changed (or went back to the factory one): the browser asks for it
      notice((expectRestart ? expectRestart + " " : "The account was changed. ") + "Log in again.", "bad");
      setTimeout(() => location.reload(), 1500);
      return;
    }
    offline = true;
    show("hdr-link", "reconnecting…");
    if (!expectRestart) notice("The device does not answer; trying again.", "bad");
  }
  // After a reboot, a factory reset or a new customer the device goes away
  // for a while (and may come back with the factory account): wait for it.
  function awaitRestart(what) {
    expectRestart = what;
    restartAt = Date.now();
    wentAway = false;
    offline = true;
    notice(what + " Waiting for the device to come back…", "bad");
    show("hdr-link", "restarting…");
  }

  // --- device
  async function loadDevice() {
    const b = await loadStatus();
    const f = $("f-device");
    f.elements.DEVNAME.value = b.DEVNAME;
    setSelect(f.elements.LANGUAGE, b.LANGUAGE);
    f.elements.CUST.value = b.CUST;
    f.dataset.cust = b.CUST;
    show("dev-logo", b.LOGO);
    // Shown, not filled in: the device shows its hardware version adjusted for
    // display, and saving that text back would change the stored one, which
    // firmware images are checked against.
    $("f-hardware").elements.VERSION.placeholder = b.HARDVERSION;
    show("hdr-devid", DEVID);
    try {
      const list = parse(await send("GetCustomerList"));
      const dl = $("customers");
      dl.replaceChildren();
      for (const c of list.getElementsByTagName("CUSTOMER")) {
        const a = attrs(c);
        dl.append(new Option(a.LOGO || "", a.CUST || ""));
      }
    } catch (e) { /* the list is only a help for typing */ }
  }
  $("f-device").addEventListener("submit", guard("r-device", async (f) => {
    const v = collect(f);
    const newCustomer = v.CUST !== f.dataset.cust;
    if (newCustomer && !confirm("A new customer code restores the factory settings and restarts the device. Go on?")) return;
    const d = newDocument("BASIC", { ID: await ensureId(), DEVNAME: v.DEVNAME, LANGUAGE: v.LANGUAGE, CUST: v.CUST });
    const r = reply(await send("SetBasicInfo", text(d)));
    result("r-device", r === "success" ? "saved" : "refused", r === "success");
    if (r === "success" && newCustomer) awaitRestart("The customer was changed: the device restores its settings and restarts.");
    else if (r === "success") await loadDevice();
  }));
  $("f-hardware").addEventListener("submit", guard("r-hardware", async (f) => {
    const version = f.elements.VERSION.value.trim();
    if (!version) { result("r-hardware", "type the new hardware version", false); return; }
    if (!confirm("Firmware images are checked against the hardware version. Set it to " + version + "?")) return;
    const d = newDocument("HADRWARE", { ID: await ensureId(), VERSION: version });
    const r = reply(await send("SetHardwareVersion", text(d)));
    result("r-hardware", r === "success" ? "saved" : "refused", r === "success");
    if (r === "success") f.elements.VERSION.value = "";
  }));

  // --- programs and SRT, per channel
  function buildProgramForms() {
    const box = $("program-channels");
    for (const ch of [1, 2]) {
      const fs = document.createElement("fieldset");
      const lg = document.createElement("legend");
      lg.textContent = "Channel " + ch;
      fs.append(lg);
      for (const [k, label, kind, rule] of PROGRAM_FIELDS) field(fs, "P" + ch + "." + k, label, kind, rule);
      for (const [k, label, kind, rule] of SRT_FIELDS) field(fs, "S" + ch + "." + k, label, kind, rule);
      const hint = document.createElement("div");
      hint.className = "result";
      hint.id = "rtsp-hint-" + ch;
      fs.append(hint);
      box.append(fs);
    }
    const vbox = $("encoder-channels");
    for (const ch of [1, 2]) {
      const fs = document.createElement("fieldset");
      const lg = document.createElement("legend");
      lg.textContent = "Channel " + ch;
      fs.append(lg);
      for (const [k, label, kind, rule] of VENC_FIELDS) field(fs, "V" + ch + "." + k, label, kind, rule);
      vbox.append(fs);
    }
  }
  async function loadPrograms() {
    const d = parse(await send("GetProgramInfo"));
    const f = $("f-program");
    const outputs = [];
    for (const c of d.getElementsByTagName("CHANNEL")) {
      const a = attrs(c);
      const ch = a.CH;
      for (const [k] of PROGRAM_FIELDS) {
        const input = f.elements.namedItem("P" + ch + "." + k);
        if (input && a[k] !== undefined) setSelect(input, a[k]);
      }
      const s = attrs(c.getElementsByTagName("SRT")[0]);
      for (const [k] of SRT_FIELDS) {
        const input = f.elements.namedItem("S" + ch + "." + k);
        if (input && s[k] !== undefined) setSelect(input, s[k]);
      }
      outputs.push("Channel " + ch + ": " + a.SERVICENAME + " — " + describeOutput(a, attrs(c.getElementsByTagName("SRT")[0])));
    }
    f.dataset.loaded = JSON.stringify(snapshot(f));
    protocols = Object.fromEntries(Array.from(d.getElementsByTagName("CHANNEL"), (c) => [c.getAttribute("CH"), c.getAttribute("PROTOCOL")]));
    showRtspAddresses();
    $("st-outputs").replaceChildren(...outputs.map((t) => { const li = document.createElement("li"); li.textContent = t; return li; }));
  }
  function describeOutput(a, srt) {
    const kind = PROTOCOLS[a.PROTOCOL] || "output " + a.PROTOCOL;
    if (a.PROTOCOL === "0" || a.PROTOCOL === "1") return kind + " " + a.IP + ":" + a.PORT;
    if (a.PROTOCOL === "3") return kind + " /live/channel-" + a.CH;
    if (a.PROTOCOL === "4") return kind + (srt.MODE === "1" ? " listener on port " + srt.PORT : " caller to " + srt.IP + ":" + srt.PORT);
    return kind;
  }
  function showRtspAddresses() {
    for (const ch of ["1", "2"]) {
      const port = rtspPort === null ? "" : ":" + (rtspPort + Number(ch) - 1);
      show("rtsp-hint-" + ch, protocols[ch] === "3" ? "Served at rtsp://" + location.hostname + port + "/live/channel-" + ch : "");
    }
  }
  // The values of a form by input name, to send only what the user changed.
  function snapshot(f) {
    const out = {};
    for (const input of f.elements) if (input.name) out[input.name] = input.value.trim();
    return out;
  }
  $("f-program").addEventListener("submit", guard("r-program", async (f) => {
    if (!checkForm(f, programPairs)) { refusedHere("r-program"); return; }
    const before = JSON.parse(f.dataset.loaded || "{}");
    const now = snapshot(f);
    const sent = {};
    const d = newDocument("CHANNELS", { ID: await ensureId() });
    // only what changed, so that a value the device refused is not sent back again
    for (const ch of [1, 2]) {
      const c = add(d.documentElement, "CHANNEL", { CH: ch });
      for (const [k] of PROGRAM_FIELDS) {
        const name = "P" + ch + "." + k;
        if (now[name] !== before[name]) { c.setAttribute(k, now[name]); sent[name] = now[name]; }
      }
      const s = {};
      for (const [k] of SRT_FIELDS) {
        const name = "S" + ch + "." + k;
        if (now[name] !== before[name]) { s[k] = now[name]; sent[name] = now[name]; }
      }
      if (Object.keys(s).length) add(c, "SRT", s);
    }
    const r = reply(await send("SetProgramInfo", text(d)));
    await loadPrograms();
    if (r !== "success") { result("r-program", r, false); return; }
    savedOrKept("r-program", notTaken(f, sent, onChannel), "saved; the changed channels restart");
  }));

  // --- encoder, per channel (these routes carry the device ID and answer CODE)
  async function loadEncoders() {
    const d = parse(await send("formGetVencAdvancedParam", text(newDocument("VENC", { DEVID: DEVID }))));
    const v = first(d, "VENC");
    const code = v ? v.getAttribute("CODE") : "-1";
    if (code !== "0") throw new Error("encoder settings: " + (VENC_CODES[code] || "code " + code));
    const f = $("f-encoder");
    for (const rc of d.getElementsByTagName("RC")) {
      const a = attrs(rc);
      for (const [k] of VENC_FIELDS) {
        const input = f.elements.namedItem("V" + a.CH + "." + k);
        if (input && a[k] !== undefined) setSelect(input, a[k]);
      }
    }
    f.dataset.loaded = JSON.stringify(snapshot(f));
  }
  $("f-encoder").addEventListener("submit", guard("r-encoder", async (f) => {
    if (!checkForm(f, encoderPairs)) { refusedHere("r-encoder"); return; }
    const before = JSON.parse(f.dataset.loaded || "{}");
    const now = snapshot(f);
    const sent = {};
    const d = newDocument("VENC", { DEVID: DEVID });
    // a channel's encoder restarts for every RC element: only the changed channels
    for (const ch of [1, 2]) {
      const changed = {};
      for (const [k] of VENC_FIELDS) {
        const name = "V" + ch + "." + k;
        if (now[name] !== before[name]) { changed[k] = now[name]; sent[name] = now[name]; }
      }
      if (Object.keys(changed).length) add(d.documentElement, "RC", Object.assign({ CH: ch }, changed));
    }
    const answer = parse(await send("formSetVencAdvancedParam", text(d)));
    const v = first(answer, "VENC");
    const code = v ? v.getAttribute("CODE") : "-1";
    await loadEncoders();
    const kept = notTaken(f, sent, onChannel);
    if (code !== "0") result("r-encoder", (VENC_CODES[code] || "code " + code) + (kept.length ? "; the device kept " + kept.join(", ") : ""), false);
    else savedOrKept("r-encoder", kept, "saved");
  }));

  // --- network
  async function loadNetwork() {
    const d = parse(await send("GetNetInfo"));
    const a = attrs(first(d, "ETH"));
    const f = $("f-network");
    setSelect(f.elements.DHCP, a.DHCP);
    for (const k of ["IP", "MASK", "GATEWAY", "FIRSTDNS", "SECONDDNS", "MAC"]) f.elements[k].value = a[k] || "";
    f.dataset.loaded = JSON.stringify(snapshot(f));
  }
  $("f-network").addEventListener("submit", guard("r-network", async (f) => {
    if (!checkForm(f)) { refusedHere("r-network"); return; }
    const before = JSON.parse(f.dataset.loaded || "{}");
    const values = collect(f);
    const sent = Object.fromEntries(Object.entries(values).filter(([k, v]) => v !== before[k]));
    const d = newDocument("NET", { ID: await ensureId() });
    add(d.documentElement, "ETH", values);
    const r = reply(await send("SetNetInfo", text(d)));
    if (r !== "success") { result("r-network", "refused", false); return; }
    await loadNetwork();
    savedOrKept("r-network", notTaken(f, sent), "saved; the device applies it");
  }));

  // --- account: the stored password is never shown, nor kept in the page
  async function loadAccount() {
    const d = parse(await send("GetAccount"));
    show("acc-user", attrs(first(d, "ACCOUNT")).USERNAME);
  }
  $("f-account").addEventListener("submit", guard("r-account", async (f) => {
    const e = f.elements;
    if (e.NEWPASS.value !== e.NEWPASS2.value) { result("r-account", "the new passwords differ", false); return; }
    if (!e.NEWUSER.value || !e.NEWPASS.value) { result("r-account", "a user name and a password are needed", false); return; }
    const d = newDocument("ACCOUNT", { ID: await ensureId() });
    add(d.documentElement, "OLD", { USERNAME: e.OLDUSER.value, PASSWORD: e.OLDPASS.value });
    add(d.documentElement, "NEW", { USERNAME: e.NEWUSER.value, PASSWORD: e.NEWPASS.value });
    for (const k of ["OLDPASS", "NEWPASS", "NEWPASS2"]) e[k].value = "";
    const r = reply(await send("SetAccount", text(d)));
    if (r !== "success") { result("r-account", "refused: the current account is not right", false); return; }
    result("r-account", "changed", true);
    notice("The account was changed; log in again with the new one.", "good");
    setTimeout(() => location.reload(), 1500);
  }));

  // --- ports
  async function loadPorts() {
    const d = parse(await send("SetAdvancedSetting", text(newDocument("MODULE", { ID: await ensureId(), CMD: 1 }))));
    const p = attrs(first(d, "PROTOCOL"));
    fill($("f-ports"), p);
    $("f-ports").dataset.loaded = JSON.stringify(snapshot($("f-ports")));
    rtspPort = /^\d+$/.test(p.RTSPPORT || "") ? Number(p.RTSPPORT) : null;
    showRtspAddresses();
  }
  $("f-ports").addEventListener("submit", guard("r-ports", async (f) => {
    if (!checkForm(f)) { refusedHere("r-ports"); return; }
    const before = JSON.parse(f.dataset.loaded || "{}");
    const values = collect(f);
    const sent = Object.fromEntries(Object.entries(values).filter(([k, v]) => v !== before[k]));
    const d = newDocument("MODULE", { ID: await ensureId(), CMD: 2 });
    add(d.documentElement, "PROTOCOL", values);
    const r = reply(await send("SetAdvancedSetting", text(d)));
    await loadPorts();
    if (r !== "success") { result("r-ports", "refused", false); return; }
    savedOrKept("r-ports", notTaken(f, sent), "saved");
  }));

  // --- overlays
  async function loadOsd() {
    const f = $("f-osd");
    const d = parse(await send("GetOSD", text(newDocument("OSD", { ID: await ensureId(), CH: f.elements.CH.value }))));
    const o = attrs(first(d, "OSD"));
    show("osd-res", RESOLUTIONS[o.RESOLUTION] || "code " + o.RESOLUTION);
    fill(f, attrs(first(d, "MSG")), "MSG.");
    fill(f, attrs(first(d, "LOGO")), "LOGO.");
  }
  $("f-osd").elements.CH.addEventListener("change", () => guard("r-osd", loadOsd)());
  $("f-osd").addEventListener("submit", guard("r-osd", async (f) => {
    if (!checkForm(f)) { refusedHere("r-osd"); return; }
    const d = newDocument("OSD", { ID: await ensureId(), CH: f.elements.CH.value });
    add(d.documentElement, "MSG", collect(f, "MSG."));
    add(d.documentElement, "LOGO", collect(f, "LOGO."));
    const r = reply(await send("SetOSD", text(d)));
    result("r-osd", r === "success" ? "saved" : "refused", r === "success");
    await loadOsd();
  }));
  $("f-logo").addEventListener("submit", guard("r-logo", async (f) => {
    const file = f.elements.file.files[0];
    if (!file) { result("r-logo", "choose a picture first", false); return; }
    const osd = $("f-osd");
    const logo = collect(osd, "LOGO.");
    const d = newDocument("LOGO", { ID: await ensureId(), CH: osd.elements.CH.value, ENABLE: logo.ENABLE,
                                    X: logo.X, Y: logo.Y, W: logo.W, H: logo.H, FGALPHA: logo.FGALPHA,
                                    DISPTIME: logo.DISPTIME, DISPINTERVAL: logo.DISPINTERVAL });
    const body = new FormData();
    body.append("file", file, file.name);
    const answer = await upload("/cgiform/UploadLogo?fval=" + encodeURIComponent(text(d)), body);
    const r = reply(answer);
    result("r-logo", r === "0" ? "uploaded" : r === "faild" ? "refused (a picture of 24 bits or more is needed) or not saved"
                                                : "the picture could not be read (" + r + ")", r === "0");
    await loadOsd();
  }));
  $("b-download-logo").addEventListener("click", guard("r-logo", async () => {
    const ch = $("f-osd").elements.CH.value;
    const r = reply(await send("DownloadLogo", text(newDocument("LOGO", { ID: await ensureId(), CH: ch }))));
    if (r === "faild") { result("r-logo", "no logo on this channel", false); return; }
    const picture = await fetch("/" + encodeURIComponent(r), { cache: "no-store", credentials: "same-origin" });
    if (!picture.ok) throw new HttpError(picture.status);
    const blob = await picture.blob();
    const a = $("a-logo");
    if (a.href) URL.revokeObjectURL(a.href);
    a.href = URL.createObjectURL(blob);
    a.download = "logo-channel-" + ch + (blobIsPng(await blob.slice(0, 4).arrayBuffer()) ? ".png" : ".bmp");
    a.click();
    result("r-logo", "downloaded (" + blob.size + " bytes)", true);
  }));
  const blobIsPng = (b) => new Uint8Array(b)[0] === 0x89 && new Uint8Array(b)[1] === 0x50;

  // --- maintenance
  async function maintenance(root, question, what) {
    if (!confirm(question)) return;
    const r = reply(await send(root === "REBOOT" ? "SetReboot" : "SetDefault", text(newDocument(root, { ID: await ensureId() }))));
    if (r !== "success") { result("r-maintenance", "refused", false); return; }
    result("r-maintenance", "accepted", true);
    awaitRestart(what);
  }
  $("b-reboot").addEventListener("click", guard("r-maintenance", () =>
    maintenance("REBOOT", "Restart the device now?", "The device restarts.")));
  $("b-factory").addEventListener("click", guard("r-maintenance", () =>
    maintenance("FACTORY", "Restore every factory setting (the account too) and restart?",
                "Factory settings restored; the device restarts. Log in with the factory account.")));
  $("b-runtime").addEventListener("click", guard("r-maintenance", async () => {
    const r = reply(await send("RuntimeReset", ""));
    result("r-maintenance", r === "success" ? "running time reset" : "refused", r === "success");
    await loadStatus();
  }));

  // --- firmware: the upload's own progress, then the device's stages until 5 or 6
  function upload(url, body, onProgress) {
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open("POST", url);
      if (onProgress) x.upload.addEventListener("progress", (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); });
      x.onload = () => (x.status === 200 ? resolve(x.responseText) : reject(new HttpError(x.status)));
      x.onerror = () => reject(new Error("the upload was cut off"));
      x.send(body);
    });
  }
  $("f-firmware").addEventListener("submit", guard("r-firmware", async (f) => {
    const file = f.elements.file.files[0];
    if (!file) { result("r-firmware", "choose an image first", false); return; }
    const body = new FormData();
    body.append("file", file, file.name);
    result("r-firmware", "uploading…");
    show("fw-stage", "");
    const r = reply(await upload("/cgiform/formSetUpgradeParam", body, (p) => { $("fw-upload").value = Math.round(p * 100); }));
    $("fw-upload").value = 100;
    if (r !== "success") { result("r-firmware", "refused (an upgrade is running, or the image is too short)", false); return; }
    result("r-firmware", "upgrading… do not switch the device off");
    for (;;) {
      await new Promise((ok) => setTimeout(ok, 1000));
      let stage;
      try {
        stage = attrs(first(parse(await send("GetUpdateProgress")), "MSG")).PROGRESS;
      } catch (e) {
        continue;  // the device may be busy writing
      }
      show("fw-stage", STAGES[stage] || "stage " + stage);
      if (stage === "5") { result("r-firmware", "upgrade done", true); awaitRestart("The firmware was upgraded."); return; }
      if (stage === "6") { result("r-firmware", "upgrade failed; the device keeps its firmware", false); return; }
    }
  }));

  // Runs a handler with its errors shown beside its button.
  function guard(resultId, handler) {
    return async (event) => {
      if (event && event.preventDefault) event.preventDefault();
      try {
        await handler(event && event.currentTarget && event.currentTarget.tagName === "FORM" ? event.currentTarget : undefined);
      } catch (e) {
        if (e instanceof HttpError && e.status === 401) { lost(e); return; }
        result(resultId, e.message, false);
      }
    };
  }

  async function start() {
    buildProgramForms();
    for (const [k, rule] of Object.entries(NET_RULES)) rules.set($("f-network").elements[k], rule);
    // the page's own checks say beside each field what the device takes;
    // the browser's bubbles would stop a save without saying why
    for (const f of document.forms) f.noValidate = true;
    show("hdr-devid", DEVID);
    const loads = [["r-device", loadDevice], ["r-program", loadPrograms], ["r-encoder", loadEncoders],
                   ["r-network", loadNetwork], ["r-account", loadAccount], ["r-ports", loadPorts], ["r-osd", loadOsd]];
    for (const [id, load] of loads) await guard(id, load)();
    show("hdr-link", "connected");
    document.body.dataset.ready = "1";
    setTimeout(poll, POLL_MS);
  }
  start();
})();
</script>
</body>
</html>
