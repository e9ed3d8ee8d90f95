// Joining and leaving from the page, with three people on one relay: invitations addressed to
// me (Join with the mail's link, Decline, "Join with a link"), leaving a project from the people
// card, leaving a team from Settings, and the delete-account dialog counting only what the
// deletion removes.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addValue, closeSettings, createProject, idle, openSettings, pickTeam, startPeople, waitToast,
} from "./harness.mjs";

const OWEN = "owen@example.com";
const MAY = "may@example.com";
const DEE = "dee@example.com";
const OWEN_TEAM = `${OWEN}'s team`;
const MAY_TEAM = `${MAY}'s team`;

let fixture;
let owen;
let may;
let dee;

before(async () => {
  fixture = await startPeople([OWEN, MAY, DEE]);
  [owen, may, dee] = fixture.pages;
});

after(() => fixture?.stop());

// Invites through the page; answers the link the page copied.
async function invite(page, email) {
  await openSettings(page);
  await page.fill("#invite-email", email);
  await page.click("#send-invite");
  await waitToast(page, `Invitation sent to ${email}. Link copied, in case the email does not arrive.`);
  await idle(page);
  return page.evaluate(() => navigator.clipboard.readText());
}

const invitations = (page) => page.$$eval("#my-invitations .invitation", (rows) => rows.map((r) => ({
  text: r.querySelector(".p-name").textContent,
  from: r.querySelector(".p-mail").textContent,
  buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
})));

const teamOptions = (page) => page.$$eval("#team-picker option", (o) => o.map((x) => x.textContent));

test("an invitation to me: Join asks for the mail's link, a wrong one keeps the dialog", async () => {
  const link = await invite(owen, MAY);
  await closeSettings(owen);
  // The inviter's screen never says the person was added: they have not accepted yet.
  assert.equal(await owen.evaluate(() => window.__toasts.some((t) => /added/.test(t.text))), false);

  await openSettings(may);
  assert.deepEqual(await invitations(may), [{ text: `${OWEN_TEAM} invited you`, from: `From ${OWEN}`, buttons: ["Join", "Decline"] }]);
  await may.click('#my-invitations button:text-is("Join")');
  await may.locator("#dlg[open]").waitFor();
  assert.equal(await may.textContent("#dlg-title"), `Join ${OWEN_TEAM}`);

  await may.fill('#dlg input[data-name="token"]', "not-a-real-invitation");
  await may.click("#dlg-ok");
  await may.waitForFunction(() => window.__toasts.some((t) => t.bad));
  await idle(may);
  assert.equal(await may.evaluate(() => document.getElementById("dlg").open), true, "a refused token keeps the dialog");
  assert.equal(await may.inputValue('#dlg input[data-name="token"]'), "not-a-real-invitation");

  await may.fill('#dlg input[data-name="token"]', link);
  await may.click("#dlg-ok");
  await waitToast(may, `You joined ${OWEN_TEAM}.`);
  await idle(may);
  assert.equal(await may.evaluate(() => document.getElementById("dlg").open), false);
  assert.deepEqual(await invitations(may), []);
  assert.equal(await may.isHidden("#my-invitations"), true);
  assert.deepEqual((await teamOptions(may)).sort(), [MAY_TEAM, OWEN_TEAM].sort());
  assert.equal(await may.inputValue("#team-name"), OWEN_TEAM, "the joined team is shown");
  assert.deepEqual(may.errors, []);
});

test("Decline removes the invitation; Join with a link takes a link from anywhere", async () => {
  const declined = await invite(owen, DEE);
  await openSettings(dee);
  assert.equal((await invitations(dee)).length, 1);
  await dee.click('#my-invitations button:text-is("Decline")');
  await dee.locator("#dlg[open]").waitFor();
  assert.equal(await dee.textContent("#dlg-title"), `Decline the invitation to ${OWEN_TEAM}?`);
  await dee.click("#dlg-ok");
  await waitToast(dee, `Invitation to ${OWEN_TEAM} declined.`);
  await idle(dee);
  assert.deepEqual(await invitations(dee), []);
  assert.deepEqual(await teamOptions(dee), [`${DEE}'s team`]);
  assert.ok(declined);

  const link = await invite(owen, DEE);
  await openSettings(dee);
  await dee.click("#join-team");
  await dee.locator("#dlg[open]").waitFor();
  assert.equal(await dee.textContent("#dlg-title"), "Join a team");
  // Enter with the field still empty does not send anything.
  await dee.press('#dlg input[data-name="token"]', "Enter");
  assert.equal(await dee.evaluate(() => document.getElementById("dlg").open), true);
  await dee.fill('#dlg input[data-name="token"]', link);
  await dee.press('#dlg input[data-name="token"]', "Enter");
  await waitToast(dee, `You joined ${OWEN_TEAM}.`);
  await idle(dee);
  assert.deepEqual((await teamOptions(dee)).sort(), [`${DEE}'s team`, OWEN_TEAM].sort());
  await closeSettings(dee);
});

