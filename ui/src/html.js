// Markup. Every piece of markup the page renders is written with the `html` tag, which escapes
// each interpolated value, so a string from the backend can only ever become text. What `html`
// returns is a fragment that nests as it is into another `html` template (alone or in an
// array), which is how templates are built from smaller ones. `render` is the one place markup
// enters the page, and it takes nothing but such a fragment.

// A finished piece of markup. Only `html` makes one, so holding one means every value in it
// was escaped.
class SafeHtml {
  #text;

  constructor(text) {
    this.#text = text;
  }

  toString() {
    return this.#text;
  }

  // `a + b` would turn two fragments into a plain string that no longer says it is safe (and
  // that `render` refuses): fragments are joined by nesting them in `html`.
  [Symbol.toPrimitive](hint) {
    if (hint === "default") throw new TypeError("Join markup with html`${a}${b}`, not with +.");
    return this.#text;
  }
}

// Escapes text for an element's content or a quoted attribute value.
export function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function interpolate(value) {
  if (value instanceof SafeHtml) return value.toString();
  if (Array.isArray(value)) return value.map(interpolate).join("");
  return esc(value);
}

export function html(strings, ...values) {
  let text = strings[0];
  values.forEach((value, i) => {
    text += interpolate(value) + strings[i + 1];
  });
  return new SafeHtml(text);
}

// Replaces the element's content with the fragment.
export function render(element, fragment) {
  if (!(fragment instanceof SafeHtml)) throw new TypeError("render takes markup made with html``.");
  element.innerHTML = fragment.toString();
}

export function icon(id, cls = "i") {
  return html`<svg class="${cls}" aria-hidden="true"><use href="#${id}"/></svg>`;
}
