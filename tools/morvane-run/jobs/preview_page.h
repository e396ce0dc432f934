// The preview page: plain HTML, CSS and a little JavaScript, served from the
// binary, fetching nothing from elsewhere. The controls are built from the
// plug-in's own descriptor (/api/state); every change goes to the server as
// the host's change code and the page shows the settings the plug-in left.
// The picture (or a video's frame) is fitted to the window, never enlarged,
// or zoomed in steps with panning; the downloads stay in view at the bottom.
#pragma once

namespace morvane {

// Draws the page from one state object: the first state, the replies to changes, uploads, exports
// and cancels, and the polling of a running export all go to show(), which builds the controls
// once and then updates them. post() sends one change at a time and replaces a waiting one only if
// it is last in the queue and of the same control, so different controls keep their order.
// layout() writes size, time and picture number into both image addresses but the version only
// into the tinted one, so a new tint does not reload the original.
inline constexpr char preview_page[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane preview</title>
<style>
  :root { color-scheme: dark; --fg: #eee; --dim: #aaa; --bg: #202124; --panel: #2b2c30; --accent: #d9a45b;
          --error: #ff8a80; --cjk: "Noto Sans CJK JP", "IPAGothic", "IPAPGothic", "IPAexGothic"; }
  * { box-sizing: border-box; }
  html, body { margin: 0; }
  body { font: 15px/1.4 system-ui, var(--cjk), sans-serif; color: var(--fg); background: var(--bg); }
  :lang(ja) { font-family: var(--cjk), system-ui, sans-serif; }
  [hidden] { display: none !important; }
  .sr-only { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
  #app { display: flex; flex-direction: column; height: 100vh; height: 100dvh; }
  header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0 12px; padding: 4px 16px;
           border-bottom: 1px solid #444; }
  header h1 { margin: 0; font-size: 18px; }
  header p { margin: 0; color: var(--dim); }
  main { flex: 1; min-height: 0; display: flex; flex-direction: column; gap: 6px; padding: 6px; }
  section { background: var(--panel); border-radius: 8px; padding: 8px 12px; min-width: 0; }
  h2 { font-size: 15px; margin: 0; color: #ccc; }
  .en { color: var(--dim); font-size: 13px; }
  /* A track bar: its label and number above, the bar the panel's width below. */
  .track { display: grid; grid-template-columns: minmax(0, 1fr) 4.2em; align-items: center; gap: 2px 8px;
           grid-template-areas: "label number" "slider slider" "error error"; margin: 4px 0 6px; }
  .track label { grid-area: label; line-height: 1.15; }
  .track input[type=range] { grid-area: slider; }
  .track input[type=number] { grid-area: number; }
  .track .error { grid-area: error; }
  .track output { grid-area: number; text-align: right; font-variant-numeric: tabular-nums; }
  input[type=range] { width: 100%; min-width: 0; margin: 2px 0; accent-color: var(--accent); }
  input[type=number], input[type=text] { width: 100%; font: inherit; color: var(--fg); background: #18191b;
      border: 1px solid #666; border-radius: 4px; padding: 2px 4px; font-variant-numeric: tabular-nums; }
  input[type=number] { text-align: right; }
  [aria-invalid=true] { border-color: var(--error) !important; outline: 1px solid var(--error); }
  .error { margin: 0; color: var(--error); font-size: 13px; }
  .error:not(:empty)::before { content: "\26A0\FE0E  "; }
  .error:empty { display: none; }
  .tint { display: flex; flex-wrap: wrap; align-items: center; gap: 6px 8px; margin: 6px 0 2px; }
  #swatch { width: 40px; height: 28px; border-radius: 4px; border: 1px solid #888; flex: none; }
  #hex { width: 6.5em; text-transform: lowercase; }
  #picker { width: 40px; height: 28px; padding: 0 2px; border: 1px solid #666; border-radius: 4px; background: #18191b; }
  fieldset { border: 1px solid #555; border-radius: 6px; margin: 8px 0 0; padding: 4px 10px 6px; }
  fieldset div, .option { margin: 3px 0; }
  input[type=checkbox], input[type=radio] { accent-color: var(--accent); }
  :focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
  #histogram-box { margin-top: 8px; }
  #histogram { display: block; width: 100%; max-width: 256px; height: 56px; background: #18191b; border-radius: 4px; }
  .legend { font-size: 12px; color: var(--dim); }
  .legend .cb { color: #7fb0ff; } .legend .cr { color: #ff8f7f; }
  .toolbar { display: flex; flex-wrap: wrap; align-items: center; gap: 4px 10px; margin-bottom: 6px; }
  .zoom { display: flex; flex-wrap: wrap; gap: 3px; }
  .zoom button { padding: 2px 6px; }
  .toolbar .split { display: flex; align-items: center; gap: 6px; flex: 1 1 140px; min-width: 0; }
  .toolbar .split input { flex: 1; }
  output { font-variant-numeric: tabular-nums; }
  #split-value { width: 3em; text-align: right; }
  #view-box { position: relative; }
  #view { position: relative; height: 34vh; display: flex; align-items: center; justify-content: center;
          overflow: hidden; background: #151618; border-radius: 6px; }
  #view.zoomed { display: block; overflow: auto; cursor: grab; }
  #view.zoomed #stage { margin: 0 auto; }
  #view.dragging { cursor: grabbing; }
  #stage { position: relative; flex: none; line-height: 0;
           background: repeating-conic-gradient(#9a9a9a 0 25%, #d4d4d4 0 50%) 0 0 / 16px 16px; }
  #stage img { display: block; width: 100%; height: 100%; user-select: none; -webkit-user-drag: none; }
  #stage.pixels img { image-rendering: pixelated; }
  #before { position: absolute; inset: 0; clip-path: inset(0 50% 0 0); }
  /* White edged with black: it shows on light and dark pictures alike. */
  #split-line { position: absolute; top: 0; bottom: 0; left: 50%; width: 2px; margin-left: -1px; background: #fff;
                box-shadow: 0 0 0 1px rgba(0, 0, 0, 0.8), 0 0 4px 1px rgba(0, 0, 0, 0.5); pointer-events: none; }
  #stage.original #before { clip-path: none !important; }
  #stage.original #split-line, #view-box.original #label-after { display: none; }
  .side { position: absolute; top: 6px; padding: 1px 6px; border-radius: 4px; font-size: 12px; line-height: 1.5;
          color: #fff; background: rgba(0, 0, 0, 0.65); pointer-events: none; }
  #label-before { left: 6px; } #label-after { right: 6px; }
  #scrubber { display: flex; align-items: center; gap: 8px; margin-top: 6px; }
  #scrubber input { flex: 1; }
  #time-value { min-width: 7.5em; text-align: right; }
  #drop { margin-top: 8px; padding: 6px 10px; border: 2px dashed #555; border-radius: 6px; color: #bbb;
          overflow-wrap: anywhere; }
  #drop.over { border-color: var(--accent); }
  #file { max-width: 100%; }
  footer { background: #26272b; border-top: 1px solid #444; padding: 5px 10px; }
  .actions { display: flex; flex-wrap: wrap; gap: 5px 8px; align-items: center; }
  a, button { color: var(--fg); background: #3a3b40; border: 1px solid #666; border-radius: 5px; padding: 3px 9px;
              text-decoration: none; font: inherit; cursor: pointer; white-space: nowrap; }
  button[aria-pressed=true] { background: #5a4a30; border-color: var(--accent); }
  #export { display: flex; align-items: center; gap: 6px; }
  .command { display: flex; align-items: flex-start; gap: 6px; margin: 5px 0 0; }
  code { flex: 1; min-width: 0; padding: 3px 6px; background: #18191b; border-radius: 4px;
         white-space: pre-wrap; overflow-wrap: anywhere; }
  #status { margin: 2px 0 0; color: var(--dim); }
  #status:empty { margin: 0; }
  #status.warning { color: #f0b070; }
  /* A phone: the picture a third of the window and more, the track bars pinned
     at the top of the controls, which scroll beneath them (where the window is
     tall enough to leave room below them). A phone held sideways is laid out as
     a wide window, the controls beside the picture. */
  @media (max-width: 759px) and (min-height: 501px), (max-width: 479px) {
    header { padding: 2px 10px; }
    header h1 { font-size: 16px; }
    #picture { flex: none; padding: 6px 8px; }
    #picture-title, .split label { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); }
    #view { height: 34vh; }
    #controls { flex: 1; min-height: 0; overflow: auto; padding-top: 0; }
    #controls-title { padding-top: 6px; }
    .track { grid-template-columns: 4.4em minmax(0, 1fr) 3.8em; grid-template-areas: "label slider number" "error error error";
             margin: 2px 0; }
    .track label { font-size: 14px; }
  }
  @media (max-width: 759px) and (min-height: 520px) {
    #tracks { position: sticky; top: 0; z-index: 1; background: var(--panel); padding-bottom: 2px;
              border-bottom: 1px solid #444; }
  }
  /* A wide window: the controls beside the picture, the whole page the window's height. */
  @media (min-width: 760px), (min-width: 480px) and (max-height: 500px) {
    main { display: grid; grid-template-columns: minmax(300px, 360px) minmax(0, 1fr);
           grid-template-areas: "controls picture"; gap: 12px; padding: 10px 16px; }
    #controls { grid-area: controls; overflow: auto; }
    #picture { grid-area: picture; display: flex; flex-direction: column; min-height: 0; }
    #view-box { flex: 1; min-height: 120px; display: flex; flex-direction: column; }
    #view { flex: 1; height: auto; min-height: 0; }
  }
  /* Held sideways, a phone's two columns share the width. */
  @media (max-width: 759px) and (min-width: 480px) and (max-height: 500px) {
    header { padding: 2px 10px; }
    header h1 { font-size: 16px; }
    main { grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 8px; padding: 6px 8px; }
    #picture { padding: 6px 8px; }
    #picture-title, .split label { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); }
    #view-box { min-height: 0; }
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
      <div class="zoom" role="group" aria-label="Zoom">
        <button id="zoom-fit" type="button" aria-pressed="true" title="Fit the window">Fit</button>
        <button id="zoom-25" type="button" aria-pressed="false" data-level="0.25">25%</button>
        <button id="zoom-50" type="button" aria-pressed="false" data-level="0.5">50%</button>
        <button id="zoom-actual" type="button" aria-pressed="false" data-level="1"
          title="One picture pixel to one screen pixel">100%</button>
        <button id="zoom-200" type="button" aria-pressed="false" data-level="2">200%</button>
      </div>
      <div class="split"><label for="split">Before / after</label><input type="range" id="split" min="0" max="100"
        value="50" aria-describedby="split-help"><output id="split-value" for="split">50%</output>
        <span id="split-help" class="sr-only">Hold the backslash key to see the picture as it is.</span></div>
    </div>
    <div id="view-box">
      <div id="view" tabindex="0" role="region"
        aria-label="The picture: before on the left, after on the right (zoomed in, drag or use the arrow keys to move it)">
        <div id="stage">
          <img id="after" alt="The picture, tinted" draggable="false">
          <img id="before" alt="The picture as it is" draggable="false">
          <div id="split-line"></div>
        </div>
      </div>
      <span id="label-before" class="side">Before</span><span id="label-after" class="side">After</span>
    </div>
    <div id="scrubber" hidden>
      <label for="time">Time</label><input type="range" id="time" min="0" max="0" step="1" value="0">
      <output id="time-value" for="time">0.00 s</output>
    </div>
  </section>
  <section id="controls" aria-labelledby="controls-title">
    <h2 id="controls-title">Tint</h2>
    <div id="tracks"></div>
    <div class="tint">
      <span id="swatch" role="img" aria-label="tint colour"></span>
      <label for="hex">Hex</label><input type="text" id="hex" maxlength="7" spellcheck="false" autocomplete="off"
        aria-describedby="hex-error">
      <input type="color" id="picker" aria-label="Pick the tint colour">
      <button id="reset" type="button" title="Back to the start values">Reset</button>
    </div>
    <p class="error" id="hex-error" role="alert"></p>
    <fieldset id="presets"><legend>Presets <span class="en">(one at a time)</span></legend>
      <div><input type="radio" id="preset-none" name="preset"> <label for="preset-none">none <span class="en">(the
        sliders' own colour)</span></label></div>
    </fieldset>
    <div class="track" id="strength-row"><label for="strength">Strength <span class="en">(morvane-run's own
      mix of the tint with each pixel's colour, after the plug-in: not one of its controls)</span></label>
      <input type="range" id="strength" min="0" max="100" step="1" value="100"
        aria-describedby="strength-value"><output id="strength-value" for="strength">100%</output></div>
    <div id="options"></div>
    <div id="histogram-box">
      <canvas id="histogram" width="256" height="56" role="img" aria-label="Histogram of the tinted picture"></canvas>
      <span class="legend">Histogram of the tinted picture: luma (grey), <span class="cb">Cb</span>,
        <span class="cr">Cr</span></span>
    </div>
    <div id="drop">Drop a picture (<span id="formats">PNG or JPEG</span>) or a video here, or
      <label for="file">choose one:</label>
      <input type="file" id="file" accept="image/*,video/*,.heic,.heif,.avif" aria-describedby="file-error">
      <p class="error" id="file-error" role="alert"></p></div>
  </section>
</main>
<footer aria-label="Downloads">
  <div class="actions">
    <span id="downloads" class="actions"></span>
    <div id="export" hidden><progress id="export-progress" max="1" value="0" aria-labelledby="export-text"></progress>
      <span id="export-text"></span><button id="export-cancel" type="button">Cancel</button></div>
  </div>
  <div class="command"><code id="command" aria-label="The command line that gives the same file"></code>
    <button id="copy" type="button" title="Copy the command line">Copy</button></div>
  <p class="error" id="error" role="alert"></p>
  <p id="status" role="status" aria-live="polite"></p>
</footer>
</div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
let built = false, inFlight = false, current = null, zoom = "fit", frame = 0, polling = 0;
const queue = [];  // waiting requests: [key, path], in order

// News goes to the status line; an error to the field it is about, or to the line of errors.
function say(text, warning) { $("status").textContent = text; $("status").classList.toggle("warning", !!warning); }
function fail(text) { $("error").textContent = text; }
function fieldError(field, errorId, text) {
  $(errorId).textContent = text;
  field.setAttribute("aria-invalid", text ? "true" : "false");
}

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
    .then((state) => { inFlight = false; fail(""); show(state); }, (e) => { inFlight = false; fail(e.message); })
    .finally(() => { if (queue.length) { const [k, p] = queue.shift(); post(k, p); } });
}
const change = (code, value) => post(code, `/api/update?code=${code}&value=${value}`);
const hex = (rgb) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");
const setColour = (rgb) => post("colour", `/api/colour?rgb=${hex(rgb).slice(1)}`);
const setStrength = (percent) => post("strength", `/api/strength?value=${percent}`);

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
  row.innerHTML = `<label for="track${i}" id="track${i}-label"></label><input type="range" id="track${i}" step="1">` +
                  `<input type="number" id="track${i}-number" step="1" inputmode="numeric"` +
                  ` aria-labelledby="track${i}-label" aria-describedby="track${i}-error" aria-invalid="false">` +
                  `<p class="error" id="track${i}-error" role="alert"></p>`;
  labelled(row.querySelector("label"), t.label, t.english);
  const slider = row.querySelector("input[type=range]"), number = row.querySelector("input[type=number]");
  for (const input of [slider, number]) { input.min = t.min; input.max = t.max; }
  const valid = (text) => /^-?\d+$/.test(text.trim()) && Number(text) >= t.min && Number(text) <= t.max;
  const moved = () => {
    number.value = slider.value;
    fieldError(number, `track${i}-error`, "");
    change(state.track_base + i, slider.value);
  };
  slider.addEventListener("input", moved);
  // Arrow keys step by 1 (the bar's own), Page Up and Down by 16.
  slider.addEventListener("keydown", (e) => {
    if (e.key !== "PageUp" && e.key !== "PageDown") return;
    e.preventDefault();
    const to = Math.min(t.max, Math.max(t.min, Number(slider.value) + (e.key === "PageUp" ? 16 : -16)));
    if (to !== Number(slider.value)) { slider.value = to; moved(); }
  });
  number.addEventListener("input", () => { if (valid(number.value)) fieldError(number, `track${i}-error`, ""); });
  number.addEventListener("change", () => {
    if (number.value.trim() === "") { number.value = slider.value; fieldError(number, `track${i}-error`, ""); return; }
    if (!valid(number.value)) {
      fieldError(number, `track${i}-error`, `${t.label} takes a whole number from ${t.min} to ${t.max}.`);
      return;
    }
    fieldError(number, `track${i}-error`, "");
    slider.value = Number(number.value);
    change(state.track_base + i, slider.value);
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

function showDownloads(state) {
  const key = JSON.stringify(state.downloads);
  if ($("downloads").dataset.key === key) return;
  $("downloads").dataset.key = key;
  $("downloads").replaceChildren(...state.downloads.map((d, i) => {
    const a = document.createElement("a");
    a.id = `download-${d.format}`;
    a.href = `/api/download?format=${d.format}`;
    a.download = d.name;
    a.textContent = d.title === "video" ? "Download the video" : `Download ${d.title}`;
    if (i === 0) a.title = "The same file as the command line below gives";
    a.addEventListener("click", (e) => { e.preventDefault(); startExport(d.format); });
    return a;
  }));
}

// The downloads this page asked for, in turn: the first is followed (its
// progress shown, with a button that cancels it) and saved once written.
// The page has a token of its own, so that giving up a download another
// page (another tab) also asked for leaves it to that page.
const page = Math.random().toString(36).slice(2), asked = [];
function showExport(job) {
  clearTimeout(polling);
  if (job && job.id === asked[0] && job.state !== "waiting" && job.state !== "running") {
    asked.shift();
    finished(job);
  } else if (job && job.id === asked[0]) {
    $("export-progress").max = Math.max(1, job.total);
    if (job.total) $("export-progress").value = job.frames; else $("export-progress").removeAttribute("value");
    $("export-text").textContent = (job.total ? `${job.name}: frame ${job.frames} of ${job.total}` :
      job.state === "waiting" ? `${job.name}: waiting for the downloads before it` : `Writing ${job.name}…`) +
      (asked.length > 1 ? ` (then ${asked.length - 1} more)` : "");
  }
  $("export").hidden = !asked.length;
  if (!asked.length) return;
  const id = asked[0];
  polling = setTimeout(() => call("GET", `/api/state?export=${id}`).then((state) => {
    if (!state.export || state.export.id !== id) {  // dropped for later ones
      if (asked[0] === id) asked.shift();
      fail("A download was replaced by later ones before it was saved: ask for it again.");
    }
    show(state);
  }, (e) => fail(e.message)), 250);
}

function finished(job) {
  if (job.state === "done") {
    const a = document.createElement("a");
    a.href = `/api/download?id=${job.id}`;
    a.download = job.name;
    document.body.append(a);
    a.click();
    a.remove();
    say(job.notes.length ? job.notes.join(" ") : `${job.name} written.`, job.notes.length > 0);
  } else if (job.state === "cancelled") {
    say(`${job.name}: cancelled.`);
  } else {
    fail(job.message);
  }
}

function startExport(format) {
  fail("");
  call("POST", `/api/export?format=${format}&page=${page}`).then((state) => {
    if (!asked.includes(state.export.id)) asked.push(state.export.id);
    $("export-text").textContent = "";
    show(state);
  }, (e) => fail(e.message));
}

function show(state) {
  if (!built) build(state);
  const picture = !current || current.picture !== state.picture;
  current = state;
  $("name").textContent = state.name;
  $("information").textContent = state.information;
  $("formats").textContent = state.formats;
  state.tracks.forEach((t, i) => {
    if (!inFlight && !queue.length) $(`track${i}`).value = t.value;
    const number = $(`track${i}-number`);
    // the number says what the bar says, a change of the user's on its way included
    if (document.activeElement !== number) { number.value = $(`track${i}`).value; fieldError(number, `track${i}-error`, ""); }
  });
  state.checks.forEach((c, i) => { $(`check${i}`).checked = c.value !== 0; });
  $("preset-none").checked = !state.checks.some((c) => c.preset && c.value !== 0);
  const rgb = state.tracks.map((t) => t.value), [r, g, b] = rgb;
  $("swatch").style.background = `rgb(${r}, ${g}, ${b})`;
  $("swatch").setAttribute("aria-label", `tint colour: red ${r}, green ${g}, blue ${b}`);
  if (!$("hex").dataset.editing) { $("hex").value = hex(rgb); fieldError($("hex"), "hex-error", ""); }
  if (document.activeElement !== $("picker")) $("picker").value = hex(rgb);
  if (!inFlight && !queue.length) $("strength").value = state.strength;
  showStrength();
  $("command").textContent = state.command;
  showDownloads(state);
  const video = state.kind === "video" && state.video;
  $("scrubber").hidden = !video;
  if (video && picture) {
    $("time").max = timing().count - 1;
    $("time").value = 0;
    frame = 0;
    showTime();
  }
  document.body.dataset.version = state.version;
  showExport(state.export);
  if (picture && zoom !== "fit") setZoom("fit", true);  // another picture opens fitted, as in a photo editor
  layout(picture);
}

// A video's time slider steps a frame at a time at the stream's rate (a
// variable rate's usual one, 25 a second where none is known), and each step
// asks for the frame shown in the middle of its time: a timestamp the
// container rounded (Matroska keeps milliseconds) never gives the frame
// before. Frames are numbered where the stream's count agrees with its rate.
function timing() {
  const v = current.video, rate = v.rate > 0 ? v.rate : 25;
  const count = v.duration > 0 ? Math.max(1, Math.round(v.duration * rate)) : Math.max(1, v.frames);
  return { rate, count, numbered: v.rate > 0 && v.frames > 0 && Math.abs(v.frames - v.duration * v.rate) <= 1 };
}
function showTime() {
  const { rate, numbered } = timing();
  const text = `${(frame / rate).toFixed(2)} s` + (numbered ? `, frame ${frame + 1}` : "");
  $("time-value").textContent = text;
  $("time").setAttribute("aria-valuetext", text);
}

// An image loads one picture at a time: asked for again while loading, it
// takes the latest when the one on its way is in.
function load(img, url) {
  img.dataset.want = url;
  if (img.dataset.loading) return;
  if (url === img.getAttribute("src") && img.complete) return;
  img.dataset.loading = "1";
  img.src = url;
}
for (const id of ["after", "before"]) {
  const img = $(id);
  const next = () => {
    delete img.dataset.loading;
    if (img.dataset.want !== img.getAttribute("src")) load(img, img.dataset.want);
  };
  img.addEventListener("load", () => { img.dataset.shown = img.getAttribute("src"); next(); if (id === "after") histogram(); });
  img.addEventListener("error", () => { if (id === "after") fail("The preview could not be shown."); next(); });
}

// The picture's size on the page: fitted to the view (never past one picture
// pixel to one device pixel), or a zoom level; the server sends it at that
// size, or at full size for 100% and past, which the browser enlarges.
const levels = [0.25, 0.5, 1, 2];
function scaleNow() {
  const dpr = window.devicePixelRatio || 1, view = $("view"), W = current.view.width, H = current.view.height;
  if (zoom !== "fit") return Number(zoom);
  const bw = Math.max(16, Math.floor(view.clientWidth * dpr)), bh = Math.max(16, Math.floor(view.clientHeight * dpr));
  return Math.min(1, bw / W, bh / H);
}
function layout(force) {
  if (!current) return;
  const dpr = window.devicePixelRatio || 1, view = $("view"), W = current.view.width, H = current.view.height;
  const scale = scaleNow();
  const w = Math.max(1, Math.floor(W * scale)), h = Math.max(1, Math.floor(H * scale));
  $("stage").style.width = `${w / dpr}px`;
  $("stage").style.height = `${h / dpr}px`;
  $("stage").classList.toggle("pixels", scale > 1);
  let size;
  if (zoom === "fit")
    size = `w=${Math.max(16, Math.floor(view.clientWidth * dpr))}&h=${Math.max(16, Math.floor(view.clientHeight * dpr))}`;
  else size = scale >= 1 ? "full=1" : `w=${Math.max(16, w)}&h=${Math.max(16, h)}`;
  const time = current.kind === "video" ? `&t=${((frame + 0.5) / timing().rate).toFixed(6)}` : "";
  load($("after"), `/api/preview?${size}${time}&v=${current.version}&p=${current.picture}`);
  const before = `/api/original?${size}${time}&p=${current.picture}`;
  if (force || before !== $("before").dataset.want) load($("before"), before);
}

function setZoom(to, later) {
  zoom = to;
  for (const b of document.querySelectorAll(".zoom button"))
    b.setAttribute("aria-pressed", String((b.dataset.level || "fit") === String(to)));
  $("view").classList.toggle("zoomed", to !== "fit");
  if (!later) layout(false);
}
for (const b of document.querySelectorAll(".zoom button")) b.addEventListener("click", () => setZoom(b.dataset.level || "fit"));
// The wheel with Ctrl zooms in and out a level at a time, as photo editors do.
$("view").addEventListener("wheel", (e) => {
  if (!e.ctrlKey || !current) return;
  e.preventDefault();
  const now = scaleNow();
  const to = e.deltaY < 0 ? levels.find((l) => l > now + 1e-9) : [...levels].reverse().find((l) => l < now - 1e-9);
  if (to !== undefined) setZoom(String(to));
}, { passive: false });
let resizing = 0;
window.addEventListener("resize", () => {
  clearTimeout(resizing);
  resizing = setTimeout(() => layout(false), 120);
});

// Panning when zoomed by dragging; the arrow keys scroll the focused view as it is.
let drag = null;
$("view").addEventListener("pointerdown", (e) => {
  if (zoom === "fit") return;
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

// Before on the left of the split, after on the right; the backslash held shows the picture as it is.
function showSplit() {
  const split = Number($("split").value);
  $("before").style.clipPath = `inset(0 ${100 - split}% 0 0)`;
  $("split-line").style.left = `${split}%`;
  $("split-line").hidden = split <= 0 || split >= 100;
  $("label-before").hidden = split <= 0;
  $("label-after").hidden = split >= 100;
  $("split-value").textContent = `${split}%`;
  $("split").setAttribute("aria-valuetext", `${split}% before, ${100 - split}% after`);
}
$("split").addEventListener("input", showSplit);
showSplit();
const original = (on) => { $("stage").classList.toggle("original", on); $("view-box").classList.toggle("original", on); };
const typing = (e) => e.target instanceof HTMLInputElement && /^(text|number)$/.test(e.target.type);
document.addEventListener("keydown", (e) => { if (e.key === "\\" && !typing(e)) { e.preventDefault(); original(true); } });
document.addEventListener("keyup", (e) => { if (e.key === "\\") original(false); });
window.addEventListener("blur", () => original(false));

// Luma and chroma of the tinted picture as shown, as photo editors draw them.
function histogram() {
  const img = $("after"), canvas = $("histogram"), g = canvas.getContext("2d");
  const scale = Math.min(1, 200 / Math.max(img.naturalWidth, img.naturalHeight));
  const w = Math.max(1, Math.round(img.naturalWidth * scale)), h = Math.max(1, Math.round(img.naturalHeight * scale));
  const work = document.createElement("canvas");
  work.width = w; work.height = h;
  const wg = work.getContext("2d", { willReadFrequently: true });
  wg.drawImage(img, 0, 0, w, h);
  const px = wg.getImageData(0, 0, w, h).data, counts = [new Uint32Array(256), new Uint32Array(256), new Uint32Array(256)];
  for (let i = 0; i < px.length; i += 4) {
    if (px[i + 3] === 0) continue;
    const y = 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2];
    counts[0][Math.round(y)]++;
    counts[1][Math.max(0, Math.min(255, Math.round(128 + (px[i + 2] - y) / 1.772)))]++;
    counts[2][Math.max(0, Math.min(255, Math.round(128 + (px[i] - y) / 1.402)))]++;
  }
  g.clearRect(0, 0, canvas.width, canvas.height);
  const colours = ["rgba(220,220,220,0.75)", "rgba(127,176,255,0.9)", "rgba(255,143,127,0.9)"];
  counts.forEach((c, k) => {
    const most = Math.max(1, ...c);
    g.beginPath();
    g.moveTo(0, canvas.height);
    for (let v = 0; v < 256; v++) g.lineTo(v, canvas.height - (c[v] / most) * (canvas.height - 2));
    g.lineTo(255, canvas.height);
    if (k === 0) { g.fillStyle = colours[0]; g.fill(); } else { g.strokeStyle = colours[k]; g.stroke(); }
  });
  const peak = (c) => c.indexOf(Math.max(...c));
  canvas.setAttribute("aria-label", `Histogram of the tinted picture: luma spread over ` +
    `${counts[0].findIndex((v) => v)} to ${255 - [...counts[0]].reverse().findIndex((v) => v)}, ` +
    `chroma at Cb ${peak(counts[1])}, Cr ${peak(counts[2])}`);
}

async function upload(file) {
  if (!file) return;
  fieldError($("file"), "file-error", "");
  say(`Reading ${file.name}…`);
  try {
    show(await call("POST", `/api/upload?name=${encodeURIComponent(file.name)}`, file));
    say(`${file.name} opened.`);
  } catch (e) {
    // The refused file is not left in the field: the picture shown is still the one before.
    $("file").value = "";
    say("");
    fieldError($("file"), "file-error", `Not opened: ${e.message}`);
  }
}

$("file").addEventListener("change", () => upload($("file").files[0]));
const drop = document.body;
drop.addEventListener("dragover", (e) => { e.preventDefault(); $("drop").classList.add("over"); });
drop.addEventListener("dragleave", () => $("drop").classList.remove("over"));
drop.addEventListener("drop", (e) => { e.preventDefault(); $("drop").classList.remove("over"); upload(e.dataTransfer.files[0]); });
$("time").addEventListener("input", () => { frame = Number($("time").value); showTime(); layout(false); });
// The strength's line and what a screen reader says follow the bar, a change on its way included.
function showStrength() {
  $("strength-value").textContent = `${$("strength").value}%`;
  $("strength").setAttribute("aria-valuetext", `${$("strength").value}%`);
}
$("strength").addEventListener("input", () => {
  showStrength();
  setStrength($("strength").value);
});
// Arrow keys step by 1, Page Up and Down by 10.
$("strength").addEventListener("keydown", (e) => {
  if (e.key !== "PageUp" && e.key !== "PageDown") return;
  e.preventDefault();
  const to = Math.min(100, Math.max(0, Number($("strength").value) + (e.key === "PageUp" ? 10 : -10)));
  if (to !== Number($("strength").value)) { $("strength").value = to; showStrength(); setStrength(to); }
});
$("reset").addEventListener("click", () => {
  for (let i = 0; current && i < current.tracks.length; i++) fieldError($(`track${i}-number`), `track${i}-error`, "");
  fieldError($("hex"), "hex-error", "");
  delete $("hex").dataset.editing;
  post("reset", "/api/reset");
});
// A colour typed as #6b4a2b, 6b4a2b or #abc, or picked, sets the three track bars.
// While typed over, the field keeps what is typed; once given, it shows the colour the plug-in took.
$("hex").addEventListener("input", () => {
  $("hex").dataset.editing = "1";
  if (/^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.test($("hex").value.trim())) fieldError($("hex"), "hex-error", "");
});
$("hex").addEventListener("change", () => {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec($("hex").value.trim());
  if (!m) { fieldError($("hex"), "hex-error", "A colour is written #6b4a2b, 6b4a2b or #abc."); return; }
  delete $("hex").dataset.editing;
  const digits = m[1].length === 3 ? [...m[1]].map((d) => d + d).join("") : m[1];
  fieldError($("hex"), "hex-error", "");
  setColour([0, 2, 4].map((k) => parseInt(digits.slice(k, k + 2), 16)));
});
$("picker").addEventListener("input", () => {
  const v = $("picker").value;
  setColour([1, 3, 5].map((k) => parseInt(v.slice(k, k + 2), 16)));
});
$("preset-none").addEventListener("change", () => { if ($("preset-none").checked && current) setColour(current.own); });
$("export-cancel").addEventListener("click", () => {
  const id = asked.shift();
  if (id === undefined) return;
  call("POST", `/api/cancel?id=${id}&page=${page}`).then((state) => {
    if (state.export) say(`${state.export.name}: cancelled.`);
    show(state);
  }, (e) => fail(e.message));
});
$("copy").addEventListener("click", async () => {
  try { await navigator.clipboard.writeText($("command").textContent); say("Command line copied."); }
  catch { say("Select the command line and copy it."); }
});
// The server writes the settings into the page, so that the controls stand
// before the first paint; a page without them asks.
const initial = /*STATE*/null;
if (initial) show(initial); else call("GET", "/api/state").then(show, (e) => fail(e.message));
</script>
</body>
</html>
)PAGE";

}  // namespace morvane
