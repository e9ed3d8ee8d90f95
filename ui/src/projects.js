// Projects: the sidebar, loading and opening projects, creating and deleting one, the project
// menu.

import { call } from "./bridge.js";
import { ask, field } from "./dialog.js";
import { $ } from "./dom.js";
import { exportViaDialog, importViaDialog } from "./env_files.js";
import { action, toast } from "./feedback.js";
import { errorText, plural } from "./format.js";
import { html, render } from "./html.js";
import { toggleMenu } from "./menu.js";
import { currentProjectId, state } from "./state.js";
import { projectKeys, renderProject } from "./values.js";
import { leaveSettings, settingsOpen, showSetup } from "./views.js";

const NAV_COLLAPSED = 6;

// Set while the projects could not be loaded; the page tries again when the window regains
// focus, and "Try again" does so at once.
let projectsFailed = false;

export async function loadProjects(selectId) {
  let reply;
  try {
    reply = await call("list_projects", {});
  } catch (err) {
    projectsFailed = true;
    showLoadFailure(errorText(err));
    throw err;
  }
  projectsFailed = false;
  $("keys-empty").hidden = true;
  state.projects = (reply && Array.isArray(reply.projects)) ? reply.projects : [];
  renderNav();
  const openId = currentProjectId();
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
  } else {
    const retry = document.createElement("button");
    retry.type = "button";
    retry.id = "retry-load";
    retry.className = "pill";
    retry.textContent = "Try again";
    retry.addEventListener("click", action(() => loadProjects()));
    box.append(retry);
  }
  box.hidden = false;
}

// Coming back to the window after the relay failed checks again without being asked.
let retryingOnFocus = false;
async function retryOnFocus() {
  if (retryingOnFocus || !projectsFailed || settingsOpen() || $("v-main").hidden) return;
  retryingOnFocus = true;
  try {
    await loadProjects();
  } finally {
    retryingOnFocus = false;
  }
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

// The collapsed list keeps the open project in view: when it is not among the first
// NAV_COLLAPSED, it takes the last place.
function navProjects(openId) {
  if (state.navExpanded || state.projects.length <= NAV_COLLAPSED) return state.projects;
  const first = state.projects.slice(0, NAV_COLLAPSED);
  if (openId === null || first.some((p) => p.id === openId)) return first;
  const open = state.projects.find((p) => p.id === openId);
  return open ? first.slice(0, NAV_COLLAPSED - 1).concat(open) : first;
}

function renderNav() {
  const openId = currentProjectId();
  const list = navProjects(openId);
  render($("nav-list"), html`${list.map((p) => {
    const on = p.id === openId;
    const current = on ? html` aria-current="true"` : "";
    return html`<button type="button" class="nav-item${on ? " on" : ""}" data-id="${p.id}"${current}>${p.name}</button>`;
  })}`);
  const viewAll = $("view-all");
  viewAll.hidden = state.projects.length <= NAV_COLLAPSED;
  viewAll.textContent = state.navExpanded ? "Show Less" : "View All";
  $("new-project").classList.toggle("flush", state.projects.length === 0);
}

export async function openProject(id) {
  const detail = await call("project_detail", { projectId: id });
  state.project = detail;
  state.shown = new Set();
  state.showAll = false;
  renderNav();
  renderProject();
}

// A project picked in the sidebar while Settings is open leaves Settings, as "Done" does.
async function openFromSidebar(id) {
  if (!settingsOpen()) return openProject(id);
  leaveSettings();
  await loadProjects(id);
}

async function createProject() {
  const r = await ask("New project", field("Name", "name", "acme-api"), { okLabel: "Create" });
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
  const intro = others > 0
    ? html`<p><b>This deletes the project for everyone.</b> You and ${others} other ${plural(others, "person", "people")} lose access the moment you confirm — it is removed from the team, not just from your Mac.</p>`
    : html`<p><b>This deletes the project.</b></p>`;
  const erased = html`<p>${n === 1 ? "Its one value is" : `All ${n} values are`} erased from the relay. There is no undo, and no copy on the server to restore from.</p>`;
  const exported = others > 0
    ? html`<p class="warn">The one thing it cannot undo: anyone who exported a .env — with Save .env here, or <code>lockwell pull</code> — still has that file on their own machine. Nothing can reach onto their laptop and unwrite it. If those secrets matter, rotate them at the source.</p>`
    : html`<p class="warn">If you exported a .env from this project, that file stays on your disk — deleting here does not remove it.</p>`;
  return html`${intro}${erased}${exported}`;
}

async function deleteProject() {
  const p = state.project;
  if (!p) return;
  const name = p.project ? p.project.name : "";
  const members = Array.isArray(p.members) ? p.members : [];
  const others = Math.max(0, members.length - 1);
  const ok = await ask(`Delete ${name}?`, deleteProjectBody(projectKeys().length, others),
    { okLabel: "Delete project", danger: true });
  if (!ok) return;
  const reply = await call("delete_project", { projectId: currentProjectId() }, `Deleting ${name}…`);
  toast(`${reply && reply.deleted ? reply.deleted.name : name} deleted.`);
  state.project = null;
  await loadProjects();
}

// Wiring: the sidebar and the project menu.
export function wireProjects() {
  $("nav-list").addEventListener("click", (e) => {
    const button = e.target.closest("button[data-id]");
    if (button) action(openFromSidebar)(button.dataset.id);
  });
  $("view-all").addEventListener("click", () => { state.navExpanded = !state.navExpanded; renderNav(); });
  $("new-project").addEventListener("click", action(async () => {
    if (settingsOpen()) leaveSettings();
    await createProject();
  }));
  $("project-menu").addEventListener("click", projectMenu);
  window.addEventListener("focus", action(retryOnFocus));
}
