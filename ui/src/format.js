// Formatting of what the backend answers for people to read.

export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && err.message) return err.message;
  return String(err);
}

export function when(iso) {
  if (typeof iso !== "string" || iso.trim() === "") return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "—";
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getMonth() + 1)}/${two(d.getDate())}/${d.getFullYear()}`;
}

export function tint(seed) {
  let h = 0;
  for (const c of String(seed ?? "")) h = (h * 31 + c.codePointAt(0)) % 360;
  return `hsl(${h}, 44%, 42%)`;
}

export function nameFromEmail(address) {
  const text = address ?? "";
  const name = text.split("@")[0].replace(/[._-]+/g, " ").trim();
  if (name) return name.replace(/(^|\s)(\S)/gu, (_, gap, first) => gap + first.toUpperCase());
  return text || "Unknown";
}

export function initial(name) {
  return (Array.from(name)[0] || "?").toUpperCase();
}

export function plural(n, one, many) {
  return n === 1 ? one : many;
}
