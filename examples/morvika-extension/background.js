// Service worker of the sample extension.
//
// morvika-updater writes the extension's files one by one and "sw-build.json" and
// "manifest.json" last, so a worker that starts while an update is under way can tell: the
// build record then names another version than the manifest Chrome loaded.

const manifest = chrome.runtime.getManifest();

async function readBuild() {
  const res = await fetch(chrome.runtime.getURL("sw-build.json"), { cache: "no-store" });
  if (!res.ok) throw new Error(`sw-build.json: HTTP ${res.status}`);
  return res.json();
}

async function recordStart(reason) {
  let build = null;
  let problem = "";
  try {
    build = await readBuild();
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
