// The preview page: plain HTML, CSS and a little JavaScript, served from the
// binary, fetching nothing from elsewhere. The controls are built from the
// plug-in's own descriptor (/api/state); every change goes to the server as
// the host's change code and the page shows the settings the plug-in left.
#pragma once

namespace morvane {

inline constexpr char preview_page[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane preview</title>
<style>
  :root { color-scheme: dark; --fg: #eee; --bg: #202124; --panel: #2b2c30; --accent: #d9a45b; }
  body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
  header { padding: 12px 20px; border-bottom: 1px solid #444; }
  header h1 { margin: 0; font-size: 20px; }
  header p { margin: 2px 0 0; color: #aaa; }
  main { display: grid; grid-template-columns: minmax(240px, 300px) 1fr; gap: 16px; padding: 16px 20px; }
  section { background: var(--panel); border-radius: 8px; padding: 12px 16px; }
  h2 { font-size: 15px; margin: 0 0 10px; color: #ccc; }
  .track { display: grid; grid-template-columns: 2em 1fr 3em; align-items: center; gap: 8px; margin: 6px 0; }
  .track output { text-align: right; font-variant-numeric: tabular-nums; }
  .track.split { grid-template-columns: auto 1fr 3em; margin-top: 10px; }
  input[type=range] { width: 100%; accent-color: var(--accent); }
  fieldset { border: 1px solid #555; border-radius: 6px; margin: 12px 0 0; }
  fieldset div { margin: 4px 0; }
  input[type=checkbox] { accent-color: var(--accent); }
  :focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
  #view { position: relative; width: 100%; line-height: 0; }
  #view img { width: 100%; display: block; image-rendering: auto; }
  #before-clip { position: absolute; inset: 0; overflow: hidden; width: 0%; border-right: 2px solid var(--accent); }
  #before-clip img { max-width: none; height: 100%; }
  #drop { margin-top: 10px; padding: 10px; border: 2px dashed #555; border-radius: 6px; color: #bbb; }
  #drop.over { border-color: var(--accent); }
  .actions { display: flex; flex-wrap: wrap; gap: 10px; align-items: center; }
  a, button { color: var(--fg); background: #3a3b40; border: 1px solid #666; border-radius: 5px; padding: 5px 10px;
              text-decoration: none; font: inherit; cursor: pointer; }
  code { display: block; margin: 10px 0; padding: 6px; background: #18191b; border-radius: 4px; overflow-x: auto; }
  #status { min-height: 1.4em; color: #f0b070; }
  .wide { grid-column: 1 / -1; }
</style>
</head>
<body>
<header><h1 id="name">Morvane</h1><p id="information"></p></header>
<main>
  <section aria-labelledby="controls-title">
    <h2 id="controls-title">Controls</h2>
    <div id="tracks"></div>
    <fieldset id="checks"><legend>Check boxes</legend></fieldset>
  </section>
  <section aria-labelledby="picture-title">
    <h2 id="picture-title">Picture</h2>
    <div id="view">
      <img id="after" alt="The picture, tinted">
      <div id="before-clip"><img id="before" alt="The picture as it is"></div>
    </div>
    <div class="track split"><label for="split">Before / after</label><input type="range" id="split" min="0" max="100"
      value="0"><output id="split-value" for="split">0%</output></div>
    <div id="drop">Drop a PNG or JPEG here, or <label for="file">choose one:</label>
      <input type="file" id="file" accept="image/png,image/jpeg"></div>
  </section>
  <section class="wide" aria-labelledby="next-title">
    <h2 id="next-title">Next</h2>
    <div class="actions">
      <a id="download-png" href="/api/download?format=png" download>Download the tinted picture (PNG, full size)</a>
      <a id="download-jpeg" href="/api/download?format=jpeg" download>Download as JPEG</a>
      <button id="copy" type="button">Copy the command line</button>
    </div>
    <code id="command"></code>
  </section>
  <p id="status" class="wide" role="status" aria-live="polite"></p>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let built = false, inFlight = false, queued = null;

function say(text) { $("status").textContent = text; }

async function call(method, path, body) {
  const response = await fetch(path, { method, body });
  const text = await response.text();
  if (!response.ok) throw new Error(text || response.statusText);
  return JSON.parse(text);
}

function build(state) {
  state.tracks.forEach((t, i) => {
    const row = document.createElement("div");
    row.className = "track";
    row.innerHTML = `<label for="track${i}"></label><input type="range" id="track${i}">` +
                    `<output id="track${i}-value" for="track${i}"></output>`;
    row.querySelector("label").textContent = t.label;
    const input = row.querySelector("input");
    input.min = t.min; input.max = t.max;
    input.addEventListener("input", () => change(state.track_base + i, input.value));
    $("tracks").append(row);
  });
  state.checks.forEach((c, i) => {
    const row = document.createElement("div");
    row.innerHTML = `<input type="checkbox" id="check${i}"> <label for="check${i}"></label>`;
    row.querySelector("label").textContent = c.label;
    const box = row.querySelector("input");
    box.addEventListener("change", () => change(state.check_base + i, box.checked ? 1 : 0));
    $("checks").append(row);
  });
  built = true;
}

function show(state) {
  if (!built) build(state);
  $("name").textContent = state.name;
  $("information").textContent = state.information;
  state.tracks.forEach((t, i) => {
    const input = $(`track${i}`);
    if (!inFlight && !queued) input.value = t.value;
    $(`track${i}-value`).textContent = t.value;
  });
  state.checks.forEach((c, i) => { $(`check${i}`).checked = c.value !== 0; });
  $("command").textContent = state.command;
  const width = Math.max(64, Math.round($("view").parentElement.clientWidth * (window.devicePixelRatio || 1)));
  $("after").src = `/api/preview?w=${width}&v=${state.version}`;
  $("before").src = `/api/original?w=${width}&p=${state.picture}`;
  document.body.dataset.version = state.version;
}

// One change on the wire at a time; the latest one waiting replaces the others,
// so that a dragged slider never falls behind.
function change(code, value) {
  if (inFlight) { queued = { code, value }; return; }
  inFlight = true;
  call("POST", `/api/update?code=${code}&value=${value}`)
    .then((state) => { inFlight = false; show(state); }, (e) => { inFlight = false; say(e.message); })
    .finally(() => {
      if (queued) { const q = queued; queued = null; change(q.code, q.value); }
    });
}

async function upload(file) {
  if (!file) return;
  say(`Reading ${file.name}…`);
  try {
    show(await call("POST", `/api/upload?name=${encodeURIComponent(file.name)}`, file));
    say(`${file.name} opened.`);
  } catch (e) { say(e.message); }
}

$("file").addEventListener("change", () => upload($("file").files[0]));
const drop = $("drop");
drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => { e.preventDefault(); drop.classList.remove("over"); upload(e.dataTransfer.files[0]); });
$("split").addEventListener("input", () => {
  $("before-clip").style.width = `${$("split").value}%`;
  $("split-value").textContent = `${$("split").value}%`;
});
$("after").addEventListener("load", () => { $("before").style.width = `${$("after").clientWidth}px`; });
$("copy").addEventListener("click", async () => {
  try { await navigator.clipboard.writeText($("command").textContent); say("Command line copied."); }
  catch { say("Select the command line above and copy it."); }
});
// The server writes the settings into the page, so that the controls stand
// before the first paint; a page without them asks.
const initial = /*STATE*/null;
if (initial) show(initial); else call("GET", "/api/state").then(show, (e) => say(e.message));
</script>
</body>
</html>
)PAGE";

}  // namespace morvane
