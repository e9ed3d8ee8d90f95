// The popup menu (#menu) under the button that opened it.

import { $ } from "./dom.js";

let menuAnchor = null;
let menuActions = [];

// `items`: `{label, run, danger}` entries, `{note}` lines of text and "-" separators.
export function openMenu(anchor, items) {
  const menu = $("menu");
  menu.replaceChildren();
  menuActions = [];
  for (const item of items) {
    if (item === "-") {
      const sep = document.createElement("div");
      sep.className = "sep";
      sep.setAttribute("role", "separator");
      menu.append(sep);
    } else if (item.note) {
      const note = document.createElement("div");
      note.className = "note";
      note.textContent = item.note;
      menu.append(note);
    } else {
      const button = document.createElement("button");
      button.type = "button";
      button.setAttribute("role", "menuitem");
      button.dataset.i = String(menuActions.length);
      button.className = item.danger ? "danger" : "";
      button.textContent = item.label;
      menuActions.push(item.run);
      menu.append(button);
    }
  }
  menu.hidden = false;
  const r = anchor.getBoundingClientRect();
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const top = Math.min(r.bottom + 8, window.innerHeight - h - 12);
  let left = r.left + w > window.innerWidth - 12 ? r.right - w : r.left;
  left = Math.max(12, left);
  menu.style.top = `${top}px`;
  menu.style.left = `${left}px`;
  if (menuAnchor && menuAnchor !== anchor) menuAnchor.setAttribute("aria-expanded", "false");
  menuAnchor = anchor;
  anchor.setAttribute("aria-expanded", "true");
  const first = menu.querySelector("button");
  if (first) first.focus();
}

export function closeMenu() {
  const menu = $("menu");
  if (menu.hidden) return;
  menu.hidden = true;
  menu.replaceChildren();
  menuActions = [];
  if (menuAnchor) menuAnchor.setAttribute("aria-expanded", "false");
  menuAnchor = null;
}

export function toggleMenu(anchor, items) {
  if (menuAnchor === anchor) closeMenu();
  else openMenu(anchor, items);
}

export function wireMenu() {
  const menu = $("menu");
  menu.addEventListener("click", (e) => {
    const button = e.target.closest("button[data-i]");
    if (!button) return;
    const run = menuActions[Number(button.dataset.i)];
    const anchor = menuAnchor;
    closeMenu();
    if (anchor) anchor.focus();
    if (run) run();
  });
  menu.addEventListener("keydown", (e) => {
    const buttons = [...menu.querySelectorAll("button")];
    const at = buttons.indexOf(document.activeElement);
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      const anchor = menuAnchor;
      closeMenu();
      if (anchor) anchor.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    }
  });
  document.addEventListener("mousedown", (e) => {
    if (menu.hidden || menu.contains(e.target)) return;
    if (menuAnchor && menuAnchor.contains(e.target)) return; // the anchor's click toggles
    closeMenu();
  });
}
