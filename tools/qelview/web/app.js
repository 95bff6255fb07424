// qelview's page: builds the registers from the layout the server sends and
// applies its state events. Every text from the project or a writer goes
// into the page through textContent only, never as markup.

const BITS = 32;
// A heartbeat comes every 15 s; past this it is marked late.
const HEARTBEAT_LATE_MS = 20000;

const $ = (id) => document.getElementById(id);
const view = {
  layout: null,
  registers: [],  // per register: its DOM parts
  instance: "",
  clockOffset: 0,  // server time minus page time
  source: null,
  link: { connected: false, text: "", sinceMs: 0 },
  streamOpen: false,
  trace: null,  // { leaf, record, register }
  state: null,  // the instance's values outside the registers
};
// For the tests and the benchmark: state events applied, and the time spent
// applying them.
window.qelview = { updates: 0, applyMs: 0, maxApplyMs: 0 };

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function hex32(v) {
  return "0x" + (v >>> 0).toString(16).toUpperCase().padStart(8, "0");
}

function age(ms) {
  if (!ms) return null;
  const s = Math.max(0, (Date.now() + view.clockOffset - ms) / 1000);
  if (s < 60) return s.toFixed(1) + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min " + Math.floor(s % 60) + " s ago";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min ago";
}

function params() {
  return new URLSearchParams(location.search);
}

function keepInAddress() {
  const p = new URLSearchParams();
  if (view.instance) p.set("instance", view.instance);
  const filter = $("filter").value;
  if (filter) p.set("filter", filter);
  const query = p.toString();
  history.replaceState(null, "", query ? "?" + query : location.pathname);
}

// --- Layout -----------------------------------------------------------------

function buildLegend(layout) {
  const legend = $("legend");
  legend.replaceChildren();
  legend.append("Value types:");
  for (const type of ["int", "bool", "bit32", "uint", "none"]) {
    legend.append(el("span", "swatch fw-" + type), type);
  }
  legend.append(el("span", "swatch overlap-mark"), "bit read by more than one field");
  legend.append(el("span", "swatch unread"), "bit no field reads");
}

function buildRegister(reg, index) {
  const section = el("section", "register");
  section.dataset.leaf = reg.leaf;
  const h2 = el("h2");
  const name = el("span", "leaf", reg.leaf);
  const element = el("span", "element", reg.element);
  const reading = el("span", "reading", "no value");
  const source = el("span", "source", "");
  const changed = el("span", "age", "");
  h2.append(name, element, reading, source, changed);
  section.append(h2);
  if (reg.note) section.append(el("p", "note", reg.note));

  // Each bit's colour: the narrowest field that reads it, so that a field
  // over the whole register does not hide the fields inside it.
  const owner = new Array(BITS).fill(-1);
  const readers = Array.from({ length: BITS }, () => []);
  reg.fields.forEach((f, i) => {
    for (let b = 0; b < BITS; b++) {
      if (!((f.coverage >>> b) & 1)) continue;
      readers[b].push(f);
      if (owner[b] < 0 || reg.fields[owner[b]].width > f.width) owner[b] = i;
    }
  });
  const bits = el("div", "bits");
  const cells = [];
  const values = [];
  for (let b = BITS - 1; b >= 0; b--) {
    const cell = el("div", "bit");
    const f = owner[b] >= 0 ? reg.fields[owner[b]] : null;
    cell.classList.add(f ? "fw-" + f.type : "unread");
    if ((reg.overlapBits >>> b) & 1) cell.classList.add("overlaps");
    cell.title = "bit " + b + ": " + (readers[b].length
      ? readers[b].map((r) => r.key + " " + r.name).join(", ")
      : "no field reads this bit") + ((reg.overlapBits >>> b) & 1 ? " (read by more than one field)" : "");
    values[b] = el("span", "v", "·");
    cell.append(el("span", "n", String(b)), values[b], el("span", "k", f ? f.key : ""));
    cell.dataset.bit = b;
    bits.append(cell);
    cells[b] = cell;
  }
  section.append(bits);

  const table = el("table", "fields");
  const head = el("tr");
  for (const h of ["key", "parameter", "group", "offset", "width", "type", "decoded", "in the server", "mark"]) {
    head.append(el("th", "", h));
  }
  table.append(head);
  const rows = reg.fields.map((f) => {
    const tr = el("tr");
    tr.dataset.record = f.record;
    const key = el("span", "key fw-" + f.type, f.key);
    const keyCell = el("td");
    keyCell.append(key);
    const decoded = el("td", "value", "");
    const server = el("td", "value", "");
    const mark = el("td", "mark", "");
    tr.append(keyCell, el("td", "", f.parameter), el("td", "", f.group), el("td", "num", String(f.offset)),
      el("td", "num", String(f.width)), el("td", "", f.type + " (" + f.valueType + ")"), decoded, server, mark);
    tr.title = "record " + f.record + ": " + f.text;
    tr.addEventListener("click", () => openTrace(index, f));
    tr.addEventListener("mouseenter", () => highlight(index, f, true));
    tr.addEventListener("mouseleave", () => highlight(index, f, false));
    table.append(tr);
    return { tr, decoded, server, mark, field: f };
  });
  section.append(table);
  return { section, reading, source, changed, cells, values, rows, reg, readingMs: 0, value: null };
}

