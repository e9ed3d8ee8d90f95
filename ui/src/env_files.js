// .env files in and out of the open project: import and export through the host's file
// dialogs, and files dropped onto the window.

import { call } from "./bridge.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { plural } from "./format.js";
import { host } from "./host.js";
import { openProject } from "./projects.js";
import { currentProjectId, state } from "./state.js";

const ENV_FILE = /(^|[\\/])\.?env(\.|$)|\.env$/i;

function importedToast(n) {
  toast(`Encrypted and uploaded ${n} ${plural(n, "value", "values")}.`);
}

export async function importViaDialog() {
  if (!state.project) return;
  const projectId = currentProjectId();
  const path = await host.openFile("Choose a .env file");
  if (!path) return;
  const r = await call("import_env", { projectId, path });
  await openProject(projectId);
  importedToast(r ? r.imported : 0);
}

export async function exportViaDialog() {
  if (!state.project) return;
  const projectId = currentProjectId();
  const path = await host.saveFile("Save .env", ".env");
  if (!path) return;
  const r = await call("export_env", { projectId, path });
  const n = r ? r.written : 0;
  toast(`Wrote ${n} ${plural(n, "value", "values")} to ${r ? r.path : path} (mode 600).`);
}

// The desktop shell's drag and drop arrives as "lockwell:drag" events on the window.
function onHostDrag(e) {
  const detail = e.detail || {};
  const zone = $("dropzone");
  if (detail.type === "over") {
    zone.classList.add("over");
    return;
  }
  zone.classList.remove("over");
  if (detail.type === "drop") action(importDropped)(Array.isArray(detail.paths) ? detail.paths : []);
}

async function importDropped(paths) {
  if (!state.project) {
    toast("Open a project first.", true);
    return;
  }
  if (paths.length === 0) return;
  const envFiles = paths.filter((p) => ENV_FILE.test(p));
  const files = envFiles.length > 0 ? envFiles : paths;
  const projectId = currentProjectId();
  let total = 0;
  for (const path of files) {
    const r = await call("import_env", { projectId, path }); // a failure stops the rest
    total += r && Number.isFinite(r.imported) ? r.imported : 0;
  }
  importedToast(total);
  await openProject(projectId);
}

export function wireEnvFiles() {
  $("upload-file").addEventListener("click", action(importViaDialog));
  window.addEventListener("lockwell:drag", onHostDrag);
}
