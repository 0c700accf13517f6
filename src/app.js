"use strict";

// The service's base URL; the build writes it here and into the page's policy.
const API_BASE = "@QV_API_ORIGIN@";

const VIEWS = ["view-login", "view-app", "view-settings", "view-account"];

// Our own fixed drawings. They are parsed from these constants only; nothing the
// service sends is ever turned into markup.
const IC = {
  pin: '<svg class="ic" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M12 2a7 7 0 0 0-7 7c0 5.25 7 13 7 13s7-7.75 7-13a7 7 0 0 0-7-7zm0 9.5A2.5 2.5 0 1 1 12 6.5a2.5 2.5 0 0 1 0 5z"/></svg>',
  lockClosed: '<svg class="ic" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M12 2a5 5 0 0 0-5 5v3H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-8a2 2 0 0 0-2-2h-1V7a5 5 0 0 0-5-5zm-3 8V7a3 3 0 0 1 6 0v3H9z"/></svg>',
  lockOpen: '<svg class="ic" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M12 2a5 5 0 0 0-5 5v3H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-8a2 2 0 0 0-2-2H9V7a3 3 0 0 1 5.83-1h2.1A5 5 0 0 0 12 2z"/></svg>',
  gear: '<svg class="ic" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M9.43 4.95L9.58 2.3A10 10 0 0 1 14.42 2.3L14.57 4.95A7.5 7.5 0 0 1 16.82 6.25L19.19 5.05A10 10 0 0 1 21.61 9.24L19.39 10.7A7.5 7.5 0 0 1 19.39 13.3L21.61 14.76A10 10 0 0 1 19.19 18.95L16.82 17.75A7.5 7.5 0 0 1 14.57 19.05L14.42 21.7A10 10 0 0 1 9.58 21.7L9.43 19.05A7.5 7.5 0 0 1 7.18 17.75L4.81 18.95A10 10 0 0 1 2.39 14.76L4.61 13.3A7.5 7.5 0 0 1 4.61 10.7L2.39 9.24A10 10 0 0 1 4.81 5.05L7.18 6.25A7.5 7.5 0 0 1 9.43 4.95ZM12 8.5A3.5 3.5 0 0 0 12 15.5A3.5 3.5 0 0 0 12 8.5Z"/></svg>',
};

const GHOST_SVG = '<svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M12 2C8.13 2 5 5.13 5 9v13l2.33-2.33L9.67 22 12 19.67 14.33 22l2.34-2.33L19 22V9c0-3.87-3.13-7-7-7z"/></svg>';

const UPLOAD_SVG = '<svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true"><path d="M11 16V7.83l-3.59 3.58L6 10l6-6 6 6-1.41 1.41L13 7.83V16h-2zm-6 2h14v2H5v-2z"/></svg>';

const NO_TUNNEL = "location has no tunnel right now — try another one";
const GAVE_UP = "the exit never came up — the provider likely refused it. try another location.";
const NO_EVENTS = "(no events yet — hit connect to trace)";
const AVATAR_LIMIT = 524288;
const DIAG_LIMIT = 200;

// Four dotted groups without a range check, or a leading run of hex digits and
// colons holding at least two colons (IPv6 forms, zones included).
const IP_RE = /^(?:\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|[0-9A-Fa-f]*:[0-9A-Fa-f]*:[0-9A-Fa-f:]*.*)$/;

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storedRecents() {
  const raw = stored("qv_recent");
  if (!raw) return [];
  try {
    const list = JSON.parse(raw);
    // The page only ever stores arrays of keys; anything else counts as no history.
    return Array.isArray(list) ? list.filter((k) => typeof k === "string").slice(0, 10) : [];
  } catch (_) {
    return [];
  }
}