function highlight(index, f, on) {
  const r = view.registers[index];
  for (let b = 0; b < BITS; b++) {
    if ((f.coverage >>> b) & 1) r.cells[b].classList.toggle("hl", on);
  }
}

function buildLayout(layout) {
  view.layout = layout;
  setText($("config"), layout.config + (layout.configExists ? "" : " (no such datapoint)"));
  const select = $("instance");
  select.replaceChildren();
  for (const inst of layout.instances) {
    const option = el("option", "", inst.name + (inst.exists ? "" : " (missing)"));
    option.value = inst.name;
    select.append(option);
  }
  if (layout.instances.length && !layout.instances.some((i) => i.name === view.instance)) {
    const wanted = view.instance;
    const short = layout.instances.find((i) => i.name.endsWith(wanted) && wanted);
    view.instance = short ? short.name : layout.instances[0].name;
  }
  select.value = view.instance;
  buildLegend(layout);
  const main = $("registers");
  main.replaceChildren();
  view.registers = layout.registers.map((reg, i) => {
    const r = buildRegister(reg, i);
    main.append(r.section);
    return r;
  });
  if (!layout.registers.length) main.append(el("p", "note", "The configuration has no registers."));
  applyFilter();
}

// --- Filter -----------------------------------------------------------------

function applyFilter() {
  const words = $("filter").value.trim().toLowerCase();
  for (const r of view.registers) {
    const leafMatch = !words || r.reg.leaf.toLowerCase().includes(words);
    let any = leafMatch;
    for (const row of r.rows) {
      const f = row.field;
      const match = leafMatch || f.parameter.toLowerCase().includes(words) || f.group.toLowerCase().includes(words);
      row.tr.hidden = !match;
      any = any || match;
    }
    r.section.hidden = !any;
  }
}

// --- State ------------------------------------------------------------------

const MARK_CLASS = {
  ok: "", none: "", converted: "info", nodata: "", pending: "pending",
  missing: "differs", refused: "differs", unwatched: "differs", shadowed: "differs",
  stale: "differs", other: "differs", before: "differs",
};
const MARK_LABEL = {
  ok: "ok", none: "writes nothing", converted: "converted", nodata: "no value", pending: "write due",
  missing: "missing element", refused: "refused write", unwatched: "not decoded", shadowed: "overwritten",
  stale: "stale value", other: "written by someone else", before: "differs",
};

