// The page's frame: first run and setup, the empty state, progress feedback, the layout.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addValue, createProject, idle, screenshot, setUp, startPeople, waitToast } from "./harness.mjs";

const ADA = "ada.lovelace@example.com";

let fixture;
let relay;
let app;
let page;

before(async () => {
  fixture = await startPeople([ADA], { setUp: false });
  ({ relay, apps: [app], pages: [page] } = fixture);
});

after(() => fixture?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("first run: setup view, empty email refused, setup leads to the empty main view", async () => {
  await page.locator("#v-setup").waitFor();
  assert.equal(await page.isHidden("#v-main"), true);
  assert.equal(await page.inputValue("#relay"), relay.url, "the hidden relay field holds the default relay");
  assert.equal(await page.evaluate(() => document.activeElement.id), "email");
  assert.equal(await page.textContent(".setup-note"),
    "This generates an encryption key on this Mac and puts it in your Keychain. There is nothing to copy or paste, and the key never leaves this machine.");
  await screenshot(page, "setup-view");

  await page.fill("#email", "   ");
  await page.click("#setup-go");
  await waitToast(page, "Enter your email first.", true);
  assert.equal(await page.isVisible("#v-setup"), true);

  await setUp(page, ADA);
  assert.equal(await page.isEnabled("#setup-go"), true, "the button is enabled again");
  await page.locator("#no-projects").waitFor();
  assert.equal(await page.textContent("#no-projects"), "You Currently have no projects.");
  for (const id of ["main-head", "table-wrap", "dropzone", "side-card", "view-all"]) {
    assert.equal(await page.isHidden(`#${id}`), true, `#${id} is hidden in the empty state`);
  }
  assert.equal(await page.getAttribute("#new-project", "class"), "add-project flush");
  const status = await page.evaluate(() => window.lockwell.state.status);
  assert.equal(status.ready, true);
  assert.equal(status.email, ADA);
});

test("a reload boots straight into the main view", async () => {
  await page.reload();
  await page.locator("#v-main").waitFor();
  await idle(page);
  assert.equal(await page.isHidden("#v-setup"), true);
  assert.equal(await page.isVisible("#no-projects"), true);
});

// Records the busy and normal toasts and the working class while `run` executes in the page.
async function observeBusy(run) {
  await page.evaluate(() => {
    window.__busy = { labels: [], workingOff: 0 };
    const t = document.getElementById("toast");
    window.__busyObs = new MutationObserver(() => {
      if (!t.hidden && t.classList.contains("busy")) window.__busy.labels.push(t.textContent);
    });
    window.__busyObs.observe(t, { childList: true, subtree: true, attributes: true, characterData: true });
    window.__bodyObs = new MutationObserver(() => {
      if (!document.body.classList.contains("working")) window.__busy.workingOff += 1;
    });
    window.__bodyObs.observe(document.body, { attributes: true, attributeFilter: ["class"] });
  });
  const result = await page.evaluate(run);
  await sleep(500);
  const busy = await page.evaluate(() => { window.__busyObs.disconnect(); window.__bodyObs.disconnect(); return window.__busy; });
  return { result, busy };
}

test("busy feedback: a quick call never shows its label; no label for my_fingerprint", async () => {
  const quick = await observeBusy(async () => { await window.lockwell.call("status", {}); return true; });
  assert.deepEqual(quick.busy.labels, [], "status answered within 350 ms and showed no label");
  assert.equal(quick.busy.workingOff, 1);

  await page.route("**/ipc/my_fingerprint", async (route) => { await sleep(700); await route.continue(); });
  const slow = await observeBusy(async () => {
    const p = window.lockwell.call("my_fingerprint", {});
    await new Promise((r) => setTimeout(r, 400));
    const barShown = document.body.classList.contains("working");
    const fp = await p;
    return { barShown, fp };
  });
  await page.unroute("**/ipc/my_fingerprint");
  assert.equal(slow.result.barShown, true);
  assert.match(slow.result.fp, /^[0-9A-F]{4}(-[0-9A-F]{4}){3}$/);
  assert.deepEqual(slow.busy.labels, [], "my_fingerprint never shows a label");
});

test("busy feedback: overlapping calls keep the bar until both end and show only the first label", async () => {
  await page.route("**/ipc/status", async (route) => { await sleep(900); await route.continue(); });
  const { result, busy } = await observeBusy(async () => {
    const first = window.lockwell.call("status", {});
    const second = window.lockwell.call("list_projects", {}, "Second label…");
    await second;
    const afterSecond = {
      working: document.body.classList.contains("working"),
      toast: document.getElementById("toast").hidden ? null : document.getElementById("toast").textContent,
    };
    await first;
    return { afterSecond, workingAtEnd: document.body.classList.contains("working"), toastHidden: document.getElementById("toast").hidden };
  });
  await page.unroute("**/ipc/status");
  assert.equal(result.afterSecond.working, true, "the bar stays while the first call runs");
  assert.equal(result.workingAtEnd, false);
  assert.equal(result.toastHidden, true, "the busy toast goes when the count returns to 0");
  assert.ok(busy.labels.length > 0, "the slow call's label was shown");
  assert.ok(busy.labels.every((l) => l === "Checking this Mac…"), `labels: ${busy.labels}`);
  assert.equal(busy.workingOff, 1, "the bar went away exactly once");
});

test("a failing call shows its error verbatim as a bad toast and rejects", async () => {
  const error = await page.evaluate(() => window.lockwell.call("create_project", { name: "   " }).then(() => null, (e) => String(e)));
  assert.equal(error, "Give the project a name.");
  await waitToast(page, "Give the project a name.", true);
});

function px(value) {
  return Math.round(parseFloat(value) * 100) / 100;
}

test("layout at 1300 × 688 follows the design; the card hides below 1120 px", async () => {
  await createProject(page, "layout");
  await addValue(page, "DB_URL", "postgres://u:p@db/app");
  await addValue(page, "API_TOKEN", "tok_123");

  const m = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const heads = [...document.querySelectorAll("table.keys th")].map((th) => th.getBoundingClientRect().width);
    return {
      topbar: box(".topbar").height,
      topbarPadLeft: cs(".topbar").paddingLeft,
      search: [box(".search").width, box(".search").height],
      slot: [box("#pro").width, box("#pro").height],
      sidebar: box(".sidebar").width,
      card: [box("#side-card").width, box("#side-card").height],
      cardTop: box("#side-card").top - box(".topbar").bottom,
      cardRight: window.innerWidth - box("#side-card").right,
      head: box("#main-head").height,
      title: cs("#p-name").fontSize,
      tableGap: box("#table-wrap").top - box("#main-head").bottom,
      heads,
      rows: [...document.querySelectorAll("#keys tr")].map((r) => r.getBoundingClientRect().height),
      dots: box("#keys .dots").width,
      nameFont: cs("#keys .k-name").fontFamily,
      bodyFont: cs("body").fontFamily,
      bodySize: cs("body").fontSize,
      bg: cs("body").backgroundColor,
      cardBg: cs("#side-card").backgroundColor,
    };
  });
  assert.equal(m.topbar, 72);
  assert.equal(px(m.topbarPadLeft), 193.5);
  assert.deepEqual(m.search, [457, 33]);
  assert.deepEqual(m.slot, [188, 34]);
  assert.equal(m.sidebar, 194);
  assert.deepEqual(m.card, [276, 413]);
  assert.equal(m.cardTop, 35);
  assert.equal(m.cardRight, 25);
  assert.equal(m.head, 28);
  assert.equal(m.title, "19px");
  assert.equal(m.tableGap, 21);
  assert.equal(m.heads[0], 353);
  assert.equal(m.heads[1], 332);
  assert.deepEqual(m.rows.map(Math.round), [41, 41]);
  assert.equal(m.dots, 204);
  assert.match(m.nameFont, /^"Space Mono"/);
  assert.match(m.bodyFont, /^Manrope/);
  assert.equal(m.bodySize, "13.5px");
  assert.equal(m.bg, "rgb(0, 0, 0)");
  assert.equal(m.cardBg, "rgb(27, 27, 27)");

  // The bundled fonts are the ones in use, loaded from the page's own origin.
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family.replace(/"/g, "")} ${f.weight}`).sort();
  });
  for (const f of ["Manrope 400", "Manrope 600", "Manrope 700", "Space Mono 400"]) assert.ok(fonts.includes(f), `${f} loaded (${fonts})`);
  const fontUrls = await page.evaluate(() => performance.getEntriesByType("resource").filter((e) => e.name.includes(".woff2")).map((e) => e.name));
  const origin = new URL(app.url).origin;
  assert.ok(fontUrls.length >= 4);
  assert.ok(fontUrls.every((u) => u.startsWith(`${origin}/fonts/`)), fontUrls.join(" "));

  await page.hover('#keys tr[data-name="DB_URL"]');
  await screenshot(page, "main-view");

  await page.click("#add-key");
  await page.locator("#dlg[open]").waitFor();
  const dialog = await page.evaluate(() => ({
    width: document.getElementById("dlg").getBoundingClientRect().width,
    radius: getComputedStyle(document.getElementById("dlg")).borderRadius,
    okHeight: document.getElementById("dlg-ok").getBoundingClientRect().height,
    focus: document.activeElement.dataset.name,
  }));
  assert.deepEqual(dialog, { width: 430, radius: "25px", okHeight: 34, focus: "name" });
  await screenshot(page, "dialog");
  await page.keyboard.press("Escape");
  await page.locator("#dlg[open]").waitFor({ state: "detached" }).catch(() => {});
  assert.equal(await page.evaluate(() => document.getElementById("dlg").open), false);

  await page.setViewportSize({ width: 1119, height: 688 });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("side-card")).display), "none");
  await page.setViewportSize({ width: 1120, height: 688 });
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById("side-card")).display), "none");
  await page.setViewportSize({ width: 1300, height: 688 });
  assert.deepEqual(page.errors, []);
});

