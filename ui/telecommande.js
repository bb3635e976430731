// The phone's remote: one order per tap, held arrows repeated while the finger stays down, the
// programme picture refreshed once a second.
(function () {
  "use strict";
  const message = document.getElementById("message");
  const REPETITION_MS = 250;

  async function ordre(corps) {
    try {
      const r = await fetch("/api/telecommande", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(corps),
        credentials: "same-origin",
      });
      if (r.status === 401) location.replace("/login?suite=/telecommande");
      message.textContent = r.ok ? "" : "Ordre refusé (" + r.status + ")";
    } catch (e) {
      message.textContent = "Régie injoignable.";
    }
  }

  let actif = false;
  document.querySelectorAll("[data-action]").forEach(function (b) {
    b.addEventListener("click", function () {
      const action = b.dataset.action;
      if (action === "autopilot") {
        actif = !actif;
        ordre({ action: action, value: actif });
      } else {
        ordre({ action: action });
      }
    });
  });

  function camera() {
    return Math.max(0, parseInt(document.getElementById("camera").value, 10) || 0);
  }

  document.querySelectorAll("[data-jog]").forEach(function (b) {
    let minuterie = null;
    const [pan, tilt, zoom] = b.dataset.jog.split(",").map(Number);
    function envoyer() { ordre({ action: "jog", camera_id: camera(), pan: pan, tilt: tilt, zoom: zoom }); }
    function lacher() {
      if (minuterie === null) return;
      clearInterval(minuterie);
      minuterie = null;
      ordre({ action: "jog_stop", camera_id: camera() });
    }
    b.addEventListener("pointerdown", function (ev) {
      ev.preventDefault();
      if (minuterie !== null) return;
      envoyer();
      minuterie = setInterval(envoyer, REPETITION_MS);
    });
    ["pointerup", "pointercancel", "pointerleave"].forEach(function (n) { b.addEventListener(n, lacher); });
  });

  const image = document.getElementById("programme");
  setInterval(function () { image.src = "/programme.jpg?t=" + Date.now(); }, 1000);
})();