function applyRegister(r, s) {
  const reading = s.src === "settings" ? s.st : s.r;
  r.value = reading.v;
  setText(r.reading, reading.v === null ? "no value" : hex32(reading.v) + " = " + (reading.v >>> 0));
  setText(r.source, s.src === "settings" ? "from " + ".Register.Settings" + r.reg.registerPath +
    ", changed after the readings" : "");
  r.readingMs = Math.max(s.r.ms, s.st.ms);
  for (let b = 0; b < BITS; b++) {
    setText(r.values[b], reading.v === null ? "·" : String((reading.v >>> b) & 1));
  }
  s.f.forEach((f, i) => {
    const row = r.rows[i];
    setText(row.decoded, f.d === undefined ? "" : f.d);
    setText(row.server, f.s === undefined ? "" : f.s);
    const label = MARK_LABEL[f.m] || f.m;
    setText(row.mark, label ? label + (f.t ? ": " + f.t : "") : "");
    const selected = view.trace && view.trace.register === r.reg.leaf && view.trace.record === row.field.record;
    const cls = (MARK_CLASS[f.m] || "") + (selected ? " selected" : "");
    // Only a changed class costs the browser a new style.
    if (row.tr.className !== cls) row.tr.className = cls;
    if (row.tr.dataset.mark !== f.m) row.tr.dataset.mark = f.m;
  });
}

function applyState(state) {
  const began = performance.now();
  if (state.missing !== undefined) {
    showBanner("No instance " + state.missing + " in the configured id range.");
    return;
  }
  view.clockOffset = state.now - Date.now();
  view.state = state;
  for (const s of state.registers) {
    const r = view.registers[s.i];
    if (r) applyRegister(r, s);
    if (view.trace && r && view.trace.register === r.reg.leaf) refreshTrace();
  }
  tick();
  const took = performance.now() - began;
  window.qelview.updates++;
  window.qelview.applyMs += took;
  window.qelview.maxApplyMs = Math.max(window.qelview.maxApplyMs, took);
}

function tick() {
  const state = view.state;
  if (state) {
    setText($("dump"), "last dump: " + (age(Math.max(state.dumpMs, state.subscribedDumpMs)) ||
      (state.dumpSeen ? "none since qelview connected" : "none")));
    const we = $("write-error");
    setText(we, ".State.WriteError: " + (state.writeError === "" ? "no value" : state.writeError));
    we.className = state.writeError === "true" || state.writeError === "1" ? "bad" : "";
    const beats = $("heartbeats");
    beats.replaceChildren();
    for (const hb of state.heartbeats) {
      const a = age(hb.ms);
      // Unknown until the first beat qelview sees: it may have come just before.
      const late = hb.ms && Date.now() + view.clockOffset - hb.ms > HEARTBEAT_LATE_MS;
      beats.append(el("span", late ? "late" : "", hb.name + " " + (hb.value || "no value") + " (" +
        (a || "no beat since qelview connected") + ")"));
    }
  }
  for (const r of view.registers) {
    setText(r.changed, r.readingMs ? "changed " + age(r.readingMs) : "no change since qelview connected");
  }
}

// --- Connection -------------------------------------------------------------

function showBanner(text) {
  const banner = $("banner");
  setText(banner, text);
  banner.hidden = !text;
}

function updateBanner() {
  let text = "";
  if (!view.streamOpen) text = "qelview is not reachable; trying again.";
  else if (!view.link.connected && view.link.text) {
    text = "Connection to dpserver lost: " + view.link.text + ". Connecting again; the values below are " +
      "as they were " + (age(view.link.sinceMs) || "") + ".";
  } else if (!view.link.connected) text = "Connecting to dpserver…";
  showBanner(text);
  document.body.classList.toggle("offline", text !== "");
}

function connect() {
  if (view.source) view.source.close();
  const url = "/events" + (view.instance ? "?instance=" + encodeURIComponent(view.instance) : "");
  const source = new EventSource(url);
  view.source = source;
  source.addEventListener("open", () => { view.streamOpen = true; updateBanner(); });
  source.addEventListener("error", () => { view.streamOpen = false; updateBanner(); });
  source.addEventListener("link", (e) => {
    view.link = JSON.parse(e.data);
    view.clockOffset = view.link.now - Date.now();
    updateBanner();
  });
  source.addEventListener("layout", (e) => {
    const before = view.instance;
    buildLayout(JSON.parse(e.data));
    // The stream serves the first instance when the address names none.
    if (before !== view.instance) {
      keepInAddress();
      if (before) connect();
    }
  });
  source.addEventListener("state", (e) => applyState(JSON.parse(e.data)));
}

// --- Trace ------------------------------------------------------------------

