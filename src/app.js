"use strict";

const API_BASE = "@QV_API_ORIGIN@";

// Shows that the page reaches the native side: asks for the active tunnel profile.
function showBridgeStatus() {
  const status = document.getElementById("bridge-status");
  window.qvBridge.invoke("vpn_active").then(
    (profile) => {
      status.textContent = profile ? "Native side ready; tunnel up: " + profile : "Native side ready; no tunnel up.";
      status.classList.add("ok");
    },
    (err) => {
      status.textContent = "Native side unreachable: " + err.message;
      status.classList.add("error");
    }
  );
}

console.log("[qv] page loaded, API base " + API_BASE);
showBridgeStatus();
