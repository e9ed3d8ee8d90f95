// The settings screen with three people on one relay: the You block, the team block for an
// admin and for a member (with and without the right to invite), per-person permissions (one
// refused by the relay), invitations by mail and by link, resetting and deleting the account.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addValue, closeSettings, createProject, idle, openSettings, pickTeam, relayMailTo, screenshot, setUp, startPeople,
  waitToast,
} from "./harness.mjs";

const ADA = "ada.admin@example.com";
const BEN = "ben_member@example.com";
const CY = "cy@example.com";
const NEWBIE = "newbie@example.com";
const HINT = "They get a link that sets them up and confirms their address in one step. Being on the team grants no access to any project on its own.";
const FINGERPRINT = /^[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$/;

let fixture;
let relay;
let ada;
let ben;
let cy;

before(async () => {
  fixture = await startPeople([ADA, BEN, CY]);
  ({ relay, pages: [ada, ben, cy] } = fixture);
});

after(() => fixture?.stop());

// The roster as the user sees it: one entry per row.
const roster = (page) => page.$$eval("#team-roster .roster-row", (rows) => rows.map((r) => {
  const boxes = [...r.querySelectorAll("input[type=checkbox]")];
  return {
    avatar: r.querySelector(".avatar").textContent,
    name: r.querySelector(".p-name").textContent,
    mail: r.querySelector(".p-mail").textContent,
    right: boxes.length > 0
      ? boxes.map((b) => `${b.dataset.perm}:${b.checked ? "on" : "off"}`).join(" ")
      : (r.querySelector(".role, .tag-invited") || {}).textContent,
    withdraw: !!r.querySelector('button[title="Withdraw this invitation"]'),
  };
}));

const box = (page, email, perm) =>
  page.locator(`#team-roster .roster-row:has(.p-mail:text-is("${email}")) input[data-perm="${perm}"]`);

async function invite(page, email) {
  await page.fill("#invite-email", email);
  await page.click("#send-invite");
  await idle(page);
}

const sentinel = "clipboard before the invitation";
const setClipboard = (page, text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);
const readClipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

test("one team: the You block, the hidden picker, saving a name and renaming the team", async () => {
  await openSettings(ada);
  assert.equal(await ada.textContent("#my-email"), ADA);
  const fp = await ada.textContent("#my-fp");
  assert.match(fp, FINGERPRINT);
  assert.equal(fp, await ada.evaluate(() => window.lockwell.call("my_fingerprint", {})));
  const meta = await ada.getAttribute('meta[name="lockwell-build"]', "content");
  assert.equal(await ada.textContent("#build-id"), /^[0-9a-f]{8}$/i.test(meta) ? meta : "unstamped");
  assert.equal(await ada.isHidden("#team-picker"), true);
  assert.equal(await ada.isHidden("#main"), true);
  assert.equal(await ada.isHidden("#side-card"), true);
  assert.equal(await ada.inputValue("#team-name"), `${ADA}'s team`);
  assert.equal(await ada.isEnabled("#team-name"), true);
  assert.equal(await ada.isVisible("#save-team-name"), true);
  assert.deepEqual(await roster(ada), [
    { avatar: "A", name: "Ada Admin (you)", mail: ADA, right: "admin — full access", withdraw: false },
  ]);
  assert.equal(await ada.isEnabled("#send-invite"), true);
  assert.equal(await ada.textContent("#invite-hint"), HINT);

  await ada.fill("#my-name", "  Ada Lovelace  ");
  await ada.click("#save-name");
  await waitToast(ada, "Name set to Ada Lovelace.");
  await idle(ada);
  assert.equal((await roster(ada))[0].name, "Ada Lovelace (you)");
  await ada.fill("#my-name", "   ");
  await ada.click("#save-name");
  await waitToast(ada, "Name cleared.");
  await idle(ada);
  assert.equal((await roster(ada))[0].name, "Ada Admin (you)");

  await ada.fill("#team-name", " Ada's crew ");
  await ada.click("#save-team-name");
  await waitToast(ada, "Team renamed.");
  await idle(ada);
  assert.equal(await ada.inputValue("#team-name"), "Ada's crew");
  assert.equal(await ada.$eval("#team-picker", (s) => s.options[0].textContent), "Ada's crew");
  await screenshot(ada, "settings-admin");
});

test("inviting: a registered address is invited like any other and joins by accepting; a new one copies the link and is mailed", async () => {
  await setClipboard(ada, sentinel);
  await invite(ada, BEN);
  await waitToast(ada, `Invitation sent to ${BEN}. Link copied, in case the email does not arrive.`);
  assert.equal(await ada.inputValue("#invite-email"), "", "the field is cleared");
  const benLink = await readClipboard(ada);
  await ben.evaluate((link) => window.lockwell.call("accept_invitation", { token: link }), benLink);
  await idle(ada);

  await invite(ada, `  ${NEWBIE} `);
  await waitToast(ada, `Invitation sent to ${NEWBIE}. Link copied, in case the email does not arrive.`);
  const link = await readClipboard(ada);
  assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/join\/\S+$/);
  await idle(ada);  // the roster is read again after the toast
  await openSettings(ada);
  assert.deepEqual(await roster(ada), [
    { avatar: "A", name: "Ada Admin (you)", mail: ADA, right: "admin — full access", withdraw: false },
    { avatar: "B", name: "Ben Member", mail: BEN, right: "people:off projects:off", withdraw: false },
    { avatar: "?", name: "Newbie", mail: NEWBIE, right: "invited", withdraw: true },
  ]);
  const look = await ada.evaluate(() => {
    const css = (sel, ...props) => { const s = getComputedStyle(document.querySelector(sel)); return props.map((p) => s[p]); };
    return {
      column: css(".settings-col", "maxWidth"),
      heading: css("#block-team h4", "fontSize", "fontWeight"),
      row: css("#team-roster .roster-row", "height"),
      avatar: css("#team-roster .avatar", "width", "height"),
      box: css("#team-roster input[type=checkbox]", "width", "height", "accentColor"),
      invited: css(".tag-invited", "color"),
      dangerTitle: css(".dr-title", "fontSize", "fontWeight"),
      dangerText: css(".dr-text", "fontSize", "color"),
      rule: css(".block", "borderTopColor"),
    };
  });
  assert.deepEqual(look, {
    column: ["640px"], heading: ["15px", "600"], row: ["54px"], avatar: ["26px", "26px"],
    box: ["14px", "14px", "rgb(255, 255, 255)"], invited: ["rgb(201, 162, 39)"],
    dangerTitle: ["13.5px", "700"], dangerText: ["12px", "rgb(143, 143, 143)"], rule: ["rgb(43, 43, 43)"],
  });

  const mail = await relayMailTo(relay, NEWBIE);
  assert.ok(mail, "the relay's outbox holds a mail to the invited address");
  assert.ok(mail.includes(link), "the mail carries the same link");

  const empty = await ada.evaluate(() => window.lockwell.call("invite_to_team", { teamId: window.lockwell.state.teamId, email: "nobody" }).catch((e) => e));
  assert.equal(empty, "That doesn't look like an email address.");
});

