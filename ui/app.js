"use strict";

// Lockwell's page. Every piece of data comes from a backend command through `call`; the page
// keeps only view state. Anything from the backend that goes into markup passes through `esc`;
// decrypted values never enter markup at all, they are written as text after rendering.

const NAV_COLLAPSED = 6;
const DOTS = "•".repeat(22);
const LABEL_DELAY_MS = 350;
// Password managers clear a copied secret after a short while; so do we, unless the user
// has copied something else in the meantime.
const CLIPBOARD_CLEAR_MS = 45000;
const ENV_FILE = /(^|[\\/])\.?env(\.|$)|\.env$/i;

const state = {
  status: null,
  projects: [],
  project: null,
  shown: new Set(),
  showAll: false,
  navExpanded: false,
  query: "",
  teams: [],
  teamId: null,
  teamMembers: [],
  update: null, // the last update record that offered a newer version
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Host bridge. In the desktop window the web view offers a script message handler named
// "lockwell" whose postMessage answers a promise; in a browser (`lockwell serve`) commands are
// POST /ipc/{command} on this origin with the per-launch token from the URL fragment.

const bridge = (() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.lockwell;
  if (native) {
    return { kind: "webview", invoke: (cmd, args) => native.postMessage({ cmd, args: args || {} }) };
  }
  let token = sessionStorage.getItem("lockwell-token") || "";
  if (location.hash.length > 1) {
    token = decodeURIComponent(location.hash.slice(1));
    sessionStorage.setItem("lockwell-token", token);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return {
    kind: "browser",
    async invoke(cmd, args) {
      const res = await fetch("/ipc/" + encodeURIComponent(cmd), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Lockwell-Token": token },
        body: JSON.stringify(args || {}),
      });
      const text = await res.text();
      if (!res.ok) throw text || `The app answered ${res.status}.`;
      return text === "" ? null : JSON.parse(text);
    },
  };
})();

function invoke(cmd, args) {
  return bridge.invoke(cmd, args || {});
}

// Host services: file dialogs and the clipboard. A browser has no native dialogs, so there the
// page asks for the path in its own dialog.
const host = {
  async openFile(title) {
    if (bridge.kind === "webview") return invoke("host:open_dialog", { title, multiple: false });
    return askPath(title, "Open", "/home/you/project/.env");
  },
  async saveFile(title, defaultName) {
    if (bridge.kind === "webview") return invoke("host:save_dialog", { title, name: defaultName });
    return askPath(title, "Save", `/home/you/project/${defaultName}`);
  },
  writeClipboard(text) {
    if (bridge.kind === "webview") return invoke("host:clipboard_write", { text });
    return navigator.clipboard.writeText(text);
  },
  readClipboard() {
    if (bridge.kind === "webview") return invoke("host:clipboard_read", {});
    return navigator.clipboard.readText();
  },
  // The window has no title bar; a press on a drag region asks the host to move the window.
  startDrag(e) {
    if (bridge.kind === "webview") invoke("host:start_drag", { x: e.screenX, y: e.screenY }).catch(() => {});
  },
};

async function askPath(title, okLabel, example) {
  const r = await ask(title, field("Path", "path", example) +
    "<p>Type the full path of the file on this computer.</p>", okLabel);
  return r && r.path ? r.path : null;
}

let clipboardTimer = null;
async function copyText(text) {
  await host.writeClipboard(text);
  clearTimeout(clipboardTimer);
  clipboardTimer = setTimeout(() => clearClipboardIfHolds(text), CLIPBOARD_CLEAR_MS);
}

