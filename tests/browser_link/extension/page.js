// Talks to the native-messaging host: connect() starts it, send() passes a request, and every
// message or the disconnect is written into the page as one line for the test to read.
let port = null;
const log = (line) => { document.getElementById("log").textContent += line + "\n"; };
window.connect = () => {
  port = chrome.runtime.connectNative("com.quillbarrow.browser_link");
  port.onMessage.addListener((message) => log(JSON.stringify(message)));
  port.onDisconnect.addListener(() => {
    const error = chrome.runtime.lastError;
    log("disconnected" + (error ? ": " + error.message : ""));
  });
};
window.send = (message) => port.postMessage(message);
window.disconnect = () => port.disconnect();
window.logText = () => document.getElementById("log").textContent;
