// The update prompt against a local HTTPS update site: the silent boot check, "Check now", the
// install dialog, a refused signature with its manual fallback, an install that finds nothing,
// and (with a build that trusts the test key) a verified install that restarts the app.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  LOCKWELL, closeSettings, idle, openPage, openSettings, screenshot, setUp, startApp, startPeople, tempDir, waitToast,
} from "./harness.mjs";
import {
  archiveOf, buildSetting, minisignKey, recordingXdgOpen, sign, startUpdateSite,
} from "./update_site.mjs";

const CURRENT = buildSetting("CMAKE_PROJECT_VERSION") || "0.2.0";
const SITE_DOMAIN = new URL(buildSetting("LOCKWELL_UPDATE_SITE") || "https://lockwell.dev").hostname;
const NOTES = "Faster decryption.\nA clearer settings screen.";
const INSTALL_TEXT = "Lockwell downloads it, checks its signature, installs it and restarts. Your projects, your key and everything in your Keychain are untouched — updating replaces the app, not your data.";

let fixture;
let relay;
let site;
let xdg;
let app;
let browser;
let page;
let strangerKey;

const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

function appEnv(extra = {}) {
  return {
    LOCKWELL_UPDATE_MANIFEST: site.manifestUrl,
    CURL_CA_BUNDLE: site.caFile,
    PATH: `${xdg.dir}:${process.env.PATH}`,
    ...extra,
  };
}

