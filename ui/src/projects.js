// ---------------------------------------------------------------------------------------------
// Projects: sidebar, loading, opening.

// Set while the projects could not be loaded; the page tries again when the window regains
// focus, and "Try again" does so at once.
let projectsFailed = false;

async function loadProjects(selectId) {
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
  const openId = state.project && state.project.project ? state.project.project.id : null;
  const list = navProjects(openId);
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

// A project picked in the sidebar while Settings is open leaves Settings, as "Done" does.
async function openFromSidebar(id) {
  if (!settingsOpen()) return openProject(id);
  leaveSettings();
  await loadProjects(id);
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
  const projectId = currentProjectId();
  // Saved while the dialog is open: a refused save leaves the name and value as typed.
  const saved = await ask("Add a value",
    field("Name", "name", "DATABASE_URL") + field("Value", "value", "postgres://…") +
    "<p>Encrypted on this Mac, to every member’s public key, before it leaves.</p>",
    "Encrypt & save", false, {
      required: true,
      submit: async (r) => {
        await call("set_key", { projectId, name: r.name, value: r.value }, `Encrypting ${r.name}…`);
        return r.name;
      },
    });
  if (!saved) return;
  await openProject(projectId);
  toast(`${saved} encrypted and saved.`);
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

// Wiring: the sidebar, the values table and the project menu.
function wireProjects() {
  $("q").addEventListener("input", onSearch);
  $("q").addEventListener("keydown", onSearchKey);
  $("nav-list").addEventListener("click", (e) => {
    const button = e.target.closest("button[data-id]");
    if (button) action(openFromSidebar)(button.dataset.id);
  });
  $("view-all").addEventListener("click", () => { state.navExpanded = !state.navExpanded; renderNav(); });
  $("new-project").addEventListener("click", action(async () => {
    if (settingsOpen()) leaveSettings();
    await createProject();
  }));
  $("add-key").addEventListener("click", action(addValue));
  $("show-all").addEventListener("click", toggleShowAll);
  $("project-menu").addEventListener("click", projectMenu);
  $("keys").addEventListener("click", onKeysClick);
  $("upload-file").addEventListener("click", action(importViaDialog));
  window.addEventListener("lockwell:drag", onHostDrag);
  window.addEventListener("focus", action(retryOnFocus));
}
