// The page of the Quillen app. The app calls the global functions below with one
// JSON value each; the page answers with plain text messages to the "controller"
// handler. Text from the app (which relays whatever answers on the voice port) is
// only ever set through textContent and attributes, never parsed as markup.
"use strict";

function post(message) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.controller) handlers.controller.postMessage(message);
}

function byId(id) { return document.getElementById(id); }

function show(element, visible) { element.hidden = !visible; }

function formatBytes(bytes) {
  if (!(bytes > 0)) return "0 MB";
  if (bytes < 1e6) return (bytes / 1e3).toFixed(0) + " kB";
  if (bytes < 1e9) return (bytes / 1e6).toFixed(1) + " MB";
  return (bytes / 1e9).toFixed(2) + " GB";
}

// ---- about ----

let aboutURL = null;

function about(info) {
  const version = info && typeof info.version === "string" ? info.version : "";
  byId("version").textContent = version ? "Version " + version : "";
  byId("about-version").textContent = version;
  aboutURL = info && typeof info.aboutURL === "string" ? info.aboutURL : null;
  const link = byId("about-link");
  if (aboutURL && /^https?:/.test(aboutURL)) {
    link.setAttribute("href", aboutURL);
    show(byId("about-link-line"), true);
  } else {
    link.setAttribute("href", "#");
    show(byId("about-link-line"), false);
  }
}

let focusBeforeAbout = null;

function showAbout(visible) {
  const dialog = byId("about");
  if (visible === true) {
    focusBeforeAbout = document.activeElement;
    show(dialog, true);
    byId("about-close").focus();
  } else {
    show(dialog, false);
    if (focusBeforeAbout && focusBeforeAbout.focus) focusBeforeAbout.focus();
  }
}

// ---- voice ----

const phaseTexts = {
  checking: "Checking the voice…",
  downloading: "Downloading the voice…",
  verifying: "Checking the download…",
  installing: "Installing the voice…",
  ready: "The voice is ready.",
  failed: "The voice isn’t set up.",
};

function voice(status) {
  const phase = status && typeof status.phase === "string" && phaseTexts[status.phase] ? status.phase : "checking";
  const received = status && typeof status.received === "number" ? status.received : 0;
  const total = status && typeof status.total === "number" ? status.total : 0;
  document.body.dataset.voicePhase = phase;
  byId("voice-status").textContent = phaseTexts[phase];

  const busy = phase === "downloading" || phase === "verifying" || phase === "installing";
  show(byId("voice-progress"), busy);
  const bar = byId("voice-bar");
  byId("voice-bar-label").textContent = phaseTexts[phase];
  if (busy && total > 0) {
    const percent = Math.min(100, Math.floor((received / total) * 100));
    bar.setAttribute("value", String(percent));
    bar.setAttribute("aria-valuetext", percent + " percent");
    byId("voice-bytes").textContent = formatBytes(received) + " of " + formatBytes(total) + " (" + percent + "%)";
  } else {
    bar.removeAttribute("value");  // indeterminate while the size is unknown
    bar.removeAttribute("aria-valuetext");
    byId("voice-bytes").textContent = busy && received > 0 ? formatBytes(received) : "";
  }

  const failed = phase === "failed";
  const message = byId("voice-message");
  message.textContent = failed && status && typeof status.message === "string" ? status.message : "";
  show(message, failed);
  show(byId("voice-retry"), failed);
}

// ---- Safari extension state (placeholder until the next desktop part) ----

function safari(enabled) {
  show(byId("safari-section"), true);
  byId("safari-state").textContent =
    enabled === true ? "The Safari extension is on." :
    enabled === false ? "The Safari extension is off." : "Safari isn’t available on this system.";
}

// ---- Chromium browsers (placeholder until the next desktop part) ----

function browsers(state) {
  const list = byId("browsers-list");
  list.replaceChildren();
  const chromium = state && Array.isArray(state.chromium) ? state.chromium : [];
  for (const browser of chromium) {
    const item = document.createElement("li");
    item.textContent = browser && typeof browser.name === "string" ? browser.name : "";
    list.appendChild(item);
  }
  show(byId("browsers-section"), chromium.length > 0);
}

function store(listed) {
  byId("store-state").textContent = listed === true ? "The extension is in the web store." : "";
}

function earlyFailed(failure) {
  const element = byId("early-failed");
  element.textContent = failure && typeof failure.message === "string" ? failure.message : "";
  show(element, element.textContent !== "");
}

// ---- command-line tool (placeholder until the next desktop part) ----

function cli(state) {
  const installed = state && typeof state.installed === "string" ? state.installed : null;
  const available = !!(state && state.available === true);
  byId("cli-state").textContent = installed ? "voxsay is linked at " + installed + "." :
    available ? "Type voxsay in a terminal once it is linked into a folder on your PATH." :
    "This copy of Quillen has no voxsay command.";
  show(byId("cli-install"), available);
}

function cliResult(result) {
  byId("cli-result").textContent = result && typeof result.message === "string" ? result.message : "";
}

// ---- wiring ----

document.addEventListener("DOMContentLoaded", () => {
  byId("voice-retry").addEventListener("click", () => post("retry"));
  byId("safari-open").addEventListener("click", () => post("open-preferences"));
  byId("cli-install").addEventListener("click", () => post("install-cli"));
  byId("notices").addEventListener("click", () => post("notices"));
  byId("donate").addEventListener("click", () => post("donate"));
  byId("about-open").addEventListener("click", () => showAbout(true));
  byId("about-close").addEventListener("click", () => showAbout(false));
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !byId("about").hidden) showAbout(false);
  });
});
