// Asks the test's loopback server for one request at a time, sends it through
// the native-messaging host and posts the reply (or the browser's error) back,
// until the server has no more.
const host = "com.orvinta.browser";
const server = "http://127.0.0.1:18733";

function send(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      if (chrome.runtime.lastError) resolve({ browserError: chrome.runtime.lastError.message });
      else resolve(reply);
    });
  });
}

async function run() {
  for (;;) {
    const step = await (await fetch(server + "/next")).json();
    if (!step.request) break;
    const reply = await send(step.request);
    await fetch(server + "/reply", { method: "POST", body: JSON.stringify(reply) });
  }
}

run().catch((error) => fetch(server + "/reply", { method: "POST", body: JSON.stringify({ failure: String(error) }) }));