before(async () => {
  site = await startUpdateSite();
  xdg = recordingXdgOpen();
  strangerKey = minisignKey(site.dir); // a key no build trusts
  fixture = await startPeople(["uma.updater@example.com"], { setUp: false, env: appEnv() });
  ({ relay, browser, apps: [app], pages: [page] } = fixture);
  page.ipc = [];
  page.on("request", (r) => { const m = /\/ipc\/([^/?#]+)/.exec(r.url()); if (m) page.ipc.push(m[1]); });
  await setUp(page, "uma.updater@example.com");
});

after(async () => {
  await fixture?.stop();
  await site?.stop();
  if (xdg) fs.rmSync(xdg.dir, { recursive: true, force: true });
});

// Reloads the page and waits for its silent update check to have answered.
async function rebootPage(p = page) {
  const checked = p.waitForResponse((r) => r.url().endsWith("/ipc/check_update"), { timeout: 20000 });
  await p.reload();
  await checked;
  await p.locator("#v-main").waitFor();
  await idle(p);
}

const dialogParagraphs = (p) => p.$$eval("#dlg-body p", (ps) => ps.map((x) => x.textContent));

function offerSigned(version, key, notes = NOTES) {
  const archive = archiveOf(site.dir, "#!/bin/sh\nexit 0\n");
  site.offer(version, archive, sign(key, archive, version), notes);
  return `${site.url}/${path.basename(archive)}`;
}

test("no newer version: the slot button stays; Check now reports the latest version, then a failure, then an update", async () => {
  site.manifest = { version: CURRENT, platforms: {} };
  await rebootPage();
  assert.equal(await page.textContent("#pro"), "Switch to Pro");
  assert.equal(await page.evaluate(() => document.getElementById("pro").classList.contains("update")), false);
  await page.click("#pro");
  await waitToast(page, "There is no Pro plan yet — this button is from the design, not wired to anything.");

  await openSettings(page);
  await page.waitForFunction(() => document.getElementById("update-status").textContent === "You are on the latest version.");
  assert.equal(await page.textContent("#app-version"), CURRENT);
  const meta = await page.getAttribute('meta[name="lockwell-build"]', "content");
  assert.equal(await page.textContent("#build-id"), /^[0-9a-f]{8}$/i.test(meta) ? meta : "unstamped");

  await page.evaluate(() => {
    window.__statuses = [];
    new MutationObserver(() => window.__statuses.push(document.getElementById("update-status").textContent))
      .observe(document.getElementById("update-status"), { childList: true, characterData: true, subtree: true });
  });
  await page.click("#check-updates");
  await idle(page);
  assert.equal(await page.textContent("#update-status"), `You are on the latest version (${CURRENT}).`);
  assert.equal((await page.evaluate(() => window.__statuses))[0], "Checking…");

  site.manifest = null; // the site answers 404
  await page.click("#check-updates");
  await idle(page);
  assert.equal(await page.textContent("#update-status"), "Could not check: update server returned 404 Not Found");
  await waitToast(page, "update server returned 404 Not Found", true);
  assert.equal(await page.textContent("#pro"), "Switch to Pro");

  offerSigned("v0.3.0", strangerKey, null);
  await page.click("#check-updates");
  await idle(page);
  assert.equal(await page.textContent("#update-status"), "Version v0.3.0 is available.");
  assert.equal(await page.textContent("#pro"), "Update Available");
  assert.equal(await page.getAttribute("#pro", "title"), `Lockwell v0.3.0 — you are on ${CURRENT}`);
  await closeSettings(page);
});

test("the boot check switches the slot button to the update prompt", async () => {
  offerSigned("0.3.0", strangerKey);
  await rebootPage();
  await page.waitForFunction(() => document.getElementById("pro").textContent === "Update Available");
  assert.equal(await page.getAttribute("#pro", "title"), `Lockwell 0.3.0 — you are on ${CURRENT}`);
  const style = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById("pro"));
    return { border: s.borderTopColor, color: s.color, background: s.backgroundColor };
  });
  assert.deepEqual(style, { border: "rgb(60, 224, 122)", color: "rgb(60, 224, 122)", background: "rgba(0, 0, 0, 0)" });
  await screenshot(page, "update-available");

  await openSettings(page);
  await page.waitForFunction(() => document.getElementById("update-status").textContent ===
    "Version 0.3.0 is available — use the button at the top of the window.");
  assert.equal(await page.textContent("#app-version"), CURRENT);
  await closeSettings(page);
});

test("a refused signature opens Install it manually with the whole error; confirming opens the download page", async () => {
  const archiveUrl = offerSigned("0.3.0", strangerKey);
  await rebootPage();
  await page.waitForFunction(() => document.getElementById("pro").textContent === "Update Available");
  const before = sha256(LOCKWELL);

  await page.click("#pro");
  assert.equal(await page.textContent("#dlg-title"), "Lockwell 0.3.0 is available");
  assert.equal(await page.textContent("#dlg-ok"), "Install and restart");
  assert.deepEqual(await dialogParagraphs(page), [`You are running ${CURRENT}.`, NOTES, INSTALL_TEXT]);
  site.requests.length = 0;
  await page.click("#dlg-ok");

  const error = `This update failed its signature check and was NOT installed. Do not install it by hand - download only from ${SITE_DOMAIN}.`;
  await page.waitForFunction(() => document.getElementById("dlg-title").textContent === "Install it manually", null, { timeout: 30000 });
  await waitToast(page, error, true);
  assert.equal(await page.textContent("#dlg-ok"), "Open download page");
  assert.deepEqual(await dialogParagraphs(page), [
    `The in-app update could not complete, so nothing was changed and you are still on ${CURRENT}.`,
    error,
    "You can download 0.3.0 from the site and replace the app yourself.",
  ]);
  assert.equal(await page.getAttribute("#dlg-body p:nth-child(2)", "class"), "warn pre");
  assert.ok(site.requests.includes(new URL(archiveUrl).pathname), "the archive was downloaded before it was refused");
  assert.equal(sha256(LOCKWELL), before, "nothing was installed");
  await screenshot(page, "install-manually");

  await page.click("#dlg-ok");
  await idle(page);
  assert.deepEqual(await xdg.waitOpened(), [archiveUrl]);
  assert.ok(!page.ipc.includes("restart_app"));
});

test("an install that finds nothing newer toasts so and never restarts", async () => {
  const archiveUrl = offerSigned("0.3.0", strangerKey);
  await rebootPage();
  await page.waitForFunction(() => document.getElementById("pro").textContent === "Update Available");
  site.manifest.version = CURRENT; // the release was withdrawn between the check and the install
  site.requests.length = 0;
  page.ipc.length = 0;

  await page.click("#pro");
  await page.click("#dlg-ok");
  await waitToast(page, "There was nothing to install.");
  await idle(page);
  assert.deepEqual(page.ipc, ["install_update"]);
  assert.ok(!site.requests.includes(new URL(archiveUrl).pathname), "no archive was downloaded");
  assert.equal(app.child.exitCode, null, "the app still runs");
  assert.equal(await page.evaluate(() => window.lockwell.call("status", {}).then((s) => s.ready)), true);
});

test("after a restart the open page keeps working: same address, same token", async () => {
  const copy = await startApp(relay.url, appEnv());
  const p = await openPage(browser, copy);
  try {
    let printed = "";
    copy.child.stdout.on("data", (d) => { printed += d; });
    assert.equal(await p.evaluate(() => window.lockwell.call("status", {}).then((s) => s.ready)), false);
    const pid = copy.child.pid;
    await p.evaluate(() => window.lockwell.call("restart_app", {}));
    // The restarted program prints its address as every start does: the very same one.
    const deadline = Date.now() + 20000;
    while (!printed.includes("\n") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.equal(printed.trim(), copy.url, "the restarted server kept the port and the token");
    assert.equal(copy.child.pid, pid, "the process was replaced in place");
    assert.equal(copy.child.exitCode, null);
    // The page was not reloaded and still holds its token: its calls are answered.
    for (let i = 0; i < 3; i++) {
      assert.equal(await p.evaluate(() => window.lockwell.call("status", {}).then((s) => s.ready)), false);
    }
    await setUp(p, "rhea.restart@example.com");
    assert.equal(await p.evaluate(() => window.lockwell.call("status", {}).then((s) => s.email)), "rhea.restart@example.com");
  } finally {
    await p.context().close();
    await copy.stop();
  }
});

// The updater trusts only the public key compiled into the build. This case runs when
// LOCKWELL_TEST_UPDATE_KEY names the secret key (minisign -G -W) whose public key the build under
// test was configured with: -DLOCKWELL_UPDATER_PUBKEY=$(base64 -w0 key.pub).
function trustedTestKey() {
  const secret = process.env.LOCKWELL_TEST_UPDATE_KEY;
  if (!secret || !fs.existsSync(secret)) return null;
  const key = minisignKey(null, secret);
  const pub = fs.readFileSync(key.public, "utf8");
  const configured = buildSetting("LOCKWELL_UPDATER_PUBKEY");
  const keyLine = pub.trim().split("\n").pop();
  return configured === Buffer.from(pub).toString("base64") || configured === keyLine ? key : null;
}

const trusted = trustedTestKey();

test("a verified install restarts the app into the installed executable",
  { skip: trusted ? false : "the build does not trust a test key (set LOCKWELL_TEST_UPDATE_KEY, see the comment)" },
  async () => {
    const dir = tempDir("installed");
    const installed = path.join(dir, "lockwell");
    fs.copyFileSync(LOCKWELL, installed);
    fs.chmodSync(installed, 0o755);
    const marker = path.join(dir, "restarted.txt");
    const copy = await startApp(relay.url, appEnv({ LOCKWELL_TEST_RESTART_MARKER: marker }), installed);
    const p = await openPage(browser, copy);
    try {
      await setUp(p, "rita.restart@example.com");
      const archive = archiveOf(site.dir, '#!/bin/sh\nprintf "%s" "$*" > "$LOCKWELL_TEST_RESTART_MARKER"\n');
      site.offer("0.3.0", archive, sign(trusted, archive, "0.3.0"), null);
      await rebootPage(p);
      await p.waitForFunction(() => document.getElementById("pro").textContent === "Update Available");
      await p.click("#pro");
      assert.deepEqual(await dialogParagraphs(p), [`You are running ${CURRENT}.`, INSTALL_TEXT]);
      await p.click("#dlg-ok");
      await waitToast(p, "Lockwell 0.3.0 installed. Restarting…");
      const deadline = Date.now() + 20000;
      while (!fs.existsSync(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.equal(fs.readFileSync(marker, "utf8"), "serve", "the installed executable was started with the same arguments");
      assert.match(fs.readFileSync(installed, "utf8"), /LOCKWELL_TEST_RESTART_MARKER/, "the archive's executable replaced the copy");
    } finally {
      await p.context().close();
      await copy.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
