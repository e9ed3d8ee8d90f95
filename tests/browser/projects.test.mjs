// The projects and values screen: sidebar, values table, reveal, search, copy, delete,
// projects, import and export through the host's dialogs and dropped files.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  addValue, createProject, hostDrag, idle, keyNames, openPage, row, startPeople, tempDir, waitToast,
} from "./harness.mjs";

let fixture;
let app;
let browser;
let page;
let files;

before(async () => {
  fixture = await startPeople(["grace@example.com"]);
  ({ browser, apps: [app], pages: [page] } = fixture);
  files = tempDir("files");
});

after(async () => {
  await fixture?.stop();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

const navNames = () => page.$$eval("#nav-list button", (b) => b.map((x) => x.textContent));

test("seven projects: six in the sidebar and View All, expanding lists seven", async () => {
  for (let i = 1; i <= 7; i += 1) await createProject(page, `project-${i}`);
  // The open project (the seventh, just created) takes the last of the six places.
  assert.deepEqual(await navNames(), ["project-1", "project-2", "project-3", "project-4", "project-5", "project-7"]);
  assert.equal(await page.textContent("#view-all"), "View All");
  await page.click("#view-all");
  assert.equal((await navNames()).length, 7);
  assert.equal(await page.textContent("#view-all"), "Show Less");
  assert.equal(await page.textContent("#nav-list .on"), "project-7", "the new project is open");
  await page.click("#view-all");
  assert.equal((await navNames()).length, 6);
});

test("a project without values shows the drop zone; values show masked", async () => {
  await page.click('#nav-list button:has-text("project-1")');
  await page.waitForFunction(() => document.getElementById("p-name").textContent === "project-1");
  await idle(page);
  assert.equal(await page.isVisible("#dropzone"), true);
  assert.equal(await page.isHidden("#table-wrap"), true);
  assert.equal((await page.textContent("#dropzone")).replace(/\s+/g, " ").trim(), "Drag your .env files here or upload file");

  await addValue(page, "DB_URL", "postgres://u:p@db/app");
  await addValue(page, "MONGODB", "mongodb://m");
  await addValue(page, "HTML", '<img src=x onerror="window.__pwned=1">');

  // A second dialog after saving a value opens with empty inputs.
  await page.click("#add-key");
  assert.deepEqual(await page.$$eval("#dlg-body input", (i) => i.map((x) => x.value)), ["", ""]);
  await page.click("#dlg-cancel");
  assert.equal(await page.evaluate(() => document.getElementById("dlg-body").children.length), 0);

  assert.deepEqual((await keyNames(page)).sort(), ["DB_URL", "MONGODB", "HTML"].sort());
  assert.deepEqual(await keyNames(page), await page.evaluate(() => window.lockwell.state.project.keys.map((k) => k.name)),
    "rows keep the backend's order");
  assert.equal(await page.isHidden("#dropzone"), true);
  assert.equal(await page.locator("#keys .dots").count(), 3);
  assert.equal(await page.locator("#keys .val").count(), 0);
  assert.equal(await page.evaluate(() => document.getElementById("keys").textContent.includes("postgres")), false);
});

test("reveal one, Show All, then hiding one row keeps the others revealed", async () => {
  await row(page, "HTML").locator('button[title="Reveal"]').click();
  assert.equal(await row(page, "HTML").locator(".val").textContent(), '<img src=x onerror="window.__pwned=1">');
  assert.equal(await page.locator("#keys img").count(), 0, "a revealed value is text, never markup");
  assert.equal(await row(page, "HTML").locator("button.eye").getAttribute("title"), "Hide");
  assert.equal(await row(page, "DB_URL").locator(".dots").count(), 1);

  await page.click("#show-all");
  assert.equal(await page.textContent("#show-all"), "Hide All");
  assert.equal(await page.locator("#keys .val").count(), 3);

  await row(page, "DB_URL").locator('button[title="Hide"]').click();
  assert.equal(await page.textContent("#show-all"), "Show All");
  assert.equal(await row(page, "DB_URL").locator(".dots").count(), 1);
  assert.equal(await row(page, "MONGODB").locator(".val").textContent(), "mongodb://m");
  assert.equal(await row(page, "HTML").locator(".val").count(), 1);

  await page.click("#show-all");
  await page.click("#show-all");
  assert.equal(await page.locator("#keys .val").count(), 0, "Hide All masks every row");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("search matches names case-insensitively; Escape clears it", async () => {
  await page.fill("#q", "  db ");
  assert.deepEqual((await keyNames(page)).sort(), ["DB_URL", "MONGODB"].sort());
  assert.equal(await page.isHidden("#keys-empty"), true);
  await page.fill("#q", "nothing-here");
  assert.deepEqual(await keyNames(page), []);
  assert.equal(await page.textContent("#keys-empty"), "Nothing matches “nothing-here”.");
  await page.press("#q", "Escape");
  assert.equal(await page.inputValue("#q"), "");
  assert.deepEqual((await keyNames(page)).sort(), ["DB_URL", "MONGODB", "HTML"].sort());
  assert.equal(await page.isHidden("#keys-empty"), true);
});

test("copy puts the value on the clipboard", async () => {
  await row(page, "DB_URL").hover();
  await row(page, "DB_URL").locator('button[title="Copy"]').click();
  await waitToast(page, "DB_URL copied.");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "postgres://u:p@db/app");
});

test("deleting a value asks first and removes the row", async () => {
  await row(page, "MONGODB").hover();
  await row(page, "MONGODB").locator('button[title="Delete"]').click();
  assert.equal(await page.textContent("#dlg-title"), "Delete MONGODB?");
  assert.equal(await page.textContent("#dlg-body"), "This removes the encrypted value from the relay. Anyone who already pulled it still has their copy.");
  assert.equal(await page.textContent("#dlg-ok"), "Delete");
  assert.equal(await page.getAttribute("#dlg-ok", "class"), "btn-ok danger");
  await page.click("#dlg-ok");
  await page.waitForFunction(() => !document.querySelector('#keys tr[data-name="MONGODB"]'));
  await idle(page);
  assert.deepEqual((await keyNames(page)).sort(), ["DB_URL", "HTML"].sort());
});

test("the project menu works from the keyboard", async () => {
  await page.focus("#project-menu");
  await page.keyboard.press("Enter");
  assert.equal(await page.getAttribute("#project-menu", "aria-expanded"), "true");
  assert.deepEqual(await page.$$eval("#menu button", (b) => b.map((x) => x.textContent)), ["Import .env…", "Save .env…", "Delete project…"]);
  assert.equal(await page.locator("#menu .sep").count(), 1);
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#menu"), true);
  assert.equal(await page.getAttribute("#project-menu", "aria-expanded"), "false");
  assert.equal(await page.evaluate(() => document.activeElement.id), "project-menu");
});

async function openDeleteDialog() {
  await page.click("#project-menu");
  await page.click('#menu button:has-text("Delete project…")');
  await page.locator("#dlg[open]").waitFor();
  return page.$$eval("#dlg-body p", (ps) => ps.map((p) => p.textContent));
}

test("deleting a project for a sole member: the dialog body, then the first remaining project opens", async () => {
  assert.deepEqual(await openDeleteDialog(), [
    "This deletes the project.",
    "All 2 values are erased from the relay. There is no undo, and no copy on the server to restore from.",
    "If you exported a .env from this project, that file stays on your disk — deleting here does not remove it.",
  ]);
  assert.equal(await page.textContent("#dlg-title"), "Delete project-1?");
  assert.equal(await page.textContent("#dlg-ok"), "Delete project");
  await page.click("#dlg-cancel");

  await row(page, "HTML").hover();
  await row(page, "HTML").locator('button[title="Delete"]').click();
  await page.click("#dlg-ok");
  await page.waitForFunction(() => document.querySelectorAll("#keys tr").length === 1);
  await idle(page);
  const body = await openDeleteDialog();
  assert.equal(body[1], "Its one value is erased from the relay. There is no undo, and no copy on the server to restore from.");
  await page.click("#dlg-ok");
  await waitToast(page, "project-1 deleted.");
  await page.waitForFunction(() => document.getElementById("p-name").textContent === "project-2");
  await idle(page);
  assert.equal(await page.textContent("#nav-list .on"), "project-2");
  assert.equal((await navNames()).includes("project-1"), false);
});

// The desktop host, stubbed at its boundary: postMessage forwards commands to the serve
// endpoint and answers the dialogs and the clipboard itself.
function webviewHost(arg) {
  const token = decodeURIComponent(location.hash.slice(1));
  window.__host = { calls: [], clipboard: null };
  window.webkit = {
    messageHandlers: {
      lockwell: {
        async postMessage({ cmd, args }) {
          window.__host.calls.push(cmd);
          if (cmd === "host:open_dialog") return arg.open;
          if (cmd === "host:save_dialog") return arg.save;
          if (cmd === "host:clipboard_write") { window.__host.clipboard = args.text; return null; }
          if (cmd === "host:clipboard_read") return window.__host.clipboard;
          const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Lockwell-Token": token },
            body: JSON.stringify(args),
          });
          const text = await res.text();
          if (!res.ok) throw text;
          return JSON.parse(text);
        },
      },
    },
  };
}

test("import and export through the host's dialogs (desktop bridge)", async () => {
  const envPath = path.join(files, "team.env");
  fs.writeFileSync(envPath, "# comment\nexport API_KEY=abc123\nSECRET='with space'\n\n");
  const outPath = path.join(files, "out.env");
  fs.writeFileSync(outPath, "old\n", { mode: 0o644 });
  const desk = await openPage(browser, app, { initScript: webviewHost, initArg: { open: envPath, save: outPath }, clock: true });
  await desk.locator("#v-main").waitFor();
  await idle(desk);
  await desk.click('#nav-list button:has-text("project-3")');
  await desk.waitForFunction(() => document.getElementById("p-name").textContent === "project-3");
  await idle(desk);

  await desk.click("#upload-file");
  await waitToast(desk, "Encrypted and uploaded 2 values.");
  await idle(desk);
  assert.deepEqual((await keyNames(desk)).sort(), ["API_KEY", "SECRET"].sort());

  await desk.click("#project-menu");
  await desk.click('#menu button:has-text("Save .env…")');
  await waitToast(desk, `Wrote 2 values to ${outPath} (mode 600).`);
  assert.equal(fs.statSync(outPath).mode & 0o777, 0o600);
  assert.equal(fs.readFileSync(outPath, "utf8"), "API_KEY=abc123\nSECRET='with space'\n");

  await row(desk, "API_KEY").hover();
  await row(desk, "API_KEY").locator('button[title="Copy"]').click();
  await waitToast(desk, "API_KEY copied.");
  const host = await desk.evaluate(() => window.__host);
  assert.equal(host.clipboard, "abc123");
  assert.ok(host.calls.includes("host:open_dialog") && host.calls.includes("host:save_dialog"));

  // 45 seconds later the copied value is cleared, unless something else was copied since.
  await desk.clock.fastForward(44000);
  assert.equal(await desk.evaluate(() => window.__host.clipboard), "abc123");
  await desk.clock.fastForward(2000);
  await desk.waitForFunction(() => window.__host.clipboard === "");
  await row(desk, "SECRET").hover();
  await row(desk, "SECRET").locator('button[title="Copy"]').click();
  await waitToast(desk, "SECRET copied.");
  await desk.evaluate(() => { window.__host.clipboard = "copied elsewhere"; });
  await desk.clock.fastForward(46000);
  await desk.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await desk.evaluate(() => window.__host.clipboard), "copied elsewhere");
  assert.deepEqual(desk.errors, []);
  await desk.context().close();
});

