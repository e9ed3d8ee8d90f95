// Shared fixture of the browser suites: a real lockwell-relay, `lockwell serve` processes (one
// per person, each with its own configuration folder) and Debian's Chromium driven through
// playwright-core. Runs inside scripts/with-test-session, so the keyring is real too.

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const SOURCE_DIR = process.env.LOCKWELL_SOURCE_DIR ||
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const ARTIFACTS = path.join(SOURCE_DIR, "test-artifacts");

function findBinaryDir() {
  if (process.env.LOCKWELL_BINARY_DIR) return process.env.LOCKWELL_BINARY_DIR;
  const builds = path.join(SOURCE_DIR, "build");
  const candidates = fs.existsSync(builds) ? fs.readdirSync(builds)
    .map((d) => path.join(builds, d))
    .filter((d) => fs.existsSync(path.join(d, "app/lockwell")) && fs.existsSync(path.join(d, "relay/lockwell-relay")))
    .sort((a, b) => fs.statSync(path.join(b, "app/lockwell")).mtimeMs - fs.statSync(path.join(a, "app/lockwell")).mtimeMs)
    : [];
  if (candidates.length === 0) throw new Error("no build with app/lockwell and relay/lockwell-relay; set LOCKWELL_BINARY_DIR");
  return candidates[0];
}

export const BINARY_DIR = findBinaryDir();
export const LOCKWELL = path.join(BINARY_DIR, "app/lockwell");
export const RELAY = path.join(BINARY_DIR, "relay/lockwell-relay");

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `lockwell-${prefix}-`));
}

// Starts a process and resolves with its first stdout line.
function startProcess(file, args, env) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error(`${file} printed nothing within 20 s: ${stderr}`)); }, 20000);
    lines.once("line", (line) => { clearTimeout(timer); resolve({ child, line }); });
    child.once("exit", (code) => { clearTimeout(timer); reject(new Error(`${file} exited (${code}) before printing: ${stderr}`)); });
  });
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
    setTimeout(() => { if (child.exitCode === null) child.kill("SIGKILL"); }, 3000).unref();
  });
}

// A relay on a loopback port. `port` 0 lets the system choose; restart() starts a fresh relay
// with an empty database on the same port.
export async function startRelay(port = 0) {
  const relay = { dataDir: tempDir("relay"), url: null, child: null };
  relay.start = async (listenPort) => {
    const { child, line } = await startProcess(RELAY, ["--listen", `127.0.0.1:${listenPort}`, "--data-dir", relay.dataDir], {});
    const m = /listening on (http:\/\/\S+)/.exec(line);
    if (!m) throw new Error(`unexpected relay banner: ${line}`);
    relay.child = child;
    relay.url = m[1].replace(/\/$/, "");
  };
  relay.restartEmpty = async () => {
    const listenPort = new URL(relay.url).port;
    await stopProcess(relay.child);
    fs.rmSync(relay.dataDir, { recursive: true, force: true });
    relay.dataDir = tempDir("relay");
    await relay.start(listenPort);
  };
  relay.stop = async () => {
    await stopProcess(relay.child);
    fs.rmSync(relay.dataDir, { recursive: true, force: true });
  };
  await relay.start(port);
  return relay;
}

// `lockwell serve` for one person: its own configuration folder, pointed at the relay.
// `binary` runs another copy of the executable (the update suite installs over its copy).
export async function startApp(relayUrl, extraEnv = {}, binary = LOCKWELL) {
  const home = tempDir("home");
  const env = {
    LOCKWELL_HOME: home,
    LOCKWELL_RELAY: relayUrl,
    LOCKWELL_UPDATE_MANIFEST: "", // an empty location fails at once: no network in tests
    ...extraEnv,
  };
  const { child, line } = await startProcess(binary, ["serve"], env);
  const url = line.trim();
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#\S+$/.test(url)) throw new Error(`unexpected serve banner: ${line}`);
  return {
    url, home, child,
    stop: async () => { await stopProcess(child); fs.rmSync(home, { recursive: true, force: true }); },
  };
}

// playwright's launch() gives every browser a fresh temporary profile of its own. Headless
// Chromium is kept away from any X display (the suites run under Xvfb for the GTK window
// suite): with DISPLAY set it stopped producing frames here, so clicks and screenshots
// wait forever.
export async function launchBrowser() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    env,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// Every toast the page shows, in order, so a test can look for one after it was replaced.
function recordToasts() {
  window.__toasts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const t = document.getElementById("toast");
    new MutationObserver(() => {
      if (!t.hidden && !t.classList.contains("busy")) {
        const last = window.__toasts[window.__toasts.length - 1];
        const entry = { text: t.textContent, bad: t.classList.contains("bad") };
        if (!last || last.text !== entry.text || last.bad !== entry.bad) window.__toasts.push(entry);
      }
    }).observe(t, { childList: true, characterData: true, subtree: true, attributes: true });
  });
}

