// A local update site for the update suites: an HTTPS server with a certificate from a
// throwaway CA (the app trusts it through CURL_CA_BUNDLE, as curl does), serving a manifest the
// test can change at any moment and archives signed by the minisign tool.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { BINARY_DIR, SOURCE_DIR, tempDir } from "./harness.mjs";

// A CMake cache entry of the build under test ("" when absent).
export function buildSetting(name) {
  const cache = path.join(BINARY_DIR, "CMakeCache.txt");
  if (!fs.existsSync(cache)) return "";
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(fs.readFileSync(cache, "utf8"));
  return m ? m[1] : "";
}

export const PLATFORM = buildSetting("LOCKWELL_PLATFORM_KEY") || "linux-x86_64";

function makeCertificates(dir) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const run = (args) => execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
  fs.writeFileSync(path.join(dir, "server.ext"),
    "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Lockwell test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
  run(["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"]);
  run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "server.ext"]);
}

// A minisign key pair without a password, made by the minisign tool. `secretKey` may name an
// existing secret key file (its public key file must sit beside it with the ending .pub).
export function minisignKey(dir, secretKey) {
  if (secretKey) return { secret: secretKey, public: secretKey.replace(/\.[^.]+$/, "") + ".pub" };
  const key = { secret: path.join(dir, "test.key"), public: path.join(dir, "test.pub") };
  execFileSync("minisign", ["-G", "-W", "-p", key.public, "-s", key.secret], { stdio: "ignore" });
  return key;
}

// The base64 text of the .minisig file for `file`, as a manifest carries it, made by the release
// tooling (scripts/sign-release) for `version` on this build's platform.
export function sign(key, file, version) {
  const out = execFileSync(path.join(SOURCE_DIR, "scripts/sign-release"), [key.secret, version, PLATFORM, file],
    { stdio: ["ignore", "pipe", "ignore"] });
  return out.toString().trim();
}

// A .tar.gz holding one executable named lockwell with the given content.
export function archiveOf(dir, executable) {
  const stage = fs.mkdtempSync(path.join(dir, "stage-"));
  fs.writeFileSync(path.join(stage, "lockwell"), executable, { mode: 0o755 });
  const file = path.join(dir, `lockwell-${PLATFORM}.tar.gz`);
  execFileSync("tar", ["-czf", file, "-C", stage, "lockwell"]);
  return file;
}

export async function startUpdateSite() {
  const dir = tempDir("update-site");
  makeCertificates(dir);
  const site = {
    dir,
    caFile: path.join(dir, "ca.pem"),
    manifest: null, // object served as /latest.json; null answers 404
    files: new Map(), // path -> file served
    requests: [], // paths asked for, in order
    url: null,
  };
  const server = https.createServer({
    key: fs.readFileSync(path.join(dir, "server.key")),
    cert: fs.readFileSync(path.join(dir, "server.pem")),
  }, (req, res) => {
    const p = new URL(req.url, "https://127.0.0.1").pathname;
    site.requests.push(p);
    if (p === "/latest.json" && site.manifest) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(site.manifest));
    } else if (site.files.has(p)) {
      res.writeHead(200, { "Content-Type": "application/gzip" });
      res.end(fs.readFileSync(site.files.get(p)));
    } else {
      res.writeHead(404);
      res.end("not here");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  site.url = `https://127.0.0.1:${server.address().port}`;
  site.manifestUrl = `${site.url}/latest.json`;
  // Serves `file` as /{name} and offers it in the manifest as `version`.
  site.offer = (version, file, signature, notes = null) => {
    const name = `/${path.basename(file)}`;
    site.files.set(name, file);
    site.manifest = {
      version, notes, pub_date: "2026-01-01T00:00:00Z",
      platforms: { [PLATFORM]: { url: `${site.url}${name}`, signature } },
    };
  };
  site.stop = async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return site;
}

// A folder with an xdg-open that records the link it was asked to open instead of starting a
// browser; put it first on the app's PATH.
export function recordingXdgOpen() {
  const dir = tempDir("xdg-open");
  const log = path.join(dir, "opened.txt");
  fs.writeFileSync(path.join(dir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const recorder = {
    dir, log,
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
  // The app starts xdg-open and does not wait for it, so the record can come a moment after the
  // page has its answer: waits (10 s at most) until something was opened, then answers what.
  recorder.waitOpened = async () => {
    const deadline = Date.now() + 10000;
    while (recorder.opened().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    return recorder.opened();
  };
  return recorder;
}
