// The page as people use it: ordinary window widths, a long project title, many values, typing
// into dialogs with the keyboard, feedback that stays readable over dialogs and refreshes,
// leaving Settings from the sidebar, a relay that is down when the page starts, and the
// sidebar with more projects than it lists.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  SOURCE_DIR, addValue, closeSettings, createProject, hostDrag, idle, keyNames, openPage, openSettings, row, screenshot,
  startPeople, tempDir, waitToast,
} from "./harness.mjs";

const LONG_TITLE = "customer-facing-payments-gateway-production-eu-west-with-a-rather-long-name";
const LONG_NAME = "A_RATHER_LONG_VALUE_NAME_THAT_CANNOT_FIT_IN_ANY_NAME_COLUMN";
const LONG_VALUE = "postgres://service_account:correct-horse-battery-staple@db.internal.example.com:5432/app";
const WIDTHS = [1120, 1200, 1280, 1440];

let fixture;
let relay;
let app;
let browser;
let page;
let files;

before(async () => {
  fixture = await startPeople(["ida.user@example.com"]);
  ({ relay, browser, apps: [app], pages: [page] } = fixture);
  files = tempDir("usage");
  await createProject(page, LONG_TITLE);
  await addValue(page, LONG_NAME, LONG_VALUE);
  await addValue(page, "DB_URL", "postgres://u:p@db/app");
});

