// The people card with two persons on one relay, each with their own configuration folder and
// browser context; unreadable values; a relay that lost its storage.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  addValue, createProject, idle, keyNames, row, screenshot, setUp, startPeople, waitToast,
} from "./harness.mjs";

const OWNER = "olivia.owner@example.com";
const MATE = "max_mate@example.com";

let fixture;
let relay;
let owner;
let mate;

before(async () => {
  fixture = await startPeople([OWNER, MATE]);
  ({ relay, pages: [owner, mate] } = fixture);
});

after(() => fixture?.stop());

const people = (page) => page.$$eval("#people li", (rows) => rows.map((r) => ({
  name: r.querySelector(".p-name").textContent,
  mail: r.querySelector(".p-mail").textContent,
  avatar: r.querySelector(".avatar").textContent,
  remove: !!r.querySelector('button[title="Remove"]'),
})));

async function openProjectByName(page, name) {
  await page.click(`#nav-list button:has-text("${name}")`);
  await page.waitForFunction((n) => document.getElementById("p-name").textContent === n, name);
  await idle(page);
}

test("the owner sees only themselves at first, with the add button", async () => {
  await createProject(owner, "shared");
  await addValue(owner, "DB_URL", "postgres://shared");
  assert.equal(await owner.isVisible("#add-person"), true);
  assert.deepEqual(await people(owner), [{ name: "Olivia Owner · owner", mail: OWNER, avatar: "O", remove: false }]);
});

test("the picker offers nobody while the teammate is not on the team", async () => {
  await owner.click("#add-person");
  await owner.locator("#dlg[open] .picker").waitFor();
  assert.equal(await owner.textContent("#dlg-title"), "Add someone");
  assert.equal(await owner.textContent("#dlg-ok"), "Close");
  assert.equal(await owner.textContent(".picker-empty"), "Everyone in your team is already here.");
  await owner.click("#dlg-ok");
  await idle(owner);
});

test("the owner adds the teammate from the team roster; both read the values", async () => {
  const teams = await owner.evaluate(() => window.lockwell.call("list_teams", {}));
  const team = teams.teams.find((t) => t.your_role === "admin");
  assert.ok(team, "the owner administers a team");
  const invite = await owner.evaluate((args) => window.lockwell.call("invite_to_team", args), { teamId: team.id, email: MATE });
  assert.equal(invite.added, false, "nobody joins a team without accepting");
  await mate.evaluate((link) => window.lockwell.call("accept_invitation", { token: link }), invite.link);

  await owner.click("#add-person");
  await owner.locator(".pick").first().waitFor();
  assert.deepEqual(await owner.$$eval(".pick", (b) => b.map((x) => x.querySelector(".p-mail").textContent)), [MATE]);
  await owner.fill(".picker-search", "nobody-like-this");
  assert.equal(await owner.isHidden(".pick"), true);
  await owner.fill(".picker-search", "MAX");
  assert.equal(await owner.isVisible(".pick"), true);
  await owner.click(".pick");
  await waitToast(owner, `${MATE} added. Every value was re-encrypted.`);
  await idle(owner);
  assert.deepEqual(await people(owner), [
    { name: "Olivia Owner · owner", mail: OWNER, avatar: "O", remove: false },
    { name: "Max Mate", mail: MATE, avatar: "M", remove: true },
  ]);

  await mate.reload();
  await mate.locator("#v-main").waitFor();
  await openProjectByName(mate, "shared");
  await row(mate, "DB_URL").locator('button[title="Reveal"]').click();
  assert.equal(await row(mate, "DB_URL").locator(".val").textContent(), "postgres://shared");
});

test("a non-owner sees neither the add button nor any remove button", async () => {
  assert.equal(await mate.isHidden("#add-person"), true);
  const rows = await people(mate);
  assert.equal(rows.length, 2);
  assert.ok(rows.every((r) => !r.remove));
  assert.equal(rows[0].name, "Olivia Owner · owner");
  await screenshot(mate, "people-card-member");
});