test("permissions: ticking grants, unticking removes, a refused change leaves the box as it was", async () => {
  await box(ada, BEN, "people").check();
  await waitToast(ada, "Permission granted.");
  await idle(ada);
  await box(ada, BEN, "projects").check();
  await waitToast(ada, "Permission granted.");
  await idle(ada);
  await box(ada, BEN, "projects").uncheck();
  await waitToast(ada, "Permission removed.");
  await idle(ada);
  await openSettings(ada); // read back from the relay
  assert.equal((await roster(ada))[1].right, "people:on projects:off");

  // Cy joins, and leaves Lockwell while Ada's screen still shows them.
  await invite(ada, CY);
  await waitToast(ada, `Invitation sent to ${CY}. Link copied, in case the email does not arrive.`);
  const cyLink = await readClipboard(ada);
  await cy.evaluate((l) => window.lockwell.call("accept_invitation", { token: l }), cyLink);
  await idle(ada);
  await openSettings(ada);
  assert.equal(await box(ada, CY, "people").isChecked(), false);
  await cy.evaluate(() => window.lockwell.call("delete_account", {}));
  await box(ada, CY, "people").click();
  await ada.waitForFunction(() => (window.__toasts || []).some((t) => t.bad));
  await idle(ada);
  assert.equal(await box(ada, CY, "people").isChecked(), false, "the refused box is unticked again");
  assert.equal(await box(ada, CY, "people").isEnabled(), true);
});