test("import through the page's own path dialog in a browser, singular toast", async () => {
  const envPath = path.join(files, "one.env");
  fs.writeFileSync(envPath, "ONLY=1\n");
  await page.click('#nav-list button:has-text("project-4")');
  await page.waitForFunction(() => document.getElementById("p-name").textContent === "project-4");
  await idle(page);
  await page.click("#upload-file");
  assert.equal(await page.textContent("#dlg-title"), "Choose a .env file");
  await page.fill('#dlg input[data-name="path"]', envPath);
  await page.click("#dlg-ok");
  await waitToast(page, "Encrypted and uploaded 1 value.");
  await idle(page);
  assert.deepEqual(await keyNames(page), ["ONLY"]);
});

test("dropped files: env files are preferred; without any, every file is imported", async () => {
  const prod = path.join(files, ".env.production");
  const notes = path.join(files, "notes.txt");
  fs.writeFileSync(prod, "PROD_URL=https://prod\nPROD_KEY=k\n");
  fs.writeFileSync(notes, "NOTE_VALUE=1\n");
  await page.click('#nav-list button:has-text("project-5")');
  await page.waitForFunction(() => document.getElementById("p-name").textContent === "project-5");
  await idle(page);

  await hostDrag(page, "over", []);
  assert.equal(await page.getAttribute("#dropzone", "class"), "dropzone over");
  await hostDrag(page, "leave", []);
  assert.equal(await page.getAttribute("#dropzone", "class"), "dropzone");

  await hostDrag(page, "drop", [prod, notes]);
  await waitToast(page, "Encrypted and uploaded 2 values.");
  await page.waitForFunction(() => document.querySelectorAll("#keys tr").length === 2);
  await idle(page);
  assert.deepEqual((await keyNames(page)).sort(), ["PROD_URL", "PROD_KEY"].sort());

  await hostDrag(page, "drop", [notes]);
  await waitToast(page, "Encrypted and uploaded 1 value.");
  await page.waitForFunction(() => document.querySelectorAll("#keys tr").length === 3);
  assert.deepEqual((await keyNames(page)).sort(), ["PROD_URL", "PROD_KEY", "NOTE_VALUE"].sort());
  await idle(page);
});

test("a failing dropped file stops the rest and reports the error", async () => {
  const missing = path.join(files, "missing.env");
  const later = path.join(files, "later.env");
  fs.writeFileSync(later, "LATER=1\n");
  await hostDrag(page, "drop", [missing, later]);
  await page.waitForFunction((p) => (window.__toasts || []).some((t) => t.bad && t.text.startsWith(`Could not read ${p}`)), missing);
  await idle(page);
  assert.equal(await page.evaluate(() => window.lockwell.state.project.keys.some((k) => k.name === "LATER")), false);
  assert.deepEqual(page.errors, []);
});
