// Before the page is drawn: the night theme as the browser remembers it, so
// a page never flashes white at night.
(function () {
  try {
    if (window.localStorage.getItem("halvorin-night") === "1") {
      document.documentElement.className += " night";
    }
  } catch (e) {
    // Storage refused (a private window): day colours until switched.
  }
})();
