// Which view (setup or main) and which screen of the main view (a project or Settings) shows.

import { $ } from "./dom.js";
import { state } from "./state.js";

export function view(name) {
  $("v-setup").hidden = name !== "setup";
  $("v-main").hidden = name !== "main";
}

export function showSetup(relayUrl) {
  $("relay").value = relayUrl || "";
  view("setup");
  $("email").focus();
}

export function settingsOpen() {
  return !$("settings-view").hidden;
}

export function leaveSettings() {
  $("settings-view").hidden = true;
  $("main").hidden = false;
  $("side-card").hidden = !state.project;
}
