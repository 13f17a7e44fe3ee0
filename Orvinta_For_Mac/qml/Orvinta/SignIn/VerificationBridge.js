// The page's message handler "orVintaVerification": each posted body goes to
// the application over the web channel, in order, once the channel is up.
// Runs inside the bridge's own function scope, in the main frame only.
var queued = [];
var target = null;
new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.orVintaVerification;
    var waiting = queued;
    queued = null;
    for (var i = 0; i < waiting.length; ++i)
        target.postMessage(waiting[i]);
});
var handler = Object.freeze({
    postMessage: function (body) {
        if (target)
            target.postMessage(body);
        else if (queued.length < 64)
            queued.push(body);
    }
});
var handlers = Object.freeze({ orVintaVerification: handler });
Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: handlers }) });
