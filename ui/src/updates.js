// Updates: the silent check at boot, the top-bar prompt, installing and the manual fallback,
// and the Updates block of Settings.

import { call, invoke } from "./bridge.js";
import { ask } from "./dialog.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { errorText } from "./format.js";
import { html } from "./html.js";
import { state } from "./state.js";

export async function silentUpdateCheck() {
  try {
    const r = await invoke("check_update", {});
    if (r && r.available) showUpdateAvailable(r);
  } catch {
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
  const body = html`${[
    html`<p>You are running ${update.current}.</p>`,
    update.notes ? html`<p class="notes">${update.notes}</p>` : "",
    html`<p>Lockwell downloads it, checks its signature, installs it and restarts. Your projects, your key and everything in your Keychain are untouched — updating replaces the app, not your data.</p>`,
  ]}`;
  const ok = await ask(`Lockwell ${update.version} is available`, body, { okLabel: "Install and restart" });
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
  const ok = await ask("Install it manually", html`${[
    html`<p>The in-app update could not complete, so nothing was changed and you are still on ${update.current}.</p>`,
    html`<p class="warn pre">${error}</p>`,
    html`<p>You can download ${update.version} from the site and replace the app yourself.</p>`,
  ]}`, { okLabel: "Open download page" });
  if (!ok) return;
  await call("open_download", { url: update.url }, "Opening…").catch(() => {});
}

// --- The Updates block of Settings ---

// Not awaited by Settings: a slow update server must not hold up the team block.
export async function settingsUpdateCheck() {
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

// Wiring: the top-bar update button and "Check now".
export function wireUpdates() {
  $("pro").addEventListener("click", pressSlotButton);
  $("check-updates").addEventListener("click", action(checkNow));
}
