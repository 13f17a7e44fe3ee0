// Asks the test's loopback server for the requests, sends each through the
// native-messaging host and posts every reply (or the browser's error) back.
const host = "com.orvinta.browser";

function send(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      if (chrome.runtime.lastError) resolve({ browserError: chrome.runtime.lastError.message });
      else resolve(reply);
    });
  });
}

async function run() {
  const plan = await (await fetch("http://127.0.0.1:18733/plan")).json();
  const replies = [];
  for (const request of plan.requests) replies.push(await send(request));
  await fetch("http://127.0.0.1:18733/replies", { method: "POST", body: JSON.stringify(replies) });
}

run().catch((error) => fetch("http://127.0.0.1:18733/replies", { method: "POST", body: JSON.stringify({ failure: String(error) }) }));
