// The Team block of Settings: the team picker, renaming, the roster with its permissions,
// inviting, withdrawing invitations and leaving the team.

import { call } from "./bridge.js";
import { ask } from "./dialog.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { initial, nameFromEmail, tint } from "./format.js";
import { host } from "./host.js";
import { html, icon, render } from "./html.js";
import { state } from "./state.js";

const INVITE_HINT = "They get a link that sets them up and confirms their address in one step. Being on the team grants no access to any project on its own.";
const NO_INVITE_HINT = "Your team admin has not given you permission to invite people.";
const TEAM_UNAVAILABLE_HINT = "Your team could not be loaded, so inviting is not possible right now. Open Settings again to retry.";

function selectedTeam() {
  return state.teams.find((t) => t.id === state.teamId) || null;
}

function isTeamAdmin(team) {
  return !!team && team.your_role === "admin";
}

function myPersonId() {
  return state.status ? state.status.person_id : null;
}

export async function loadTeams() {
  // Nothing can be sent until the team is known.
  $("send-invite").disabled = true;
  let reply;
  try {
    reply = await call("list_teams", {});
  } catch (err) {
    renderNoTeam();
    $("invite-hint").textContent = TEAM_UNAVAILABLE_HINT;
    throw err;
  }
  $("invite-hint").textContent = INVITE_HINT;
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
  render(picker, html`${state.teams.map((t) => html`<option value="${t.id}">${t.name}</option>`)}`);
  if (state.teamId !== null) picker.value = state.teamId;
  picker.hidden = state.teams.length < 2;
}

function renderNoTeam() {
  $("leave-team").hidden = true;
  $("team-name").value = "";
  $("team-name").disabled = true;
  $("save-team-name").hidden = true;
  $("send-invite").disabled = true;
  $("invite-email").disabled = true;
  $("team-roster").replaceChildren();
}

// Renders the selected team; answers that arrive after the user picked another team are dropped.
export async function renderTeamBlock() {
  const team = selectedTeam();
  if (!team) return renderNoTeam();
  const admin = isTeamAdmin(team);
  $("team-name").value = team.name ?? "";
  $("team-name").disabled = !admin;
  $("save-team-name").hidden = !admin;
  $("leave-team").hidden = admin; // the admin cannot leave the team they run
  $("invite-email").disabled = false;

  const teamId = team.id;
  $("send-invite").disabled = true;
  let reply;
  try {
    reply = await call("team_members", { teamId });
  } catch (err) {
    if (state.teamId === teamId) $("invite-hint").textContent = TEAM_UNAVAILABLE_HINT;
    throw err;
  }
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
  render($("team-roster"), rows.length > 0 ? html`${rows}` : html`<p class="roster-empty">Nobody here yet.</p>`);
}

function memberRow(member, admin, me) {
  const name = member.name || nameFromEmail(member.email);
  const you = me && member.person_id === me.person_id ? " (you)" : "";
  let right;
  if (member.role === "admin") {
    right = html`<span class="role">admin — full access</span>`;
  } else if (admin) {
    const box = (perm, on) =>
      html`<label class="perm"><input type="checkbox" data-perm="${perm}" data-person="${member.person_id}"${on ? " checked" : ""}> ${perm}</label>`;
    right = html`<span class="perms">${box("people", member.can_manage_people === true)}${box("projects", member.can_manage_projects === true)}</span>`;
  } else {
    right = html`<span class="role">${member.role}</span>`;
  }
  return html`<div class="roster-row member" data-person="${member.person_id}">${[
    html`<span class="avatar" style="background:${tint(member.email)}">${initial(name)}</span>`,
    html`<span class="who"><span class="p-name">${name}${you}</span><span class="p-mail">${member.email}</span></span>`,
    right,
  ]}</div>`;
}

function pendingRow(invite, mayInvite) {
  const withdraw = mayInvite
    ? html`<button type="button" class="icon-btn withdraw" data-email="${invite.email}" title="Withdraw this invitation" aria-label="Withdraw this invitation">${icon("i-x")}</button>`
    : "";
  return html`<div class="roster-row pending"><span class="avatar pending-avatar">?</span>${[
    html`<span class="who"><span class="p-name">${nameFromEmail(invite.email)}</span><span class="p-mail">${invite.email}</span></span>`,
    html`<span class="tag-invited">invited</span>`,
    withdraw,
  ]}</div>`;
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
    html`<p>Their link stops working immediately. You can invite them again at any time.</p>`,
    { okLabel: "Withdraw", danger: true });
  if (!ok) return;
  await call("revoke_invite", { teamId, email });
  toast(`Invitation to ${email} withdrawn.`);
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

// Nobody joins a team without accepting, so an invitation is always pending: it never says
// the person was added, whether or not the address is already on Lockwell.
async function invite() {
  const email = $("invite-email").value.trim();
  if (!email || state.teamId === null) return;
  const reply = await call("invite_to_team", { teamId: state.teamId, email }, `Inviting ${email}…`);
  $("invite-email").value = "";
  // The mail leaves the relay after it answered; the copied link means a mail problem never
  // keeps anyone from joining.
  if (reply && reply.link) await host.writeClipboard(String(reply.link)).catch(() => {});
  toast(`Invitation sent to ${email}. Link copied, in case the email does not arrive.`);
  await renderTeamBlock();
}

async function leaveTeam() {
  const team = selectedTeam();
  if (!team || isTeamAdmin(team)) return;
  const name = team.name ?? "";
  const ok = await ask(`Leave ${name}?`, html`${[
    html`<p>You leave the team and every project in it. Their values are re-encrypted without you, so you <b>cannot read future changes</b>.</p>`,
    html`<p class="warn">Any .env you already exported stays on your machine.</p>`,
  ]}`, { okLabel: "Leave team", danger: true });
  if (!ok) return;
  const reply = await call("leave_team", { teamId: team.id }, `Leaving ${name}…`);
  toast(`You left ${reply && reply.left ? reply.left.name : name}.`);
  if (state.teamId === team.id) state.teamId = null;
  await loadTeams();
}

// Wiring: the picker, the name, the roster, inviting and leaving.
export function wireTeam() {
  $("team-picker").addEventListener("change", onPickTeam);
  $("save-team-name").addEventListener("click", action(renameTeam));
  $("team-name").addEventListener("keydown", (e) => { if (e.key === "Enter" && !$("save-team-name").hidden) $("save-team-name").click(); });
  $("team-roster").addEventListener("change", onRosterChange);
  $("team-roster").addEventListener("click", onRosterClick);
  $("send-invite").addEventListener("click", action(invite));
  $("invite-email").addEventListener("keydown", (e) => { if (e.key === "Enter" && !$("send-invite").disabled) $("send-invite").click(); });
  $("leave-team").addEventListener("click", action(leaveTeam));
}
