// The modal dialog (#dlg): questions, forms and messages.

import { $ } from "./dom.js";
import { placeToast } from "./feedback.js";
import { html, render } from "./html.js";

let dialogFinish = null;

// A labelled text input whose value `ask` answers under `name`.
export function field(label, name, placeholder) {
  const input = html`<input type="text" data-name="${name}" placeholder="${placeholder}" spellcheck="false" autocomplete="off" autocapitalize="off">`;
  return html`<label class="field"><span>${label}</span>${input}</label>`;
}

function clearDialogInputs() {
  for (const input of $("dlg-body").querySelectorAll("input, textarea")) input.value = "";
}

// Opens the dialog with `title` (text) and `body` (markup made with `html`). It resolves with
// the named inputs' values (an empty object when there are none) on OK and with null when
// cancelled. `options`:
// - `okLabel`: the OK button's text ("OK" when not given).
// - `danger`: OK is styled as destructive and Cancel has the focus.
// - `info`: a message to acknowledge; there is nothing to cancel, so only OK is shown.
// - `required`: OK (and Enter) keep the dialog open until every named input is filled.
// - `submit(values)`: runs while the dialog stays open; the dialog closes and `ask` resolves
//   with its result once it succeeds. When it fails (its call has shown the error) or answers
//   false, the dialog stays open with the input as typed.
export function ask(title, body, options = {}) {
  if (dialogFinish) dialogFinish(null); // a dialog still waiting counts as cancelled
  const dlg = $("dlg");
  const ok = $("dlg-ok");
  const cancel = $("dlg-cancel");
  $("dlg-title").textContent = title;
  render($("dlg-body"), body);
  clearDialogInputs();
  ok.textContent = options.okLabel || "OK";
  ok.className = options.danger ? "btn-ok danger" : "btn-ok";
  ok.disabled = false;
  cancel.hidden = options.info === true;
  const named = () => [...$("dlg-body").querySelectorAll("input[data-name]")];
  const firstEmpty = (from) => {
    const inputs = named();
    const start = Math.max(0, inputs.indexOf(from));
    return inputs.slice(start).concat(inputs.slice(0, start)).find((i) => i.value.trim() === "") || null;
  };
  return new Promise((resolve) => {
    let finished = false;
    const finish = (result) => {
      if (finished) return;
      finished = true;
      clearDialogInputs();
      $("dlg-body").replaceChildren();
      ok.onclick = null;
      cancel.onclick = null;
      dlg.oncancel = null;
      dlg.onkeydown = null;
      dialogFinish = null;
      ok.disabled = false;
      cancel.disabled = false;
      cancel.hidden = false;
      if (dlg.open) dlg.close();
      placeToast();
      resolve(result);
    };
    dialogFinish = finish;
    ok.onclick = async () => {
      if (options.required) {
        const empty = firstEmpty(null);
        if (empty) { empty.focus(); return; }
      }
      const values = {};
      for (const input of $("dlg-body").querySelectorAll("[data-name]")) {
        values[input.dataset.name] = input.value.trim();
      }
      if (!options.submit) { finish(values); return; }
      // While the save runs the dialog can be neither confirmed again nor dismissed: its
      // outcome decides whether it closes.
      ok.disabled = true;
      cancel.disabled = true;
      try {
        const result = await options.submit(values);
        if (result !== false) finish(result === undefined ? values : result);
      } catch {
        // the failed call has shown its error; the input stays for another try
      } finally {
        if (!finished) ok.disabled = cancel.disabled = false;
      }
    };
    cancel.onclick = () => finish(null);
    dlg.oncancel = (e) => { e.preventDefault(); if (!cancel.disabled) finish(null); };
    // Enter in a field moves on to the next empty one and confirms only when none is left.
    dlg.onkeydown = (e) => {
      if (e.key !== "Enter" || !e.target.matches("input[data-name]")) return;
      e.preventDefault();
      const empty = e.target.value.trim() === "" ? null : firstEmpty(e.target);
      if (e.target.value.trim() === "" && named().length > 1) return;
      if (empty) empty.focus();
      else if (!ok.disabled) ok.click();
    };
    if (!dlg.open) dlg.showModal();
    placeToast();
    const first = $("dlg-body").querySelector("input");
    (first || (options.danger ? cancel : ok)).focus();
  });
}

// Closes the open dialog as if cancelled (the people picker chooses by closing).
export function closeDialog() {
  if (dialogFinish) dialogFinish(null);
}
