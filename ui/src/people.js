// The people card: who the open project is shared with; adding and removing people, leaving.

import { call } from "./bridge.js";
import { ask, closeDialog } from "./dialog.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { initial, nameFromEmail, tint } from "./format.js";
import { html, icon, render } from "./html.js";
import { loadProjects, openProject } from "./projects.js";
import { currentProjectId, state } from "./state.js";

function isOwner() {
  const p = state.project;
  return !!(p && p.project && p.me === p.project.owner_person_id);
}

function personRow(member, ownerId, canRemove) {
  const address = member.email || member.person_id || "";
  const name = nameFromEmail(address);
  const owner = member.person_id === ownerId ? " · owner" : "";
  const remove = canRemove
    ? html`<button type="button" class="icon-btn rm" data-person="${member.person_id}" title="Remove" aria-label="Remove">${icon("i-x")}</button>`
    : "";
  return html`<li class="person">${[
    html`<span class="avatar" style="background:${tint(address)}">${initial(name)}</span>`,
    html`<span class="who"><span class="p-name">${name}${owner}</span><span class="p-mail">${address}</span></span>`,
    remove,
  ]}</li>`;
}

export function renderPeople() {
  const p = state.project;
  $("side-card").hidden = !p || !$("settings-view").hidden;
  if (!p) return;
  const owner = isOwner();
  const ownerId = p.project ? p.project.owner_person_id : null;
  $("add-person").hidden = !owner;
  const members = Array.isArray(p.members) ? p.members : [];
  render($("people"), html`${members.map((m) => personRow(m, ownerId, owner && m.person_id !== p.me))}`);
  // A member who is not the owner may leave; the owner deletes the project instead.
  $("leave-project").hidden = owner || !members.some((m) => m.person_id === p.me);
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
  } catch {
    return [];
  }
  const onProject = new Set((p.members || []).map((m) => m.person_id));
  return (reply && Array.isArray(reply.members) ? reply.members : []).filter((m) => !onProject.has(m.person_id));
}

function pickerBody(candidates) {
  const list = candidates.length === 0
    ? html`<p class="picker-empty">Everyone in your team is already here.</p>`
    : candidates.map((m, i) => {
      const name = m.name || nameFromEmail(m.email);
      return html`<button type="button" class="pick" data-i="${i}">${[
        html`<span class="avatar" style="background:${tint(m.email)}">${initial(name)}</span>`,
        html`<span class="who"><span class="p-name">${name}</span><span class="p-mail">${m.email}</span></span>`,
      ]}</button>`;
    });
  return html`${[
    html`<input type="text" class="picker-search" placeholder="Search your team" spellcheck="false" autocomplete="off" aria-label="Search your team">`,
    html`<div class="picker">${list}</div>`,
    html`<p>Adding someone re-encrypts every value in this project to include them. Not in the list? Invite them to the team in Settings first.</p>`,
  ]}`;
}

async function addPerson() {
  if (!isOwner()) return;
  const projectId = currentProjectId();
  const candidates = await teamCandidates();
  let chosen = null;
  const closed = ask("Add someone", pickerBody(candidates), { okLabel: "Close", info: true });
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
  const ok = await ask(`Remove ${address}?`, html`${[
    html`<p>Every value is re-encrypted so they <b>cannot read future changes</b>.</p>`,
    html`<p class="warn">This does <b>not</b> revoke any .env they already downloaded. That copy keeps working and cannot be taken back. If these secrets matter, rotate them at the source too.</p>`,
  ]}`, { okLabel: "Re-encrypt & remove", danger: true });
  if (!ok) return;
  await call("remove_member", { projectId, personId: member.person_id }, `Re-encrypting without ${address}…`);
  await openProject(projectId);
  toast("Removed, and every value re-encrypted.");
}

async function leaveProject() {
  const p = state.project;
  if (!p || isOwner()) return;
  const projectId = currentProjectId();
  const name = p.project ? p.project.name : "";
  const ok = await ask(`Leave ${name}?`, html`${[
    html`<p>Every value is re-encrypted without you, so you <b>cannot read future changes</b>. The owner can add you again.</p>`,
    html`<p class="warn">Any .env you already exported stays on your machine.</p>`,
  ]}`, { okLabel: "Leave project", danger: true });
  if (!ok) return;
  const reply = await call("leave_project", { projectId }, `Leaving ${name}…`);
  toast(`You left ${reply && reply.left ? reply.left.name : name}.`);
  state.project = null;
  await loadProjects();
}

// Wiring: the people card.
export function wirePeople() {
  $("add-person").addEventListener("click", action(addPerson));
  $("leave-project").addEventListener("click", action(leaveProject));
  $("people").addEventListener("click", onPeopleClick);
}
