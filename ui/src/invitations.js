// Invitations to the user, at the top of the Team block: joining (with the invitation's link)
// and declining; "Join with a link" joins without a listed invitation.

import { call } from "./bridge.js";
import { ask, field } from "./dialog.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { html, render } from "./html.js";
import { state } from "./state.js";
import { loadTeams } from "./team.js";

let myInvitations = [];

export async function loadInvitations() {
  const reply = await call("list_invitations", {});
  myInvitations = reply && Array.isArray(reply.invitations) ? reply.invitations : [];
  const box = $("my-invitations");
  render(box, html`${myInvitations.map((inv, i) => html`<div class="roster-row invitation" data-i="${i}">${[
    html`<span class="avatar pending-avatar">?</span>`,
    html`<span class="who"><span class="p-name">${inv.team_name} invited you</span>`,
    html`<span class="p-mail">${inv.invited_by ? `From ${inv.invited_by}` : ""}</span></span>`,
    html`<button type="button" class="ghost" data-act="join">Join</button>`,
    html`<button type="button" class="ghost danger" data-act="decline">Decline</button>`,
  ]}</div>`)}`);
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
  const body = html`${[
    field("Invitation link", "token", "Paste the link from the mail"),
    html`<p>The invitation mail holds a link (or a token) that lets you in. Having it shows the mail reached you.</p>`,
  ]}`;
  const joined = await ask(title, body, {
    okLabel: "Join",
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
    html`<p>The invitation stops working. You can be invited again later.</p>`,
    { okLabel: "Decline", danger: true });
  if (!ok) return;
  await call("decline_invitation", { invitationId: invitation.id });
  toast(`Invitation to ${name} declined.`);
  await loadInvitations();
}

export function wireInvitations() {
  $("join-team").addEventListener("click", action(() => joinTeam(null)));
  $("my-invitations").addEventListener("click", onInvitationClick);
}
