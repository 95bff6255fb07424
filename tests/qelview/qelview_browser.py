#!/usr/bin/env python3
"""qelview in a real headless Chromium: dpserver, PVSS00qel and qelview run
as processes, the page is opened in Chromium and read through its DOM.

Usage: qelview_browser.py --dpserver BIN --dpctl BIN --qel BIN --qelview BIN
                          --project FILE [--screenshot PNG] CASE

Status 77 (skipped) when there is no Chromium; scripts/install-deps.sh
installs it.
"""

import json
import os
import re
import signal
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)

from qel_e2e import INSTANCE, OTHER_INSTANCE, Env, Failure, Proc, case_options, check  # noqa: E402
import cdp  # noqa: E402

SKIP = 77
HOSTILE = "<img src=x onerror=alert(1)>"
# Every change the page shows must be there within this time of the write.
PAGE_DEADLINE = 1.0
LEAVES = ["X.Q1.R005", "X.Q1.R006", "X.Q2.R010", "X.I2C_0A.R1F", "X.I2C_0B.R02"]


def start_qelview(env, *extra):
    p = Proc([env.opts.qelview, "--server", env.address, "--listen", "127.0.0.1:0",
              "-first_ID", "V2_01", "-last_ID", "V2_04"] + list(extra), "qelview")
    env.procs.append(p)
    line = p.wait_line("qelview: serving http://")
    env.url = re.search(r"(http://\S+/)", line).group(1)
    # It serves before it has reached the server; the API has a view once
    # it has.
    p.wait_line("qelview: connected to ")
    return p


def start_all(env, project=None, manager=True):
    env.start_server(project)
    if manager:
        env.start_qel()
    return start_qelview(env)


def open_page(env, query=""):
    page = env.browser.new_page(env.url + query)
    page.wait_for("document.querySelectorAll('section.register').length > 0 && window.qelview.updates > 0")
    return page


def js_section(leaf):
    return "document.querySelector('section.register[data-leaf=%s]')" % json.dumps(leaf)


def register_view(page, leaf):
    """The register's reading text, its 32 bit cells (bit 31 first) and its
    rows by parameter: [decoded, server, mark]."""
    return page.evaluate("""(() => {
      const s = %s;
      const rows = {};
      for (const tr of s.querySelectorAll('tr[data-record]')) {
        const td = [...tr.children].map((c) => c.textContent);
        rows[td[2] + '.' + td[1]] = {decoded: td[6], server: td[7], mark: tr.dataset.mark, text: td[8]};
      }
      return {reading: s.querySelector('.reading').textContent,
              bits: [...s.querySelectorAll('.bit .v')].map((e) => e.textContent).join(''),
              classes: [...s.querySelectorAll('.bit')].map((e) => e.className),
              rows};
    })()""" % js_section(leaf))


def bits_of(value):
    return format(value, "032b")


def wait_register(page, leaf, value, rows, timeout=PAGE_DEADLINE):
    """Waits until the register shows `value` in its reading and its cells,
    and every row of `rows` ({"Group1.Param1": "95"}) shows the value both
    decoded and in the server."""
    want = json.dumps({"reading": "0x%08X = %d" % (value, value), "bits": bits_of(value), "rows": rows})
    return page.wait_for("""(() => {
      const want = %s, s = %s;
      if (s.querySelector('.reading').textContent !== want.reading) return false;
      if ([...s.querySelectorAll('.bit .v')].map((e) => e.textContent).join('') !== want.bits) return false;
      for (const tr of s.querySelectorAll('tr[data-record]')) {
        const td = [...tr.children].map((c) => c.textContent);
        const v = want.rows[td[2] + '.' + td[1]];
        if (v !== undefined && (td[6] !== v || td[7] !== v)) return false;
      }
      return true;
    })()""" % (want, js_section(leaf)), timeout=timeout)


def dump(env, *records):
    env.dpctl_ok("set", INSTANCE + ".Action.UpdateRegisters.Data", ",".join(records))


# --- cases -------------------------------------------------------------------

