// The phone's remote: one order per tap, held arrows repeated while the finger stays down, the
// programme picture refreshed once a second, and the control room's state polled once a second
// (live output, shots, movements, Auto pilot, cameras, the last log lines).
(function () {
  "use strict";
  const message = document.getElementById("message");
  const REPETITION_MS = 250;
  const SONDAGE_MS = 1000;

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

  // The Auto pilot's state as last polled: a tap arms, resumes or disarms it.
  let pilote = { actif: false, suspendu: false };
  document.querySelectorAll("[data-action]").forEach(function (b) {
    b.addEventListener("click", function () {
      const action = b.dataset.action;
      if (action === "autopilot") {
        ordre({ action: action, value: !pilote.actif || pilote.suspendu });
      } else {
        ordre({ action: action });
      }
    });
  });

  const choixCamera = document.getElementById("camera");
  const fleches = document.querySelectorAll("[data-jog]");
  // The camera the arrows drive; none while the control room has no camera they can move.
  function camera() {
    const id = parseInt(choixCamera.value, 10);
    return Number.isInteger(id) && id >= 0 ? id : null;
  }

  fleches.forEach(function (b) {
    let minuterie = null;
    let pilotee = null;
    const [pan, tilt, zoom] = b.dataset.jog.split(",").map(Number);
    function envoyer() {
      if (pilotee !== null) ordre({ action: "jog", camera_id: pilotee, pan: pan, tilt: tilt, zoom: zoom });
    }
    function lacher() {
      if (minuterie === null) return;
      clearInterval(minuterie);
      minuterie = null;
      if (pilotee !== null) ordre({ action: "jog_stop", camera_id: pilotee });
    }
    b.addEventListener("pointerdown", function (ev) {
      ev.preventDefault();
      if (minuterie !== null) return;
      pilotee = camera();
      envoyer();
      minuterie = setInterval(envoyer, REPETITION_MS);
    });
    ["pointerup", "pointercancel", "pointerleave"].forEach(function (n) { b.addEventListener(n, lacher); });
  });

  const image = document.getElementById("programme");
  setInterval(function () { image.src = "/programme.jpg?t=" + Date.now(); }, 1000);

  // ---- the state poll

  function bouton(texte, corps, actif) {
    const b = document.createElement("button");
    b.textContent = texte;
    b.disabled = !actif;
    b.addEventListener("click", function () { ordre(corps); });
    return b;
  }

  // Rebuilds a list only when what it shows has changed, so a tap is never lost to a redraw.
  const dessins = new Map();
  function remplir(element, valeur, construire) {
    const cle = JSON.stringify(valeur);
    if (dessins.get(element) === cle) return;
    dessins.set(element, cle);
    element.replaceChildren.apply(element, construire());
  }

  function afficher(e) {
    const direct = e.direct || {};
    const demarrer = document.getElementById("demarrer");
    demarrer.classList.toggle("antenne", !!direct.active);
    demarrer.disabled = !!direct.blocage && !direct.en_cours;
    document.getElementById("blocage").textContent = direct.blocage || "";
    const debit = e.wifi && typeof e.wifi.envoye === "number" ? " · " + e.wifi.envoye.toFixed(1) + " Mb/s vers le réseau" : "";
    const antenne = direct.active ? "À l'antenne" : direct.en_cours ? "Direct en préparation" : "Hors antenne";
    document.getElementById("etat").textContent = antenne + " · " + (e.moteur || "") + debit;

    const regie = e.regie || {};
    const ap = regie.autopilot || {};
    pilote = { actif: !!ap.actif, suspendu: !!ap.suspendu };
    const bp = document.getElementById("autopilote");
    bp.textContent = ap.actif ? (ap.suspendu ? "Reprendre le pilote auto" : "Arrêter le pilote auto") : "Pilote auto";
    bp.classList.toggle("actif", !!ap.actif && !ap.suspendu);

    remplir(document.getElementById("plans"), [regie.plans, regie.programme, ap.plan_en_route], function () {
      return (regie.plans || []).map(function (p) {
        const b = bouton(p.num + (p.nom ? " · " + p.nom : ""), { action: "plan", zone_id: p.zone_id }, true);
        b.classList.toggle("actif", ap.plan_en_route === p.zone_id);
        return b;
      });
    });
    remplir(document.getElementById("mouvements"), [regie.mouvements, regie.mouvement_en_cours], function () {
      const liste = (regie.mouvements || []).map(function (m) {
        const b = bouton(m.nom || "Mouvement " + m.id, { action: "mouvement", divert_id: m.id }, m.pret);
        b.classList.toggle("actif", regie.mouvement_en_cours === m.id);
        return b;
      });
      if (liste.length) liste.push(bouton("Stop mouvement", { action: "mouvement_stop" }, true));
      return liste;
    });
    // Only a motorised camera of the book moves from the phone: a source opened by hand (a
    // negative id) is refused there.
    const cameras = regie.cameras || [];
    const pilotables = cameras.filter(function (c) { return c.ptz && c.id >= 0; });
    document.getElementById("immobile").textContent = pilotables.length ? ""
      : !cameras.length ? "Aucune caméra dans la régie : les flèches ne pilotent rien."
      : cameras.some(function (c) { return c.ptz; }) ? "La source ouverte à la main ne se pilote pas depuis le téléphone."
      : "Aucune caméra motorisée dans la régie : les flèches ne pilotent rien.";
    fleches.forEach(function (b) { b.disabled = !pilotables.length; });
    remplir(choixCamera, pilotables, function () {
      const garde = choixCamera.value;
      const options = pilotables.map(function (c) {
        const o = document.createElement("option");
        o.value = String(c.id);
        o.textContent = (c.nom || "Caméra " + c.id) + (c.online ? "" : " (hors ligne)");
        o.selected = o.value === garde;
        return o;
      });
      return options;
    });
    remplir(document.getElementById("journal"), e.journal, function () {
      return (e.journal || []).map(function (l) {
        const li = document.createElement("li");
        li.className = l.level;
        li.textContent = l.msg;
        return li;
      });
    });
  }

  async function sonder() {
    try {
      const r = await fetch("/api/telecommande", { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) {
        location.replace("/login?suite=/telecommande");
        return;
      }
      if (r.ok) afficher(await r.json());
    } catch (e) {
      message.textContent = "Régie injoignable.";
    }
  }
  sonder();
  setInterval(sonder, SONDAGE_MS);
})();
