"use strict";

// Lockwell's page. Every piece of data comes from a backend command through `call`; the page
// keeps only view state. Anything from the backend that goes into markup passes through `esc`;
// decrypted values never enter markup at all, they are written as text after rendering.
//
// The script is kept as one file per screen (ui/src/); the build joins them into the one
// app.js the page loads, this file first. They share one scope: this file holds what every
// screen uses (state, the host bridge, formatting, feedback, the dialog and the menu).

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
  account_deletion_preview: "Checking what goes with it…",
  leave_project: "Leaving the project…",
  leave_team: "Leaving the team…",
  list_invitations: null,
  accept_invitation: "Joining…",
  decline_invitation: "Declining…",
  my_fingerprint: null,
};

// `due`: the label's delay has passed, so it shows whenever the toast is free.
const busy = { inFlight: 0, label: null, timer: null, due: false };
let toastTimer = null;
let toastIsBusy = false;
// A message keeps the toast for its whole time; a busy label that comes due meanwhile waits
// for it (a refresh right after a success must not swallow the success message).
let toastHoldsMessage = false;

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
      busy.due = true;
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
  busy.due = false;
  if (toastIsBusy) hideToast();
}

function busyStep(label) {
  busy.label = label;
  if (busy.inFlight > 0) {
    busy.due = true;
    showBusyToast(label);
  }
}

function showBusyToast(label) {
  if (toastHoldsMessage) return; // shown when the message's time is up
  const t = placeToast();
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
  const t = placeToast();
  t.textContent = String(message);
  t.className = bad ? "toast bad" : "toast";
  t.hidden = false;
  toastIsBusy = false;
  toastHoldsMessage = true;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(messageTimeUp, bad ? 8000 : 4000);
}

function messageTimeUp() {
  toastHoldsMessage = false;
  if (busy.inFlight > 0 && busy.due && busy.label !== null) showBusyToast(busy.label);
  else hideToast();
}

function hideToast() {
  $("toast").hidden = true;
  toastIsBusy = false;
}

// An open modal dialog sits in the top layer, above anything a z-index can reach, and its
// backdrop covers the rest of the page: while one is open the toast lives inside it.
function placeToast() {
  const t = $("toast");
  const dlg = $("dlg");
  const home = dlg.open ? dlg : document.body;
  if (t.parentElement !== home) home.append(t);
  return t;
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

// `options`:
// - `info`: a message to acknowledge; there is nothing to cancel, so only OK is shown.
// - `required`: OK (and Enter) keep the dialog open until every named input is filled.
// - `submit(values)`: runs while the dialog stays open; the dialog closes and `ask` resolves
//   with its result once it succeeds. When it fails (its call has shown the error) or answers
//   false, the dialog stays open with the input as typed.
function ask(title, body, okLabel, danger, options = {}) {
  if (dialogFinish) dialogFinish(null); // a dialog still waiting counts as cancelled
  const dlg = $("dlg");
  const ok = $("dlg-ok");
  const cancel = $("dlg-cancel");
  $("dlg-title").textContent = title;
  $("dlg-body").innerHTML = body;
  clearDialogInputs();
  ok.textContent = okLabel || "OK";
  ok.className = danger ? "btn-ok danger" : "btn-ok";
  ok.disabled = false;
  cancel.hidden = options.info === true;
  const named = () => [...$("dlg-body").querySelectorAll("input[data-name]")];
  const firstEmpty = (from) => {
    const inputs = named();
    const start = Math.max(0, inputs.indexOf(from));
    return inputs.slice(start).concat(inputs.slice(0, start)).find((i) => i.value.trim() === "") || null;
  };
  return new Promise((resolve) => {
    let finished = false;
    const finish = (result) => {
      if (finished) return;
      finished = true;
      clearDialogInputs();
      $("dlg-body").replaceChildren();
      ok.onclick = null;
      cancel.onclick = null;
      dlg.oncancel = null;
      dlg.onkeydown = null;
      dialogFinish = null;
      ok.disabled = false;
      cancel.disabled = false;
      cancel.hidden = false;
      if (dlg.open) dlg.close();
      placeToast();
      resolve(result);
    };
    dialogFinish = finish;
    ok.onclick = async () => {
      if (options.required) {
        const empty = firstEmpty(null);
        if (empty) { empty.focus(); return; }
      }
      const values = {};
      for (const input of $("dlg-body").querySelectorAll("[data-name]")) {
        values[input.dataset.name] = input.value.trim();
      }
      if (!options.submit) { finish(values); return; }
      // While the save runs the dialog can be neither confirmed again nor dismissed: its
      // outcome decides whether it closes.
      ok.disabled = true;
      cancel.disabled = true;
      try {
        const result = await options.submit(values);
        if (result !== false) finish(result === undefined ? values : result);
      } catch (_) {
        // the failed call has shown its error; the input stays for another try
      } finally {
        if (!finished) ok.disabled = cancel.disabled = false;
      }
    };
    cancel.onclick = () => finish(null);
    dlg.oncancel = (e) => { e.preventDefault(); if (!cancel.disabled) finish(null); };
    // Enter in a field moves on to the next empty one and confirms only when none is left.
    dlg.onkeydown = (e) => {
      if (e.key !== "Enter" || !e.target.matches("input[data-name]")) return;
      e.preventDefault();
      const empty = e.target.value.trim() === "" ? null : firstEmpty(e.target);
      if (e.target.value.trim() === "" && named().length > 1) return;
      if (empty) empty.focus();
      else if (!ok.disabled) ok.click();
    };
    if (!dlg.open) dlg.showModal();
    placeToast();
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
