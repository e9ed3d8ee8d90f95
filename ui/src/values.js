// The values table of the open project: reveal, copy, delete, add, search.

import { call } from "./bridge.js";
import { ask, field } from "./dialog.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { errorText, when } from "./format.js";
import { copyText } from "./host.js";
import { html, icon, render } from "./html.js";
import { renderPeople } from "./people.js";
import { openProject } from "./projects.js";
import { currentProjectId, state } from "./state.js";

const DOTS = "•".repeat(22);

export function projectKeys() {
  return state.project && Array.isArray(state.project.keys) ? state.project.keys : [];
}

function isRevealed(key) {
  return key.readable === true && (state.showAll || state.shown.has(key.name));
}

export function renderProject() {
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
  render($("keys"), html`${kept.map(keyRow)}`);
  fillRevealedValues(kept);
  renderPeople();
}

function keyRow(key) {
  const revealed = isRevealed(key);
  let cell;
  if (key.readable !== true) cell = html`<span class="unreadable">can’t read — added before you joined</span>`;
  else if (revealed) cell = html`<span class="val" data-name="${key.name}"></span>`;
  else cell = html`<span class="dots" role="img" aria-label="Hidden value">${DOTS}</span>`;
  const actions = [];
  if (key.readable === true) {
    const [label, eye] = revealed ? ["Hide", "i-eye-off"] : ["Reveal", "i-eye"];
    actions.push(html`<button type="button" class="icon-btn eye" data-act="reveal" title="${label}" aria-label="${label}">${icon(eye)}</button>`);
    actions.push(html`<button type="button" class="icon-btn hover-only" data-act="copy" title="Copy" aria-label="Copy">${icon("i-copy")}</button>`);
  }
  actions.push(html`<button type="button" class="icon-btn hover-only" data-act="delete" title="Delete" aria-label="Delete">${icon("i-x")}</button>`);
  return html`<tr data-name="${key.name}"><td class="k-name">${key.name}</td>${[
    html`<td class="k-val"><div class="val-cell"><span class="vslot">${cell}</span><span class="acts">${actions}</span></div></td>`,
    html`<td class="k-date">${when(key.updated_at)}</td>`,
  ]}</tr>`;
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
    html`<p>This removes the encrypted value from the relay. Anyone who already pulled it still has their copy.</p>`,
    { okLabel: "Delete", danger: true });
  if (!ok) return;
  await call("delete_key", { projectId: currentProjectId(), name: key.name });
  await openProject(currentProjectId());
}

async function addValue() {
  if (!state.project) {
    toast("Create a project first.", true);
    return;
  }
  const projectId = currentProjectId();
  // Saved while the dialog is open: a refused save leaves the name and value as typed.
  const fields = [field("Name", "name", "DATABASE_URL"), field("Value", "value", "postgres://…")];
  const body = html`${fields}<p>Encrypted on this Mac, to every member’s public key, before it leaves.</p>`;
  const saved = await ask("Add a value", body, {
    okLabel: "Encrypt & save",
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

// Wiring: the search field, the header's buttons and the table.
export function wireValues() {
  $("q").addEventListener("input", onSearch);
  $("q").addEventListener("keydown", onSearchKey);
  $("add-key").addEventListener("click", action(addValue));
  $("show-all").addEventListener("click", toggleShowAll);
  $("keys").addEventListener("click", onKeysClick);
}
