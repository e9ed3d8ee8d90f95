// Host services: file dialogs, the clipboard and moving the window. The desktop window offers
// them as calls named "host:…"; a browser has no native dialogs, so there the page asks for the
// path in its own dialog.

import { bridge, invoke } from "./bridge.js";
import { ask, field } from "./dialog.js";
import { html } from "./html.js";

// Password managers clear a copied secret after a short while; so do we, unless the user
// has copied something else in the meantime.
const CLIPBOARD_CLEAR_MS = 45000;

export const host = {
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
  const body = html`${field("Path", "path", example)}<p>Type the full path of the file on this computer.</p>`;
  const r = await ask(title, body, { okLabel });
  return r && r.path ? r.path : null;
}

let clipboardTimer = null;

// Copies a secret; it leaves the clipboard again after CLIPBOARD_CLEAR_MS.
export async function copyText(text) {
  await host.writeClipboard(text);
  clearTimeout(clipboardTimer);
  clipboardTimer = setTimeout(() => clearClipboardIfHolds(text), CLIPBOARD_CLEAR_MS);
}

async function clearClipboardIfHolds(text) {
  let current;
  try {
    current = await host.readClipboard();
  } catch {
    current = text; // cannot look: clearing is the safer mistake for a secret
  }
  if (current === text) host.writeClipboard("").catch(() => {});
}