after(async () => {
  await fixture?.stop();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

function stopRelay() {
  return new Promise((resolve) => {
    relay.child.once("exit", () => resolve());
    relay.child.kill("SIGTERM");
  });
}

async function openByName(name) {
  await page.click(`#nav-list button:text-is("${name}")`);
  await page.waitForFunction((n) => document.getElementById("p-name").textContent === n, name);
  await idle(page);
}

// Everything a row and the header offer, measured in the page: whether it can be seen and
// reached where it is drawn.
function measureLayout() {
  const box = (el) => el.getBoundingClientRect();
  const reachable = (el) => {
    const r = box(el);
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.width > 0 && r.height > 0 && !!hit && (hit === el || el.contains(hit));
  };
  const wrap = document.getElementById("table-wrap");
  const table = wrap.querySelector("table");
  const main = document.getElementById("main");
  const card = document.getElementById("side-card");
  const rows = [...document.querySelectorAll("#keys tr")].map((tr) => {
    const date = tr.querySelector(".k-date");
    const name = tr.querySelector(".k-name");
    return {
      name: tr.dataset.name,
      dateWhole: date.scrollWidth <= date.clientWidth && date.clientWidth > 0,
      nameCut: name.scrollWidth > name.clientWidth,
      nameOneLine: Math.round(box(name).height) <= 41,
      actions: [...tr.querySelectorAll("button[data-act]")].map((b) => ({
        act: b.dataset.act,
        inside: box(b).left >= box(wrap).left && box(b).right <= box(wrap).right + 0.5,
        reachable: reachable(b),
      })),
    };
  });
  const value = document.querySelector("#keys .val");
  const title = document.getElementById("p-name");
  return {
    heads: [...document.querySelectorAll("table.keys th")].map((th) => box(th).width),
    tableFits: table.scrollWidth <= wrap.clientWidth + 0.5,
    mainBeforeCard: box(main).right <= box(card).left + 0.5,
    rows,
    valueCut: value ? value.scrollWidth > value.clientWidth && box(value).width <= 204 : null,
    titleCut: title.scrollWidth > title.clientWidth,
    menuGap: box(document.getElementById("project-menu")).left - box(document.getElementById("show-all")).right,
    menuInside: box(document.getElementById("project-menu")).right <= box(main).right + 0.5,
    headButtonsReachable: ["add-key", "show-all", "project-menu"].map((id) => reachable(document.getElementById(id))),
  };
}

for (const width of WIDTHS) {
  test(`at ${width} px every column, value and action stays visible; names, values and the title ellipsise`, async () => {
    await page.setViewportSize({ width, height: 688 });
    await openByName(LONG_TITLE);
    await row(page, LONG_NAME).locator('button[title="Reveal"]').click();
    const rows = await keyNames(page);
    const seen = [];
    for (const name of rows) {
      await row(page, name).hover(); // copy and delete show on hover
      const m = await page.evaluate(measureLayout);
      seen.push(m.rows.find((r) => r.name === name));
      if (name === rows[0]) {
        assert.ok(m.heads.every((w) => w > 0), `every column has room: ${m.heads}`);
        assert.equal(m.tableFits, true, "the table does not overflow its area");
        assert.equal(m.mainBeforeCard, true, "the table stops before the people card");
        assert.equal(m.valueCut, true, "a long revealed value is ellipsised in its slot");
        assert.equal(m.titleCut, true, "the long title is ellipsised");
        assert.ok(m.menuGap >= 12, `the header actions keep apart (${m.menuGap} px)`);
        assert.equal(m.menuInside, true);
        assert.deepEqual(m.headButtonsReachable, [true, true, true]);
      }
    }
    for (const r of seen) {
      assert.equal(r.dateWhole, true, `${r.name}: the whole date shows`);
      assert.equal(r.nameOneLine, true, `${r.name}: the name stays on one line`);
      for (const a of r.actions) assert.deepEqual(a, { act: a.act, inside: true, reachable: true }, `${r.name}: ${a.act}`);
    }
    assert.equal(seen.find((r) => r.name === LONG_NAME).nameCut, true, "the long name is ellipsised");
    await screenshot(page, `usage-layout-${width}`);
    await row(page, LONG_NAME).locator('button[title="Hide"]').click();
  });
}

test("with 200 values the table's header stays in view while scrolling", async () => {
  await page.setViewportSize({ width: 1300, height: 688 });
  await createProject(page, "many");
  const envPath = path.join(files, "many.env");
  fs.writeFileSync(envPath, Array.from({ length: 200 }, (_, i) => `VALUE_${String(i).padStart(3, "0")}=v${i}`).join("\n") + "\n");
  await hostDrag(page, "drop", [envPath]);
  await waitToast(page, "Encrypted and uploaded 200 values.");
  await page.waitForFunction(() => document.querySelectorAll("#keys tr").length === 200);
  await idle(page);
  const m = await page.evaluate(() => {
    const wrap = document.getElementById("table-wrap");
    wrap.scrollTop = wrap.scrollHeight;
    const th = document.querySelector("table.keys th");
    const r = th.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + 10, r.top + r.height / 2);
    return { scrolled: wrap.scrollTop > 1000, offset: Math.round(r.top - wrap.getBoundingClientRect().top), hit: hit === th };
  });
  assert.deepEqual(m, { scrolled: true, offset: 0, hit: true });
});

test("Enter in Add a value moves from the name to the value, then saves", async () => {
  await openByName("many");
  await page.click("#add-key");
  await page.fill('#dlg input[data-name="name"]', "TYPED_WITH_KEYS");
  await page.press('#dlg input[data-name="name"]', "Enter");
  assert.equal(await page.evaluate(() => document.getElementById("dlg").open), true, "Enter in the name keeps the dialog");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), "value");
  assert.equal(await page.inputValue('#dlg input[data-name="name"]'), "TYPED_WITH_KEYS");
  // OK with the value still empty keeps the dialog too, and points at what is missing.
  await page.click("#dlg-ok");
  assert.equal(await page.evaluate(() => document.getElementById("dlg").open), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), "value");
  await page.keyboard.type("typed-secret");
  await page.keyboard.press("Enter");
  await waitToast(page, "TYPED_WITH_KEYS encrypted and saved.");
  await idle(page);
  assert.equal(await page.evaluate(() => document.getElementById("dlg").open), false);
  assert.ok((await keyNames(page)).includes("TYPED_WITH_KEYS"));
  assert.deepEqual(await page.$$eval("#dlg-body input", (i) => i.length), 0, "the dialog's inputs are gone");
});

test("a save in flight keeps its dialog: neither Escape nor Cancel drops it, and it closes when saved", async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let started;
  const saving = new Promise((resolve) => { started = resolve; });
  await page.route("**/ipc/set_key", async (route) => { started(); await held; await route.continue(); }, { times: 1 });
  await page.click("#add-key");
  await page.fill('#dlg input[data-name="name"]', "IN_FLIGHT");
  await page.fill('#dlg input[data-name="value"]', "v");
  await page.click("#dlg-ok");
  await saving;
  await page.keyboard.press("Escape");
  const during = await page.evaluate(() => ({
    open: document.getElementById("dlg").open,
    ok: document.getElementById("dlg-ok").disabled,
    cancel: document.getElementById("dlg-cancel").disabled,
  }));
  assert.deepEqual(during, { open: true, ok: true, cancel: true });
  release();
  await waitToast(page, "IN_FLIGHT encrypted and saved.");
  await idle(page);
  assert.equal(await page.evaluate(() => document.getElementById("dlg").open), false);
  assert.equal(await page.isEnabled("#dlg-cancel"), true, "the next dialog starts with Cancel enabled");
});

