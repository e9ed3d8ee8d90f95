// The page inside the real desktop window (GTK + WebKitGTK under Xvfb): the bridge and the page
// meet, and a set-up account boots into the main view. Needs a display (scripts/test runs the
// suites under xvfb-run).

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { ARTIFACTS, LOCKWELL, startRelay, tempDir } from "./harness.mjs";

let relay;
let home;
let child;

after(async () => {
  if (child && child.exitCode === null) {
    child.kill("SIGTERM");
    await new Promise((r) => { child.once("exit", r); setTimeout(r, 3000).unref(); });
  }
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
  const env = { ...process.env, LOCKWELL_HOME: home, LOCKWELL_RELAY: relay.url, LOCKWELL_UPDATE_MANIFEST: "" };
  execFileSync(LOCKWELL, ["call", "setup", JSON.stringify({ email: "win@example.com", relayUrl: relay.url })], { env });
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