test("an admin of one team who is a member of another: the picker switches the roster; can_manage_people invites and withdraws", async () => {
  await openSettings(ben);
  assert.equal(await ben.isVisible("#team-picker"), true);
  const options = await ben.$$eval("#team-picker option", (os) => os.map((o) => o.textContent));
  assert.deepEqual([...options].sort(), [`${BEN}'s team`, "Ada's crew"].sort());

  await pickTeam(ben, `${BEN}'s team`);
  assert.deepEqual(await roster(ben), [
    { avatar: "B", name: "Ben Member (you)", mail: BEN, right: "admin — full access", withdraw: false },
  ]);
  assert.equal(await ben.isEnabled("#team-name"), true);

  await pickTeam(ben, "Ada's crew");
  assert.equal(await ben.isDisabled("#team-name"), true);
  assert.equal(await ben.isHidden("#save-team-name"), true);
  assert.deepEqual(await roster(ben), [
    { avatar: "A", name: "Ada Admin", mail: ADA, right: "admin — full access", withdraw: false },
    { avatar: "B", name: "Ben Member (you)", mail: BEN, right: "member", withdraw: false },
    { avatar: "?", name: "Newbie", mail: NEWBIE, right: "invited", withdraw: true },
  ]);
  assert.equal(await ben.locator("#team-roster input[type=checkbox]").count(), 0, "roles as text, no boxes");
  assert.equal(await ben.isEnabled("#send-invite"), true);
  assert.equal(await ben.textContent("#invite-hint"), HINT);

  await ben.click('#team-roster button[title="Withdraw this invitation"]');
  assert.equal(await ben.textContent("#dlg-title"), `Withdraw the invitation to ${NEWBIE}?`);
  assert.equal(await ben.textContent("#dlg-body"), "Their link stops working immediately. You can invite them again at any time.");
  assert.equal(await ben.getAttribute("#dlg-ok", "class"), "btn-ok danger");
  assert.equal(await ben.textContent("#dlg-ok"), "Withdraw");
  await ben.click("#dlg-ok");
  await waitToast(ben, `Invitation to ${NEWBIE} withdrawn.`);
  await idle(ben);
  assert.equal((await roster(ben)).length, 2);

  await invite(ben, "pat@example.com");
  await waitToast(ben, "Invitation sent to pat@example.com. Link copied, in case the email does not arrive.");
  assert.match(await readClipboard(ben), /\/join\//);
  await screenshot(ben, "settings-member");

  // Without the permission the member can neither invite nor withdraw.
  await openSettings(ada);
  await box(ada, BEN, "people").uncheck();
  await waitToast(ada, "Permission removed.");
  await openSettings(ben);
  await pickTeam(ben, "Ada's crew");
  assert.equal(await ben.isDisabled("#send-invite"), true);
  assert.equal(await ben.textContent("#invite-hint"), "Your team admin has not given you permission to invite people.");
  // Invited addresses are shown only to those who may manage the team's people.
  const pending = (await roster(ben)).find((r) => r.mail === "pat@example.com");
  assert.equal(pending, undefined);
  await closeSettings(ben);
});

test("Done leaves settings and reloads the projects", async () => {
  await openSettings(ada);
  await ada.evaluate(() => window.lockwell.call("create_project", { name: "made-meanwhile" }));
  await closeSettings(ada);
  await ada.waitForFunction(() => document.getElementById("p-name").textContent === "made-meanwhile");
  assert.equal(await ada.isVisible("#main"), true);
  assert.equal(await ada.isHidden("#settings-view"), true);
  assert.ok(await ada.evaluate(() => window.lockwell.state.projects.some((p) => p.name === "made-meanwhile")));
});

const RESET_BODY = [
  "A brand-new encryption key is generated on this Mac. You stay in every team and every project.",
  "Your existing values stop opening immediately. They are encrypted to the old key, and nothing but a teammate re-encrypting can bring them back — a new key that could read old data would defeat the point of encrypting it.",
  "Use this if this Mac’s key was exposed, or you are setting up fresh.",
];

// Resets Ben's key through the dialogs and answers the paragraphs of "New key in place".
async function resetBen() {
  await openSettings(ben);
  const before = await ben.textContent("#my-fp");
  await ben.click("#do-reset-account");
  assert.equal(await ben.textContent("#dlg-title"), "Reset this account?");
  assert.equal(await ben.textContent("#dlg-ok"), "Generate a new key");
  assert.equal(await ben.getAttribute("#dlg-ok", "class"), "btn-ok danger");
  assert.deepEqual(await ben.$$eval("#dlg-body p", (ps) => ps.map((p) => p.textContent)), RESET_BODY);
  await ben.click("#dlg-ok");
  await ben.waitForFunction(() => document.getElementById("dlg-title").textContent === "New key in place");
  assert.equal(await ben.textContent("#dlg-ok"), "Done");
  const paragraphs = await ben.$$eval("#dlg-body p", (ps) => ps.map((p) => p.textContent));
  const shown = await ben.textContent("#dlg-body .mono");
  assert.match(shown, FINGERPRINT);
  await ben.click("#dlg-ok");
  await idle(ben);
  const after = await ben.textContent("#my-fp");
  assert.equal(after, shown, "the fingerprint field shows the new key");
  assert.notEqual(after, before);
  return paragraphs;
}

test("reset account: New key in place with the fingerprint, for no, one and two projects awaiting", async () => {
  let p = await resetBen();
  assert.equal(p[1], "You had nothing encrypted to the old key, so there is nothing to restore.");
  assert.match(p[0], /^Fingerprint [0-9A-F-]{19}$/);

  await closeSettings(ben);
  await createProject(ben, "alpha");
  await addValue(ben, "A_KEY", "a");
  p = await resetBen();
  assert.equal(p[1], "1 project need a teammate to re-encrypt before you can read it: alpha. Everyone in them has been emailed that your fingerprint changed.");

  await closeSettings(ben);
  await createProject(ben, "beta");
  await addValue(ben, "B_KEY", "b");
  p = await resetBen();
  const names = await ben.evaluate(() => window.lockwell.call("list_projects", {}).then((r) => r.projects.map((x) => x.name)));
  assert.equal(names.length, 2);
  assert.match(p[1], /^2 projects need a teammate to re-encrypt before you can read them: (alpha, beta|beta, alpha)\. Everyone in them has been emailed that your fingerprint changed\.$/);
  await closeSettings(ben);
  assert.equal(await ben.isVisible("#main"), true);
});

test("deleting the account: the counted warning, then the setup view; the relay no longer knows the person", async () => {
  await openSettings(ada);
  const projects = await ada.evaluate(() => window.lockwell.state.projects.length);
  assert.equal(projects, 1);
  await ada.click("#do-delete-account");
  await ada.waitForFunction(() => document.getElementById("dlg-title").textContent === "Delete this account?");
  assert.equal(await ada.textContent("#dlg-ok"), "Delete everything");
  assert.equal(await ada.getAttribute("#dlg-ok", "class"), "btn-ok danger");
  assert.deepEqual(await ada.$$eval("#dlg-body p", (ps) => ps.map((p) => [p.className, p.textContent])), [
    ["", "This removes your account and your key from this Mac."],
    ["warn", "1 project you own (made-meanwhile) goes with it."],
    ["", "Ada's crew stays, with another admin in charge."],
    ["warn", "Anything a teammate already downloaded stays on their machine and keeps working. Deleting an account cannot reach back and undo that — rotate those secrets at the source if they matter."],
    ["", "There is no undo and no recovery."],
  ]);
  await ada.click("#dlg-ok");
  await waitToast(ada, "Deleted 0 team(s) and 1 project(s).");
  await ada.locator("#v-setup").waitFor();
  await idle(ada);
  assert.equal(await ada.isHidden("#v-main"), true);
  assert.equal(await ada.inputValue("#email"), "");

  // Ada's team passed to Ben, its other member, and the address can be registered afresh.
  const teams = await ben.evaluate(() => window.lockwell.call("list_teams", {}).then((r) => r.teams.map((t) => t.name)));
  assert.deepEqual([...teams].sort(), [`${BEN}'s team`, "Ada's crew"].sort());
  await setUp(ada, ADA);
  assert.equal(await ada.evaluate(() => window.lockwell.state.status.ready), true);
  for (const page of [ada, ben]) assert.deepEqual(page.errors, []);
});