test("a success message keeps its time while the refresh after it is slow", async () => {
  const clocked = await openPage(browser, app, { clock: true });
  await clocked.locator("#v-main").waitFor();
  await idle(clocked);
  await clocked.click(`#nav-list button:text-is("${LONG_TITLE}")`);
  await idle(clocked);
  const envPath = path.join(files, "one.env");
  fs.writeFileSync(envPath, "ONE_MORE=1\n");
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let detailSeen;
  const detailStarted = new Promise((resolve) => { detailSeen = resolve; });
  await clocked.route("**/ipc/project_detail", async (route) => { detailSeen(); await held; await route.continue(); }, { times: 1 });
  await hostDrag(clocked, "drop", [envPath]);
  await detailStarted; // the import is done, its message is up and the refresh is on its way
  await clocked.clock.runFor(1000); // well past the busy label's delay
  const during = await clocked.evaluate(() => {
    const t = document.getElementById("toast");
    return { text: t.textContent, busy: t.classList.contains("busy"), hidden: t.hidden };
  });
  assert.deepEqual(during, { text: "Encrypted and uploaded 1 value.", busy: false, hidden: false });
  await clocked.clock.runFor(3500); // the message's time is up; the refresh still runs
  const after = await clocked.evaluate(() => ({ text: document.getElementById("toast").textContent, busy: document.getElementById("toast").classList.contains("busy") }));
  assert.deepEqual(after, { text: "Decrypting…", busy: true });
  release();
  await idle(clocked);
  assert.equal(await clocked.evaluate(() => document.getElementById("toast").hidden), true);
  assert.deepEqual(clocked.errors, []);
  await clocked.context().close();
});

test("a project or Add Project clicked in the sidebar leaves Settings", async () => {
  await openSettings(page);
  await page.click(`#nav-list button:text-is("${LONG_TITLE}")`);
  await page.locator("#settings-view").waitFor({ state: "hidden" });
  await page.waitForFunction((n) => document.getElementById("p-name").textContent === n, LONG_TITLE);
  await idle(page);
  assert.equal(await page.isVisible("#main"), true);
  assert.equal(await page.isVisible("#side-card"), true);
  assert.equal(await page.textContent("#nav-list .on"), LONG_TITLE);

  await openSettings(page);
  await page.click("#new-project");
  await page.locator("#dlg[open]").waitFor();
  assert.equal(await page.textContent("#dlg-title"), "New project");
  assert.equal(await page.isHidden("#settings-view"), true);
  assert.equal(await page.isVisible("#main"), true);
  await page.click("#dlg-cancel");
});