def case_registers_and_fields(env):
    start_all(env)
    page = open_page(env)
    with open(env.opts.project) as f:
        config = json.load(f)["datapoints"]["kvQELDefaultConfig"]["values"]
    got = page.evaluate("[...document.querySelectorAll('section.register')].map((s) => s.dataset.leaf)")
    check(got == list(config), "registers %r, expected %r" % (got, list(config)))
    for leaf, records in config.items():
        view = register_view(page, leaf)
        names = ["%s.%s" % (r.split(",")[4], r.split(",")[3]) for r in records]
        check(sorted(view["rows"]) == sorted(names), "%s: rows %r, expected %r" % (leaf, sorted(view["rows"]), names))
        check(len(view["classes"]) == 32, "%s: %d bit cells" % (leaf, len(view["classes"])))
    # Q1.R005: Param1 uint bits 11..4, Offset int 11..8 (narrower, so it
    # colours them), Flag bool bit 15, Raw bit32 over all: no bit is unread.
    # I2C_0B.R02: Ready bit 0, Busy bit 1, Count bits 7..2; bits 31..8 unread.
    classes = register_view(page, "X.Q1.R005")["classes"]
    cell = lambda cl, bit: cl[31 - bit]  # noqa: E731
    for bit, cls in [(4, "fw-uint"), (8, "fw-int"), (11, "fw-int"), (15, "fw-bool"), (31, "fw-bit32")]:
        check(cls in cell(classes, bit).split(), "Q1.R005 bit %d: %r, expected %s" % (bit, cell(classes, bit), cls))
    check("overlaps" in cell(classes, 8).split() and "overlaps" not in cell(classes, 4).split(),
          "Q1.R005: overlap marks %r" % classes)
    classes = register_view(page, "X.I2C_0B.R02")["classes"]
    check(all("unread" in c.split() for c in classes[:24]), "I2C_0B.R02 bits 31..8: %r" % classes[:24])
    check(not any("unread" in c.split() for c in classes[24:]), "I2C_0B.R02 bits 7..0: %r" % classes[24:])
    colours = page.evaluate("""(() => {
      const probe = document.createElement('div');
      document.body.append(probe);
      const out = {};
      for (const t of ['int', 'bool', 'bit32', 'uint', 'none']) {
        probe.className = 'fw-' + t;
        out[t] = getComputedStyle(probe).backgroundColor;
      }
      return out;
    })()""")
    # The colours of qelcheck layout --html, from the same code.
    check(colours == {"int": "rgb(78, 121, 167)", "bool": "rgb(89, 161, 79)", "bit32": "rgb(242, 142, 43)",
                      "uint": "rgb(118, 183, 178)", "none": "rgb(186, 176, 172)"}, "colours %r" % colours)
    check(not page.console_errors(), "page errors: %r" % page.console_errors())


def case_dump_updates_within_1s(env):
    start_all(env)
    page = open_page(env)
    for value, rows in [(0xA5F0, {"Group1.Param1": "95", "Group1.Flag": "true", "Group1.Offset": "5",
                                  "Group1.Raw": "0x0000A5F0"}),
                        (0x0F00, {"Group1.Param1": "240", "Group1.Flag": "false", "Group1.Offset": "15",
                                  "Group1.Raw": "0x00000F00"})]:
        dump(env, "1", "0x1005", "0x%X" % value, "0")
        wrote = time.monotonic()
        wait_register(page, "X.Q1.R005", value, rows)
        check(time.monotonic() - wrote < PAGE_DEADLINE, "the page took %.2f s" % (time.monotonic() - wrote))
    view = register_view(page, "X.Q1.R005")
    check(all(r["mark"] == "ok" for r in view["rows"].values()), "marks %r" % view["rows"])
    # A parameter written by another party is marked as such, beside the
    # decoded value that stays.
    env.dpctl_ok("set", INSTANCE + ".Parameter.Readings.Group1.Param1", "7")
    page.wait_for("""(() => { const tr = [...%s.querySelectorAll('tr[data-record]')]
      .find((t) => t.children[1].textContent === 'Param1');
      return tr.dataset.mark === 'other' && tr.children[6].textContent === '240' && tr.children[7].textContent === '7'
        && tr.className === 'differs'; })()""" % js_section("X.Q1.R005"), timeout=PAGE_DEADLINE)


