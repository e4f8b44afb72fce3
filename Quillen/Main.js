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

// ---- Safari extension state ----

// null means no answer (no Safari here): the section stays out of the way.
function safari(enabled) {
  show(byId("safari-section"), enabled === true || enabled === false);
  byId("safari-state").textContent =
    enabled === true ? "The Safari extension is on." :
    enabled === false ? "The Safari extension is off." : "Safari isn’t available on this system.";
  show(byId("safari-open"), enabled === false);
}

// ---- Chromium browsers ----

let storeListed = false;
let lastBrowsers = null;
const earlyFailures = {};  // browser id to the failure's message
const earlyTried = {};  // browser ids whose early copy was prepared in this session

function text(value) { return typeof value === "string" ? value : ""; }

function button(label, message, first) {
  const element = document.createElement("button");
  element.type = "button";
  element.textContent = label;
  element.addEventListener("click", () => {
    if (first) first();
    post(message);
  });
  return element;
}

function browserItem(browser) {
  const id = text(browser.id);
  const name = text(browser.name);
  const short = text(browser.short) || name;
  const item = document.createElement("li");
  item.className = "browser";
  item.dataset.browser = id;

  const icon = document.createElement("img");
  icon.className = "browser-icon";
  icon.alt = "";
  icon.width = 32;
  icon.height = 32;
  if (/^data:image\/png;base64,[A-Za-z0-9+/=]*$/.test(text(browser.icon))) icon.src = browser.icon;
  item.appendChild(icon);

  const body = document.createElement("div");
  const title = document.createElement("strong");
  title.textContent = name;
  body.appendChild(title);
  const state = document.createElement("p");
  state.className = "detail browser-state";
  body.appendChild(state);
  const actions = document.createElement("div");
  actions.className = "actions";
  body.appendChild(actions);
  item.appendChild(body);

  if (browser.store === true) {
    state.textContent = "Quillen is installed in " + short + " from the web store.";
  } else if (browser.early === true) {
    state.textContent = "The early version of Quillen is loaded in " + short + ".";
    actions.appendChild(button("Open extensions page", "extensions-page:" + id));
  } else {
    state.textContent = storeListed ? "Quillen isn’t in " + short + " yet." :
      "Quillen isn’t in " + short + " yet. It isn’t in the web store yet either, but you can load the early version.";
    if (storeListed) actions.appendChild(button("Add from the web store", "add-browser:" + id));
    actions.appendChild(button("Try the early version", "try-early:" + id, () => {
      earlyTried[id] = true;
      delete earlyFailures[id];
      renderBrowsers();
    }));
    if (earlyTried[id]) {
      const steps = document.createElement("p");
      steps.className = "detail";
      steps.textContent = "In " + short + "’s extensions page, turn on Developer mode, choose “Load unpacked” " +
        "and pick the folder “Quillen for Chrome” that Quillen showed you.";
      body.insertBefore(steps, actions);
      actions.appendChild(button("Open extensions page", "extensions-page:" + id));
      actions.appendChild(button("Show the folder", "show-early-folder"));
      // Quillen can't see into this browser's profiles, so the user tells it.
      if (browser.canCheck !== true) actions.appendChild(button("I’ve loaded it", "early-done:" + id));
    }
  }
  if (earlyFailures[id]) {
    const failure = document.createElement("p");
    failure.className = "error";
    failure.setAttribute("role", "alert");
    failure.textContent = earlyFailures[id];
    body.appendChild(failure);
  }
  return item;
}

function renderBrowsers() {
  const list = byId("browsers-list");
  list.replaceChildren();
  const chromium = lastBrowsers && Array.isArray(lastBrowsers.chromium) ? lastBrowsers.chromium : [];
  for (const browser of chromium) {
    if (browser && typeof browser === "object") list.appendChild(browserItem(browser));
  }
  byId("browsers-none").textContent = chromium.length === 0 ?
    "No supported browser is installed. Quillen works with Google Chrome, Microsoft Edge and Brave." : "";
  show(byId("browsers-section"), lastBrowsers !== null);
}

function browsers(state) {
  lastBrowsers = state && typeof state === "object" ? state : { chromium: [] };
  renderBrowsers();
}

function store(listed) {
  storeListed = listed === true;
  byId("store-state").textContent = storeListed ? "The extension is in the web store." : "";
  renderBrowsers();
}

function earlyFailed(failure) {
  if (!failure || typeof failure.id !== "string") return;
  earlyFailures[failure.id] = text(failure.message);
  renderBrowsers();
}

// ---- command-line tool ----

function cli(state) {
  const installed = state && typeof state.installed === "string" ? state.installed : null;
  const available = !!(state && state.available === true);
  byId("cli-state").textContent = installed ? "voxsay is linked at " + installed + "." :
    available ? "Link voxsay into a folder on your PATH to speak from a terminal." :
    "This copy of Quillen has no voxsay command.";
  byId("cli-install").textContent = installed ? "Link voxsay again…" : "Install the voxsay command…";
  show(byId("cli-install"), available);
}

function cliResult(result) {
  const element = byId("cli-result");
  element.textContent = result && typeof result.message === "string" ? result.message : "";
  element.className = result && result.ok === true ? "" : "error";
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
