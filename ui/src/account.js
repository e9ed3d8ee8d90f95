// The Account block of Settings: resetting the key and deleting the account.

import { call } from "./bridge.js";
import { ask } from "./dialog.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { plural } from "./format.js";
import { html } from "./html.js";
import { loadProjects } from "./projects.js";
import { refreshFingerprint } from "./settings.js";
import { state } from "./state.js";
import { leaveSettings, showSetup } from "./views.js";

function awaitingSentence(projects) {
  const names = projects.map((p) => (p && p.name) ?? "").join(", ");
  const k = projects.length;
  if (k === 1) {
    return `${k} project need a teammate to re-encrypt before you can read it: ${names}. Everyone in them has been emailed that your fingerprint changed.`;
  }
  return `${k} projects need a teammate to re-encrypt before you can read them: ${names}. Everyone in them has been emailed that your fingerprint changed.`;
}

async function resetAccount() {
  const ok = await ask("Reset this account?", html`${[
    html`<p>A brand-new encryption key is generated on this Mac. You stay in every team and every project.</p>`,
    html`<p class="warn">Your existing values stop opening immediately. They are encrypted to the old key, and nothing but a teammate re-encrypting can bring them back — a new key that could read old data would defeat the point of encrypting it.</p>`,
    html`<p>Use this if this Mac’s key was exposed, or you are setting up fresh.</p>`,
  ]}`, { okLabel: "Generate a new key", danger: true });
  if (!ok) return;
  const reply = await call("reset_account", {});
  const awaiting = reply && Array.isArray(reply.projects_awaiting_reencryption) ? reply.projects_awaiting_reencryption : [];
  const outcome = awaiting.length > 0
    ? awaitingSentence(awaiting)
    : "You had nothing encrypted to the old key, so there is nothing to restore.";
  await ask("New key in place", html`${[
    html`<p>Fingerprint <span class="mono">${reply ? reply.fingerprint : ""}</span></p>`,
    html`<p>${outcome}</p>`,
  ]}`, { okLabel: "Done", info: true });
  await refreshFingerprint();
  await loadProjects();
}

// The dialog counts what the relay says the deletion removes (`account_deletion_preview`),
// not what the page has loaded: a project someone else owns never goes with the account.
function deleteAccountBody(preview) {
  const list = (key) => (preview && Array.isArray(preview[key]) ? preview[key] : []);
  const names = (items) => items.map((item) => (item && item.name) ?? "").join(", ");
  const teams = list("deleted_teams");
  const projects = list("deleted_projects");
  const handedOver = list("transferred_teams");
  const blocking = list("blocking_projects");
  const t = teams.length;
  const n = projects.length;
  const parts = [html`<p>This removes your account and your key from this Mac.</p>`];
  if (t > 0) {
    parts.push(html`<p class="warn">${`${t} ${plural(t, "team", "teams")} you run (${names(teams)}) and ${n} ${plural(n, "project", "projects")} go with it. Everyone else in those teams loses access.`}</p>`);
  } else if (n > 0) {
    parts.push(html`<p class="warn">${`${n} ${plural(n, "project", "projects")} you own (${names(projects)}) ${plural(n, "goes", "go")} with it.`}</p>`);
  }
  if (handedOver.length > 0) {
    parts.push(html`<p>${`${names(handedOver)} ${plural(handedOver.length, "stays", "stay")}, with another admin in charge.`}</p>`);
  }
  if (blocking.length > 0) {
    parts.push(html`<p class="warn">${plural(blocking.length,
      `You own ${names(blocking)} and others are members of it, so deleting is refused until you delete that project.`,
      `You own ${names(blocking)} and others are members of them, so deleting is refused until you delete those projects.`)}</p>`);
  }
  parts.push(html`<p class="warn">Anything a teammate already downloaded stays on their machine and keeps working. Deleting an account cannot reach back and undo that — rotate those secrets at the source if they matter.</p>`);
  parts.push(html`<p>There is no undo and no recovery.</p>`);
  return html`${parts}`;
}

async function deleteAccount() {
  const preview = await call("account_deletion_preview", {});
  if (preview && Array.isArray(preview.blocking_projects) && preview.blocking_projects.length > 0) {
    // The relay would refuse: say why instead of offering a button that cannot work.
    await ask("Delete this account?", deleteAccountBody(preview), { okLabel: "OK", info: true });
    return;
  }
  const ok = await ask("Delete this account?", deleteAccountBody(preview), { okLabel: "Delete everything", danger: true });
  if (!ok) return;
  const reply = await call("delete_account", {}, "Re-encrypting where needed, then deleting…");
  const count = (list) => (Array.isArray(list) ? list.length : 0);
  toast(`Deleted ${count(reply && reply.deleted_teams)} team(s) and ${count(reply && reply.deleted_projects)} project(s).`);
  Object.assign(state, { projects: [], project: null, shown: new Set(), showAll: false, teams: [], teamId: null, teamMembers: [] });
  let status = null;
  try {
    status = await call("status", {});
  } catch {
    // the account is gone either way; the setup view still comes next
  }
  state.status = status;
  leaveSettings();
  $("email").value = "";
  showSetup(status ? status.relay_url : "");
}

export function wireAccount() {
  $("do-reset-account").addEventListener("click", action(resetAccount));
  $("do-delete-account").addEventListener("click", action(deleteAccount));
}