def trace_of(page, leaf, parameter):
    page.evaluate("""[...%s.querySelectorAll('tr[data-record]')]
      .find((t) => t.children[1].textContent === %s).click()""" % (js_section(leaf), json.dumps(parameter)))
    return page.wait_for("""(() => { const t = document.getElementById('trace');
      return !t.hidden && t.querySelector('h2').textContent.includes(%s)
        && [...t.querySelectorAll('li')].map((li) => li.textContent); })()""" % json.dumps(leaf))


def case_trace_signed_and_bool(env):
    start_all(env)
    page = open_page(env)
    dump(env, "1", "0x1005", "0xAF00", "0", "1", "0x2010", "0xFFFFFFF6", "0")
    wait_register(page, "X.Q1.R005", 0xAF00, {"Group1.Offset": "15", "Group1.Flag": "true"})
    wait_register(page, "X.Q2.R010", 0xFFFFFFF6, {"Sensors.Temperature": "-10"})

    def expect(steps, *wanted):
        text = "\n".join(steps)
        for w in wanted:
            check(w in text, "trace lacks %r:\n%s" % (w, text))

    # A narrow signed field: 4 bits at 8 of 0xAF00 are 0xF, written as 15.
    expect(trace_of(page, "X.Q1.R005", "Offset"), "4101,0,1,Offset,Group1,4,8", "Reading: 0x0000AF00 = 44800",
           "shifts by 8", "0x000000AF", "bit count 4 gives 0x0000000F", "0x0000000F = 15", "never sign-extended",
           "Written: 15 as int to .Parameter.Readings.Group1.Offset", "the server holds 15")
    # A whole-register signed field: bit 31 set gives a negative value.
    expect(trace_of(page, "X.Q2.R010", "Temperature"), "Reading: 0xFFFFFFF6", "0xFFFFFFFF", "negative",
           "Written: -10 as int", "the server holds -10")
    # A bool: bit 15 of 0xAF00 is 1; only bit 0 of the field's bits counts.
    expect(trace_of(page, "X.Q1.R005", "Flag"), "shifts by 15", "0x00000001", "only bit 0",
           "Written: true as bool to .Parameter.Readings.Group1.Flag", "the server holds true")
    # The trace follows the register while it is open.
    dump(env, "1", "0x1005", "0x2F00", "0")
    page.wait_for("document.getElementById('trace').textContent.includes('Written: false as bool')",
                  timeout=PAGE_DEADLINE + 0.5)


def hostile_project(env):
    """The example project with a text parameter element and a text
    WriteError, and a record whose group is markup."""
    with open(env.opts.project) as f:
        project = json.load(f)
    inst = project["types"]["QelInstance"]
    inst["State"]["WriteError"] = "text"
    inst["Parameter"]["Readings"]["Group1"]["Raw"] = "text"
    project["datapoints"]["kvQELDefaultConfig"]["values"]["X.Q1.R006"].append("4102,0,12,P,%s,2,4" % HOSTILE)
    path = os.path.join(env.dir, "hostile.json")
    with open(path, "w") as f:
        json.dump(project, f)
    return path