test("the app's version shows although the update check fails", async () => {
  const version = /project\(lockwell VERSION (\S+)/.exec(fs.readFileSync(path.join(SOURCE_DIR, "CMakeLists.txt"), "utf8"))[1];
  await openSettings(page);
  await page.waitForFunction(() => document.getElementById("update-status").textContent.startsWith("Could not check"));
  assert.equal(await page.textContent("#app-version"), version);
  await closeSettings(page);
});

test("the open project stays in the collapsed sidebar", async () => {
  for (let i = 1; i <= 6; i += 1) await createProject(page, `extra-${i}`); // eight in all, the last open
  const nav = () => page.$$eval("#nav-list button", (b) => b.map((x) => ({ name: x.textContent, on: x.classList.contains("on") })));
  const listed = await nav();
  assert.equal(listed.length, 6);
  assert.deepEqual(listed[5], { name: "extra-6", on: true });
  assert.equal(await page.isVisible("#view-all"), true);
  await page.click("#view-all");
  await page.click('#nav-list button:text-is("extra-1")');
  await idle(page);
  await page.click("#view-all"); // "Show Less"
  const collapsed = await nav();
  assert.equal(collapsed.length, 6);
  assert.ok(collapsed.some((p) => p.name === "extra-1" && p.on), JSON.stringify(collapsed));
});

test("smaller things: OK-only information dialogs, a gear, a steady card title, a whole name", async () => {
  await openByName(LONG_TITLE);
  // The people picker only closes: no Cancel beside its Close.
  await page.click("#add-person");
  await page.locator("#dlg[open]").waitFor();
  assert.equal(await page.isHidden("#dlg-cancel"), true);
  assert.equal(await page.textContent("#dlg-ok"), "Close");
  await page.click("#dlg-ok");
  // A confirmation still has its Cancel.
  await row(page, "DB_URL").hover();
  await row(page, "DB_URL").locator('button[title="Delete"]').click();
  await page.locator("#dlg[open]").waitFor();
  assert.equal(await page.isVisible("#dlg-cancel"), true);
  await page.click("#dlg-cancel");

  // The settings icon is a toothed wheel (one closed outline around a hub), not a sun of rays.
  const gear = await page.evaluate(() => {
    const symbol = document.getElementById("i-gear");
    const paths = [...symbol.querySelectorAll("path")].map((p) => p.getAttribute("d"));
    return { paths: paths.length, subpaths: paths.map((d) => (d.match(/M/gi) || []).length), closed: paths.every((d) => /z\s*$/i.test(d)), hubs: symbol.querySelectorAll("circle").length };
  });
  assert.deepEqual(gear, { paths: 1, subpaths: [1], closed: true, hubs: 1 });

  // The card's title sits at the same height with or without the add button.
  const titleTop = (hidden) => page.evaluate((h) => {
    document.getElementById("add-person").hidden = h;
    return document.querySelector("#side-card h3").getBoundingClientRect().top;
  }, hidden);
  const withButton = await titleTop(false);
  const withoutButton = await titleTop(true);
  await titleTop(false);
  assert.equal(withoutButton, withButton);

  // A name that ends in a full stop is not given a second one.
  await openSettings(page);
  await page.fill("#my-name", "Ida M.");
  await page.click("#save-name");
  await waitToast(page, "Name set to Ida M.");
  await idle(page);
  await page.fill("#my-name", "Ida Moss");
  await page.click("#save-name");
  await waitToast(page, "Name set to Ida Moss.");
  await idle(page);
  await closeSettings(page);
});

test("relay down: a failed save keeps the dialog and shows its error above it; retry and focus recover", async () => {
  await openByName(LONG_TITLE);
  const port = new URL(relay.url).port;
  await stopRelay();

  // Saving fails: the dialog stays with what was typed, the error shows above the backdrop.
  await page.click("#add-key");
  await page.fill('#dlg input[data-name="name"]', "WHILE_DOWN");
  await page.fill('#dlg input[data-name="value"]', "kept-value");
  await page.click("#dlg-ok");
  await page.waitForFunction(() => document.getElementById("toast").classList.contains("bad") && !document.getElementById("toast").hidden);
  await idle(page);
  const failed = await page.evaluate(() => {
    const t = document.getElementById("toast");
    const r = t.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      open: document.getElementById("dlg").open,
      inputs: [...document.querySelectorAll("#dlg-body input")].map((i) => i.value),
      toastOnTop: !!hit && (hit === t || t.contains(hit)),
      okEnabled: !document.getElementById("dlg-ok").disabled,
    };
  });
  assert.deepEqual(failed, { open: true, inputs: ["WHILE_DOWN", "kept-value"], toastOnTop: true, okEnabled: true });
  await screenshot(page, "usage-error-over-dialog");
  await page.click("#dlg-cancel");
  assert.deepEqual(await page.$$eval("#dlg-body input", (i) => i.length), 0);

  // Settings cannot invite without the relay, and says so.
  await openSettings(page);
  assert.equal(await page.isDisabled("#send-invite"), true);
  assert.equal(await page.textContent("#invite-hint"), "Your team could not be loaded, so inviting is not possible right now. Open Settings again to retry.");
  await closeSettings(page);

  // The failure offers "Try again"; while the relay is still down it fails again, visibly.
  await page.locator("#retry-load").waitFor();
  assert.equal(await page.textContent("#retry-load"), "Try again");
  assert.equal(await page.isHidden("#add-key"), true);
  await page.evaluate(() => { window.__toasts.length = 0; });
  await page.click("#retry-load");
  await page.waitForFunction(() => window.__toasts.some((t) => t.bad));
  await idle(page);
  await page.locator("#retry-load").waitFor();

  // With the relay back, coming back to the window is enough.
  await relay.start(port);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => document.querySelectorAll("#nav-list button").length > 0);
  await idle(page);
  assert.equal(await page.isHidden("#retry-load"), true);
  assert.equal(await page.isVisible("#add-key"), true);
  assert.deepEqual(page.errors, []);
});