// A browser context and page for one person, with clipboard access granted. Options:
// `initScript`/`initArg` run before the page, `clock` installs a controllable clock.
export async function openPage(browser, app, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1300, height: 688 }, ...options.context });
  const origin = new URL(app.url).origin;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  if (options.clock) await context.clock.install();
  if (options.initScript) await context.addInitScript(options.initScript, options.initArg);
  await context.addInitScript(recordToasts);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(app.url);
  return page;
}

// One relay, one browser, and per person a `lockwell serve` of their own with a page on it, set
// up with the person's email (`setUp: false` leaves the pages at the setup view). `env` goes
// to every app. If any part fails to start, what did start is stopped before the error is
// thrown, so a failed `before` leaves no process behind.
export async function startPeople(emails, { setUp: setUpPages = true, env = {} } = {}) {
  const people = { relay: null, browser: null, apps: [], pages: [] };
  people.stop = async () => {
    await people.browser?.close();
    for (const app of people.apps) await app.stop();
    await people.relay?.stop();
  };
  try {
    people.relay = await startRelay();
    people.browser = await launchBrowser();
    for (const email of emails) {
      const app = await startApp(people.relay.url, env);
      people.apps.push(app);
      const page = await openPage(people.browser, app);
      if (setUpPages) await setUp(page, email);
      people.pages.push(page);
    }
  } catch (err) {
    await people.stop();
    throw err;
  }
  return people;
}

export async function waitToast(page, text, bad = false) {
  await page.waitForFunction(([t, b]) => (window.__toasts || []).some((x) => x.text === t && x.bad === b), [text, bad], { timeout: 20000 });
}

export async function idle(page) {
  await page.waitForFunction(() => !document.body.classList.contains("working"), null, { timeout: 20000 });
}

export async function setUp(page, email) {
  await page.locator("#v-setup").waitFor();
  await page.fill("#email", email);
  await page.click("#setup-go");
  await page.locator("#v-main").waitFor();
  await idle(page);
}

// Opens Settings and waits until its blocks have loaded. When Settings is already open it is
// left first, so every block loads afresh.
export async function openSettings(page) {
  if (await page.isVisible("#settings-view")) await closeSettings(page);
  await page.click("#settings");
  await page.locator("#settings-view").waitFor();
  await idle(page);
}

// Leaves Settings with "Done" and waits for the projects to reload; nothing to do when
// Settings is not open.
export async function closeSettings(page) {
  if (await page.isHidden("#settings-view")) return;
  await page.click("#settings-close");
  await page.locator("#settings-view").waitFor({ state: "hidden" });
  await idle(page);
}

// Picks a team by name in the Settings team picker and waits for its block.
export async function pickTeam(page, name) {
  const value = await page.$eval("#team-picker", (s, n) => [...s.options].find((o) => o.textContent === n).value, name);
  await page.selectOption("#team-picker", value);
  await page.waitForFunction((n) => document.getElementById("team-name").value === n, name);
  await idle(page);
}

// The mail the relay wrote to its outbox for `address` (it has no mail server in tests), or
// null when none arrives within 10 s.
export async function relayMailTo(relay, address) {
  const dir = path.join(relay.dataDir, "outbox");
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const files = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(".eml")) : [];
    for (const f of files) {
      const text = fs.readFileSync(path.join(dir, f), "utf8");
      if (text.split(/\r?\n/).some((line) => /^To:/i.test(line) && line.includes(address))) return text;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
}

export async function createProject(page, name) {
  await page.click("#new-project");
  await page.fill('#dlg input[data-name="name"]', name);
  await page.click("#dlg-ok");
  await page.waitForFunction((n) => document.getElementById("p-name").textContent === n, name, { timeout: 20000 });
  await idle(page);
}

export async function addValue(page, name, value) {
  await page.click("#add-key");
  await page.fill('#dlg input[data-name="name"]', name);
  await page.fill('#dlg input[data-name="value"]', value);
  await page.click("#dlg-ok");
  await waitToast(page, `${name} encrypted and saved.`);
  await idle(page);
}

export function row(page, name) {
  return page.locator(`#keys tr[data-name="${name}"]`);
}

export async function keyNames(page) {
  return page.$$eval("#keys tr", (rows) => rows.map((r) => r.dataset.name));
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// Dispatches the host's drag-and-drop event, as the desktop shell does.
export async function hostDrag(page, type, paths) {
  await page.evaluate(([t, p]) => window.dispatchEvent(new CustomEvent("lockwell:drag", { detail: { type: t, paths: p } })), [type, paths]);
}
