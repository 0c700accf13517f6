"use strict";
// The page's first script: tells the native side at once that it runs.
window.qvBridge.invoke("first_script").catch(() => {});
