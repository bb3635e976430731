// Login with the access key or a pairing code; a code in the address (#j=CODE) is sent at once.
(function () {
  "use strict";
  const form = document.getElementById("connexion");
  const champ = document.getElementById("cle");
  const message = document.getElementById("message");

  // Only a path of this site: never another origin.
  function suite() {
    const s = new URLSearchParams(location.search).get("suite") || "/";
    return s.startsWith("/") && !s.startsWith("//") && !s.includes("\\") ? s : "/";
  }

  async function entrer(texte) {
    message.textContent = "";
    try {
      const r = await fetch("/auth/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: texte }),
        credentials: "same-origin",
      });
      if (r.ok) {
        location.replace(suite());
        return;
      }
      if (r.status === 429) {
        // Too many tries from this device: the server says how long to wait.
        message.textContent = await r.text();
        return;
      }
      message.textContent = r.status === 401 ? "Clé ou code incorrect." : "Connexion impossible (" + r.status + ").";
    } catch (e) {
      message.textContent = "Serveur injoignable.";
    }
  }

  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    entrer(champ.value.trim());
  });

  const m = /(?:^#|&)j=([^&]+)/.exec(location.hash);
  if (m) {
    const code = decodeURIComponent(m[1]);
    // The code leaves the address bar and the history.
    history.replaceState(null, "", location.pathname + location.search);
    entrer(code);
  }
})();
