// The preview page: plain HTML, CSS and a little JavaScript, served from the
// binary, fetching nothing from elsewhere. The controls are built from the
// plug-in's own descriptor (/api/state); every change goes to the server as
// the host's change code and the page shows the settings the plug-in left.
// The picture is fitted to the window (never enlarged) or shown 1:1 in device
// pixels with panning; the downloads stay in view at the bottom.
#pragma once

namespace morvane {

inline constexpr char preview_page[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane preview</title>
<style>
  :root { color-scheme: dark; --fg: #eee; --dim: #aaa; --bg: #202124; --panel: #2b2c30; --accent: #d9a45b;
          --cjk: "Noto Sans CJK JP", "IPAGothic", "IPAPGothic", "IPAexGothic"; }
  * { box-sizing: border-box; }
  html, body { margin: 0; }
  body { font: 15px/1.4 system-ui, var(--cjk), sans-serif; color: var(--fg); background: var(--bg); }
  :lang(ja) { font-family: var(--cjk), system-ui, sans-serif; }
  #app { display: flex; flex-direction: column; min-height: 100vh; }
  header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0 12px; padding: 6px 16px;
           border-bottom: 1px solid #444; }
  header h1 { margin: 0; font-size: 18px; }
  header p { margin: 0; color: var(--dim); }
  main { display: flex; flex-direction: column; gap: 10px; padding: 8px; }
  section { background: var(--panel); border-radius: 8px; padding: 10px 12px; min-width: 0; }
  h2 { font-size: 15px; margin: 0; color: #ccc; }
  .en { color: var(--dim); font-size: 13px; }
  .track { display: grid; grid-template-columns: 5.5em minmax(0, 1fr) 4.2em; align-items: center; gap: 8px;
           margin: 4px 0; }
  .track label { line-height: 1.15; }
  input[type=range] { width: 100%; min-width: 0; accent-color: var(--accent); }
  input[type=number] { width: 100%; font: inherit; color: var(--fg); background: #18191b; border: 1px solid #666;
                       border-radius: 4px; padding: 2px 4px; text-align: right; font-variant-numeric: tabular-nums; }
  .tint { display: flex; align-items: center; gap: 10px; margin: 8px 0 4px; }
  #swatch { width: 44px; height: 28px; border-radius: 4px; border: 1px solid #888; flex: none; }
  #swatch-text { font-variant-numeric: tabular-nums; color: var(--dim); flex: 1; }
  fieldset { border: 1px solid #555; border-radius: 6px; margin: 8px 0 0; padding: 4px 10px 6px; }
  fieldset div, .option { margin: 3px 0; }
  input[type=checkbox], input[type=radio] { accent-color: var(--accent); }
  :focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
  .toolbar { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 12px; margin-bottom: 8px; }
  .toolbar .split { display: flex; align-items: center; gap: 6px; flex: 1 1 180px; min-width: 0; }
  .toolbar .split input { flex: 1; }
  #split-value { width: 3em; text-align: right; font-variant-numeric: tabular-nums; }
  #view { position: relative; height: 45vh; display: flex; align-items: center; justify-content: center;
          overflow: hidden; background: #151618; border-radius: 6px; }
  #view.actual { display: block; overflow: auto; cursor: grab; }
  #view.actual #stage { margin: 0 auto; }
  #view.dragging { cursor: grabbing; }
  #stage { position: relative; flex: none; line-height: 0;
           background: repeating-conic-gradient(#9a9a9a 0 25%, #d4d4d4 0 50%) 0 0 / 16px 16px; }
  #stage img { display: block; width: 100%; height: 100%; user-select: none; -webkit-user-drag: none; }
  #before { position: absolute; inset: 0; clip-path: inset(0 100% 0 0); }
  #split-line { position: absolute; top: 0; bottom: 0; left: 0; width: 2px; margin-left: -1px;
                background: var(--accent); display: none; }
  #drop { margin-top: 8px; padding: 6px 10px; border: 2px dashed #555; border-radius: 6px; color: #bbb;
          overflow-wrap: anywhere; }
  #drop.over { border-color: var(--accent); }
  #file { max-width: 100%; }
  footer { position: sticky; bottom: 0; background: #26272b; border-top: 1px solid #444; padding: 6px 12px; }
  .actions { display: flex; flex-wrap: wrap; gap: 6px 8px; align-items: center; }
  a, button { color: var(--fg); background: #3a3b40; border: 1px solid #666; border-radius: 5px; padding: 4px 10px;
              text-decoration: none; font: inherit; cursor: pointer; white-space: nowrap; }
  button[aria-pressed=true] { background: #5a4a30; border-color: var(--accent); }
  code { display: block; margin: 6px 0 0; padding: 4px 6px; background: #18191b; border-radius: 4px;
         overflow-x: auto; white-space: pre; }
  #status { margin: 2px 0 0; color: #f0b070; }  /* empty, it takes no room but stays a live region */
  /* A wide window: the controls beside the picture, the whole page the window's height. */
  @media (min-width: 760px) {
    #app { height: 100vh; }
    main { flex: 1; min-height: 0; display: grid; grid-template-columns: minmax(250px, 320px) minmax(0, 1fr);
           grid-template-areas: "controls picture"; gap: 12px; padding: 10px 16px; }
    #controls { grid-area: controls; overflow: auto; }
    #picture { grid-area: picture; }
    #picture { display: flex; flex-direction: column; min-height: 0; }
    #view { flex: 1; height: auto; min-height: 120px; }
  }
</style>
</head>
<body>
<div id="app">
<header><h1 id="name">Morvane</h1><p id="information"></p></header>
<main>
  <section id="picture" aria-labelledby="picture-title">
    <div class="toolbar">
      <h2 id="picture-title">Picture</h2>
      <div role="group" aria-label="Zoom">
        <button id="zoom-fit" type="button" aria-pressed="true">Fit</button>
        <button id="zoom-actual" type="button" aria-pressed="false">1:1</button>
      </div>
      <div class="split"><label for="split">Before / after</label><input type="range" id="split" min="0" max="100"
        value="0"><output id="split-value" for="split">0%</output></div>
    </div>
    <div id="view" tabindex="0" role="region" aria-label="The picture (at 1:1, drag or use the arrow keys to move it)">
      <div id="stage">
        <img id="after" alt="The picture, tinted" draggable="false">
        <img id="before" alt="The picture as it is" draggable="false">
        <div id="split-line"></div>
      </div>
    </div>
    <div id="drop">Drop a picture (PNG, JPEG, WebP, TIFF, HEIC, AVIF) here, or <label for="file">choose one:</label>
      <input type="file" id="file" accept="image/png,image/jpeg,image/webp,image/tiff,image/heic,image/avif,.heic,.avif"></div>
  </section>
  <section id="controls" aria-labelledby="controls-title">
    <h2 id="controls-title">Tint</h2>
    <div id="tracks"></div>
    <div class="tint">
      <span id="swatch" role="img" aria-label="tint colour"></span><span id="swatch-text"></span>
      <button id="reset" type="button" title="Back to the start values">Reset</button>
    </div>
    <fieldset id="presets"><legend>Presets <span class="en">(one at a time)</span></legend></fieldset>
    <div id="options"></div>
  </section>
</main>
<footer aria-label="Downloads">
  <div class="actions">
    <a id="download-png" href="/api/download?format=png" download>Download PNG</a>
    <a id="download-jpeg" href="/api/download?format=jpeg" download>Download JPEG</a>
    <a id="download-own" href="/api/download?format=png" download hidden>Download</a>
    <button id="copy" type="button">Copy the command line</button>
  </div>
  <code id="command" aria-label="The command line that gives the same picture"></code>
  <p id="status" role="status" aria-live="polite"></p>
</footer>
</div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let built = false, inFlight = false, current = null, zoom = "fit";
const queue = [];  // waiting requests: [key, path], in order

function say(text) { $("status").textContent = text; }

async function call(method, path, body) {
  const response = await fetch(path, { method, body });
  const text = await response.text();
  if (!response.ok) throw new Error(text || response.statusText);
  return JSON.parse(text);
}

// One change on the wire at a time; a change waiting for the same control
// is replaced by the newer one, so that a dragged slider never falls behind.
function post(key, path) {
  if (inFlight) {
    const last = queue[queue.length - 1];
    if (last && last[0] === key) last[1] = path; else queue.push([key, path]);
    return;
  }
  inFlight = true;
  call("POST", path)
    .then((state) => { inFlight = false; show(state); }, (e) => { inFlight = false; say(e.message); })
    .finally(() => { if (queue.length) { const [k, p] = queue.shift(); post(k, p); } });
}
const change = (code, value) => post(code, `/api/update?code=${code}&value=${value}`);

function labelled(label, plugin, english) {
  const own = document.createElement("span");
  own.className = "plugin-label";
  own.textContent = plugin;
  if (/[^\x00-\x7f]/.test(plugin)) own.lang = "ja";
  label.append(own, " ");
  const en = document.createElement("span");
  en.className = "en";
  en.textContent = english;
  label.append(en);
}

function buildTrack(state, t, i) {
  const row = document.createElement("div");
  row.className = "track";
  row.innerHTML = `<label for="track${i}" id="track${i}-label"></label><input type="range" id="track${i}">` +
                  `<input type="number" id="track${i}-number" step="1" inputmode="numeric"` +
                  ` aria-labelledby="track${i}-label">`;
  labelled(row.querySelector("label"), t.label, t.english);
  const slider = row.querySelector("input[type=range]"), number = row.querySelector("input[type=number]");
  for (const input of [slider, number]) { input.min = t.min; input.max = t.max; }
  slider.addEventListener("input", () => { number.value = slider.value; change(state.track_base + i, slider.value); });
  number.addEventListener("change", () => {
    const v = Number(number.value);
    if (number.value.trim() === "") { number.value = slider.value; return; }  // emptied: nothing chosen
    if (!/^-?\d+$/.test(number.value.trim()) || v < t.min || v > t.max) {
      say(`${t.label} takes a whole number from ${t.min} to ${t.max}.`);
      number.value = slider.value;
      return;
    }
    slider.value = v;
    change(state.track_base + i, v);
  });
  $("tracks").append(row);
}

function buildCheck(state, c, i) {
  const row = document.createElement("div");
  row.className = c.preset ? "" : "option";
  row.innerHTML = `<input type="${c.preset ? "radio" : "checkbox"}" id="check${i}"` +
                  `${c.preset ? ' name="preset"' : ""}> <label for="check${i}"></label>`;
  labelled(row.querySelector("label"), c.label, c.english);
  const box = row.querySelector("input");
  box.addEventListener("change", () => change(state.check_base + i, box.checked ? 1 : 0));
  (c.preset ? $("presets") : $("options")).append(row);
}

function build(state) {
  state.tracks.forEach((t, i) => buildTrack(state, t, i));
  state.checks.forEach((c, i) => buildCheck(state, c, i));
  built = true;
}

function show(state) {
  if (!built) build(state);
  const picture = !current || current.picture !== state.picture;
  current = state;
  $("name").textContent = state.name;
  $("information").textContent = state.information;
  state.tracks.forEach((t, i) => {
    if (!inFlight && !queue.length) $(`track${i}`).value = t.value;
    if (document.activeElement !== $(`track${i}-number`)) $(`track${i}-number`).value = t.value;
  });
  state.checks.forEach((c, i) => { $(`check${i}`).checked = c.value !== 0; });
  const [r, g, b] = state.tracks.map((t) => t.value);
  $("swatch").style.background = `rgb(${r}, ${g}, ${b})`;
  $("swatch").setAttribute("aria-label", `tint colour: red ${r}, green ${g}, blue ${b}`);
  $("swatch-text").textContent = "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("").toUpperCase();
  $("command").textContent = state.command;
  // the picture's own format too, where it is neither of the two above
  const own = $("download-own");
  own.hidden = state.format === "png" || state.format === "jpeg";
  own.href = `/api/download?format=${state.format}`;
  own.textContent = `Download ${state.format_title}`;
  document.body.dataset.version = state.version;
  layout(picture);
}

// The picture's size on the page: fitted to the view (never past one picture
// pixel to one device pixel), or 1:1; the server sends it at that size.
let asked = "";
function layout(force) {
  if (!current) return;
  const dpr = window.devicePixelRatio || 1, view = $("view"), W = current.view.width, H = current.view.height;
  const bw = Math.max(16, Math.floor(view.clientWidth * dpr)), bh = Math.max(16, Math.floor(view.clientHeight * dpr));
  const scale = zoom === "fit" ? Math.min(1, bw / W, bh / H) : 1;
  const w = Math.max(1, Math.floor(W * scale)), h = Math.max(1, Math.floor(H * scale));
  $("stage").style.width = `${w / dpr}px`;
  $("stage").style.height = `${h / dpr}px`;
  const size = zoom === "fit" ? `w=${bw}&h=${bh}` : "full=1";
  const after = `/api/preview?${size}&v=${current.version}&p=${current.picture}`;
  if (after !== $("after").getAttribute("src")) $("after").src = after;
  const before = `/api/original?${size}&p=${current.picture}`;
  if (force || before !== asked) { $("before").src = before; asked = before; }
}

function setZoom(to) {
  zoom = to;
  $("zoom-fit").setAttribute("aria-pressed", String(to === "fit"));
  $("zoom-actual").setAttribute("aria-pressed", String(to === "actual"));
  $("view").classList.toggle("actual", to === "actual");
  layout(false);
}
$("zoom-fit").addEventListener("click", () => setZoom("fit"));
$("zoom-actual").addEventListener("click", () => setZoom("actual"));
// Whatever is scrolled to or focused stays clear of the bar of downloads.
const keepClear = () => {
  document.documentElement.style.scrollPaddingBottom = `${document.querySelector("footer").offsetHeight + 8}px`;
};
let resizing = 0;
window.addEventListener("resize", () => {
  keepClear();
  clearTimeout(resizing);
  resizing = setTimeout(() => layout(false), 120);
});
keepClear();

// Panning at 1:1 by dragging; the arrow keys scroll the focused view as it is.
let drag = null;
$("view").addEventListener("pointerdown", (e) => {
  if (zoom !== "actual") return;
  drag = { x: e.clientX, y: e.clientY, left: $("view").scrollLeft, top: $("view").scrollTop };
  $("view").setPointerCapture(e.pointerId);
  $("view").classList.add("dragging");
});
$("view").addEventListener("pointermove", (e) => {
  if (!drag) return;
  $("view").scrollLeft = drag.left - (e.clientX - drag.x);
  $("view").scrollTop = drag.top - (e.clientY - drag.y);
});
for (const end of ["pointerup", "pointercancel"])
  $("view").addEventListener(end, () => { drag = null; $("view").classList.remove("dragging"); });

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
  const split = Number($("split").value);
  $("before").style.clipPath = `inset(0 ${100 - split}% 0 0)`;
  $("split-line").style.left = `${split}%`;
  $("split-line").style.display = split > 0 && split < 100 ? "block" : "none";
  $("split-value").textContent = `${split}%`;
});
$("reset").addEventListener("click", () => post("reset", "/api/reset"));
$("after").addEventListener("load", () => { $("after").dataset.shown = $("after").getAttribute("src"); });
$("after").addEventListener("error", () => say("The preview could not be shown."));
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