test("a member leaves a project from the people card; the owner has no such control", async () => {
  await closeSettings(owen);
  await createProject(owen, "shared-api");
  await addValue(owen, "API_KEY", "k-123");
  await owen.click("#add-person");
  await owen.locator(`.pick:has-text("${MAY}")`).click();
  await waitToast(owen, `${MAY} added. Every value was re-encrypted.`);
  await idle(owen);
  assert.equal(await owen.isHidden("#leave-project"), true, "the owner deletes the project instead");

  await closeSettings(may);
  await may.click('#nav-list button:text-is("shared-api")');
  await may.waitForFunction(() => document.getElementById("p-name").textContent === "shared-api");
  await idle(may);
  assert.equal(await may.textContent("#leave-project"), "Leave project");
  await may.click("#leave-project");
  await may.locator("#dlg[open]").waitFor();
  assert.equal(await may.textContent("#dlg-title"), "Leave shared-api?");
  await may.click("#dlg-ok");
  await waitToast(may, "You left shared-api.");
  await idle(may);
  assert.equal(await may.locator('#nav-list button:text-is("shared-api")').count(), 0);

  await owen.click('#nav-list button:text-is("shared-api")');
  await owen.evaluate(() => window.lockwell.openProject(window.lockwell.state.project.project.id));
  await idle(owen);
  assert.deepEqual(await owen.$$eval("#people .p-mail", (m) => m.map((x) => x.textContent)), [OWEN]);
});

test("a member leaves a team from Settings; the admin of a team has no such control", async () => {
  await openSettings(dee);
  await pickTeam(dee, `${DEE}'s team`);
  assert.equal(await dee.isHidden("#leave-team"), true, "the admin cannot leave");
  await pickTeam(dee, OWEN_TEAM);
  assert.equal(await dee.isVisible("#leave-team"), true);
  await dee.click("#leave-team");
  await dee.locator("#dlg[open]").waitFor();
  assert.equal(await dee.textContent("#dlg-title"), `Leave ${OWEN_TEAM}?`);
  await dee.click("#dlg-ok");
  await waitToast(dee, `You left ${OWEN_TEAM}.`);
  await idle(dee);
  assert.deepEqual(await teamOptions(dee), [`${DEE}'s team`]);
  assert.equal(await dee.inputValue("#team-name"), `${DEE}'s team`);
  await closeSettings(dee);
});

test("the delete-account dialog counts only what the deletion removes", async () => {
  // May runs her own team with one project of her own, and is a member of one of Owen's.
  await closeSettings(may);
  await createProject(may, "mays-own");
  await owen.click('#nav-list button:text-is("shared-api")');
  await idle(owen);
  await owen.click("#add-person");
  await owen.locator(`.pick:has-text("${MAY}")`).click();
  await waitToast(owen, `${MAY} added. Every value was re-encrypted.`);
  await idle(owen);
  await may.evaluate(() => window.lockwell.loadProjects());
  await idle(may);
  assert.equal(await may.locator("#nav-list button").count(), 2, "May sees both projects");

  await openSettings(may);
  await may.click("#do-delete-account");
  await may.locator("#dlg[open]").waitFor();
  const warnings = await may.$$eval("#dlg-body p.warn", (p) => p.map((x) => x.textContent));
  assert.equal(warnings[0], `1 team you run (${MAY_TEAM}) and 1 project go with it. Everyone else in those teams loses access.`);
  await may.click("#dlg-cancel");
  assert.deepEqual(may.errors, []);
});