function openTrace(index, f) {
  view.trace = { register: view.registers[index].reg.leaf, record: f.record };
  for (const r of view.registers) for (const row of r.rows) row.tr.classList.remove("selected");
  view.registers[index].rows.find((row) => row.field === f).tr.classList.add("selected");
  refreshTrace();
}

let traceTimer = null;
function refreshTrace() {
  if (traceTimer || !view.trace) return;
  // At most a few fetches a second while dumps keep coming.
  traceTimer = setTimeout(async () => {
    traceTimer = null;
    const t = view.trace;
    if (!t) return;
    const q = new URLSearchParams({ instance: view.instance, leaf: t.register, record: String(t.record) });
    const res = await fetch("/api/trace?" + q.toString());
    if (res.ok) renderTrace(await res.json());
  }, 100);
}

function code(text) {
  return el("code", "", text);
}

function step(list, ...parts) {
  const li = el("li");
  for (const p of parts) li.append(p);
  list.append(li);
  return li;
}

function renderTrace(t) {
  $("trace").hidden = false;
  document.body.classList.add("tracing");
  setText($("trace-title"), "Why " + t.leaf + " record " + t.record + " shows what it shows");
  const list = $("trace-steps");
  list.replaceChildren();
  step(list, "Record ", code(t.text), " of leaf ", code(t.leaf), " (record " + t.record + ").");
  const table = el("table");
  const head = el("tr");
  head.append(el("th", "", "field"), el("th", "", "name"), el("th", "", "value"), el("th", "", "from"));
  table.append(head);
  for (const p of t.pieces) {
    const tr = el("tr");
    tr.append(el("td", "", String(p.field)), el("td", "", p.name), el("td", "", String(p.value)),
      el("td", p.carried ? "carried" : "", p.carried ? "carried over from the record before" : "this record"));
    table.append(tr);
  }
  step(list, "Its seven fields, after the manager's parse" +
    (t.ignoredTail ? " (the text after the seventh comma is ignored)" : "") + ":", table);
  if (t.reading === undefined) {
    step(list, "The register holds no value yet: nothing is decoded.");
  } else {
    step(list, "Reading: ", code(t.reading), " = " + t.readingDecimal + ", from ", code(t.source), ".");
  }
  step(list, "Shift: bit offset " + t.bitOffset + " shifts by " + t.shift +
    (t.shift !== t.bitOffset ? " (its low five bits: the offset is taken modulo 32)" : "") +
    (t.shifted !== undefined ? ": " : "."), t.shifted !== undefined ? code(t.shifted) : "");
  step(list, "Mask: bit count " + t.bitCount + " gives ", code(t.mask),
    t.bitCount <= 1 ? " (a count of 1 or less reads one bit)" : t.bitCount >= 32 ? " (32 or more: the whole value)" : "",
    "; the field covers register bits ", code(t.coverage),
    t.bits !== undefined ? "; the bits are " : ".", t.bits !== undefined ? code(t.bits + " = " + t.bitsDecimal) : "");
  step(list, "Sign rule: " + t.rule + ".");
  if (t.write === "none") {
    step(list, "Nothing is written.");
  } else {
    step(list, "Written: ", code(t.written === undefined ? "nothing yet" : t.written), " as " + t.kind + " to ",
      code(t.element), " (the element is " + t.elementKind + "); the server holds ",
      code(t.server === "" ? "no value" : t.server), ".");
  }
}

// --- Start ------------------------------------------------------------------

function start() {
  const p = params();
  view.instance = p.get("instance") || "";
  $("filter").value = p.get("filter") || "";
  $("filter").addEventListener("input", () => { applyFilter(); keepInAddress(); });
  $("instance").addEventListener("change", () => {
    view.instance = $("instance").value;
    keepInAddress();
    view.state = null;
    connect();
  });
  $("trace-close").addEventListener("click", () => {
    view.trace = null;
    $("trace").hidden = true;
    document.body.classList.remove("tracing");
    for (const r of view.registers) for (const row of r.rows) row.tr.classList.remove("selected");
  });
  setInterval(tick, 1000);
  updateBanner();
  connect();
}

start();