def case_hostile_text_shown_as_text(env):
    # No manager: it would stop at its refused write into the text element.
    start_all(env, hostile_project(env), manager=False)
    env.dpctl_ok("set", INSTANCE + ".Parameter.Readings.Group1.Raw", HOSTILE)
    env.dpctl_ok("set", INSTANCE + ".State.WriteError", HOSTILE)
    page = open_page(env)
    view = page.wait_for("""(() => { const tr = [...%s.querySelectorAll('tr[data-record]')]
      .find((t) => t.children[1].textContent === 'Raw');
      return tr.children[7].textContent === %s && {mark: tr.dataset.mark, text: tr.children[8].textContent}; })()"""
                         % (js_section("X.Q1.R005"), json.dumps(HOSTILE)))
    check(view["mark"] == "refused" and "text" in view["text"], "Raw row: %r" % view)
    page.wait_for("document.getElementById('write-error').textContent === %s"
                  % json.dumps(".State.WriteError: " + HOSTILE))
    group = page.evaluate("[...%s.querySelectorAll('tr[data-record]')].map((t) => t.children[2].textContent)"
                          % js_section("X.Q1.R006"))
    check(HOSTILE in group, "the group shows as %r" % group)
    check(page.evaluate("document.querySelectorAll('img').length") == 0, "the page holds an img element")
    with urllib.request.urlopen(env.url) as r:
        csp = r.headers["Content-Security-Policy"]
        html = r.read().decode()
    check("script-src 'self'" in csp and "unsafe-inline" not in csp and "default-src 'none'" in csp, "CSP %r" % csp)
    check("<script>" not in html and " style=" not in html, "the page has inline script or style")


def page_banner(page):
    return page.evaluate("document.getElementById('banner').hidden ? '' : document.getElementById('banner').textContent")


def case_server_restart_shows_banner(env):
    view = start_all(env)
    page = open_page(env)
    check(page_banner(page) == "", "banner while connected: %r" % page_banner(page))
    server, qel = env.procs[0], env.procs[1]
    server.signal(signal.SIGTERM)
    server.wait_exit()
    qel.wait_exit()  # the manager ends with its server
    page.wait_for("document.getElementById('banner').textContent.includes('Connection to dpserver lost')", timeout=5)
    check(page.evaluate("document.body.classList.contains('offline')"), "the values are not marked old")
    view.wait_line("qelview: connection to dpserver lost")
    env.procs.remove(server)
    env.procs.remove(qel)
    env.start_server()
    env.start_qel()
    page.wait_for("document.getElementById('banner').hidden", timeout=5)
    dump(env, "1", "0x1006", "0x80640032", "0")
    wait_register(page, "X.Q1.R006", 0x80640032, {"Drive.Speed": "50", "Drive.Torque": "32868",
                                                   "Drive.Enabled": "true"})


def case_filter_and_instance_from_address(env):
    start_all(env)
    env.dpctl_ok("set", OTHER_INSTANCE + ".Action.UpdateRegisters.Data", "1,0x1006,0x00070003,0")
    page = open_page(env, "?instance=" + urllib.request.quote(OTHER_INSTANCE) + "&filter=drive")
    shown = page.wait_for("""(() => { const s = [...document.querySelectorAll('section.register')]
      .filter((s) => !s.hidden).map((s) => s.dataset.leaf); return s.length && s; })()""")
    check(shown == ["X.Q1.R006"], "the filter shows %r" % shown)
    check(page.evaluate("document.getElementById('instance').value") == OTHER_INSTANCE, "another instance is shown")
    wait_register(page, "X.Q1.R006", 0x00070003, {"Drive.Speed": "3", "Drive.Torque": "7"})
    # A parameter's name shows its row only; the address follows the box.
    page.evaluate("""(() => { const f = document.getElementById('filter'); f.value = 'Overload';
      f.dispatchEvent(new Event('input')); })()""")
    rows = page.evaluate("""[...document.querySelectorAll('section.register')].filter((s) => !s.hidden)
      .map((s) => [s.dataset.leaf, [...s.querySelectorAll('tr[data-record]')].filter((t) => !t.hidden)
      .map((t) => t.children[1].textContent)])""")
    check(rows == [["X.I2C_0A.R1F", ["Overload"]]], "filter Overload shows %r" % rows)
    check("filter=Overload" in page.evaluate("location.search"), "address %r" % page.evaluate("location.search"))


