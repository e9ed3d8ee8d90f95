// The page inside the real desktop window (GTK + WebKitGTK under Xvfb): the bridge and the page
// meet, and a set-up account boots into the main view; then the native parts are driven
// through the display as a user would: the open and save dialogs, a .env file dragged in from
// another program, and a copied value that leaves the clipboard after its time. Needs a display
// (scripts/test runs the suites under xvfb-run).
//
// Where to click comes from the same page in headless Chromium at the window's size, on the
// same account: the layout is the page's own, so both draw it alike.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { ARTIFACTS, BINARY_DIR, LOCKWELL, idle, launchBrowser, openPage, startApp, startRelay, tempDir } from "./harness.mjs";

const HELPER = path.join(BINARY_DIR, "tests/shell/lockwell-window-helper");

let relay;
let home;
let child;
let env;
let projectId;
let browser;
let twin; // `lockwell serve` on the same account, for the page's geometry

after(async () => {
  if (child && child.exitCode === null) {
    child.kill("SIGTERM");
    await new Promise((r) => { child.once("exit", r); setTimeout(r, 3000).unref(); });
  }
  await browser?.close();
  await twin?.stop();
  await relay?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Mean brightness (0..1) of a rectangle of a PNG.
function brightness(png, x, y, w, h) {
  return Number(execFileSync("convert", [png, "-crop", `${w}x${h}+${x}+${y}`, "+repage", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"]).toString());
}

function findWindow() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Lockwell$"]).toString().trim().split("\n")[0];
  } catch (_) {
    return null;
  }
}

test("the desktop window shows the main view for a set-up account", { skip: !process.env.DISPLAY && "no display" }, async () => {
  relay = await startRelay();
  home = tempDir("window");
  env = { ...process.env, LOCKWELL_HOME: home, LOCKWELL_RELAY: relay.url, LOCKWELL_UPDATE_MANIFEST: "" };
  execFileSync(LOCKWELL, ["call", "setup", JSON.stringify({ email: "win@example.com", relayUrl: relay.url })], { env });
  projectId = cli("create_project", { name: "desk" }).project.id;
  child = spawn(LOCKWELL, [], { env, stdio: "ignore" });

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const shot = path.join(ARTIFACTS, "window-main-view.png");
  // The slot button ("Switch to Pro", a white pill at the top right) exists only in the main
  // view; the setup view's white button sits where the main view is dark.
  let slot = 0;
  let setupButton = 1;
  for (let i = 0; i < 60; i += 1) {
    await sleep(500);
    const id = findWindow();
    if (!id) continue;
    execFileSync("import", ["-window", id, shot]);
    slot = brightness(shot, 1092, 29, 36, 14);
    setupButton = brightness(shot, 500, 276, 300, 16);
    if (slot > 0.9) break;
  }
  assert.ok(slot > 0.9, `the top-bar slot button is drawn (brightness ${slot})`);
  assert.ok(setupButton < 0.1, `the setup view is not shown (brightness ${setupButton})`);
});

// The whole screen, for the artifacts: what the dialogs looked like when they were answered.
function snap(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync("import", ["-window", "root", path.join(ARTIFACTS, `${name}.png`)]);
}

function cli(cmd, args) {
  return JSON.parse(execFileSync(LOCKWELL, ["call", cmd, JSON.stringify(args)], { env }).toString());
}

function xdo(...args) {
  return execFileSync("xdotool", args.map(String)).toString().trim();
}

async function until(what, check, tries = 80) {
  for (let i = 0; i < tries; i += 1) {
    const value = await check();
    if (value) return value;
    await sleep(250);
  }
  throw new Error(`gave up waiting for ${what}`);
}

function windowNamed(name) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", name]).toString().trim().split("\n")[0] || null;
  } catch (_) {
    return null;
  }
}

function origin(id) {
  const geometry = Object.fromEntries(xdo("getwindowgeometry", "--shell", id).split("\n").map((l) => l.split("=")));
  return { x: Number(geometry.X), y: Number(geometry.Y), width: Number(geometry.WIDTH), height: Number(geometry.HEIGHT) };
}

// The centre of an element in the twin page, after `prepare` (hover, open a menu) ran there.
async function centre(selector, prepare) {
  const page = await openPage(browser, twin);
  await page.locator("#v-main").waitFor();
  await idle(page);
  if (prepare) await prepare(page);
  const r = await page.locator(selector).boundingBox();
  await page.context().close();
  assert.ok(r, `${selector} is on the page`);
  return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
}

function clickInWindow(point) {
  const win = origin(findWindow());
  xdo("mousemove", "--sync", win.x + point.x, win.y + point.y);
  xdo("click", "1");
}

// Types a full path into a GTK file chooser, as a user does with its location field.
async function answerFileChooser(title, file, save) {
  const id = await until(`the "${title}" dialog`, () => windowNamed(`^${title}$`));
  const box = origin(id);
  xdo("mousemove", "--sync", box.x + Math.round(box.width / 2), box.y + 12);
  xdo("windowfocus", "--sync", id);
  if (save) xdo("key", "ctrl+a"); // the name field holds the suggested ".env"
  else xdo("key", "ctrl+l");
  xdo("type", "--delay", "15", file);
  snap(`window-${save ? "save" : "open"}-dialog`);
  // The first Return may only take the location field's completion; then a second one opens.
  for (let attempt = 0; attempt < 3 && windowNamed(`^${title}$`); attempt += 1) {
    xdo("key", "Return");
    await until(`the "${title}" dialog to close`, () => !windowNamed(`^${title}$`), 20).catch(() => {});
  }
  assert.equal(windowNamed(`^${title}$`), null, `the "${title}" dialog closed`);
}

const keyNames = () => (cli("project_detail", { projectId }).keys || []).map((k) => k.name).sort();

function readClipboard() {
  return JSON.parse(execFileSync(HELPER, ["clipboard"]).toString());
}

test("native parts in the window: open dialog, a dragged .env, save dialog, clipboard", { skip: !process.env.DISPLAY && "no display", timeout: 200000 }, async () => {
  assert.ok(findWindow(), "the window from the first test is up");
  twin = await startApp(relay.url, { LOCKWELL_HOME: home });
  browser = await launchBrowser();
  const files = tempDir("window-files");
  try {
    // The drop zone's "upload file" opens the native open dialog.
    const first = path.join(files, "first.env");
    fs.writeFileSync(first, "FROM_DIALOG=opened\n");
    clickInWindow(await centre("#upload-file"));
    await answerFileChooser("Choose a .env file", first, false);
    await until("the value from the open dialog", () => keyNames().includes("FROM_DIALOG"));

    // A .env dragged in from another program is imported into the open project.
    const dragged = path.join(files, ".env.dragged");
    fs.writeFileSync(dragged, "FROM_DRAG=dropped\n");
    const source = spawn(HELPER, ["drag", "1500", "800", dragged], { stdio: ["ignore", "pipe", "inherit"] });
    const said = [];
    source.stdout.on("data", (d) => said.push(...d.toString().trim().split("\n")));
    try {
      await until("the drag source", () => said.includes("ready") && windowNamed("^lockwell-drag-source$"));
      const from = origin(windowNamed("^lockwell-drag-source$"));
      const target = origin(findWindow());
      const to = { x: target.x + 700, y: target.y + 300 };
      xdo("mousemove", "--sync", from.x + 40, from.y + 40);
      xdo("mousedown", "1");
      for (let i = 1; i <= 20; i += 1) {
        const x = Math.round(from.x + 40 + ((to.x - from.x - 40) * i) / 20);
        const y = Math.round(from.y + 40 + ((to.y - from.y - 40) * i) / 20);
        xdo("mousemove", "--sync", x, y);
        await sleep(30);
      }
      await sleep(200);
      xdo("mouseup", "1");
      await until("the drag to end", () => said.includes("dropped") || said.includes("refused"));
      assert.ok(said.includes("dropped"), `the window took the drop (${said})`);
      await until("the dropped value", () => keyNames().includes("FROM_DRAG"));
    } finally {
      source.kill("SIGTERM");
    }
    assert.deepEqual(keyNames(), ["FROM_DIALOG", "FROM_DRAG"]);

    // "Save .env…" in the project menu opens the native save dialog.
    const out = path.join(files, "saved.env");
    clickInWindow(await centre("#project-menu"));
    clickInWindow(await centre('#menu button:has-text("Save .env…")', (p) => p.click("#project-menu")));
    await answerFileChooser("Save .env", out, true);
    await until("the saved file", () => fs.existsSync(out) && fs.statSync(out).size > 0);
    assert.equal(fs.statSync(out).mode & 0o777, 0o600);
    assert.deepEqual(fs.readFileSync(out, "utf8").trim().split("\n").sort(), ["FROM_DIALOG=opened", "FROM_DRAG=dropped"]);

    // Copy puts the value on the system clipboard; it is gone again after the page's time.
    const rowSelector = '#keys tr[data-name="FROM_DRAG"]';
    const copy = await centre(`${rowSelector} button[title="Copy"]`, (p) => p.hover(rowSelector));
    const win = origin(findWindow());
    xdo("mousemove", "--sync", win.x + copy.x - 300, win.y + copy.y); // over the row first
    clickInWindow(copy);
    await until("the copied value on the clipboard", () => readClipboard() === "dropped");
    const cleared = await until("the clipboard to be cleared", () => {
      const text = readClipboard();
      return text !== "dropped" ? { text } : null;
    }, 260);
    assert.deepEqual(cleared, { text: "" });
  } finally {
    fs.rmSync(files, { recursive: true, force: true });
  }
});
