// The settings screen: opening and leaving it, and the You block (name, email, fingerprint,
// build id). The other blocks live in updates.js, team.js, invitations.js and account.js.

import { call } from "./bridge.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { loadInvitations } from "./invitations.js";
import { closeMenu } from "./menu.js";
import { loadProjects } from "./projects.js";
import { state } from "./state.js";
import { loadTeams, renderTeamBlock } from "./team.js";
import { settingsUpdateCheck } from "./updates.js";
import { leaveSettings } from "./views.js";

function buildId() {
  const meta = document.querySelector('meta[name="lockwell-build"]');
  const content = meta ? meta.content : "";
  return /^[0-9a-f]{8}$/i.test(content) ? content : "unstamped";
}

// The running version is stamped into the page at build time; the update check is not needed
// to know it.
function appVersion() {
  const meta = document.querySelector('meta[name="lockwell-version"]');
  const content = meta ? meta.content : "";
  return content && !content.startsWith("@") ? content : "unknown";
}

async function openSettings() {
  closeMenu();
  $("main").hidden = true;
  $("side-card").hidden = true;
  $("settings-view").hidden = false;
  $("my-email").textContent = state.status ? state.status.email || "" : "";
  $("build-id").textContent = buildId();
  $("my-fp").textContent = "…";
  $("app-version").textContent = state.update ? state.update.current : appVersion();
  settingsUpdateCheck(); // not awaited: a slow update server must not hold up the team block
  await refreshFingerprint();
  await loadTeams();
  await loadInvitations();
}

async function closeSettings() {
  leaveSettings();
  await loadProjects();
}

export async function refreshFingerprint() {
  try {
    $("my-fp").textContent = await call("my_fingerprint", {});
  } catch {
    $("my-fp").textContent = "—";
  }
}

async function saveName() {
  const name = $("my-name").value.trim();
  await call("set_my_name", { name });
  $("my-name").value = name;
  // A name that ends a sentence itself ("Alice M.") gets no second full stop.
  toast(name ? `Name set to ${name}${/[.!?…]$/u.test(name) ? "" : "."}` : "Name cleared.");
  await renderTeamBlock();
}

// Wiring: the gear, "Done" and the You block.
export function wireSettings() {
  $("settings").addEventListener("click", action(openSettings));
  $("settings-close").addEventListener("click", action(closeSettings));
  $("save-name").addEventListener("click", action(saveName));
  $("my-name").addEventListener("keydown", (e) => { if (e.key === "Enter") $("save-name").click(); });
}