test("the popup menu opens leftwards near the right edge and never starts within 12 px of the left", async () => {
  const boxes = await page.evaluate(() => {
    const anchor = document.createElement("button");
    anchor.style.cssText = "position:fixed;top:100px;right:4px;width:20px;height:20px";
    document.body.append(anchor);
    window.lockwell.openMenu(anchor, [{ label: "One", run() {} }, "-", { note: "a note" }]);
    const right = { menu: document.getElementById("menu").getBoundingClientRect().toJSON(), anchor: anchor.getBoundingClientRect().toJSON(), expanded: anchor.getAttribute("aria-expanded") };
    window.lockwell.closeMenu();
    const closed = anchor.getAttribute("aria-expanded");
    anchor.style.cssText = "position:fixed;top:100px;left:0;width:2px;height:20px";
    window.lockwell.openMenu(anchor, [{ label: "One", run() {} }]);
    const left = document.getElementById("menu").getBoundingClientRect().toJSON();
    window.lockwell.closeMenu();
    anchor.remove();
    return { right, closed, left };
  });
  assert.equal(boxes.right.expanded, "true");
  assert.equal(boxes.closed, "false");
  assert.ok(Math.abs(boxes.right.menu.right - boxes.right.anchor.right) < 0.5, "right edges line up");
  assert.equal(boxes.right.menu.top, boxes.right.anchor.bottom + 8);
  assert.equal(boxes.left.left, 12);
});

