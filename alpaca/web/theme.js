// The night theme's switch: dark red on black, remembered by this browser.
(function () {
  var key = "halvorin-night";
  var box = document.getElementById("theme");
  var button = document.getElementById("night");
  if (!box || !button) return;
  var root = document.documentElement;
  function show(on) {
    if (on) root.classList.add("night");
    else root.classList.remove("night");
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.textContent = on ? "Day colours" : "Night (red)";
  }
  show(root.classList.contains("night"));
  box.hidden = false;
  button.addEventListener("click", function () {
    var on = !root.classList.contains("night");
    try {
      window.localStorage.setItem(key, on ? "1" : "0");
    } catch (e) {
      // Not remembered; the page still switches.
    }
    show(on);
  });
})();
