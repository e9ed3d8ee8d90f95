// The whole journey, in two browser contexts against one relay, from two empty homes: setup,
// invite, join, create a project, import a .env, share it, the teammate reveals a value, remove
// the teammate, export, rotate the key, delete the account. The suite's smoke test.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  closeSettings, idle, keyNames, openSettings, relayMailTo, row, screenshot, setUp, startPeople, tempDir, waitToast,
} from "./harness.mjs";

const OWEN = "owen.owner@example.com";
const MIA = "mia.mate@example.com";

let fixture;
let relay;
let owen;
let mia;
let files;

before(async () => {
  fixture = await startPeople([OWEN, MIA], { setUp: false });
  ({ relay, pages: [owen, mia] } = fixture);
  files = tempDir("journey-files");
});

after(async () => {
  await fixture?.stop();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

async function pathDialog(page, file) {
  await page.locator("#dlg[open] input[data-name=path]").waitFor();
  await page.fill('#dlg input[data-name="path"]', file);
  await page.click("#dlg-ok");
}

async function reloadMain(page) {
  await page.reload();
  await page.locator("#v-main").waitFor();
  await idle(page);
}

test("two people, one relay: from setup to a deleted account", async () => {
  // Owen sets up and invites Mia, who is not on Lockwell yet.
  await setUp(owen, OWEN);
  await owen.locator("#no-projects").waitFor();
  await openSettings(owen);
  await owen.fill("#invite-email", MIA);
  await owen.click("#send-invite");
  await waitToast(owen, `Invitation sent to ${MIA}. Link copied, in case the email does not arrive.`);
  const link = await owen.evaluate(() => navigator.clipboard.readText());
  assert.match(link, /\/join\//);
  assert.ok((await relayMailTo(relay, MIA))?.includes(link), "the invitation mail carries the link");
  await closeSettings(owen);

  // Mia follows the link, sets up with the invited address, finds the invitation in Settings
  // and joins with the link from the mail.
  const invitation = await mia.context().newPage();
  await invitation.goto(link);
  assert.ok((await invitation.textContent("body")).includes(MIA), "the link's page names the invited address");
  await invitation.close();
  await setUp(mia, MIA);
  await openSettings(mia);
  const offered = mia.locator(`#my-invitations .invitation:has-text("${OWEN}'s team invited you")`);
  await offered.locator('button:text-is("Join")').click();
  await mia.fill('#dlg input[data-name="token"]', link);
  await mia.click("#dlg-ok");
  await waitToast(mia, `You joined ${OWEN}'s team.`);
  await idle(mia);
  await closeSettings(mia);
  const miaTeams = await mia.evaluate(() => window.lockwell.call("list_teams", {}).then((r) => r.teams.map((t) => t.name)));
  assert.ok(miaTeams.includes(`${OWEN}'s team`), "joining put Mia on Owen's team");

  // Owen creates a project and imports a .env into it.
  const envFile = path.join(files, ".env");
  fs.writeFileSync(envFile, "DB_URL=postgres://db.internal/app\nAPI_KEY=sk-live-123\n");
  await owen.click("#new-project");
  await owen.fill('#dlg input[data-name="name"]', "acme-api");
  await owen.click("#dlg-ok");
  await owen.waitForFunction(() => document.getElementById("p-name").textContent === "acme-api");
  await idle(owen);
  await owen.click("#upload-file");
  await pathDialog(owen, envFile);
  await waitToast(owen, "Encrypted and uploaded 2 values.");
  await idle(owen);
  assert.deepEqual((await keyNames(owen)).sort(), ["API_KEY", "DB_URL"]);

  // Owen shares it with Mia; Mia reveals a value.
  await owen.click("#add-person");
  await owen.locator(".pick").first().waitFor();
  await owen.click(`.pick:has-text("${MIA}")`);
  await waitToast(owen, `${MIA} added. Every value was re-encrypted.`);
  await idle(owen);
  await reloadMain(mia);
  await mia.waitForFunction(() => document.getElementById("p-name").textContent === "acme-api");
  await row(mia, "DB_URL").locator('button[title="Reveal"]').click();
  assert.equal(await row(mia, "DB_URL").locator(".val").textContent(), "postgres://db.internal/app");
  await screenshot(mia, "journey-teammate-reveals");

  // Owen removes Mia; the project is gone for her.
  await owen.locator("#people li").nth(1).hover();
  await owen.click('#people button[title="Remove"]');
  await owen.click("#dlg-ok");
  await waitToast(owen, "Removed, and every value re-encrypted.");
  await idle(owen);
  await reloadMain(mia);
  await mia.locator("#no-projects").waitFor();
  assert.equal(await mia.locator("#nav-list button").count(), 0);

  // Owen exports the project as a private file.
  const out = path.join(files, "exported.env");
  await owen.click("#project-menu");
  await owen.click('#menu button:has-text("Save .env…")');
  await pathDialog(owen, out);
  await waitToast(owen, `Wrote 2 values to ${out} (mode 600).`);
  assert.equal(fs.statSync(out).mode & 0o777, 0o600);
  assert.equal(fs.readFileSync(out, "utf8").split("\n").filter(Boolean).sort().join("\n"),
    "API_KEY=sk-live-123\nDB_URL=postgres://db.internal/app");

  // Owen rotates his key: his own values no longer open.
  await openSettings(owen);
  const oldFp = await owen.textContent("#my-fp");
  await owen.click("#do-reset-account");
  await owen.click("#dlg-ok");
  await owen.waitForFunction(() => document.getElementById("dlg-title").textContent === "New key in place");
  const fp = await owen.textContent("#dlg-body .mono");
  assert.notEqual(fp, oldFp);
  assert.equal(await owen.textContent("#dlg-body p:last-child"),
    "1 project need a teammate to re-encrypt before you can read it: acme-api. Everyone in them has been emailed that your fingerprint changed.");
  await owen.click("#dlg-ok");
  await idle(owen);
  assert.equal(await owen.textContent("#my-fp"), fp);
  await closeSettings(owen);
  assert.equal(await row(owen, "DB_URL").locator(".unreadable").count(), 1);

  // Owen deletes his account: back to setup; acme-api, which nobody else uses, goes with him,
  // and his team passes to Mia, its only other member.
  await openSettings(owen);
  await owen.click("#do-delete-account");
  await owen.click("#dlg-ok");
  await waitToast(owen, "Deleted 0 team(s) and 1 project(s).");
  await owen.locator("#v-setup").waitFor();
  const left = await mia.evaluate(() => window.lockwell.call("list_teams", {}).then((r) => r.teams.map((t) => t.name)));
  assert.deepEqual([...left].sort(), [`${MIA}'s team`, `${OWEN}'s team`].sort());
  assert.deepEqual(owen.errors, []);
  assert.deepEqual(mia.errors, []);
});
