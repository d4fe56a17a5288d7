// The device page: reloads the live part every 30 s (never the form), keeps
// the ages counting between reloads, shows times in the browser's own zone,
// and drives the hand paddle without reloading the page.
(function () {
  var loaded = Date.now();
  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function clock(ms) { var d = new Date(ms); return pad(d.getHours()) + ":" + pad(d.getMinutes()); }
  function ago(ms) {
    var s = Math.floor(ms / 1000);
    if (s < 5) return "read just now";
    if (s < 60) return "read " + s + " s ago";
    if (s < 3600) return "read " + Math.floor(s / 60) + " min ago";
    return null;
  }
  function show(live) {
    var now = Number(live.getAttribute("data-now")) + (Date.now() - loaded);
    live.querySelectorAll("[data-t]").forEach(function (e) {
      e.textContent = clock(Number(e.getAttribute("data-t")));
    });
    live.querySelectorAll(".zone").forEach(function (e) {
      var zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
      if (zone) e.textContent = zone;
    });
    live.querySelectorAll("[data-read]").forEach(function (e) {
      var read = Number(e.getAttribute("data-read"));
      var text = ago(now - read) || "read at " + clock(read);
      var rest = e.textContent.replace(/^read (just now|at \d\d:\d\d|\d+ (s|min) ago)/, "");
      e.textContent = text + rest;
    });
  }
  var live = document.getElementById("live");
  if (!live || !window.fetch || !window.DOMParser) return;
  show(live);
  setInterval(function () { show(document.getElementById("live")); }, 10000);
  function refresh() {
    return fetch(location.pathname, { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.text(); })
      .then(function (text) {
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById("live");
        if (!fresh) throw new Error("no state");
        loaded = Date.now();
        document.getElementById("live").replaceWith(fresh);
        show(fresh);
      })
      .catch(function () {
        var note = document.getElementById("refreshed");
        if (note) note.textContent = "The server did not answer at " + clock(Date.now()) +
            "; the state above is older than it says.";
      });
  }
  window.focuserRefresh = refresh;
  setInterval(refresh, 30000);

  // The paddle: each button posts to the server (which checks that the page
  // is its own), and the position and motion are polled while shown: often
  // during a move, seldom at rest.
  var paddle = document.getElementById("paddle");
  if (!paddle || !window.URLSearchParams) return;
  var url = paddle.getAttribute("action");
  var position = document.getElementById("paddle-position");
  var motion = document.getElementById("paddle-motion");
  var error = document.getElementById("paddle-error");
  var target = document.getElementById("paddle-target");
  var timer = null;
  var wasMoving = false;
  function state(s) {
    position.textContent = s.position === null ? "unknown" : String(s.position);
    motion.textContent = !s.linked ? "not linked" : s.moving ? "moving" : "at rest";
    paddle.setAttribute("data-moving", s.moving ? "1" : "0");
    // A move just ended: the state table and the chart follow at once.
    if (wasMoving && !s.moving) refresh();
    wasMoving = s.moving;
  }
  function fault(text) {
    error.textContent = text;
    error.hidden = !text;
  }
  function poll(delay) {
    clearTimeout(timer);
    timer = setTimeout(update, delay);
  }
  function update() {
    fetch(url, { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(function (s) { state(s); poll(s.moving ? 300 : document.hidden ? 10000 : 2000); })
      .catch(function () {
        motion.textContent = "the server did not answer";
        poll(5000);
      });
  }
  function send(name, value) {
    var body = new URLSearchParams();
    body.set(name, value);
    if (name === "go") body.set("target", target.value);
    body.set("reply", "json");
    fetch(url, { method: "POST", body: body, cache: "no-store", credentials: "same-origin" })
      .then(function (r) {
        return r.json().catch(function () {
          throw new Error("The server refused the request (" + r.status + ").");
        });
      })
      .then(function (s) {
        fault(s.error || "");
        state(s);
        poll(s.moving ? 150 : 2000);
      })
      .catch(function (e) {
        fault(e && e.message && e.message.indexOf("The server") === 0 ? e.message
          : "The server did not answer; the focuser may not have moved.");
      });
  }
  paddle.addEventListener("click", function (event) {
    var button = event.target.closest ? event.target.closest("button") : null;
    if (!button || !paddle.contains(button)) return;
    event.preventDefault();
    send(button.name, button.value);
  });
  // Enter in the target field clicks Go (the form's first button) itself.
  paddle.addEventListener("submit", function (event) { event.preventDefault(); });
  update();
})();