const S = {
  user: null,
  base: API_BASE,
  locations: [],
  kinds: ["res"],
  selected: stored("qv_city") || null,
  selKind: stored("qv_kind") || "res",
  tab: "locations",
  recents: storedRecents(),
  connected: false,
  working: false,
  disconnecting: false,
  timer: null,
  connSince: 0,
  realIp: null,
  exitIp: null,
  exitGeo: {},
  exitPending: false,
  connectionId: 0,
  activeKey: null,
  display: null,
  avatar: null,
  avatarFiles: null,
};

const DIAG = [];

const $ = (id) => document.getElementById(id);

// Every call settles as a promise, even without a working bridge: a call that
// cannot be made fails like one the native side refused, so start-up still ends
// on the sign-in view.
function invoke(name, args) {
  try {
    return Promise.resolve(window.qvBridge.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function errText(e) {
  return e instanceof Error ? e.message : String(e);
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Parses one of our own fixed drawings into a node.
function fixedSvg(markup) {
  const t = document.createElement("template");
  t.innerHTML = markup;
  return t.content.firstElementChild;
}

/* ---------- writing only what changed ----------
   The timer paints the main pane every second while connected. A write of an
   equal value still costs the engine a mutation and a style and layout pass, so
   each writer below compares first and leaves an unchanged node alone. */

// What was last drawn into a holder (an icon, a flag, a grid), by its own key.
const drawn = new WeakMap();

function setText(node, text) {
  if (node.textContent === text) return;
  const only = node.firstChild;
  // Rewriting the one text node in place spares making a new node.
  if (text !== "" && only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) only.data = text;
  else node.textContent = text;
}

function setClass(node, className) {
  if (node.className !== className) node.className = className;
}

function setHidden(node, hidden) {
  if (node.classList.contains("hidden") !== hidden) node.classList.toggle("hidden", hidden);
}

// Redraws a holder only when the key of what it should show differs from what it
// shows; make() builds the new content.
function redraw(holder, key, make) {
  if (drawn.get(holder) === key) return;
  holder.replaceChildren(...make());
  drawn.set(holder, key);
}

function setIcon(holder, markup) {
  redraw(holder, markup, () => [fixedSvg(markup)]);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/* ---------- views ---------- */

function show(id) {
  for (const v of VIEWS) $(v).classList.toggle("hidden", v !== id);
}

function settingsVisible() {
  return !$("view-settings").classList.contains("hidden");
}

/* ---------- location identity ---------- */

function locKey(rec) {
  return rec.city + ":" + (rec.kind || "res");
}

function selKey() {
  return S.selected + ":" + (S.selKind || "res");
}

function kindLabel(kind) {
  return kind === "dc" ? "datacenter" : "residential";
}

function selectedLoc() {
  if (!S.selected) return null;
  const key = selKey();
  return S.locations.find((l) => locKey(l) === key) || null;
}

/* ---------- identity and avatars ---------- */

async function refreshMe() {
  try {
    const me = await invoke("api_me");
    if (!isObject(me)) throw new Error("not an object");
    S.display = me.display_name || S.user;
    S.avatar = me.avatar || "ghost";
    S.avatarFiles = me.avatars === undefined || me.avatars === null ? ["ghost"] : me.avatars;
  } catch (_) {
    S.display = S.user;
    S.avatar = "ghost";
    S.avatarFiles = ["ghost"];
  }
  paintIdentity();
}

// The drawing of an avatar as a node, or null for a name with nothing to draw.
function avatarHtml(name) {
  if (name === "ghost") return fixedSvg(GHOST_SVG);
  if (name && Array.isArray(S.avatarFiles) && S.avatarFiles.includes(name)) {
    const img = document.createElement("img");
    img.loading = "lazy";
    img.alt = "";
    img.setAttribute("data-avatar-img", "");
    img.src = API_BASE + "/avatars/" + name;
    return img;
  }
  return null;
}

function putAvatar(holder, name) {
  holder.replaceChildren();
  const node = avatarHtml(name);
  if (node) holder.appendChild(node);
}

function paintIdentity() {
  const shown = S.display || S.user;
  $("side-user").textContent = shown;
  $("a-display").textContent = shown;
  $("a-user").textContent = S.user;
  putAvatar($("side-avatar"), S.avatar);
  putAvatar($("a-avatar"), S.avatar);

  const picks = $("avatar-picks");
  picks.replaceChildren();
  const names = Array.isArray(S.avatarFiles) ? S.avatarFiles : ["ghost"];
  for (const name of names) {
    const b = el("button", name === S.avatar ? "pick sel" : "pick");
    b.type = "button";
    b.title = name;
    const node = avatarHtml(name);
    if (node) b.appendChild(node);
    b.addEventListener("click", () => chooseAvatar(name));
    picks.appendChild(b);
  }

  const tile = el("label", "pick upload");
  tile.title = "upload your own png/jpg (<= 512 KB)";
  tile.appendChild(fixedSvg(UPLOAD_SVG));
  const input = el("input", "hidden");
  input.type = "file";
  input.accept = "image/png,image/jpeg";
  input.addEventListener("change", () => uploadAvatar(input));
  tile.appendChild(input);
  picks.appendChild(tile);

  const hasUpload = names.some((n) => typeof n === "string" && n.startsWith("u-"));
  if (hasUpload && typeof S.avatar === "string" && S.avatar.startsWith("u-")) {
    const rm = el("button", "mini", "remove my upload");
    rm.type = "button";
    rm.addEventListener("click", removeUpload);
    picks.appendChild(rm);
  }
}

async function chooseAvatar(name) {
  try {
    await invoke("api_set_avatar", { avatar: name });
    S.avatar = name;
    paintIdentity();
  } catch (e) {
    alert(errText(e));
  }
}

async function uploadAvatar(input) {
  const file = input.files && input.files[0];
  if (!file) return;
  if (file.size > AVATAR_LIMIT) {
    alert("image must be <= 512 KB");
    return;
  }
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const me = await invoke("api_upload_avatar", { data: bytes });
    S.avatar = me.avatar;
    if (me.avatars !== undefined) S.avatarFiles = me.avatars;
    paintIdentity();
  } catch (e) {
    alert(errText(e));
  }
}

async function removeUpload() {
  if (!confirm("remove your uploaded picture?")) return;
  try {
    const me = await invoke("api_delete_avatar");
    S.avatar = me.avatar || "ghost";
    if (me.avatars !== undefined) S.avatarFiles = me.avatars;
    paintIdentity();
  } catch (e) {
    alert(errText(e));
  }
}

// A display name goes out cut to 24 UTF-16 code units, but never between the two
// halves of a surrogate pair: a lone half is no character at all.
function cutName(name) {
  const cut = name.slice(0, 24);
  const last = cut.charCodeAt(cut.length - 1);
  return cut.length === 24 && last >= 0xd800 && last <= 0xdbff ? cut.slice(0, 23) : cut;
}

async function editName() {
  const current = S.display || S.user || "";
  const entered = prompt("display name", current);
  if (entered === null) return;
  const name = entered.trim();
  if (name === "" || name === current) return;
  try {
    const me = await invoke("api_set_name", { displayName: cutName(name) });
    S.display = me.display_name;
    paintIdentity();
  } catch (e) {
    alert(errText(e));
  }
}

// Load errors do not bubble, so one capturing listener catches every avatar image.
document.addEventListener(
  "error",
  (ev) => {
    const t = ev.target;
    if (t instanceof HTMLImageElement && t.hasAttribute("data-avatar-img")) t.replaceWith(fixedSvg(GHOST_SVG));
  },
  true
);

/* ---------- sign-in and sign-out ---------- */

async function enter(user) {
  S.user = user;
  await refreshMe();
  await refreshLocations();
  fetchRealIp();
  show("view-app");
}

async function login() {
  $("login-err").textContent = "";
  let user;
  try {
    user = await invoke("api_login", {
      apiBase: API_BASE,
      username: $("in-user").value.trim(),
      password: $("in-pass").value,
    });
  } catch (e) {
    $("login-err").textContent = errText(e);
    return;
  }
  await enter(user);
}

async function logout() {
  for (const name of ["vpn_disconnect", "api_disconnect_server", "api_logout"]) {
    try {
      await invoke(name);
    } catch (_) {
      // Sign-out completes whatever the housekeeping says.
    }
  }
  S.connected = false;
  S.working = false;
  stopTimer();
  S.user = null;
  S.locations = [];
  S.selected = null;
  S.selKind = "res";
  S.exitIp = null;
  S.exitGeo = {};
  S.exitPending = false;
  S.connectionId += 1;
  try {
    localStorage.removeItem("qv_city");
    localStorage.removeItem("qv_kind");
  } catch (_) {
    // Nothing to forget without storage.
  }
  show("view-login");
}

/* ---------- location list ---------- */

async function refreshLocations() {
  try {
    const r = await invoke("api_locations");
    const list = isObject(r) ? r.locations : undefined;
    S.locations = Array.isArray(list) ? list : [];
    if (isObject(r) && Array.isArray(r.kinds) && r.kinds.length > 0) S.kinds = r.kinds;
  } catch (e) {
    diag("locations refresh failed:", errText(e));
  }
  if (S.selected && !S.locations.some((l) => locKey(l) === selKey())) {
    S.selected = null;
    S.selKind = S.kinds.includes("res") ? "res" : S.kinds[0];
  }
  renderLocs();
  paintMain();
}

function visibleLocations() {
  let base = S.locations;
  if (S.tab === "recents") {
    base = [];
    for (const key of S.recents) {
      const rec = S.locations.find((l) => locKey(l) === key);
      if (rec) base.push(rec);
    }
  }
  const q = $("in-search").value.toLowerCase();
  if (q.length < 2) return base;
  return base.filter(
    (l) =>
      String(l.city).toLowerCase().includes(q) ||
      String(l.label).toLowerCase().includes(q) ||
      (typeof l.exit_ip === "string" && l.exit_ip.includes(q))
  );
}

// A flag that fails while it is shown counts its holder as not drawn, so the
// holder's next paint makes the image, and tries the flag, anew.
function flagNode(url, className, holder) {
  if (!url) return fixedSvg(IC.pin);
  const img = document.createElement("img");
  img.className = className;
  img.loading = "lazy";
  img.alt = "";
  img.addEventListener(
    "error",
    () => {
      if (img.isConnected) drawn.delete(holder);
      img.replaceWith(fixedSvg(IC.pin));
    },
    { once: true }
  );
  img.src = url;
  return img;
}

// What one row shows, and the city and kind that a click on it selects.
function rowOf(rec, sel) {
  const key = locKey(rec);
  let line = "";
  if (rec.exit_ip) line += rec.exit_ip + " · ";
  if (S.kinds.length > 1) line += kindLabel(rec.kind) + " · ";
  return {
    city: rec.city,
    kind: rec.kind,
    cls: key === sel ? "loc sel" : "loc",
    title: "Connect to " + rec.label + " (" + kindLabel(rec.kind) + ")",
    flag: rec.flag,
    label: rec.label,
    line: line + "WireGuard",
    dot: S.connected && key === S.activeKey ? "dot up" : "dot",
  };
}

function rowNode(row) {
  const node = el("div", row.cls);
  node.title = row.title;
  const wrap = el("span", "flagwrap");
  wrap.appendChild(flagNode(row.flag, "flag", $("loc-list")));
  node.appendChild(wrap);
  const meta = el("div", "meta");
  meta.appendChild(el("b", "", row.label));
  meta.appendChild(el("span", "", row.line));
  node.appendChild(meta);
  node.appendChild(el("span", row.dot));
  node.addEventListener("click", () => pickLocation(row));
  return node;
}

function renderLocs() {
  for (const tab of document.querySelectorAll(".sidetab")) {
    const active = tab.dataset.tab === S.tab;
    if (tab.classList.contains("active") !== active) tab.classList.toggle("active", active);
  }
  const sel = S.selected ? selKey() : null;
  const rows = visibleLocations().map((rec) => rowOf(rec, sel));
  // A refresh that brings the same list leaves the rows, and their flags, in place.
  redraw($("loc-list"), JSON.stringify(rows), () =>
    rows.length === 0 ? [el("p", "hint", "No locations found.")] : rows.map(rowNode)
  );
}

async function pickLocation(rec) {
  // The selection must not drift from a tunnel being set up or taken down.
  if (S.working) return;
  S.selected = rec.city;
  S.selKind = rec.kind || "res";
  try {
    localStorage.setItem("qv_city", S.selected);
    localStorage.setItem("qv_kind", S.selKind);
  } catch (_) {
    // The selection still holds for this run.
  }
  renderLocs();
  paintMain();
  if (S.connected) await reconnect();
}

function pushRecent(key) {
  S.recents = [key].concat(S.recents.filter((k) => k !== key)).slice(0, 10);
  try {
    localStorage.setItem("qv_recent", JSON.stringify(S.recents));
  } catch (_) {
    // Recents then last for this run only.
  }
}

/* ---------- connection ---------- */

function seconds(since) {
  return ((Date.now() - since) / 1000).toFixed(1);
}

async function doConnectFlow(city, kind) {
  const k = kind || "res";
  const key = city + ":" + k;
  const started = Date.now();
  diag("connect start", key);
  let reply;
  try {
    reply = await invoke("api_connect", { city: city, kind: k });
  } catch (e) {
    diag("api_connect threw after", seconds(started) + "s:", errText(e));
    throw e;
  }
  const r = isObject(reply) ? reply : {};
  diag(
    "api_connect returned after",
    seconds(started) + "s",
    "profile=" + (r.profile || "(none)"),
    "exit=" + (r.exit_ip || "(pending)")
  );
  if (!r.profile) throw new Error(NO_TUNNEL);

  S.exitIp = r.exit_ip || null;
  S.exitGeo = isObject(r.exit_geo) ? r.exit_geo : {};
  S.exitPending = false;
  S.connected = true;
  S.activeKey = key;
  S.connectionId += 1;
  pushRecent(key);
  startTimer();
  fetchExitIp();

  await refreshLocations();
  const sel = selectedLoc();
  if (sel && sel.exit_ip && sel.exit_stale !== true) {
    S.exitIp = sel.exit_ip;
    S.exitGeo = isObject(sel.exit_geo) ? sel.exit_geo : {};
  }
  paintMain();
}

async function toggle() {
  if (S.working) return;
  if (!S.selected) {
    S.tab = "locations";
    renderLocs();
    return;
  }
  connError(null);
  if (S.connected) {
    S.working = true;
    S.disconnecting = true;
    paintMain();
    try {
      await invoke("vpn_disconnect");
    } catch (e) {
      connError(errText(e));
    }
    try {
      await invoke("api_disconnect_server");
    } catch (_) {
      // The service drops a forgotten tunnel on the next connect.
    }
    S.working = false;
    S.disconnecting = false;
    S.connected = false;
    S.connectionId += 1;
    S.exitIp = null;
    S.exitGeo = {};
    S.exitPending = false;
    S.activeKey = null;
    stopTimer();
    // The service has just removed the tunnel: the old exit must not linger.
    S.locations = S.locations.map((l) =>
      Object.assign({}, l, { connected: false, exit_ip: null, exit_geo: {}, exit_stale: false })
    );
    renderLocs();
    paintMain();
    refreshLocations();
    return;
  }
  S.working = true;
  paintMain();
  try {
    await doConnectFlow(S.selected, S.selKind);
    diag("connect flow done, connected =", S.connected);
  } catch (e) {
    diag("connect flow failed:", errText(e));
    connError(errText(e));
  }
  S.working = false;
  paintMain();
}

async function reconnect() {
  if (S.working || !S.selected) return;
  connError(null);
  S.working = true;
  S.connected = false;
  S.exitIp = null;
  S.exitGeo = {};
  S.exitPending = false;
  S.connectionId += 1;
  paintMain();
  // Releasing the old server tunnel matters: otherwise both locations stay up.
  for (const name of ["vpn_disconnect", "api_disconnect_server"]) {
    try {
      await invoke(name);
    } catch (_) {
      // The new connection goes ahead regardless.
    }
  }
  try {
    await doConnectFlow(S.selected, S.selKind);
    diag("reconnect flow done, connected =", S.connected);
  } catch (e) {
    diag("reconnect flow failed:", errText(e));
    connError(errText(e));
    S.connected = false;
    stopTimer();
  }
  S.working = false;
  paintMain();
}

/* ---------- timer and probes ---------- */

function startTimer() {
  stopTimer();
  S.connSince = Date.now();
  let polls = 0;
  let nextLocations = 0;
  let nextExit = 0;
  S.timer = setInterval(() => {
    if (!S.connected) return;
    paintMain();
    const elapsed = Date.now() - S.connSince;
    const sel = selectedLoc();
    const resolved = !!(
      sel &&
      sel.exit_ip &&
      sel.exit_stale !== true &&
      isObject(sel.exit_geo) &&
      sel.exit_geo.city
    );
    if (sel && sel.exit_ip && !S.exitIp) {
      S.exitIp = sel.exit_ip;
      S.exitGeo = isObject(sel.exit_geo) ? sel.exit_geo : {};
      diag("exit resolved from server:", S.exitIp);
    }
    if ((!S.exitIp || !S.exitGeo.city) && !resolved && elapsed >= nextLocations) {
      nextLocations = elapsed + 5000;
      refreshLocations();
    }
    if (!S.exitIp && elapsed >= nextExit) {
      nextExit = elapsed + 7000;
      fetchExitIp();
    }
    if (!S.exitIp && !(sel && sel.exit_ip)) {
      polls += 1;
      if (polls >= 30) {
        polls = 0;
        refreshLocations().then(() => {
          if (!S.connected) return;
          const now = selectedLoc();
          if (!now || (!now.exit_ip && now.connected !== true)) {
            S.connected = false;
            stopTimer();
            connError(GAVE_UP);
            paintMain();
          }
        });
      }
    }
  }, 1000);
}

function stopTimer() {
  if (S.timer !== null) clearInterval(S.timer);
  S.timer = null;
}

function ipText(reply) {
  const ip = isObject(reply) ? reply.ip : undefined;
  return ip === undefined || ip === null ? "" : String(ip).trim();
}

function geoOf(reply) {
  const c = isObject(reply.connection) ? reply.connection : {};
  const geo = { city: reply.city, region: reply.region, country: reply.country };
  const org = c.isp || c.org;
  if (org) geo.org = org;
  return geo;
}

async function fetchRealIp() {
  try {
    const ip = ipText(await invoke("api_geo"));
    S.realIp = IP_RE.test(ip) ? ip : null;
  } catch (_) {
    S.realIp = null;
  }
  paintMain();
}

async function fetchExitIp() {
  if (!S.connected || S.exitIp || S.exitPending) return;
  const generation = S.connectionId;
  S.exitPending = true;
  const current = () => S.connected && S.connectionId === generation;
  try {
    const reply = await invoke("api_geo");
    if (current()) {
      const ip = ipText(reply);
      if (IP_RE.test(ip)) {
        S.exitIp = ip;
        S.exitGeo = geoOf(reply);
        diag("exit measured in-tunnel:", ip, (reply.city || "") + (reply.country ? " " + reply.country : ""));
      } else {
        diag("exit fetch: response had no valid ip:", ip.slice(0, 60));
      }
    }
  } catch (e) {
    if (current()) diag("exit fetch failed:", errText(e));
  }
  // A newer connection's probe keeps its own in-flight mark.
  if (S.connectionId === generation) S.exitPending = false;
  paintMain();
}

/* ---------- main pane ---------- */

function exitOf(rec) {
  return {
    ip: S.exitIp || rec.exit_ip || null,
    geo: S.exitIp ? S.exitGeo : isObject(rec.exit_geo) ? rec.exit_geo : {},
    stale: rec.exit_stale === true && !S.exitIp,
  };
}

function geoLabel(geo, fallback) {
  const g = isObject(geo) ? geo : {};
  let label = [g.city, g.region].filter((p) => p).join(", ");
  if (g.country) label += (label ? " " : "") + g.country;
  return label || fallback;
}

function fmtDur(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const secs = total % 60;
  return Math.floor(total / 60) + ":" + (secs < 10 ? "0" : "") + secs;
}

function setFlag(rec) {
  const holder = $("cc-flag");
  const url = (rec && rec.flag) || "";
  // One that loaded stays as it is; one that failed is made anew (flagNode).
  redraw(holder, url, () => [flagNode(url, "cc-flagimg", holder)]);
}

function setExitTag(ip, stale) {
  const tag = $("exit-tag");
  if (!ip) {
    setText(tag, "");
    setHidden(tag, true);
    return;
  }
  setText(tag, stale ? ip + " · last known" : ip);
  setHidden(tag, false);
}

function connError(text) {
  const line = $("conn-err");
  if (text === null || text === undefined) {
    setText(line, "");
    setHidden(line, true);
    return;
  }
  setText(line, text);
  setHidden(line, false);
}

function setState(state, icon, title, sub) {
  setClass($("banner"), "status-header " + state);
  setClass($("status-gradient"), "gradient " + state);
  setIcon($("banner-ic"), icon);
  setText($("banner-title"), title);
  setText($("banner-sub"), sub);
}

function setToggle(text, variant, enabled) {
  const b = $("btn-toggle");
  setText(b, text);
  setClass(b, "btn " + variant + " large");
  if (b.disabled !== !enabled) b.disabled = !enabled;
}

function paintMain() {
  const sel = selectedLoc();
  setFlag(sel);
  const change = $("btn-change");
  if (S.working) {
    if (S.disconnecting) {
      setState("connecting", IC.gear, "Disconnecting", "• Your traffic will no longer be protected");
      setToggle("Disconnecting…", "secondary", false);
    } else {
      setState("connecting", IC.gear, "Connecting", "• Protecting your digital identity...");
      setToggle("Connecting…", "secondary", false);
    }
    setHidden(change, true);
    setHidden($("exit-tag"), true);
  } else if (S.connected && sel) {
    const exit = exitOf(sel);
    setState("protected", IC.lockClosed, "Protected", "• " + sel.label + " · connected for " + fmtDur(Date.now() - S.connSince));
    setToggle("Disconnect", "disruptive", true);
    setHidden(change, false);
    setExitTag(exit.ip, exit.stale);
    setText($("cc-title"), geoLabel(exit.geo, sel.label));
    setText($("cc-sub"), exit.ip || "locating exit…");
  } else {
    setState("unprotected", IC.lockOpen, "Unprotected", "• Encrypt your online activity by connecting to a location.");
    setToggle("Connect", "primary", true);
    setHidden(change, true);
    setExitTag(sel ? sel.exit_ip : null, !!sel && sel.exit_stale === true);
    setText($("cc-title"), sel ? sel.label : "No location selected");
    setText($("cc-sub"), sel && sel.exit_ip ? sel.exit_ip : S.selected ? "Ready to connect" : "Pick a location on the left");
  }
  paintDetails(sel);
}

function textCell(label, value, cls) {
  const cell = el("div", "cell");
  cell.appendChild(el("div", "k", label));
  cell.appendChild(el("div", cls ? "v " + cls : "v", value));
  return cell;
}

// The facts of the details grid for the selected location, as [label, value,
// class of the value] in display order.
function detailFacts(sel) {
  if (!(S.connected && sel)) {
    return [["Your IP address", S.realIp || "—"], ["Location", sel ? sel.label : "—"], ["Protocol", "WireGuard"]];
  }
  const exit = exitOf(sel);
  const g = isObject(exit.geo) ? exit.geo : {};
  const facts = [
    ["VPN IP", exit.ip || "locating…", "ok"],
    ["Location", geoLabel(g, sel.label)],
    ["Exit type", kindLabel(sel.kind)],
  ];
  const area = [g.city, g.region].filter((p) => p).join(", ");
  if (area) facts.push(["Area", area]);
  if (g.country) facts.push(["Country", g.country]);
  if (g.org) facts.push(["Provider", g.org]);
  facts.push(["Protocol", "WireGuard"], ["Session", "Active", "ok"]);
  return facts;
}

function paintDetails(sel) {
  const grid = $("details");
  const facts = detailFacts(sel);
  setClass(grid, "details c" + (S.connected && sel ? Math.min(facts.length, 7) : 3));
  // The cells are made anew only when one of their facts changed.
  redraw(grid, JSON.stringify(facts), () => facts.map((f) => textCell(f[0], f[1], f[2])));
}

/* ---------- diagnostics ---------- */

function two(n) {
  return (n < 10 ? "0" : "") + n;
}

function diag(...parts) {
  const now = new Date();
  const ms = now.getUTCMilliseconds();
  const stamp =
    two(now.getUTCHours()) + ":" + two(now.getUTCMinutes()) + ":" + two(now.getUTCSeconds()) + "." +
    (ms < 100 ? (ms < 10 ? "00" : "0") : "") + ms;
  const text = parts.map((p) => (p === undefined || p === null ? "" : String(p))).join(" ");
  const line = "[" + stamp + "] " + text;
  DIAG.push(line);
  if (DIAG.length > DIAG_LIMIT) DIAG.shift();
  try {
    console.log("[qv]", line);
  } catch (_) {
    // A missing console must not stop the page.
  }
  if ($("diag-log") && settingsVisible()) renderDiag();
}

function renderDiag() {
  const box = $("diag-log");
  box.textContent = DIAG.length ? DIAG.join("\n") : NO_EVENTS;
  box.scrollTop = box.scrollHeight;
}

function copyDiag() {
  try {
    navigator.clipboard.writeText(DIAG.join("\n")).catch(() => {});
  } catch (_) {
    // Nothing to show: copying is a convenience.
  }
}

/* ---------- wiring and start ---------- */

$("login-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  login();
});
$("btn-toggle").addEventListener("click", toggle);
$("btn-change").addEventListener("click", () => {
  S.tab = "locations";
  renderLocs();
});
$("in-search").addEventListener("input", renderLocs);
for (const tab of document.querySelectorAll(".sidetab")) {
  tab.addEventListener("click", () => {
    S.tab = tab.dataset.tab;
    renderLocs();
  });
}
$("side-settings").addEventListener("click", () => {
  show("view-settings");
  renderDiag();
});
$("side-account").addEventListener("click", () => show("view-account"));
$("row-account").addEventListener("click", () => show("view-account"));
$("btn-back-settings").addEventListener("click", () => show("view-app"));
$("btn-back-account").addEventListener("click", () => show("view-settings"));
$("btn-logout").addEventListener("click", logout);
$("btn-edit-name").addEventListener("click", editName);
$("btn-diag-copy").addEventListener("click", copyDiag);

setIcon($("side-settings"), IC.gear);
setIcon($("banner-ic"), IC.lockOpen);

invoke("api_restore")
  .then(enter)
  .catch(() => show("view-login"));
