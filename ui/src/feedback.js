// Feedback while the page works: the progress bar (the body's "working" class), the busy label
// that shows when a command takes a while, and the toast for messages.

import { $ } from "./dom.js";

const LABEL_DELAY_MS = 350;

// `due`: the label's delay has passed, so it shows whenever the toast is free.
const busy = { inFlight: 0, label: null, timer: null, due: false };
let toastTimer = null;
let toastIsBusy = false;
// A message keeps the toast for its whole time; a busy label that comes due meanwhile waits
// for it (a refresh right after a success must not swallow the success message).
let toastHoldsMessage = false;

// `label` null: the bar only.
export function startBusy(label) {
  busy.inFlight += 1;
  document.body.classList.add("working");
  if (label !== null && busy.label === null) {
    busy.label = label;
    clearTimeout(busy.timer);
    busy.timer = setTimeout(() => {
      busy.due = true;
      if (busy.inFlight > 0 && busy.label !== null) showBusyToast(busy.label);
    }, LABEL_DELAY_MS);
  }
}

export function endBusy() {
  busy.inFlight = Math.max(0, busy.inFlight - 1);
  if (busy.inFlight > 0) return;
  document.body.classList.remove("working");
  clearTimeout(busy.timer);
  busy.timer = null;
  busy.label = null;
  busy.due = false;
  if (toastIsBusy) hideToast();
}

// Names the step a long command has reached; shows at once.
export function busyStep(label) {
  busy.label = label;
  if (busy.inFlight > 0) {
    busy.due = true;
    showBusyToast(label);
  }
}

function showBusyToast(label) {
  if (toastHoldsMessage) return; // shown when the message's time is up
  const t = placeToast();
  const spinner = document.createElement("span");
  spinner.className = "spinner";
  spinner.setAttribute("aria-hidden", "true");
  t.replaceChildren(spinner, document.createTextNode(label));
  t.className = "toast busy";
  t.hidden = false;
  toastIsBusy = true;
  clearTimeout(toastTimer);
}

export function toast(message, bad) {
  const t = placeToast();
  t.textContent = String(message);
  t.className = bad ? "toast bad" : "toast";
  t.hidden = false;
  toastIsBusy = false;
  toastHoldsMessage = true;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(messageTimeUp, bad ? 8000 : 4000);
}

function messageTimeUp() {
  toastHoldsMessage = false;
  if (busy.inFlight > 0 && busy.due && busy.label !== null) showBusyToast(busy.label);
  else hideToast();
}

function hideToast() {
  $("toast").hidden = true;
  toastIsBusy = false;
}

// An open modal dialog sits in the top layer, above anything a z-index can reach, and its
// backdrop covers the rest of the page: while one is open the toast lives inside it.
export function placeToast() {
  const t = $("toast");
  const dlg = $("dlg");
  const home = dlg.open ? dlg : document.body;
  if (t.parentElement !== home) home.append(t);
  return t;
}

// Actions started from the page: a failed command has already shown its toast, so its
// rejection ends the action quietly.
export function action(fn) {
  return (...args) => { Promise.resolve().then(() => fn(...args)).catch(() => {}); };
}
