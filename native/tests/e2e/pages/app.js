"use strict";
// What the page saw when its own script ran: the bridge must already be there.
window.externalScriptRan = true;
window.bridgeAtStart = typeof window.qvBridge;
