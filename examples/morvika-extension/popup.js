// Shows the running version and what the service worker recorded when it last started.
const version = document.getElementById("version");
const state = document.getElementById("state");

version.textContent = chrome.runtime.getManifest().version;

chrome.runtime.sendMessage({ type: "status" }).then((start) => {
  if (!start) {
    state.textContent = "The service worker has not recorded a start yet.";
  } else if (start.consistent) {
    state.textContent = `Worker build ${start.build.version}, started ${start.at} (${start.reason}).`;
  } else {
    state.textContent = `Files out of step: ${start.problem}`;
    state.className = "bad";
  }
});