test("the delete dialog names the other member", async () => {
  await owner.click("#project-menu");
  await owner.click('#menu button:has-text("Delete project…")');
  const body = await owner.$$eval("#dlg-body p", (ps) => ps.map((p) => p.textContent));
  assert.deepEqual(body, [
    "This deletes the project for everyone. You and 1 other person lose access the moment you confirm — it is removed from the team, not just from your Mac.",
    "Its one value is erased from the relay. There is no undo, and no copy on the server to restore from.",
    "The one thing it cannot undo: anyone who exported a .env — with Save .env here, or lockwell pull — still has that file on their own machine. Nothing can reach onto their laptop and unwrite it. If those secrets matter, rotate them at the source.",
  ]);
  assert.equal(await owner.locator("#dlg-body code").textContent(), "lockwell pull");
  await owner.keyboard.press("Escape");
  assert.equal(await owner.evaluate(() => document.getElementById("dlg").open), false);
});

test("a value the teammate cannot decrypt shows its text and no eye or copy button", async () => {
  // A new key for the teammate: everything encrypted to the old key stops opening.
  await mate.evaluate(() => window.lockwell.call("reset_account", {}));
  await openProjectByName(mate, "shared");
  const cell = row(mate, "DB_URL");
  assert.equal(await cell.locator(".unreadable").textContent(), "can’t read — added before you joined");
  assert.equal(await cell.locator('button[title="Reveal"]').count(), 0);
  assert.equal(await cell.locator('button[title="Copy"]').count(), 0);
  assert.equal(await cell.locator('button[title="Delete"]').count(), 1, "an unreadable value can still be deleted");
});

test("the owner removes the teammate after a confirmation", async () => {
  await owner.locator("#people li").nth(1).hover();
  await owner.click('#people button[title="Remove"]');
  assert.equal(await owner.textContent("#dlg-title"), `Remove ${MATE}?`);
  assert.equal(await owner.textContent("#dlg-ok"), "Re-encrypt & remove");
  assert.deepEqual(await owner.$$eval("#dlg-body p", (ps) => ps.map((p) => p.textContent)), [
    "Every value is re-encrypted so they cannot read future changes.",
    "This does not revoke any .env they already downloaded. That copy keeps working and cannot be taken back. If these secrets matter, rotate them at the source too.",
  ]);
  await owner.click("#dlg-ok");
  await waitToast(owner, "Removed, and every value re-encrypted.");
  await idle(owner);
  assert.equal((await people(owner)).length, 1);

  await mate.reload();
  await mate.locator("#v-main").waitFor();
  await idle(mate);
  assert.equal(await mate.evaluate(() => window.lockwell.state.projects.some((p) => p.name === "shared")), false);
});

test("a relay restarted on empty storage: the explanation and Register again lead back to setup", async () => {
  await relay.restartEmpty();
  await owner.reload();
  await owner.locator("#keys-empty .pre").waitFor();
  const text = await owner.textContent("#keys-empty .pre");
  assert.equal(text, "This relay doesn't recognise your account.\n\nIt was probably restarted with empty storage. Your key is still safe in your Keychain, but you'll need to register again.");
  assert.equal(await owner.textContent("#p-name"), "—");
  assert.equal(await owner.evaluate(() => getComputedStyle(document.querySelector("#keys-empty .pre")).whiteSpace), "pre-wrap");
  assert.equal(await owner.locator("#nav-list button").count(), 0);
  await screenshot(owner, "register-again");

  await owner.click('#keys-empty button:has-text("Register again")');
  await owner.locator("#v-setup").waitFor();
  await idle(owner);
  assert.equal(await owner.inputValue("#email"), "");
  assert.equal(await owner.inputValue("#relay"), relay.url);
  await setUp(owner, OWNER);
  await owner.locator("#no-projects").waitFor();
  assert.deepEqual(await keyNames(owner), []);
  assert.deepEqual(owner.errors, []);
});
