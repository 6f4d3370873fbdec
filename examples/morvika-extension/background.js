// Service worker of the sample extension.
//
// morvika-updater writes the extension's files one by one, "sw-build.json" and
// "manifest.json" last. The browser keeps running the version it loaded until the extension
// is reloaded, so the worker watches its own folder and reloads the extension once a
// complete new version has landed there (see README.md for why it works this way).

const manifest = chrome.runtime.getManifest();

// How often a running worker looks at its folder. Each look also calls an extension API,
// which counts as activity: the browser then keeps the worker running instead of stopping
// it after its idle time.
const CHECK_EVERY_MS = 3000;
// Wakes the worker should the browser stop it anyway; 30 seconds is the shortest period
// the browser allows for a packed extension.
const WAKE_ALARM = "morvika-check";
const WAKE_MINUTES = 0.5;

// A file of the extension's folder as it is on disk now (an unpacked extension's files
// are read from its folder, not from a copy taken when it was loaded).
async function onDisk(name) {
  const res = await fetch(chrome.runtime.getURL(name), { cache: "no-store" });
  if (!res.ok) throw new Error(`${name}: HTTP ${res.status}`);
  return res.json();
}

// The version complete on disk, or null while a copy is under way: "manifest.json" is
// written last, so when it and "sw-build.json" name the same version every file of that
// version is in place. A file that is being written does not parse and counts as under way.
// Files the browser could not load as this extension never count: a manifest that is not
// plain JSON, or one whose "key" differs from the running one's (the browser would load it
// as another extension, beside this one, from the same folder).
async function completeVersionOnDisk() {
  try {
    const build = await onDisk("sw-build.json");
    const written = await onDisk("manifest.json");
    if (written === null || typeof written !== "object" || written.key !== manifest.key) return null;
    return build.version === written.version ? written.version : null;
  } catch {
    return null;
  }
}

let reloading = false;

async function reloadIfReplaced() {
  await chrome.runtime.getPlatformInfo();  // activity that keeps the worker running
  const version = await completeVersionOnDisk();
  if (reloading || version === null || version === manifest.version) return;
  reloading = true;
  console.info(`Morvika ${manifest.version}: version ${version} is on disk, reloading`);
  chrome.runtime.reload();
}

async function recordStart(reason) {
  let build = null;
  let problem = "";
  try {
    build = await onDisk("sw-build.json");
  } catch (e) {
    problem = String(e);
  }
  const consistent = build !== null && build.version === manifest.version;
  if (!consistent && !problem) {
    problem = `sw-build.json names ${build?.version}, manifest ${manifest.version}`;
  }
  const start = { reason, version: manifest.version, build, consistent, problem, at: new Date().toISOString() };
  await chrome.storage.local.set({ lastStart: start });
  if (consistent) {
    console.info(`Morvika ${manifest.version} started (${reason})`);
  } else {
    console.warn(`Morvika ${manifest.version}: ${problem}`);
  }
}

chrome.runtime.onInstalled.addListener((details) => {
  recordStart(details.reason);
});

chrome.runtime.onStartup.addListener(() => {
  recordStart("startup");
});

chrome.runtime.onMessage.addListener((message, _sender, sendResponse) => {
  if (message?.type === "status") {
    chrome.storage.local.get("lastStart").then(({ lastStart }) => sendResponse(lastStart ?? null));
    return true;
  }
  return false;
});

chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === WAKE_ALARM) reloadIfReplaced();
});

chrome.alarms.get(WAKE_ALARM).then((alarm) => {
  if (!alarm) chrome.alarms.create(WAKE_ALARM, { periodInMinutes: WAKE_MINUTES });
});
setInterval(reloadIfReplaced, CHECK_EVERY_MS);
reloadIfReplaced();
