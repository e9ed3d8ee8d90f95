// The setup view: the first run makes this person's key and registers them with the relay.

import { call } from "./bridge.js";
import { $ } from "./dom.js";
import { action, toast } from "./feedback.js";
import { loadProjects } from "./projects.js";
import { state } from "./state.js";
import { view } from "./views.js";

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

export function wireSetup() {
  $("setup-go").addEventListener("click", action(doSetup));
  for (const id of ["email", "relay"]) {
    $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") $("setup-go").click(); });
  }
}
