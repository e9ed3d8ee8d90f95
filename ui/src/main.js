// Lockwell's page. Every piece of data comes from a backend command through `call`; the page
// keeps only view state. Markup is written with the escaping `html` template, so nothing from
// the backend becomes markup; decrypted values never enter markup at all, they are written as
// text after rendering.
//
// This module is the entry point the build bundles into app.js: it wires every screen and
// boots the page. The other modules only declare things when they load.

import { wireAccount } from "./account.js";
import { bridge, call } from "./bridge.js";
import { ask, field } from "./dialog.js";
import { wireEnvFiles } from "./env_files.js";
import { busyStep, toast } from "./feedback.js";
import { nameFromEmail, tint, when } from "./format.js";
import { host } from "./host.js";
import { esc, html, render } from "./html.js";
import { wireInvitations } from "./invitations.js";
import { closeMenu, openMenu, wireMenu } from "./menu.js";
import { wirePeople } from "./people.js";
import { loadProjects, openProject, wireProjects } from "./projects.js";
import { wireSettings } from "./settings.js";
import { wireSetup } from "./setup.js";
import { state } from "./state.js";
import { wireTeam } from "./team.js";
import { silentUpdateCheck, wireUpdates } from "./updates.js";
import { wireValues } from "./values.js";
import { showSetup, view } from "./views.js";

async function boot() {
  wire();
  try {
    state.status = await call("status", {});
  } catch {
    return;
  }
  if (!state.status.ready) {
    showSetup(state.status.relay_url);
    return;
  }
  view("main");
  silentUpdateCheck(); // first and never awaited: a slow update server must not delay the page
  await loadProjects().catch(() => {});
}

function onDragRegionPress(e) {
  if (e.button !== 0) return;
  if (e.target.closest("button, input, select, textarea, a, label")) return;
  host.startDrag(e);
}

// Each screen wires its own controls.
function wire() {
  wireMenu();
  wireSetup();
  for (const region of document.querySelectorAll("[data-drag-region]")) {
    region.addEventListener("mousedown", onDragRegionPress);
  }
  wireProjects();
  wireValues();
  wireEnvFiles();
  wirePeople();
  wireUpdates();
  wireSettings();
  wireTeam();
  wireInvitations();
  wireAccount();
}

// Reachable from tests.
window.lockwell = {
  state, call, busyStep, toast, ask, field, openMenu, closeMenu, view, esc, html, render, when, tint, nameFromEmail,
  loadProjects, openProject, host, bridge,
};

document.addEventListener("DOMContentLoaded", boot);
