// Every element the script works with has an id in index.html.
export const $ = (id) => document.getElementById(id);