test("markup: html escapes every value, nests only its own fragments, and render takes nothing else", async () => {
  const r = await page.evaluate(() => {
    const { html, render } = window.lockwell;
    const hostile = `<img src=x onerror="window.__pwned=1">'&`;
    const item = (x) => html`<li data-x="${x}">${x}</li>`;
    const outcome = (fn) => { try { return String(fn()); } catch (e) { return e.constructor.name; } };
    const box = document.createElement("div");
    render(box, html`<b>${hostile}</b>`);
    const rendered = box.innerHTML;
    return {
      escaped: String(html`<p title="${hostile}">${hostile}</p>`),
      nested: String(html`<ul>${[item("a<"), item('"b"')]}</ul>${html`<hr>`}`),
      stringsAreText: String(html`<div>${"<hr>"}${["<br>", html`<br>`]}</div>`),
      absent: String(html`${null}${undefined}|${0}|${false}`),
      joinedWithPlus: outcome(() => html`<b>` + html`</b>`),
      rendered,
      renderString: outcome(() => render(box, "<i>raw</i>")),
      afterRefusal: box.innerHTML,
      pwned: window.__pwned === 1,
    };
  });
  assert.equal(r.escaped,
    '<p title="&lt;img src=x onerror=&quot;window.__pwned=1&quot;&gt;&#39;&amp;">&lt;img src=x onerror=&quot;window.__pwned=1&quot;&gt;&#39;&amp;</p>');
  assert.equal(r.nested, '<ul><li data-x="a&lt;">a&lt;</li><li data-x="&quot;b&quot;">&quot;b&quot;</li></ul><hr>');
  assert.equal(r.stringsAreText, "<div>&lt;hr&gt;&lt;br&gt;<br></div>");
  assert.equal(r.absent, "|0|false");
  assert.equal(r.joinedWithPlus, "TypeError", "fragments joined with + would lose their safety");
  assert.equal(r.rendered, "<b>&lt;img src=x onerror=\"window.__pwned=1\"&gt;'&amp;</b>");
  assert.equal(r.renderString, "TypeError");
  assert.equal(r.afterRefusal, r.rendered, "a refused string leaves the element as it was");
  assert.equal(r.pwned, false);
});

test("formatting helpers", async () => {
  const r = await page.evaluate(() => {
    const { esc, when, nameFromEmail, tint } = window.lockwell;
    return {
      esc: esc(`<a href="x">'&'</a>`),
      escNull: esc(null) + esc(undefined),
      dates: [when(""), when("not a date"), when(null), when("2025-03-07T12:00:00")],
      names: [nameFromEmail("jane.doe-smith@example.com"), nameFromEmail(""), nameFromEmail("@x.org"), nameFromEmail("a__b..c@x")],
      tint: [tint("ab"), tint("ab") === tint("ab")],
    };
  });
  assert.equal(r.esc, "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  assert.equal(r.escNull, "");
  assert.deepEqual(r.dates, ["—", "—", "—", "03/07/2025"]);
  assert.deepEqual(r.names, ["Jane Doe Smith", "Unknown", "@x.org", "A B C"]);
  // h = (0*31 + 97) % 360 = 97; (97*31 + 98) % 360 = 3105 % 360 = 225
  assert.deepEqual(r.tint, ["hsl(225, 44%, 42%)", true]);
});
