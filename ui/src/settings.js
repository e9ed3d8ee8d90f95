// ---------------------------------------------------------------------------------------------
// Updates: the silent check at boot, the top-bar prompt, installing and the manual fallback.

async function silentUpdateCheck() {
  try {
    const r = await invoke("check_update", {});
    if (r && r.available) showUpdateAvailable(r);
  } catch (_) {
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
  let body = `<p>You are running ${esc(update.current)}.</p>`;
  if (update.notes) body += `<p class="notes">${esc(update.notes)}</p>`;
  body += "<p>Lockwell downloads it, checks its signature, installs it and restarts. Your projects, your key and everything in your Keychain are untouched — updating replaces the app, not your data.</p>";
  const ok = await ask(`Lockwell ${update.version} is available`, body, "Install and restart");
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
  const ok = await ask("Install it manually",
    `<p>The in-app update could not complete, so nothing was changed and you are still on ${esc(update.current)}.</p>` +
    `<p class="warn pre">${esc(error)}</p>` +
    `<p>You can download ${esc(update.version)} from the site and replace the app yourself.</p>`,
    "Open download page");
  if (!ok) return;
  await call("open_download", { url: update.url }, "Opening…").catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Settings: the You, Updates, Team and Account blocks.

function buildId() {
  const meta = document.querySelector('meta[name="lockwell-build"]');
  const content = meta ? meta.content : "";
  return /^[0-9a-f]{8}$/i.test(content) ? content : "unstamped";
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

function settingsOpen() {
  return !$("settings-view").hidden;
}

function leaveSettings() {
  $("settings-view").hidden = true;
  $("main").hidden = false;
  $("side-card").hidden = !state.project;
}

// The running version is stamped into the page at build time; the update check is not needed
// to know it.
function appVersion() {
  const meta = document.querySelector('meta[name="lockwell-version"]');
  const content = meta ? meta.content : "";
  return content && !content.startsWith("@") ? content : "unknown";
}

async function refreshFingerprint() {
  try {
    $("my-fp").textContent = await call("my_fingerprint", {});
  } catch (_) {
    $("my-fp").textContent = "—";
  }
}

// --- Updates block ---

async function settingsUpdateCheck() {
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

// --- Team block ---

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

async function loadTeams() {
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
  picker.innerHTML = state.teams
    .map((t) => `<option value="${esc(t.id)}">${esc(t.name)}</option>`)
    .join("");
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
async function renderTeamBlock() {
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
  $("team-roster").innerHTML = rows.length > 0 ? rows.join("") : '<p class="roster-empty">Nobody here yet.</p>';
}

function memberRow(member, admin, me) {
  const name = member.name || nameFromEmail(member.email);
  const you = me && member.person_id === me.person_id ? " (you)" : "";
  let right;
  if (member.role === "admin") {
    right = '<span class="role">admin — full access</span>';
  } else if (admin) {
    const box = (perm, on) =>
      `<label class="perm"><input type="checkbox" data-perm="${perm}" data-person="${esc(member.person_id)}"${on ? " checked" : ""}> ${perm}</label>`;
    right = `<span class="perms">${box("people", member.can_manage_people === true)}${box("projects", member.can_manage_projects === true)}</span>`;
  } else {
    right = `<span class="role">${esc(member.role)}</span>`;
  }
  return `<div class="roster-row member" data-person="${esc(member.person_id)}">` +
    `<span class="avatar" style="background:${tint(member.email)}">${esc(initial(name))}</span>` +
    `<span class="who"><span class="p-name">${esc(name)}${you}</span><span class="p-mail">${esc(member.email)}</span></span>` +
    `${right}</div>`;
}

function pendingRow(invite, mayInvite) {
  const withdraw = mayInvite
    ? `<button type="button" class="icon-btn withdraw" data-email="${esc(invite.email)}" title="Withdraw this invitation" aria-label="Withdraw this invitation">${icon("i-x")}</button>`
    : "";
  return `<div class="roster-row pending"><span class="avatar pending-avatar">?</span>` +
    `<span class="who"><span class="p-name">${esc(nameFromEmail(invite.email))}</span><span class="p-mail">${esc(invite.email)}</span></span>` +
    `<span class="tag-invited">invited</span>${withdraw}</div>`;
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
    "<p>Their link stops working immediately. You can invite them again at any time.</p>", "Withdraw", true);
  if (!ok) return;
  await call("revoke_invite", { teamId, email });
  toast(`Invitation to ${email} withdrawn.`);
  await renderTeamBlock();
}

async function saveName() {
  const name = $("my-name").value.trim();
  await call("set_my_name", { name });
  $("my-name").value = name;
  // A name that ends a sentence itself ("Alice M.") gets no second full stop.
  toast(name ? `Name set to ${name}${/[.!?…]$/u.test(name) ? "" : "."}` : "Name cleared.");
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
  const ok = await ask(`Leave ${name}?`,
    "<p>You leave the team and every project in it. Their values are re-encrypted without you, so you <b>cannot read future changes</b>.</p>" +
    '<p class="warn">Any .env you already exported stays on your machine.</p>',
    "Leave team", true);
  if (!ok) return;
  const reply = await call("leave_team", { teamId: team.id }, `Leaving ${name}…`);
  toast(`You left ${reply && reply.left ? reply.left.name : name}.`);
  if (state.teamId === team.id) state.teamId = null;
  await loadTeams();
}

// --- Invitations to the user ---

let myInvitations = [];

async function loadInvitations() {
  const reply = await call("list_invitations", {});
  myInvitations = reply && Array.isArray(reply.invitations) ? reply.invitations : [];
  const box = $("my-invitations");
  box.innerHTML = myInvitations.map((inv, i) =>
    `<div class="roster-row invitation" data-i="${i}"><span class="avatar pending-avatar">?</span>` +
    `<span class="who"><span class="p-name">${esc(inv.team_name)} invited you</span>` +
    `<span class="p-mail">${esc(inv.invited_by ? `From ${inv.invited_by}` : "")}</span></span>` +
    '<button type="button" class="ghost" data-act="join">Join</button>' +
    '<button type="button" class="ghost danger" data-act="decline">Decline</button></div>').join("");
  box.hidden = myInvitations.length === 0;
}

function onInvitationClick(e) {
  const button = e.target.closest("button[data-act]");
  if (!button) return;
  const invitation = myInvitations[Number(button.closest("[data-i]").dataset.i)];
  if (!invitation) return;
  if (button.dataset.act === "join") action(joinTeam)(invitation);
  else action(declineInvitation)(invitation);
}

// Joining needs the link (or its token) from the invitation mail: having it shows the mail
// reached this person. `invitation` is null for "Join with a link".
async function joinTeam(invitation) {
  const title = invitation ? `Join ${invitation.team_name}` : "Join a team";
  const joined = await ask(title,
    field("Invitation link", "token", "Paste the link from the mail") +
    "<p>The invitation mail holds a link (or a token) that lets you in. Having it shows the mail reached you.</p>",
    "Join", false, {
      required: true,
      submit: async (r) => {
        const reply = await call("accept_invitation", { token: r.token });
        return reply && reply.team ? reply.team : {};
      },
    });
  if (!joined) return;
  toast(joined.name ? `You joined ${joined.name}.` : "You joined the team.");
  if (joined.id) state.teamId = joined.id;
  await loadTeams();
  await loadInvitations();
}

async function declineInvitation(invitation) {
  const name = invitation.team_name ?? "";
  const ok = await ask(`Decline the invitation to ${name}?`,
    "<p>The invitation stops working. You can be invited again later.</p>", "Decline", true);
  if (!ok) return;
  await call("decline_invitation", { invitationId: invitation.id });
  toast(`Invitation to ${name} declined.`);
  await loadInvitations();
}

// --- Account block ---

function awaitingSentence(projects) {
  const names = projects.map((p) => (p && p.name) ?? "").join(", ");
  const k = projects.length;
  if (k === 1) {
    return `${k} project need a teammate to re-encrypt before you can read it: ${names}. Everyone in them has been emailed that your fingerprint changed.`;
  }
  return `${k} projects need a teammate to re-encrypt before you can read them: ${names}. Everyone in them has been emailed that your fingerprint changed.`;
}

async function resetAccount() {
  const ok = await ask("Reset this account?",
    "<p>A brand-new encryption key is generated on this Mac. You stay in every team and every project.</p>" +
    '<p class="warn">Your existing values stop opening immediately. They are encrypted to the old key, and nothing but a teammate re-encrypting can bring them back — a new key that could read old data would defeat the point of encrypting it.</p>' +
    "<p>Use this if this Mac’s key was exposed, or you are setting up fresh.</p>",
    "Generate a new key", true);
  if (!ok) return;
  const reply = await call("reset_account", {});
  const awaiting = reply && Array.isArray(reply.projects_awaiting_reencryption) ? reply.projects_awaiting_reencryption : [];
  await ask("New key in place",
    `<p>Fingerprint <span class="mono">${esc(reply ? reply.fingerprint : "")}</span></p>` +
    `<p>${esc(awaiting.length > 0 ? awaitingSentence(awaiting) : "You had nothing encrypted to the old key, so there is nothing to restore.")}</p>`,
    "Done", false, { info: true });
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
  let html = "<p>This removes your account and your key from this Mac.</p>";
  if (t > 0) {
    html += `<p class="warn">${esc(`${t} ${plural(t, "team", "teams")} you run (${names(teams)}) and ${n} ${plural(n, "project", "projects")} go with it. Everyone else in those teams loses access.`)}</p>`;
  } else if (n > 0) {
    html += `<p class="warn">${esc(`${n} ${plural(n, "project", "projects")} you own (${names(projects)}) ${plural(n, "goes", "go")} with it.`)}</p>`;
  }
  if (handedOver.length > 0) {
    html += `<p>${esc(`${names(handedOver)} ${plural(handedOver.length, "stays", "stay")}, with another admin in charge.`)}</p>`;
  }
  if (blocking.length > 0) {
    html += `<p class="warn">${esc(plural(blocking.length,
      `You own ${names(blocking)} and others are members of it, so deleting is refused until you delete that project.`,
      `You own ${names(blocking)} and others are members of them, so deleting is refused until you delete those projects.`))}</p>`;
  }
  html += '<p class="warn">Anything a teammate already downloaded stays on their machine and keeps working. Deleting an account cannot reach back and undo that — rotate those secrets at the source if they matter.</p>';
  html += "<p>There is no undo and no recovery.</p>";
  return html;
}

async function deleteAccount() {
  const preview = await call("account_deletion_preview", {});
  if (preview && Array.isArray(preview.blocking_projects) && preview.blocking_projects.length > 0) {
    // The relay would refuse: say why instead of offering a button that cannot work.
    await ask("Delete this account?", deleteAccountBody(preview), "OK", false, { info: true });
    return;
  }
  const ok = await ask("Delete this account?", deleteAccountBody(preview), "Delete everything", true);
  if (!ok) return;
  const reply = await call("delete_account", {}, "Re-encrypting where needed, then deleting…");
  const count = (list) => (Array.isArray(list) ? list.length : 0);
  toast(`Deleted ${count(reply && reply.deleted_teams)} team(s) and ${count(reply && reply.deleted_projects)} project(s).`);
  Object.assign(state, { projects: [], project: null, shown: new Set(), showAll: false, teams: [], teamId: null, teamMembers: [] });
  let status = null;
  try {
    status = await call("status", {});
  } catch (_) {
    // the account is gone either way; the setup view still comes next
  }
  state.status = status;
  leaveSettings();
  $("email").value = "";
  showSetup(status ? status.relay_url : "");
}

// Wiring: the top-bar update button and the settings screen.
function wireSettings() {
  $("pro").addEventListener("click", pressSlotButton);
  $("settings").addEventListener("click", action(openSettings));
  $("settings-close").addEventListener("click", action(closeSettings));
  $("check-updates").addEventListener("click", action(checkNow));
  $("save-name").addEventListener("click", action(saveName));
  $("my-name").addEventListener("keydown", (e) => { if (e.key === "Enter") $("save-name").click(); });
  $("team-picker").addEventListener("change", onPickTeam);
  $("save-team-name").addEventListener("click", action(renameTeam));
  $("team-name").addEventListener("keydown", (e) => { if (e.key === "Enter" && !$("save-team-name").hidden) $("save-team-name").click(); });
  $("team-roster").addEventListener("change", onRosterChange);
  $("team-roster").addEventListener("click", onRosterClick);
  $("send-invite").addEventListener("click", action(invite));
  $("invite-email").addEventListener("keydown", (e) => { if (e.key === "Enter" && !$("send-invite").disabled) $("send-invite").click(); });
  $("do-reset-account").addEventListener("click", action(resetAccount));
  $("do-delete-account").addEventListener("click", action(deleteAccount));
  $("leave-team").addEventListener("click", action(leaveTeam));
  $("join-team").addEventListener("click", action(() => joinTeam(null)));
  $("my-invitations").addEventListener("click", onInvitationClick);
}
