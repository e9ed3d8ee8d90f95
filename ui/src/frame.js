// ---------------------------------------------------------------------------------------------
// Views, boot, setup.

function view(name) {
  $("v-setup").hidden = name !== "setup";
  $("v-main").hidden = name !== "main";
}

async function boot() {
  wire();
  try {
    state.status = await call("status", {});
  } catch (_) {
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

function showSetup(relayUrl) {
  $("relay").value = relayUrl || "";
  view("setup");
  $("email").focus();
}

async function doSetup() {
  const email = $("email").value.trim();
  if (!email) {
    toast("Enter your email first.", true);
    return;
  }
  const button = $("setup-go");
  button.disabled = true;
  try {
    state.status = await call("setup", { email, relayUrl: $("relay").value.trim() });
    view("main");
    await loadProjects();
  } finally {
    button.disabled = false;
  }
}


// ---------------------------------------------------------------------------------------------
// Wiring.

function onDragRegionPress(e) {
  if (e.button !== 0) return;
  if (e.target.closest("button, input, select, textarea, a, label")) return;
  host.startDrag(e);
}

function wire() {
  wireMenu();
  $("setup-go").addEventListener("click", action(doSetup));
  for (const id of ["email", "relay"]) {
    $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") $("setup-go").click(); });
  }
  for (const region of document.querySelectorAll("[data-drag-region]")) {
    region.addEventListener("mousedown", onDragRegionPress);
  }
  wireProjects();
  wirePeople();
  wireSettings();
}

// Reachable from tests.
window.lockwell = { state, call, busyStep, toast, ask, field, openMenu, closeMenu, view, esc, when, tint, nameFromEmail, loadProjects, openProject, host, bridge };

document.addEventListener("DOMContentLoaded", boot);