def http_get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def case_http_answers(env):
    view = start_all(env)
    for path in ["nope", "app.js/x", "api/trace?leaf=X.Q1.R005&record=x", "api/trace?leaf=X.Q1.R005&record=9",
                 "api/state?instance=nope", "..%2f..%2fetc%2fpasswd", "%zz"]:
        status, body = http_get(env.url + path)
        check(status == 404 and body.count("\n") == 1 and body.startswith("qelview: "),
              "%s: %d %r" % (path, status, body))
    req = urllib.request.Request(env.url, data=b"x", method="POST")
    try:
        urllib.request.urlopen(req, timeout=5)
        raise Failure("a POST was answered")
    except urllib.error.HTTPError as e:
        check(e.code == 404, "POST: %d" % e.code)
    status, body = http_get(env.url + "api/trace?instance=%s&leaf=X.Q1.R005&record=1" % urllib.request.quote(INSTANCE))
    check(status == 200 and json.loads(body)["text"] == "4101,0,12,Param1,Group1,8,4", "trace: %d %r" % (status, body))
    # Loopback serves without a word; any other address is said to be open.
    check(not any("warning" in line for line in view.out), "warning on loopback: %r" % view.out)
    wide = Proc([env.opts.qelview, "--server", env.address, "--listen", "0.0.0.0:0"], "qelview 0.0.0.0")
    env.procs.append(wide)
    wide.wait_line("qelview: warning: listening on 0.0.0.0:")
    # SIGTERM ends qelview in order, with an open page's stream.
    page = open_page(env)
    view.signal(signal.SIGTERM)
    code = view.wait_exit()
    check(code == 0 and view.out[-1] == "qelview: stopped", "qelview ended with %d: %r" % (code, view.out[-3:]))
    check(not view.err, "qelview wrote to stderr: %r" % view.err)
    page.close()


def case_fifty_pages(env):
    view = start_all(env)
    # Each page in a context of its own, as 50 browsers would open them: one
    # browser opens at most six connections to one host.
    for round_ in range(2):
        pages = [env.browser.new_page(env.url, context=env.browser.new_context()) for _ in range(50)]
        dump(env, "1", "0x1005", "0x%X" % (0x100 + round_), "0")
        for p in pages:
            wait_register(p, "X.Q1.R005", 0x100 + round_, {}, timeout=10)
        for p in pages:
            p.close()
        # A closed page's stream ends within the keep-alive time; the second
        # round needs the first round's streams to be free (64 at most).
        time.sleep(4)
    check(view.running(), "qelview ended")


def case_screenshot(env):
    start_all(env)
    dump(env, "1", "0x1005", "0xA5F0", "0", "1", "0x1006", "0x80640032", "0", "1", "0x2010", "0xFFFFFFF6", "0",
         "2", "0x0A1F", "0x01640C80", "0", "2", "0x0B02", "0x1D", "0")
    env.dpctl_ok("set", INSTANCE + ".Parameter.Readings.Bus.Count", "9")
    page = env.browser.new_page(env.url, width=1700, height=1500)
    wait_register(page, "X.I2C_0B.R02", 0x1D, {"Bus.Ready": "true"}, timeout=5)
    trace_of(page, "X.Q1.R005", "Offset")
    path = env.opts.screenshot or os.path.join(env.dir, "qelview.png")
    page.screenshot(path)
    check(os.path.getsize(path) > 10000, "the screenshot is empty")


def main():
    opts, case = case_options(globals(), [(("--qelview",), {"required": True}),
                                          (("--screenshot",), {"help": "where the screenshot case writes"})])
    chromium = cdp.find_chromium()
    if chromium is None:
        print("SKIP %s: no chromium on PATH and no $QELVIEW_CHROMIUM (scripts/install-deps.sh installs it)"
              % opts.case)
        return SKIP
    env = Env(opts)
    env.browser = None
    try:
        env.browser = cdp.Browser(chromium)
        case(env)
    except (Failure, cdp.BrowserError) as e:
        print("FAIL %s: %s" % (opts.case, e))
        for p in env.procs:
            print("--- %s %s\n%s" % (p.name, " ".join(p.args), p.text()))
        return 1
    finally:
        if env.browser is not None:
            env.browser.close()
        env.close()
    print("PASS %s" % opts.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