async function clearClipboardIfHolds(text) {
  let current;
  try {
    current = await host.readClipboard();
  } catch (_) {
    current = text; // cannot look: clearing is the safer mistake for a secret
  }
  if (current === text) host.writeClipboard("").catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Formatting.

function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function when(iso) {
  if (typeof iso !== "string" || iso.trim() === "") return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "—";
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getMonth() + 1)}/${two(d.getDate())}/${d.getFullYear()}`;
}

function tint(seed) {
  let h = 0;
  for (const c of String(seed ?? "")) h = (h * 31 + c.codePointAt(0)) % 360;
  return `hsl(${h}, 44%, 42%)`;
}

function nameFromEmail(address) {
  const text = address ?? "";
  const name = text.split("@")[0].replace(/[._-]+/g, " ").trim();
  if (name) return name.replace(/(^|\s)(\S)/gu, (_, gap, first) => gap + first.toUpperCase());
  return text || "Unknown";
}

function initial(name) {
  return (Array.from(name)[0] || "?").toUpperCase();
}

function plural(n, one, many) {
  return n === 1 ? one : many;
}

function icon(id, cls = "i") {
  return `<svg class="${cls}" aria-hidden="true"><use href="#${id}"/></svg>`;
}

// ---------------------------------------------------------------------------------------------
// Progress feedback, toasts.

const BUSY_LABELS = {
  status: "Checking this Mac…",
  install_update: "Downloading and verifying…",
  restart_app: "Restarting…",
  setup: "Creating your key…",
  reset: "Releasing this account…",
  list_projects: "Loading projects…",
  project_detail: "Decrypting…",
  create_project: "Creating project…",
  set_key: "Encrypting…",
  delete_key: "Removing…",
  import_env: "Encrypting and uploading…",
  export_env: "Writing .env…",
  add_member: "Re-encrypting to include them…",
  remove_member: "Re-encrypting without them…",
  list_teams: "Loading teams…",
  team_members: "Loading team…",
  update_team: "Saving…",
  invite_to_team: "Sending invitation…",
  set_member_permissions: "Updating permissions…",
  revoke_invite: "Withdrawing invitation…",
  set_my_name: "Saving your name…",
  reset_account: "Generating a new key…",
  delete_account: "Deleting everything…",
  my_fingerprint: null,
};

const busy = { inFlight: 0, label: null, timer: null };
let toastTimer = null;
let toastIsBusy = false;

function errorText(err) {
  if (typeof err === "string") return err;
  if (err && err.message) return err.message;
  return String(err);
}

// The only way screens reach the backend. `label` undefined means "the command's own label";
// null means "bar only".
async function call(cmd, args, label) {
  const text = label !== undefined ? label : (cmd in BUSY_LABELS ? BUSY_LABELS[cmd] : "Working…");
  startBusy(text);
  try {
    return await invoke(cmd, args);
  } catch (err) {
    toast(errorText(err), true);
    throw err;
  } finally {
    endBusy();
  }
}

function startBusy(label) {
  busy.inFlight += 1;
  document.body.classList.add("working");
  if (label !== null && busy.label === null) {
    busy.label = label;
    clearTimeout(busy.timer);
    busy.timer = setTimeout(() => {
      if (busy.inFlight > 0 && busy.label !== null) showBusyToast(busy.label);
    }, LABEL_DELAY_MS);
  }
}

function endBusy() {
  busy.inFlight = Math.max(0, busy.inFlight - 1);
  if (busy.inFlight > 0) return;
  document.body.classList.remove("working");
  clearTimeout(busy.timer);
  busy.timer = null;
  busy.label = null;
  if (toastIsBusy) hideToast();
}

function busyStep(label) {
  busy.label = label;
  if (busy.inFlight > 0) showBusyToast(label);
}

function showBusyToast(label) {
  const t = $("toast");
  const spinner = document.createElement("span");
  spinner.className = "spinner";
  spinner.setAttribute("aria-hidden", "true");
  t.replaceChildren(spinner, document.createTextNode(label));
  t.className = "toast busy";
  t.hidden = false;
  toastIsBusy = true;
  clearTimeout(toastTimer);
}

function toast(message, bad) {
  const t = $("toast");
  t.textContent = String(message);
  t.className = bad ? "toast bad" : "toast";
  t.hidden = false;
  toastIsBusy = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, bad ? 8000 : 4000);
}

function hideToast() {
  $("toast").hidden = true;
  toastIsBusy = false;
}

// Actions started from the page: a failed command has already shown its toast, so its
// rejection ends the action quietly.
function action(fn) {
  return (...args) => { Promise.resolve().then(() => fn(...args)).catch(() => {}); };
}

// ---------------------------------------------------------------------------------------------
// The modal dialog.

let dialogFinish = null;

function field(label, name, placeholder) {
  return `<label class="field"><span>${esc(label)}</span>` +
    `<input type="text" data-name="${esc(name)}" placeholder="${esc(placeholder)}" ` +
    `spellcheck="false" autocomplete="off" autocapitalize="off"></label>`;
}

function clearDialogInputs() {
  for (const input of $("dlg-body").querySelectorAll("input, textarea")) input.value = "";
}

function ask(title, body, okLabel, danger) {
  if (dialogFinish) dialogFinish(null); // a dialog still waiting counts as cancelled
  const dlg = $("dlg");
  const ok = $("dlg-ok");
  const cancel = $("dlg-cancel");
  $("dlg-title").textContent = title;
  $("dlg-body").innerHTML = body;
  clearDialogInputs();
  ok.textContent = okLabel || "OK";
  ok.className = danger ? "btn-ok danger" : "btn-ok";
  return new Promise((resolve) => {
    const finish = (result) => {
      clearDialogInputs();
      $("dlg-body").replaceChildren();
      ok.onclick = null;
      cancel.onclick = null;
      dlg.oncancel = null;
      dlg.onkeydown = null;
      dialogFinish = null;
      if (dlg.open) dlg.close();
      resolve(result);
    };
    dialogFinish = finish;
    ok.onclick = () => {
      const values = {};
      for (const input of $("dlg-body").querySelectorAll("[data-name]")) {
        values[input.dataset.name] = input.value.trim();
      }
      finish(values);
    };
    cancel.onclick = () => finish(null);
    dlg.oncancel = (e) => { e.preventDefault(); finish(null); };
    dlg.onkeydown = (e) => {
      if (e.key === "Enter" && e.target.matches("input[data-name]")) { e.preventDefault(); ok.click(); }
    };
    if (!dlg.open) dlg.showModal();
    const first = $("dlg-body").querySelector("input");
    (first || (danger ? cancel : ok)).focus();
  });
}

// Closes the open dialog as if cancelled (the people picker chooses by closing).
function closeDialog() {
  if (dialogFinish) dialogFinish(null);
}

// ---------------------------------------------------------------------------------------------
// The popup menu.

let menuAnchor = null;
let menuActions = [];

function openMenu(anchor, items) {
  const menu = $("menu");
  menu.replaceChildren();
  menuActions = [];
  for (const item of items) {
    if (item === "-") {
      const sep = document.createElement("div");
      sep.className = "sep";
      sep.setAttribute("role", "separator");
      menu.append(sep);
    } else if (item.note) {
      const note = document.createElement("div");
      note.className = "note";
      note.textContent = item.note;
      menu.append(note);
    } else {
      const button = document.createElement("button");
      button.type = "button";
      button.setAttribute("role", "menuitem");
      button.dataset.i = String(menuActions.length);
      button.className = item.danger ? "danger" : "";
      button.textContent = item.label;
      menuActions.push(item.run);
      menu.append(button);
    }
  }
  menu.hidden = false;
  const r = anchor.getBoundingClientRect();
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const top = Math.min(r.bottom + 8, window.innerHeight - h - 12);
  let left = r.left + w > window.innerWidth - 12 ? r.right - w : r.left;
  left = Math.max(12, left);
  menu.style.top = `${top}px`;
  menu.style.left = `${left}px`;
  if (menuAnchor && menuAnchor !== anchor) menuAnchor.setAttribute("aria-expanded", "false");
  menuAnchor = anchor;
  anchor.setAttribute("aria-expanded", "true");
  const first = menu.querySelector("button");
  if (first) first.focus();
}

function closeMenu() {
  const menu = $("menu");
  if (menu.hidden) return;
  menu.hidden = true;
  menu.replaceChildren();
  menuActions = [];
  if (menuAnchor) menuAnchor.setAttribute("aria-expanded", "false");
  menuAnchor = null;
}

function wireMenu() {
  const menu = $("menu");
  menu.addEventListener("click", (e) => {
    const button = e.target.closest("button[data-i]");
    if (!button) return;
    const run = menuActions[Number(button.dataset.i)];
    const anchor = menuAnchor;
    closeMenu();
    if (anchor) anchor.focus();
    if (run) run();
  });
  menu.addEventListener("keydown", (e) => {
    const buttons = [...menu.querySelectorAll("button")];
    const at = buttons.indexOf(document.activeElement);
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      const anchor = menuAnchor;
      closeMenu();
      if (anchor) anchor.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    }
  });
  document.addEventListener("mousedown", (e) => {
    if (menu.hidden || menu.contains(e.target)) return;
    if (menuAnchor && menuAnchor.contains(e.target)) return; // the anchor's click toggles
    closeMenu();
  });
}

function toggleMenu(anchor, items) {
  if (menuAnchor === anchor) closeMenu();
  else openMenu(anchor, items);
}

// ---------------------------------------------------------------------------------------------
// Views, boot, setup.

function view(name) {
  $("v-setup").hidden = name !== "setup";
  $("v-main").hidden = name !== "main";
}

async function boot() {
  wire();
  try {
    state.status = await call("status", {});
  } catch (_) {
    return;
  }
  if (!state.status.ready) {
    showSetup(state.status.relay_url);
    return;
  }
  view("main");
  silentUpdateCheck(); // first and never awaited: a slow update server must not delay the page
  await loadProjects().catch(() => {});
}

function showSetup(relayUrl) {
  $("relay").value = relayUrl || "";
  view("setup");
  $("email").focus();
}

async function doSetup() {
  const email = $("email").value.trim();
  if (!email) {
    toast("Enter your email first.", true);
    return;
  }
  const button = $("setup-go");
  button.disabled = true;
  try {
    state.status = await call("setup", { email, relayUrl: $("relay").value.trim() });
    view("main");
    await loadProjects();
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Updates: the silent check at boot, the top-bar prompt, installing and the manual fallback.

async function silentUpdateCheck() {
  try {
    const r = await invoke("check_update", {});
    if (r && r.available) showUpdateAvailable(r);
  } catch (_) {
    // silent by design: the button simply stays as it is
  }
}

function showUpdateAvailable(record) {
  state.update = record;
  const pro = $("pro");
  pro.classList.add("update");
  pro.textContent = "Update Available";
  pro.title = `Lockwell ${record.version} — you are on ${record.current}`;
}

function pressSlotButton() {
  if (!state.update) {
    toast("There is no Pro plan yet — this button is from the design, not wired to anything.");
    return;
  }
  action(openUpdatePrompt)(state.update);
}

async function openUpdatePrompt(update) {
  let body = `<p>You are running ${esc(update.current)}.</p>`;
  if (update.notes) body += `<p class="notes">${esc(update.notes)}</p>`;
  body += "<p>Lockwell downloads it, checks its signature, installs it and restarts. Your projects, your key and everything in your Keychain are untouched — updating replaces the app, not your data.</p>";
  const ok = await ask(`Lockwell ${update.version} is available`, body, "Install and restart");
  if (!ok) return;
  let result;
  try {
    result = await call("install_update", {});
  } catch (err) {
    await offerManualInstall(update, errorText(err));
    return;
  }
  if (!result || result.installed !== true) {
    toast("There was nothing to install.");
    return;
  }
  toast(`Lockwell ${result.version ?? update.version} installed. Restarting…`);
  await call("restart_app", {}, null);
}

async function offerManualInstall(update, error) {
  const ok = await ask("Install it manually",
    `<p>The in-app update could not complete, so nothing was changed and you are still on ${esc(update.current)}.</p>` +
    `<p class="warn pre">${esc(error)}</p>` +
    `<p>You can download ${esc(update.version)} from the site and replace the app yourself.</p>`,
    "Open download page");
  if (!ok) return;
  await call("open_download", { url: update.url }, "Opening…").catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Projects: sidebar, loading, opening.

async function loadProjects(selectId) {
  let reply;
  try {
    reply = await call("list_projects", {});
  } catch (err) {
    showLoadFailure(errorText(err));
    throw err;
  }
  state.projects = (reply && Array.isArray(reply.projects)) ? reply.projects : [];
  renderNav();
  const openId = state.project && state.project.project ? state.project.project.id : null;
  const ids = state.projects.map((p) => p.id);
  let target = null;
  if (selectId !== undefined && selectId !== null) target = selectId;
  else if (openId !== null && ids.includes(openId)) target = openId;
  else if (ids.length > 0) target = ids[0];
  if (target !== null) {
    showEmptyState(false);
    await openProject(target);
  } else {
    state.project = null;
    showEmptyState(true);
  }
}

function showLoadFailure(text) {
  state.projects = [];
  state.project = null;
  $("nav-list").replaceChildren();
  $("view-all").hidden = true;
  $("keys").replaceChildren();
  $("no-projects").hidden = true;
  $("main-head").hidden = false;
  $("p-name").textContent = "—";
  for (const id of ["add-key", "show-all", "project-menu", "table-wrap", "dropzone", "side-card"]) $(id).hidden = true;
  const box = $("keys-empty");
  box.replaceChildren();
  const message = document.createElement("div");
  message.className = "pre";
  message.textContent = text;
  box.append(message);
  if (text.includes("doesn't recognise your account")) {
    const again = document.createElement("button");
    again.type = "button";
    again.className = "pill";
    again.textContent = "Register again";
    again.addEventListener("click", action(registerAgain));
    box.append(again);
  }
  box.hidden = false;
}

async function registerAgain() {
  const outcome = await call("reset", {});
  state.status = outcome ? outcome.status : null;
  if (outcome && outcome.warning) toast(outcome.warning, true);
  $("email").value = "";
  showSetup(state.status ? state.status.relay_url : "");
}

function showEmptyState(empty) {
  $("no-projects").hidden = !empty;
  $("new-project").classList.toggle("flush", empty);
  if (!empty) return;
  for (const id of ["main-head", "table-wrap", "keys-empty", "dropzone", "side-card", "add-person"]) $(id).hidden = true;
  $("keys").replaceChildren();
  $("people").replaceChildren();
}

function renderNav() {
  const openId = state.project && state.project.project ? state.project.project.id : null;
  const list = state.navExpanded ? state.projects : state.projects.slice(0, NAV_COLLAPSED);
  $("nav-list").innerHTML = list.map((p) => {
    const on = p.id === openId;
    return `<button type="button" class="nav-item${on ? " on" : ""}" data-id="${esc(p.id)}"` +
      `${on ? ' aria-current="true"' : ""}>${esc(p.name)}</button>`;
  }).join("");
  const viewAll = $("view-all");
  viewAll.hidden = state.projects.length <= NAV_COLLAPSED;
  viewAll.textContent = state.navExpanded ? "Show Less" : "View All";
  $("new-project").classList.toggle("flush", state.projects.length === 0);
}

async function openProject(id) {
  const detail = await call("project_detail", { projectId: id });
  state.project = detail;
  state.shown = new Set();
  state.showAll = false;
  renderNav();
  renderProject();
}

function reopenProject() {
  return openProject(currentProjectId());
}

function currentProjectId() {
  return state.project && state.project.project ? state.project.project.id : null;
}

// ---------------------------------------------------------------------------------------------
// The values table.

function projectKeys() {
  return state.project && Array.isArray(state.project.keys) ? state.project.keys : [];
}

function isRevealed(key) {
  return key.readable === true && (state.showAll || state.shown.has(key.name));
}

function renderProject() {
  const p = state.project;
  if (!p) return;
  for (const id of ["add-key", "show-all", "project-menu"]) $(id).hidden = false;
  $("main-head").hidden = false;
  $("no-projects").hidden = true;
  $("p-name").textContent = p.project ? p.project.name : "";
  $("show-all").textContent = state.showAll ? "Hide All" : "Show All";
  const keys = projectKeys();
  const query = state.query.toLowerCase();
  const kept = query ? keys.filter((k) => String(k.name).toLowerCase().includes(query)) : keys;
  const empty = $("keys-empty");
  if (keys.length === 0) {
    $("dropzone").hidden = false;
    $("table-wrap").hidden = true;
    empty.hidden = true;
  } else {
    $("dropzone").hidden = true;
    $("table-wrap").hidden = false;
    empty.hidden = kept.length > 0;
    empty.textContent = kept.length > 0 ? "" : `Nothing matches “${state.query}”.`;
  }
  $("keys").innerHTML = kept.map(keyRow).join("");
  fillRevealedValues(kept);
  renderPeople();
}

function keyRow(key) {
  const name = esc(key.name);
  const revealed = isRevealed(key);
  let cell;
  if (key.readable !== true) cell = '<span class="unreadable">can’t read — added before you joined</span>';
  else if (revealed) cell = `<span class="val" data-name="${name}"></span>`;
  else cell = `<span class="dots" role="img" aria-label="Hidden value">${DOTS}</span>`;
  let actions = "";
  if (key.readable === true) {
    const eye = revealed ? ["Hide", "i-eye-off"] : ["Reveal", "i-eye"];
    actions += `<button type="button" class="icon-btn eye" data-act="reveal" title="${eye[0]}" aria-label="${eye[0]}">${icon(eye[1])}</button>`;
    actions += `<button type="button" class="icon-btn hover-only" data-act="copy" title="Copy" aria-label="Copy">${icon("i-copy")}</button>`;
  }
  actions += `<button type="button" class="icon-btn hover-only" data-act="delete" title="Delete" aria-label="Delete">${icon("i-x")}</button>`;
  return `<tr data-name="${name}"><td class="k-name">${name}</td>` +
    `<td class="k-val"><div class="val-cell"><span class="vslot">${cell}</span><span class="acts">${actions}</span></div></td>` +
    `<td class="k-date">${esc(when(key.updated_at))}</td></tr>`;
}

// Decrypted values are written as text into their spans, never as markup.
function fillRevealedValues(keys) {
  const byName = new Map(keys.filter(isRevealed).map((k) => [k.name, k.value]));
  for (const span of $("keys").querySelectorAll("span.val")) {
    span.textContent = byName.get(span.dataset.name) ?? "";
  }
}

function keyByName(name) {
  return projectKeys().find((k) => k.name === name);
}

function onKeysClick(e) {
  const button = e.target.closest("button[data-act]");
  if (!button) return;
  const key = keyByName(button.closest("tr").dataset.name);
  if (!key) return;
  if (button.dataset.act === "reveal") toggleReveal(key);
  else if (button.dataset.act === "copy") action(copyValue)(key);
  else if (button.dataset.act === "delete") action(deleteValue)(key);
}

function toggleReveal(key) {
  if (state.showAll) {
    // Leaving "all shown" through one row keeps the other rows shown.
    state.showAll = false;
    state.shown = new Set(projectKeys().filter((k) => k.readable === true).map((k) => k.name));
  }
  if (state.shown.has(key.name)) state.shown.delete(key.name);
  else state.shown.add(key.name);
  renderProject();
}

function toggleShowAll() {
  state.showAll = !state.showAll;
  state.shown = new Set();
  renderProject();
}

async function copyValue(key) {
  try {
    await copyText(key.value ?? "");
  } catch (err) {
    toast(`Could not copy: ${errorText(err)}`, true);
    return;
  }
  toast(`${key.name} copied.`);
}

async function deleteValue(key) {
  const ok = await ask(`Delete ${key.name}?`,
    "<p>This removes the encrypted value from the relay. Anyone who already pulled it still has their copy.</p>",
    "Delete", true);
  if (!ok) return;
  await call("delete_key", { projectId: currentProjectId(), name: key.name });
  await reopenProject();
}

async function addValue() {
  if (!state.project) {
    toast("Create a project first.", true);
    return;
  }
  const r = await ask("Add a value",
    field("Name", "name", "DATABASE_URL") + field("Value", "value", "postgres://…") +
    "<p>Encrypted on this Mac, to every member’s public key, before it leaves.</p>",
    "Encrypt & save");
  if (!r || !r.name || !r.value) return;
  await call("set_key", { projectId: currentProjectId(), name: r.name, value: r.value }, `Encrypting ${r.name}…`);
  await reopenProject();
  toast(`${r.name} encrypted and saved.`);
}

function onSearch() {
  state.query = $("q").value.trim();
  if (state.project) renderProject();
}

function onSearchKey(e) {
  if (e.key !== "Escape") return;
  $("q").value = "";
  state.query = "";
  if (state.project) renderProject();
}

// ---------------------------------------------------------------------------------------------
// Project actions: create, delete, import, export, dropped files.

async function createProject() {
  const r = await ask("New project", field("Name", "name", "acme-api"), "Create");
  if (!r || !r.name) return;
  const reply = await call("create_project", { name: r.name });
  await loadProjects(reply && reply.project ? reply.project.id : undefined);
}

function projectMenu() {
  if (!state.project) return;
  toggleMenu($("project-menu"), [
    { label: "Import .env…", run: action(importViaDialog) },
    { label: "Save .env…", run: action(exportViaDialog) },
    "-",
    { label: "Delete project…", danger: true, run: action(deleteProject) },
  ]);
}

function deleteProjectBody(n, others) {
  let html = others > 0
    ? `<p><b>This deletes the project for everyone.</b> You and ${others} other ${plural(others, "person", "people")} lose access the moment you confirm — it is removed from the team, not just from your Mac.</p>`
    : "<p><b>This deletes the project.</b></p>";
  html += `<p>${n === 1 ? "Its one value is" : `All ${n} values are`} erased from the relay. There is no undo, and no copy on the server to restore from.</p>`;
  html += others > 0
    ? '<p class="warn">The one thing it cannot undo: anyone who exported a .env — with Save .env here, or <code>lockwell pull</code> — still has that file on their own machine. Nothing can reach onto their laptop and unwrite it. If those secrets matter, rotate them at the source.</p>'
    : '<p class="warn">If you exported a .env from this project, that file stays on your disk — deleting here does not remove it.</p>';
  return html;
}

async function deleteProject() {
  const p = state.project;
  if (!p) return;
  const name = p.project ? p.project.name : "";
  const members = Array.isArray(p.members) ? p.members : [];
  const others = Math.max(0, members.length - 1);
  const ok = await ask(`Delete ${name}?`, deleteProjectBody(projectKeys().length, others), "Delete project", true);
  if (!ok) return;
  const reply = await call("delete_project", { projectId: currentProjectId() }, `Deleting ${name}…`);
  toast(`${reply && reply.deleted ? reply.deleted.name : name} deleted.`);
  state.project = null;
  await loadProjects();
}

function importedToast(n) {
  toast(`Encrypted and uploaded ${n} ${plural(n, "value", "values")}.`);
}

async function importViaDialog() {
  if (!state.project) return;
  const projectId = currentProjectId();
  const path = await host.openFile("Choose a .env file");
  if (!path) return;
  const r = await call("import_env", { projectId, path });
  await openProject(projectId);
  importedToast(r ? r.imported : 0);
}

async function exportViaDialog() {
  if (!state.project) return;
  const projectId = currentProjectId();
  const path = await host.saveFile("Save .env", ".env");
  if (!path) return;
  const r = await call("export_env", { projectId, path });
  const n = r ? r.written : 0;
  toast(`Wrote ${n} ${plural(n, "value", "values")} to ${r ? r.path : path} (mode 600).`);
}

function onHostDrag(e) {
  const detail = e.detail || {};
  const zone = $("dropzone");
  if (detail.type === "over") {
    zone.classList.add("over");
    return;
  }
  zone.classList.remove("over");
  if (detail.type === "drop") action(importDropped)(Array.isArray(detail.paths) ? detail.paths : []);
}

async function importDropped(paths) {
  if (!state.project) {
    toast("Open a project first.", true);
    return;
  }
  if (paths.length === 0) return;
  const envFiles = paths.filter((p) => ENV_FILE.test(p));
  const files = envFiles.length > 0 ? envFiles : paths;
  const projectId = currentProjectId();
  let total = 0;
  for (const path of files) {
    const r = await call("import_env", { projectId, path }); // a failure stops the rest
    total += r && Number.isFinite(r.imported) ? r.imported : 0;
  }
  importedToast(total);
  await openProject(projectId);
}

// ---------------------------------------------------------------------------------------------
// The people card.

function isOwner() {
  const p = state.project;
  return !!(p && p.project && p.me === p.project.owner_person_id);
}

function personRow(member, ownerId, canRemove) {
  const address = member.email || member.person_id || "";
  const name = nameFromEmail(address);
  const owner = member.person_id === ownerId ? " · owner" : "";
  const remove = canRemove
    ? `<button type="button" class="icon-btn rm" data-person="${esc(member.person_id)}" title="Remove" aria-label="Remove">${icon("i-x")}</button>`
    : "";
  return `<li class="person"><span class="avatar" style="background:${tint(address)}">${esc(initial(name))}</span>` +
    `<span class="who"><span class="p-name">${esc(name)}${owner}</span><span class="p-mail">${esc(address)}</span></span>${remove}</li>`;
}

function renderPeople() {
  const p = state.project;
  $("side-card").hidden = !p || !$("settings-view").hidden;
  if (!p) return;
  const owner = isOwner();
  const ownerId = p.project ? p.project.owner_person_id : null;
  $("add-person").hidden = !owner;
  const members = Array.isArray(p.members) ? p.members : [];
  $("people").innerHTML = members
    .map((m) => personRow(m, ownerId, owner && m.person_id !== p.me))
    .join("");
}

function onPeopleClick(e) {
  const button = e.target.closest("button.rm");
  if (!button) return;
  const member = (state.project.members || []).find((m) => m.person_id === button.dataset.person);
  if (member) action(removePerson)(member);
}

async function teamCandidates() {
  const p = state.project;
  const teamId = p.project ? p.project.team_id : null;
  if (!teamId) return [];
  let reply;
  try {
    reply = await call("team_members", { teamId });
  } catch (_) {
    return [];
  }
  const onProject = new Set((p.members || []).map((m) => m.person_id));
  return (reply && Array.isArray(reply.members) ? reply.members : []).filter((m) => !onProject.has(m.person_id));
}

function pickerBody(candidates) {
  const list = candidates.length === 0
    ? '<p class="picker-empty">Everyone in your team is already here.</p>'
    : candidates.map((m, i) => {
      const name = m.name || nameFromEmail(m.email);
      return `<button type="button" class="pick" data-i="${i}"><span class="avatar" style="background:${tint(m.email)}">${esc(initial(name))}</span>` +
        `<span class="who"><span class="p-name">${esc(name)}</span><span class="p-mail">${esc(m.email)}</span></span></button>`;
    }).join("");
  return '<input type="text" class="picker-search" placeholder="Search your team" spellcheck="false" autocomplete="off" aria-label="Search your team">' +
    `<div class="picker">${list}</div>` +
    "<p>Adding someone re-encrypts every value in this project to include them. Not in the list? Invite them to the team in Settings first.</p>";
}

async function addPerson() {
  if (!isOwner()) return;
  const projectId = currentProjectId();
  const candidates = await teamCandidates();
  let chosen = null;
  const closed = ask("Add someone", pickerBody(candidates), "Close");
  const body = $("dlg-body");
  body.querySelector(".picker-search").addEventListener("input", (e) => {
    const text = e.target.value.trim().toLowerCase();
    for (const button of body.querySelectorAll("button.pick")) {
      const m = candidates[Number(button.dataset.i)];
      button.hidden = !(String(m.email).toLowerCase().includes(text) || button.textContent.toLowerCase().includes(text));
    }
  });
  body.querySelector(".picker").addEventListener("click", (e) => {
    const button = e.target.closest("button.pick");
    if (!button) return;
    chosen = candidates[Number(button.dataset.i)].email;
    closeDialog();
  });
  await closed;
  if (!chosen) return;
  await call("add_member", { projectId, email: chosen }, `Re-encrypting every value for ${chosen}…`);
  await openProject(projectId);
  toast(`${chosen} added. Every value was re-encrypted.`);
}

async function removePerson(member) {
  const address = member.email || member.person_id || "";
  const projectId = currentProjectId();
  const ok = await ask(`Remove ${address}?`,
    "<p>Every value is re-encrypted so they <b>cannot read future changes</b>.</p>" +
    '<p class="warn">This does <b>not</b> revoke any .env they already downloaded. That copy keeps working and cannot be taken back. If these secrets matter, rotate them at the source too.</p>',
    "Re-encrypt & remove", true);
  if (!ok) return;
  await call("remove_member", { projectId, personId: member.person_id }, `Re-encrypting without ${address}…`);
  await openProject(projectId);
  toast("Removed, and every value re-encrypted.");
}

// ---------------------------------------------------------------------------------------------
// Settings: the You, Updates, Team and Account blocks.

function buildId() {
  const meta = document.querySelector('meta[name="lockwell-build"]');
  const content = meta ? meta.content : "";
  return /^[0-9a-f]{8}$/i.test(content) ? content : "unstamped";
}

async function openSettings() {
  closeMenu();
  $("main").hidden = true;
  $("side-card").hidden = true;
  $("settings-view").hidden = false;
  $("my-email").textContent = state.status ? state.status.email || "" : "";
  $("build-id").textContent = buildId();
  $("my-fp").textContent = "…";
  $("app-version").textContent = state.update ? state.update.current : "…";
  settingsUpdateCheck(); // not awaited: a slow update server must not hold up the team block
  await refreshFingerprint();
  await loadTeams();
}

async function closeSettings() {
  $("settings-view").hidden = true;
  $("main").hidden = false;
  if (state.project) $("side-card").hidden = false;
  await loadProjects();
}

function leaveSettings() {
  $("settings-view").hidden = true;
  $("main").hidden = false;
}

async function refreshFingerprint() {
  try {
    $("my-fp").textContent = await call("my_fingerprint", {});
  } catch (_) {
    $("my-fp").textContent = "—";
  }
}

// --- Updates block ---

async function settingsUpdateCheck() {
  try {
    const r = await invoke("check_update", {});
    $("app-version").textContent = (r && r.current) || "unknown";
    if (r && r.available) {
      showUpdateAvailable(r);
      setUpdateStatus(`Version ${r.version} is available — use the button at the top of the window.`);
    } else {
      setUpdateStatus("You are on the latest version.");
    }
  } catch (err) {
    setUpdateStatus(`Could not check: ${errorText(err)}`);
  }
}

async function checkNow() {
  setUpdateStatus("Checking…");
  let r;
  try {
    r = await call("check_update", {}, "Checking for updates…");
  } catch (err) {
    setUpdateStatus(`Could not check: ${errorText(err)}`);
    return;
  }
  $("app-version").textContent = (r && r.current) || "unknown";
  if (r && r.available) {
    setUpdateStatus(`Version ${r.version} is available.`);
    showUpdateAvailable(r);
  } else {
    setUpdateStatus(`You are on the latest version (${(r && r.current) || "?"}).`);
  }
}

function setUpdateStatus(text) {
  $("update-status").textContent = text;
}

// --- Team block ---

const INVITE_HINT = "They get a link that sets them up and confirms their address in one step. Being on the team grants no access to any project on its own.";
const NO_INVITE_HINT = "Your team admin has not given you permission to invite people.";

function selectedTeam() {
  return state.teams.find((t) => t.id === state.teamId) || null;
}

function isTeamAdmin(team) {
  return !!team && team.your_role === "admin";
}

function myPersonId() {
  return state.status ? state.status.person_id : null;
}

async function loadTeams() {
  const reply = await call("list_teams", {});
  state.teams = reply && Array.isArray(reply.teams) ? reply.teams : [];
  renderTeamPicker();
  if (state.teams.length === 0) {
    state.teamId = null;
    state.teamMembers = [];
    renderNoTeam();
    return;
  }
  await renderTeamBlock();
}

function renderTeamPicker() {
  const picker = $("team-picker");
  if (!state.teams.some((t) => t.id === state.teamId)) {
    state.teamId = state.teams.length > 0 ? state.teams[0].id : null;
  }
  picker.innerHTML = state.teams
    .map((t) => `<option value="${esc(t.id)}">${esc(t.name)}</option>`)
    .join("");
  if (state.teamId !== null) picker.value = state.teamId;
  picker.hidden = state.teams.length < 2;
}

function renderNoTeam() {
  $("team-name").value = "";
  $("team-name").disabled = true;
  $("save-team-name").hidden = true;
  $("send-invite").disabled = true;
  $("invite-email").disabled = true;
  $("team-roster").replaceChildren();
}

// Renders the selected team; answers that arrive after the user picked another team are dropped.
async function renderTeamBlock() {
  const team = selectedTeam();
  if (!team) return renderNoTeam();
  const admin = isTeamAdmin(team);
  $("team-name").value = team.name ?? "";
  $("team-name").disabled = !admin;
  $("save-team-name").hidden = !admin;
  $("invite-email").disabled = false;

  const teamId = team.id;
  const reply = await call("team_members", { teamId });
  if (state.teamId !== teamId) return;
  const members = reply && Array.isArray(reply.members) ? reply.members : [];
  const pending = reply && Array.isArray(reply.pending) ? reply.pending : [];
  state.teamMembers = members;

  const me = members.find((m) => m.person_id === myPersonId());
  const mayInvite = admin || !!(me && me.can_manage_people === true);
  $("send-invite").disabled = !mayInvite;
  $("invite-hint").textContent = mayInvite ? INVITE_HINT : NO_INVITE_HINT;
  if (me && document.activeElement !== $("my-name")) $("my-name").value = me.name ?? "";

  const rows = members.map((m) => memberRow(m, admin, me)).concat(pending.map((p) => pendingRow(p, mayInvite)));
  $("team-roster").innerHTML = rows.length > 0 ? rows.join("") : '<p class="roster-empty">Nobody here yet.</p>';
}

function memberRow(member, admin, me) {
  const name = member.name || nameFromEmail(member.email);
  const you = me && member.person_id === me.person_id ? " (you)" : "";
  let right;
  if (member.role === "admin") {
    right = '<span class="role">admin — full access</span>';
  } else if (admin) {
    const box = (perm, on) =>
      `<label class="perm"><input type="checkbox" data-perm="${perm}" data-person="${esc(member.person_id)}"${on ? " checked" : ""}> ${perm}</label>`;
    right = `<span class="perms">${box("people", member.can_manage_people === true)}${box("projects", member.can_manage_projects === true)}</span>`;
  } else {
    right = `<span class="role">${esc(member.role)}</span>`;
  }
  return `<div class="roster-row member" data-person="${esc(member.person_id)}">` +
    `<span class="avatar" style="background:${tint(member.email)}">${esc(initial(name))}</span>` +
    `<span class="who"><span class="p-name">${esc(name)}${you}</span><span class="p-mail">${esc(member.email)}</span></span>` +
    `${right}</div>`;
}

function pendingRow(invite, mayInvite) {
  const withdraw = mayInvite
    ? `<button type="button" class="icon-btn withdraw" data-email="${esc(invite.email)}" title="Withdraw this invitation" aria-label="Withdraw this invitation">${icon("i-x")}</button>`
    : "";
  return `<div class="roster-row pending"><span class="avatar pending-avatar">?</span>` +
    `<span class="who"><span class="p-name">${esc(nameFromEmail(invite.email))}</span><span class="p-mail">${esc(invite.email)}</span></span>` +
    `<span class="tag-invited">invited</span>${withdraw}</div>`;
}

function onPickTeam() {
  state.teamId = $("team-picker").value;
  action(renderTeamBlock)();
}

function onRosterChange(e) {
  const box = e.target.closest("input[data-perm]");
  if (box) action(setPermission)(box);
}

function onRosterClick(e) {
  const button = e.target.closest("button.withdraw");
  if (button) action(withdrawInvite)(button.dataset.email);
}

async function setPermission(box) {
  const granted = box.checked;
  const args = { teamId: state.teamId, personId: box.dataset.person };
  args[box.dataset.perm === "people" ? "canManagePeople" : "canManageProjects"] = granted;
  box.disabled = true;
  try {
    await call("set_member_permissions", args);
  } catch (err) {
    box.checked = !granted; // the relay refused: show the permission as it still is
    throw err;
  } finally {
    box.disabled = false;
  }
  const member = state.teamMembers.find((m) => m.person_id === args.personId);
  if (member) member[box.dataset.perm === "people" ? "can_manage_people" : "can_manage_projects"] = granted;
  toast(granted ? "Permission granted." : "Permission removed.");
}

async function withdrawInvite(email) {
  const teamId = state.teamId;
  const ok = await ask(`Withdraw the invitation to ${email}?`,
    "<p>Their link stops working immediately. You can invite them again at any time.</p>", "Withdraw", true);
  if (!ok) return;
  await call("revoke_invite", { teamId, email });
  toast(`Invitation to ${email} withdrawn.`);
  await renderTeamBlock();
}

async function saveName() {
  const name = $("my-name").value.trim();
  await call("set_my_name", { name });
  $("my-name").value = name;
  toast(name ? `Name set to ${name}.` : "Name cleared.");
  await renderTeamBlock();
}

async function renameTeam() {
  const team = selectedTeam();
  const name = $("team-name").value.trim();
  if (!team || !name) return;
  const reply = await call("update_team", { teamId: team.id, name });
  if (reply && reply.team) {
    state.teams = state.teams.map((t) => (t.id === team.id ? reply.team : t));
    if (state.teamId === team.id) state.teamId = reply.team.id;
  }
  toast("Team renamed.");
  renderTeamPicker();
  await renderTeamBlock();
}

async function invite() {
  const email = $("invite-email").value.trim();
  if (!email || state.teamId === null) return;
  const reply = await call("invite_to_team", { teamId: state.teamId, email }, `Inviting ${email}…`);
  $("invite-email").value = "";
  if (reply && reply.added === true) {
    toast(`${email} was already on Lockwell — added to the team.`);
  } else {
    // The mail leaves the relay after it answered; the copied link means a mail problem never
    // keeps anyone from joining.
    if (reply && reply.link) await host.writeClipboard(String(reply.link)).catch(() => {});
    toast(`Invitation sent to ${email}. Link copied, in case the email does not arrive.`);
  }
  await renderTeamBlock();
}

// --- Account block ---

function awaitingSentence(projects) {
  const names = projects.map((p) => (p && p.name) ?? "").join(", ");
  const k = projects.length;
  if (k === 1) {
    return `${k} project need a teammate to re-encrypt before you can read it: ${names}. Everyone in them has been emailed that your fingerprint changed.`;
  }
  return `${k} projects need a teammate to re-encrypt before you can read them: ${names}. Everyone in them has been emailed that your fingerprint changed.`;
}

async function resetAccount() {
  const ok = await ask("Reset this account?",
    "<p>A brand-new encryption key is generated on this Mac. You stay in every team and every project.</p>" +
    '<p class="warn">Your existing values stop opening immediately. They are encrypted to the old key, and nothing but a teammate re-encrypting can bring them back — a new key that could read old data would defeat the point of encrypting it.</p>' +
    "<p>Use this if this Mac’s key was exposed, or you are setting up fresh.</p>",
    "Generate a new key", true);
  if (!ok) return;
  const reply = await call("reset_account", {});
  const awaiting = reply && Array.isArray(reply.projects_awaiting_reencryption) ? reply.projects_awaiting_reencryption : [];
  await ask("New key in place",
    `<p>Fingerprint <span class="mono">${esc(reply ? reply.fingerprint : "")}</span></p>` +
    `<p>${esc(awaiting.length > 0 ? awaitingSentence(awaiting) : "You had nothing encrypted to the old key, so there is nothing to restore.")}</p>`,
    "Done");
  await refreshFingerprint();
  await loadProjects();
}

function deleteAccountBody(adminTeams, n) {
  let html = "<p>This removes your account and your key from this Mac.</p>";
  const t = adminTeams.length;
  if (t > 0) {
    const names = adminTeams.map((team) => team.name ?? "").join(", ");
    html += `<p class="warn">${esc(`${t} ${plural(t, "team", "teams")} you run (${names}) and ${n} ${plural(n, "project", "projects")} go with it. Everyone else in those teams loses access.`)}</p>`;
  }
  html += '<p class="warn">Anything a teammate already downloaded stays on their machine and keeps working. Deleting an account cannot reach back and undo that — rotate those secrets at the source if they matter.</p>';
  html += "<p>There is no undo and no recovery.</p>";
  return html;
}

async function deleteAccount() {
  const adminTeams = state.teams.filter(isTeamAdmin);
  const ok = await ask("Delete this account?", deleteAccountBody(adminTeams, state.projects.length), "Delete everything", true);
  if (!ok) return;
  const reply = await call("delete_account", {}, "Re-encrypting where needed, then deleting…");
  const count = (list) => (Array.isArray(list) ? list.length : 0);
  toast(`Deleted ${count(reply && reply.deleted_teams)} team(s) and ${count(reply && reply.deleted_projects)} project(s).`);
  Object.assign(state, { projects: [], project: null, shown: new Set(), showAll: false, teams: [], teamId: null, teamMembers: [] });
  let status = null;
  try {
    status = await call("status", {});
  } catch (_) {
    // the account is gone either way; the setup view still comes next
  }
  state.status = status;
  leaveSettings();
  $("email").value = "";
  showSetup(status ? status.relay_url : "");
}

// ---------------------------------------------------------------------------------------------
// Wiring.

function onDragRegionPress(e) {
  if (e.button !== 0) return;
  if (e.target.closest("button, input, select, textarea, a, label")) return;
  host.startDrag(e);
}

function wire() {
  wireMenu();
  $("setup-go").addEventListener("click", action(doSetup));
  for (const id of ["email", "relay"]) {
    $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") $("setup-go").click(); });
  }
  for (const region of document.querySelectorAll("[data-drag-region]")) {
    region.addEventListener("mousedown", onDragRegionPress);
  }
  $("q").addEventListener("input", onSearch);
  $("q").addEventListener("keydown", onSearchKey);
  $("pro").addEventListener("click", pressSlotButton);
  $("nav-list").addEventListener("click", (e) => {
    const button = e.target.closest("button[data-id]");
    if (button) action(openProject)(button.dataset.id);
  });
  $("view-all").addEventListener("click", () => { state.navExpanded = !state.navExpanded; renderNav(); });
  $("new-project").addEventListener("click", action(createProject));
  $("settings").addEventListener("click", action(openSettings));
  $("settings-close").addEventListener("click", action(closeSettings));
  $("check-updates").addEventListener("click", action(checkNow));
  $("save-name").addEventListener("click", action(saveName));
  $("my-name").addEventListener("keydown", (e) => { if (e.key === "Enter") $("save-name").click(); });
  $("team-picker").addEventListener("change", onPickTeam);
  $("save-team-name").addEventListener("click", action(renameTeam));
  $("team-name").addEventListener("keydown", (e) => { if (e.key === "Enter" && !$("save-team-name").hidden) $("save-team-name").click(); });
  $("team-roster").addEventListener("change", onRosterChange);
  $("team-roster").addEventListener("click", onRosterClick);
  $("send-invite").addEventListener("click", action(invite));
  $("invite-email").addEventListener("keydown", (e) => { if (e.key === "Enter" && !$("send-invite").disabled) $("send-invite").click(); });
  $("do-reset-account").addEventListener("click", action(resetAccount));
  $("do-delete-account").addEventListener("click", action(deleteAccount));
  $("add-key").addEventListener("click", action(addValue));
  $("show-all").addEventListener("click", toggleShowAll);
  $("project-menu").addEventListener("click", projectMenu);
  $("keys").addEventListener("click", onKeysClick);
  $("upload-file").addEventListener("click", action(importViaDialog));
  $("add-person").addEventListener("click", action(addPerson));
  $("people").addEventListener("click", onPeopleClick);
  window.addEventListener("lockwell:drag", onHostDrag);
}

// Reachable from tests.
window.lockwell = { state, call, busyStep, toast, ask, field, openMenu, closeMenu, view, esc, when, tint, nameFromEmail, loadProjects, openProject, host, bridge };

document.addEventListener("DOMContentLoaded", boot);
