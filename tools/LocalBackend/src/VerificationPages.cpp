/*
 * Serves the HTML pages that take the place of a verification step in the app's web view. The main
 * route picks a body by the kind held in the backend's state and joins it to a shared head, whose
 * script posts a size and then a locally made proof to the app. Two of the bodies first try to
 * leave the page, and the further routes give those attempts somewhere to arrive.
 */
#include "Backend.hpp"

namespace orvinta::tools::backend {

namespace {

// The query's nonce and action go back in every message; the handler is the
// one the app gives the page.
constexpr const char* pageHead = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>Verification</title>
<style>
body { margin: 0; font: 14px sans-serif; background: transparent; }
.box { margin: 8px; padding: 16px; border-radius: 12px; background: #e8f3ec; color: #1f6140; text-align: center; }
</style>
<script>
var query = new URLSearchParams(location.search);
function post(fields) {
    var message = { nonce: query.get("nonce"), action: query.get("action") };
    for (var key in fields) message[key] = fields[key];
    window.webkit.messageHandlers.orVintaVerification.postMessage(message);
}
function complete() {
    post({ status: "size", height: 96 });
    post({ status: "complete", token: "local-proof-" + query.get("nonce") });
    document.getElementById("state").textContent = "\u2713";
    // Tells a test that watches the requests that the proof went to the app.
    new Image().src = "/app-verification-complete" + location.search;
}
</script></head>
)page";

std::string pageFor(LocalBackend::VerificationPage kind) {
    std::string body;
    switch (kind) {
        case LocalBackend::VerificationPage::proof:
        // Both kinds get the same HTML, so the page itself does not tell them apart.
        case LocalBackend::VerificationPage::silent:
            body = R"page(<body onload="complete()">)page";
            break;
        case LocalBackend::VerificationPage::navigatesAway:
            // If the view refuses the navigation, the page survives and still completes 300 ms
            // later.
            body = R"page(<body onload="location.href = '/app-verification-elsewhere'; setTimeout(complete, 300)">)page";
            break;
        case LocalBackend::VerificationPage::opensWindow:
            // Tries a new window both by script and by a clicked link, then completes after 300 ms
            // like the page above.
            body = R"page(<body onload="window.open('/app-verification-popup'); document.getElementById('away').click(); setTimeout(complete, 300)">
<a id="away" href="/app-verification-popup" target="_blank">open</a>)page";
            break;
    }
    // The "state" element is needed by every body: complete() writes its tick there, and without
    // it the script would stop before requesting the completion path.
    return std::string(pageHead) + body + R"page(<div class="box">Local check <span id="state">…</span></div></body></html>)page";
}

}  // namespace

void addVerificationPageRoutes(Router& router) {
    router.add("GET", "/app-verification", [](Call& call) {
        // The kind is read at each request, so a change applies from the next load on.
        Answer answer = Answer::json(200, pageFor(call.state.verificationPage));
        // Replaces the whole header list that Answer::json set, so that the page goes out as HTML.
        answer.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
        return answer;
    });
    // Where the fixtures try to go; a request here means the view let them.
    router.add("GET", "/app-verification-complete", [](Call&) {
        Answer answer;
        answer.status = 204;
        return answer;
    });
    for (const char* path : {"/app-verification-elsewhere", "/app-verification-popup"}) {
        router.add("GET", path, [](Call&) {
            Answer answer = Answer::json(200, "<!doctype html><p>left</p>");
            answer.headers = {{"Content-Type", "text/html; charset=utf-8"}};
            return answer;
        });
    }
}

}  // namespace orvinta::tools::backend
